// Recognising the header lines of [section] files.
//
// A header has '[' in column 0 and ']' as its last character other than
// white space. It names section S when S follows the '[' directly and is
// closed by ']' with nothing but white space after it: names compare byte
// for byte, so "[ name ]" does not name "name" and "[names]" does not name
// "name".
#include <cctype>
#include <cstring>

#include "core/error.h"
#include "core/file.h"

namespace {
bool IsSpace(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}
}  // namespace

int CORAFileIsSectionLine(const char *szLine, size_t cbLine) {
    if (szLine == nullptr || cbLine == 0 || szLine[0] != '[') return 0;
    for (size_t i = cbLine - 1; i >= 1; --i) {
        if (szLine[i] == ']') return 1;
        if (!IsSpace(szLine[i])) return 0;
    }
    return 0;
}

int CORAFileMatchSection(const char *szLine, size_t cbLine, const char *szSection) {
    if (szLine == nullptr || szSection == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t name_len = std::strlen(szSection);
    // '[', the name and ']' must all lie within the line.
    if (cbLine < name_len + 2 || szLine[0] != '[') return 0;
    if (std::memcmp(szLine + 1, szSection, name_len) != 0) return 0;
    if (szLine[name_len + 1] != ']') return 0;
    for (size_t i = name_len + 2; i < cbLine; ++i) {
        if (!IsSpace(szLine[i])) return 0;
    }
    return 1;
}
