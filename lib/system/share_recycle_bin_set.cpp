// Switching a share's recycle bin (see system/share.h).
//
// The share's section of the file-sharing configuration is edited line by
// line, so that its other entries keep their order and form; the share
// cache goes stale with the file's time and is rebuilt by its next reader.
#include <strings.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"
#include "core/file_lock.h"
#include "core/file_text.h"
#include "core/file_whole.h"
#include "core/log.h"
#include "share_db.h"
#include "system/info.h"
#include "system/share.h"

namespace {

constexpr uint32_t kLockSeconds = 5;
constexpr char kRecycleKey[] = "recycle bin";

// The configuration text with "recycle bin" of section `section` set to
// `value`: its first line replaced (later ones dropped), or a line added
// right after the header. False when the section is not there.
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

int set_share(const char *szName, int fOn) {
    std::vector<xeto::share::Share> shares;
    if (!xeto::share::Load(&shares)) return -1;
    const xeto::share::Share *s = xeto::share::Find(shares, szName);
    if (s == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    std::string text;
    std::string changed;
    if (!xeto::ReadWholeFile(kShareConfFile, &text)) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    if (!set_in_section(text, s->name, fOn == 1 ? "yes" : "no", &changed)) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    if (changed == text) return 0;
    if (const int code = xeto::ReplaceWholeFile(kShareConfFile, changed); code != 0) {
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
