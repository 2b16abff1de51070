// Windows-domain membership of the file-sharing server (see system/smb.h).
#include <strings.h>

#include <cstring>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/log.h"
#include "smb_global.h"
#include "system/info.h"
#include "system/smb.h"

namespace {
constexpr char kGlobal[] = "global";
constexpr char kSmbConfTmp[] = "/usr/xeto/etc/smb.conf.tmp";
}  // namespace

// pfJoined is 1 when security is "ads" or "domain" in any case; for example, "DOMAIN" gives 1. If
// security cannot be read, the call fails. A null szName skips the name.
int WINIQuery1(char *szName, int cbName, int *pfJoined) {
    CORA_CHECK_ARG(pfJoined != nullptr, -1);
    CORA_CHECK_ARG(szName == nullptr || cbName > 0, -1);
    char security[64] = {};
    if (CORAFileGetSectionValue(kSmbConf, kGlobal, "security", security, sizeof security) != 0) {
        return -1;
    }
    const bool ads = strcasecmp(security, "ads") == 0;
    *pfJoined = ads || strcasecmp(security, "domain") == 0 ? 1 : 0;
    if (szName != nullptr) {
        szName[0] = '\0';
        // The name is only told, not needed: an absent one reads as empty.
        if (CORAFileGetSectionValue(kSmbConf, kGlobal, ads ? "realm" : "workgroup", szName,
                                    cbName) != 0) {
            szName[0] = '\0';
        }
    }
    return 0;
}

// Only leaving a domain is supported (fDomain 0). The rewrite sets security=user, drops realm and
// adds workgroup only when asked for and non-empty.
int XETOWinJoin1(const WinJoinReq *pReq) {
    CORA_CHECK_ARG(pReq != nullptr, -1);
    CORA_CHECK_ARG(pReq->fDomain == 0, -1);
    CORA_CHECK_ARG(std::memchr(pReq->szWorkgroup, '\0', sizeof pReq->szWorkgroup) != nullptr, -1);
    xeto::sys::Entries set = {{"security", "user"}};
    if (pReq->fWorkgroup != 0 && pReq->szWorkgroup[0] != '\0') {
        set.emplace_back("workgroup", pReq->szWorkgroup);
    }
    // Entries are tab-indented.
    const int code = xeto::sys::RewriteGlobal(kSmbConf, kSmbConfTmp, "\t%s=%s\n", set, {"realm"});
    if (code != 0) {
        CORA_ERROR_SET(code);
        return -1;
    }
    return 0;
}

int XETOWinDomainStateSet(int fJoined) {
    // Any nonzero fJoined is recorded as "yes".
    return CORAINFOSetKeyValue("domainjoined", fJoined != 0 ? "yes" : "no");
}
