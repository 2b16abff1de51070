// Trimming of configuration text: blanks (tab, line feed, carriage return,
// space) at both ends, then one pair of double quotes that encloses the
// rest, so a value written as key="value" reads back as the bare value.
// Vertical tab and form feed are not blanks here.
#include <cstring>

#include "core/log.h"
#include "core/string_util.h"

namespace {

bool blank(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

}  // namespace

int CORAStrTrimSpace(const char *szIn, char *szOut) {
    CORA_CHECK_ARG(((void *)0) != szIn, -1);
    const size_t len = std::strlen(szIn);
    // An output that starts inside the input would be overwritten before it
    // is read; only the input's own start (in place) is allowed.
    CORA_CHECK_ARG(!(szIn < szOut && szOut < szIn + len + 1), -1);
    // In place when no output is given: the caller passed writable text.
    char *out = szOut != nullptr ? szOut : const_cast<char *>(szIn);

    size_t first = 0;
    while (first < len && blank(szIn[first])) ++first;
    if (first == len) {
        out[0] = '\0';
        return 0;
    }
    size_t last = len - 1;  // szIn[first] is not blank, so this stops at first
    while (blank(szIn[last])) --last;
    if (last > first && szIn[first] == '"' && szIn[last] == '"') {
        ++first;
        --last;
    }
    const size_t n = last + 1 - first;
    std::memmove(out, szIn + first, n);
    out[n] = '\0';
    return static_cast<int>(n);
}
