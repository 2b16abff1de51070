// UTF-8 upper-casing and case-insensitive comparison.
//
// Both convert UTF-8 to UTF-16 and apply full Unicode case mapping (so "ß"
// becomes "SS"); the comparison then orders the upper-cased texts with a
// collator. The case-mapping locale and the collator are the library's root
// locale. The collator is opened on first use and kept for the process, so a
// run that never compares pays nothing for it.
#pragma once

// Upper-cases the UTF-8 text `szIn` into `szOut` (cbOut bytes). Returns the
// byte length of the upper-cased text; when that length is not below cbOut
// the output is left as the empty string (if cbOut > 0) and the length is
// still returned, so the caller can tell a cut result. -1 with 0x0D00 (null
// input, negative size, null output with a positive size), 0x8000 (invalid
// UTF-8 or a conversion error) or 0x0200 (no memory).
[[nodiscard]] int CORAUnicodeUTF8StrUpper(const char *szIn, char *szOut, int cbOut);

// Compares two UTF-8 texts ignoring case. Returns -1, 0 or 1; -2 on failure
// with 0x0D00 (null argument), 0x8000 (invalid UTF-8) or 0x0200 (no memory).
[[nodiscard]] int CORAUnicodeUTF8StrCaseCmp(const char *sz1, const char *sz2);
