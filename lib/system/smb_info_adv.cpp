// The advanced file-sharing settings of smbinfo.conf (see system/smb.h).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/error.h"
#include "core/file_whole.h"
#include "core/log.h"
#include "core/raii.h"
#include "smb_global.h"
#include "system/smb.h"

namespace {
// Key of the [global] section that holds the register-nic name, matched exactly by
// XETOSmbInfoAdvGet and written by XETOSmbInfoAdvSet.
constexpr char kRegisterNic[] = "register nic";
// Entry lines that RewriteGlobal writes back are indented by four spaces, as in "    key=value".
constexpr char kEntryFormat[] = "    %s=%s\n";
}  // namespace

// Starts from a zeroed *pInfo, so a missing smbinfo.conf, an absent [global] section or an absent
// key all succeed with an empty name. Only the first [global] section is searched.
int XETOSmbInfoAdvGet(SmbInfoAdv *pInfo) {
    CORA_CHECK_ARG(pInfo != nullptr, -1);
    std::memset(pInfo, 0, sizeof *pInfo);
    xeto::UniqueFile in(std::fopen(kSmbInfoConf, "r"));
    if (!in) {
        if (errno == ENOENT) return 0;
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    std::vector<xeto::FileSection> sections;
    if (!xeto::ReadAllSections(in.get(), &sections)) {
        CORA_ERROR_SET(CORA_ERR_READ);
        return -1;
    }
    for (const xeto::FileSection &s : sections) {
        if (s.name != "global") continue;
        for (const auto &[key, value] : s.entries) {
            if (key != kRegisterNic) continue;
            // The copy needs one more byte for the terminator, so a value exactly as long as the
            // buffer is refused.
            if (value.size() >= sizeof pInfo->szRegisterNic) {
                CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
                return -1;
            }
            std::memcpy(pInfo->szRegisterNic, value.c_str(), value.size() + 1);
            return 0;
        }
        return 0;  // only the first [global] counts
    }
    return 0;
}

// Only the domain group is accepted. The name must end within its array, because RewriteGlobal
// reads it as a C string.
int XETOSmbInfoAdvSet(const SmbInfoAdv *pInfo, int group) {
    CORA_CHECK_ARG(pInfo != nullptr, -1);
    CORA_CHECK_ARG(group == SMB_INFO_GROUP_DOMAIN, -1);
    CORA_CHECK_ARG(std::memchr(pInfo->szRegisterNic, '\0', sizeof pInfo->szRegisterNic) != nullptr,
                   -1);
    // Nothing is removed. RewriteGlobal's own code becomes the recorded error.
    const int code = xeto::sys::RewriteGlobal(kSmbInfoConf, kSmbInfoConfTmp, kEntryFormat,
                                              {{kRegisterNic, pInfo->szRegisterNic}}, {});
    if (code != 0) {
        CORA_ERROR_SET(code);
        return -1;
    }
    return 0;
}
