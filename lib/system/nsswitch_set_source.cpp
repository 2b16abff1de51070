// Adding and removing one source of a name-service database (see
// system/nsswitch.h).
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"
#include "core/file_test.h"
#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "system/nsswitch.h"

namespace {

// Longest database line handled, its sources included.
constexpr int kLineBytes = 1024;

// Position of `word` as a blank-separated word of `line` after its colon,
// or npos.
size_t find_word(std::string_view line, std::string_view word) {
    const size_t colon = line.find(':');
    size_t at = colon == std::string_view::npos ? 0 : colon + 1;
    while ((at = line.find(word, at)) != std::string_view::npos) {
        const bool starts =
            at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t' || line[at - 1] == ':';
        const size_t end = at + word.size();
        const bool ends = end == line.size() || line[end] == ' ' || line[end] == '\t';
        if (starts && ends) return at;
        at = end;
    }
    return std::string_view::npos;
}

int ensure_file() {
    if (CORAFileIsRegular(kNsswitchConf) == 1) return 0;
    // The child's output goes to /dev/null.
    if (CORAProcExec("/bin/cp", kNsswitchDefaults, kNsswitchConf) != 0 ||
        CORAFileIsRegular(kNsswitchConf) != 1) {
        XETO_LOG_ERR("failed to copy %s to %s", kNsswitchDefaults, kNsswitchConf);
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    return 0;
}

}  // namespace

int XETONsswitchSetSource(const char *szDatabase, const char *szSource, int fEnable) {
    CORA_CHECK_ARG(szDatabase != nullptr && *szDatabase != '\0', -1);
    CORA_CHECK_ARG(szSource != nullptr && *szSource != '\0', -1);
    CORA_CHECK_ARG(fEnable == 0 || fEnable == 1, -1);
    if (ensure_file() != 0) return -1;

    char pattern[128];
    if (!xeto::FormatInto(pattern, "%s:", szDatabase)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    char line[kLineBytes];
    if (CORAFileGetLine(kNsswitchConf, pattern, line, sizeof line, CORA_FILE_MATCH_BEGIN) < 1) {
        return -1;
    }
    std::string text(line);
    const size_t at = find_word(text, szSource);
    if (fEnable == 1) {
        if (at != std::string::npos) return 0;
        text += ' ';
        text += szSource;
    } else {
        if (at == std::string::npos) return 0;
        // The source with its leading blank, or the bare word right after
        // the colon.
        const bool blank = text[at - 1] == ' ' || text[at - 1] == '\t';
        text.erase(blank ? at - 1 : at, std::strlen(szSource) + (blank ? 1 : 0));
    }
    if (text.size() >= static_cast<size_t>(kLineBytes)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return CORAFileSetLine(kNsswitchConf, pattern, text.c_str(), CORA_FILE_MATCH_BEGIN) == 1 ? 0
                                                                                             : -1;
}
