// Splitting text into string lists: at any of a set of delimiters (keeping
// or skipping empty tokens), and into a key and a value at the first '='.
// Every operation works on a private copy, so the caller's text is left as
// it was.
#include <cstring>

#include "core/list.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/string_util.h"

namespace {

// Pushes the tokens of a copy of `sz`; empty ones only when `keepEmpty`.
int split(const char *sz, const char *szDelim, SzList **ppList, bool keepEmpty) {
    xeto::UniqueMalloc<char> copy(strdup(sz));
    if (!copy) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    char *rest = copy.get();
    int n = 0;
    for (;;) {
        char *tok = keepEmpty ? strsep(&rest, szDelim) : CORAStrSepSkipEmpty(&rest, szDelim);
        if (tok == nullptr) break;
        if (CORASzListPush(ppList, tok) < 0) return -1;
        ++n;
    }
    return n;
}

}  // namespace

int CORAStrSep(const char *sz, const char *szDelim, SzList **ppList) {
    CORA_CHECK_ARG(((void *)0) != sz, -1);
    CORA_CHECK_ARG(((void *)0) != szDelim, -1);
    CORA_CHECK_ARG(((void *)0) != ppList && ((void *)0) != *ppList, -1);
    return split(sz, szDelim, ppList, true);
}

int CORAStrTok(const char *sz, const char *szDelim, SzList **ppList) {
    CORA_CHECK_ARG(((void *)0) != sz, -1);
    CORA_CHECK_ARG(((void *)0) != szDelim, -1);
    CORA_CHECK_ARG(((void *)0) != ppList && ((void *)0) != *ppList, -1);
    return split(sz, szDelim, ppList, false);
}

char *CORAStrSepSkipEmpty(char **ppsz, const char *szDelim) {
    if (ppsz == nullptr || *ppsz == nullptr || szDelim == nullptr) return nullptr;
    for (;;) {
        char *tok = strsep(ppsz, szDelim);
        if (tok == nullptr || *tok != '\0') return tok;
    }
}

int CORAStrSepPair(const char *szText, SzList **ppList) {
    CORA_CHECK_ARG(((void *)0) != szText, -1);
    CORA_CHECK_ARG(((void *)0) != ppList && ((void *)0) != *ppList, -1);
    xeto::UniqueMalloc<char> copy(strdup(szText));
    if (!copy) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    char *rest = copy.get();
    char *key = strsep(&rest, "=");
    if (key == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (CORAStrTrimSpace(key, nullptr) <= 0) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (rest == nullptr) {  // no '=' in the text
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (CORASzListPush(ppList, key) < 0) return -1;
    (void)CORAStrTrimSpace(rest, nullptr);  // in place; `rest` is never null here
    if (CORASzListPush(ppList, rest) < 0) return -1;
    return 0;
}
