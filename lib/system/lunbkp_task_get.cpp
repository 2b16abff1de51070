// Reading one LUN backup task from its section of the LUN backup
// configuration. The file belongs to the LUN backup tool; this is a reader
// only.
#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/log.h"
#include "core/sz_hash.h"
#include "system/lunbkp.h"

namespace {

// Copies the value of `key` (absent: "") into `out`; false with 0x0100 when
// it does not fit.
template <size_t N>
bool take(const SzHash *hash, const char *key, char (&out)[N]) {
    const char *v = CORASzHashGetValue(hash, key);
    if (v == nullptr) v = "";
    const size_t len = std::strlen(v);
    if (len >= N) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return false;
    }
    std::memcpy(out, v, len + 1);
    return true;
}

}  // namespace

int XETOLunBkpTaskGet(const char *szTask, XETO_LUNBKP_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != szTask && '\0' != szTask[0], -1);
    CORA_CHECK_ARG(nullptr != pTask, -1);
    std::memset(pTask, 0, sizeof *pTask);
    xeto::file::HashGuard hash;
    hash.p = CORASzHashAlloc(1024);
    if (hash.p == nullptr) return -1;
    const int n = CORAFileGetSection(kLunBkpTaskConf, szTask, &hash.p);
    if (n < 0) return -1;
    if (n == 0) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return 0;
    }
    if (std::strlen(szTask) >= sizeof pTask->szName) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    std::strcpy(pTask->szName, szTask);
    const bool ok =
        take(hash.p, "lunname", pTask->szLunName) && take(hash.p, "full_path", pTask->szFullPath) &&
        take(hash.p, "bkp_server", pTask->szBkpServer) && take(hash.p, "bkp_ip", pTask->szBkpIp) &&
        take(hash.p, "dest_type", pTask->szDestType) &&
        take(hash.p, "schedule_id", pTask->szScheduleId);
    return ok ? 1 : -1;
}
