// Switching a share's recycle bin (see system/share.h).
//
// The share's section of the file-sharing configuration is edited line by
// line, so that its other entries keep their order and form.
#include <strings.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/file_lock.h"
#include "core/file_text.h"
#include "core/file_whole.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/unicode.h"
#include "system/info.h"
#include "system/share.h"
#include "system/share_enum.h"

namespace {

constexpr uint32_t kLockSeconds = 5;
constexpr char kRecycleKey[] = "recycle bin";

// The configuration text with "recycle bin" of section `section` set to
// `value`: its first line replaced (later ones dropped), or a line added
// at the end of the section. False when the section is not there.
bool set_in_section(const std::string &text, const std::string &section, const char *value,
                    std::string *out) {
    const std::string entry = std::string("\t") + kRecycleKey + "=" + value + "\n";
    bool inside = false;
    bool found = false;
    bool written = false;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl + 1);
        rest.remove_prefix(line.size());
        std::string_view name;
        if (CORAFileIsSectionLine(line.data(), line.size()) == 1 &&
            xeto::file::HeaderName(line, &name)) {
            if (inside && !written) {
                *out += entry;
                written = true;
            }
            inside = !found && std::string(name) == section;
            if (inside) found = true;
            *out += line;
            if (inside && !line.ends_with("\n")) *out += "\n";
            continue;
        }
        if (inside && xeto::file::HoldsKey(line, kRecycleKey)) {
            if (!written) *out += entry;
            written = true;
            continue;
        }
        *out += line;
    }
    if (inside && !written) {
        if (!out->empty() && out->back() != '\n') *out += "\n";
        *out += entry;
    }
    return found;
}

// The section name of share `name` as the file writes it, matched without
// regard to case; the file server's own sections are no shares.
bool section_of(const char *name, std::string *section) {
    xeto::UniqueFile f(std::fopen(kSmbConf, "re"));
    std::vector<xeto::FileSection> sections;
    if (!f || !xeto::ReadAllSections(f.get(), &sections)) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return false;
    }
    for (const xeto::FileSection &s : sections) {
        const char *n = s.name.c_str();
        if (::strcasecmp(n, "global") == 0 || ::strcasecmp(n, "homes") == 0 ||
            ::strcasecmp(n, "printers") == 0) {
            continue;
        }
        if (CORAUnicodeUTF8StrCaseCmp(n, name) == 0) {
            *section = s.name;
            return true;
        }
    }
    CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
    return false;
}

int set_share(const char *szName, int fOn) {
    std::string section;
    if (!section_of(szName, &section)) return -1;
    std::string text;
    std::string changed;
    if (!xeto::ReadWholeFile(kSmbConf, &text)) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    if (!set_in_section(text, section, fOn == 1 ? "yes" : "no", &changed)) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    if (changed == text) return 0;
    if (const int code = xeto::ReplaceWholeFile(kSmbConf, changed); code != 0) {
        CORA_ERROR_SET(code);
        return -1;
    }
    return 0;
}

}  // namespace

int XETOShareRecycleBinSet(const char *szName, int fOn) {
    CORA_CHECK_ARG(szName != nullptr && *szName != '\0', -1);
    if (::strcasecmp(szName, "home") == 0) {
        return CORAINFOSetKeyValue("enable_homeshare_recyclebin", fOn == 1 ? "yes" : "no");
    }
    if (CORAFileLock(CORA_LOCK_SMB | CORA_LOCK_EX_NB, kLockSeconds) != 0) {
        CORA_ERROR_SET(CORA_ERR_LOCK_TIMEOUT);
        return -1;
    }
    const int rc = set_share(szName, fOn);
    (void)CORAFileUnlock(CORA_LOCK_SMB);
    return rc;
}
