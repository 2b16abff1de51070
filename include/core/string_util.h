// String helpers of the platform library: splitting into lists, trimming,
// key-value splitting, formatting into a fresh heap string, and growing
// heap buffers.
#pragma once

#include <cstddef>

#include "core/list.h"

// Splits a copy of `sz` with strsep at any byte of `szDelim` and pushes every
// token, empty ones included, onto *ppList. Returns the number pushed; -1 with
// 0x0D00 (null argument) or 0x0200 (no memory).
[[nodiscard]] int CORAStrSep(const char *sz, const char *szDelim, SzList **ppList);
// As CORAStrSep, but empty tokens are not pushed.
[[nodiscard]] int CORAStrTok(const char *sz, const char *szDelim, SzList **ppList);

// Splits `szText` at its first '=' and pushes the trimmed key and the trimmed
// value onto *ppList. Returns 0; -1 with 0x0D00 when there is no '=' or the
// key is empty, 0x0200 when memory is short, or when a push fails.
[[nodiscard]] int CORAStrSepPair(const char *szText, SzList **ppList);

// Advances *ppsz with strsep until it yields a non-empty token and returns it;
// null when the text is used up or an argument is null.
[[nodiscard]] char *CORAStrSepSkipEmpty(char **ppsz, const char *szDelim);

// Copies `szIn` without leading and trailing tab, line feed, carriage return
// and space, and without one pair of enclosing double quotes, to `szOut`
// (which must hold strlen(szIn) + 1 bytes). A null `szOut`, or szOut equal to
// szIn, trims in place. Returns the result's length; -1 with 0x0D00 for a null
// input or an output that starts inside the input after its first byte.
[[nodiscard]] int CORAStrTrimSpace(const char *szIn, char *szOut);

// Formats into a newly allocated string, freed with CORAStrFree. Null with
// 0x0D00 (null format), 0x0200 (no memory) or 0x3100 (formatting error).
[[nodiscard]] char *CORAStrGet(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
// Frees a string from CORAStrGet; null is ignored.
void CORAStrFree(char *sz);

// Makes *ppData (a heap buffer of *pcbAlloc bytes, or null) at least cbNeed
// bytes long; a fresh buffer is zero-filled. Returns 0; -1 with 0x0D00 (cbNeed
// 0, null pointers, a buffer with recorded size 0) or 0x0200 (no memory: a
// failed resize frees the old buffer and leaves *ppData null).
[[nodiscard]] int CORACheckAndRealloc(char **ppData, size_t *pcbAlloc, size_t cbNeed);

// realloc that frees the old buffer when the resize fails. A size of 0 frees
// the buffer and returns null; a null buffer is allocated fresh.
[[nodiscard]] void *CORAReallocf(void *pData, size_t cbSize);
