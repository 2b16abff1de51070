// Reading flat key-value files: the value of one key, the key test of a
// single line, and the yes/no check of a setting.
//
// A line is "key=value". Lines with '#' or ';' in column 0 are comments; the
// key is the text before the first '=' (empty leading pieces skipped) and
// the value the text after it, both trimmed of blanks and one pair of
// enclosing quotes. "key=" with nothing after the '=' has no value and reads
// as absent, while key="" is present and empty. The key read runs on every
// boot for dozens of settings, so the scan works on the getline buffer
// without copying lines.
#include <strings.h>

#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/log.h"
#include "core/raii.h"

namespace {
// Buffer of the key check; longer values make the check answer 0.
constexpr int kCheckValueSize = 512;
}  // namespace

int CORAFileGetKeyValue(const char *szFile, const char *szKey, char *szValue, int cbValue,
                        int flags) {
    if (szFile == nullptr || szKey == nullptr || flags < 0 || cbValue < 0 ||
        (szValue == nullptr && cbValue != 0)) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFile f(std::fopen(szFile, "re"));
    if (!f) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    const std::string_view key(szKey);
    const bool last_match = (flags & CORA_FILE_MATCH_LAST) != 0;
    int result = 0;
    bool stopped = false;
    // The value is kept aside and copied out only when it fits, so a caller's
    // buffer is never left holding a cut or an earlier value on failure.
    std::string found;
    try {
        xeto::LineReader reader(f.get());
        while (reader.Next()) {
            const std::string_view line = xeto::file::CText(reader.Line());
            if (!xeto::file::HoldsKey(line, key)) continue;
            std::string_view value;
            if (xeto::file::Value(line, &value)) {
                result = value.size() < static_cast<size_t>(INT_MAX)
                             ? static_cast<int>(value.size()) + 1
                             : INT_MAX;
                found.assign(value);
            }
            if (!last_match) {
                stopped = true;
                break;
            }
        }
        // A read error must not pass for "absent": the caller would take a
        // default in place of the setting.
        if (!stopped && reader.Failed()) {
            CORA_ERROR_SET(CORA_ERR_READ);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    f.reset();
    if (szValue != nullptr && (result > cbValue || result == INT_MAX)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return 0;
    }
    if (szValue != nullptr) {
        std::memcpy(szValue, found.data(), found.size());
        szValue[found.size()] = '\0';
    }
    return result;
}

int CORAFileLineKeyMatch(const char *szLine, const char *szKey) {
    if (szLine == nullptr || szKey == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return 0;
    }
    return xeto::file::HoldsKey(szLine, szKey) ? 1 : 0;
}

int CORAFileCheckKeyValue(const char *szFile, const char *szKey, const char *szExpected,
                          int fNotFound) {
    if (szFile == nullptr || szKey == nullptr || szExpected == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return 0;
    }
    char value[kCheckValueSize] = {};
    const int rc = CORAFileGetKeyValue(szFile, szKey, value, sizeof value, 0);
    if (rc < 0) {
        XETO_LOG_DEBUG("CORAFileGetKeyValue(%s) failed " XETO_ERR_FMT, szKey, XETO_ERR_ARGS);
        return 0;
    }
    if (rc == 0) return fNotFound;
    return strcasecmp(value, szExpected) == 0 ? 1 : 0;
}
