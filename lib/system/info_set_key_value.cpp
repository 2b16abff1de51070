// Locked single-key writes of the system configuration file (see
// system/info.h).
#include "core/file.h"
#include "core/file_lock.h"
#include "core/log.h"
#include "system/info.h"

namespace {
constexpr char kQuotedLine[] = "%s=\"%s\"\n";
constexpr uint32_t kLockSeconds = 5;
}  // namespace

int CORAINFOSetKeyValue(const char *szKey, const char *szValue) {
    CORA_CHECK_ARG(szKey != nullptr && *szKey != '\0', -1);
    CORA_CHECK_ARG(szValue != nullptr, -1);
    if (CORAFileLock(CORA_LOCK_XETOINFO | CORA_LOCK_EX_NB, kLockSeconds) != 0) return -1;
    const bool written = CORAFileSetKeyValue(kXetoInfoFile, szKey, szValue, kQuotedLine) >= 0;
    // A failed write keeps its own error record: report that one, not the
    // release's.
    const bool released = CORAFileUnlock(CORA_LOCK_XETOINFO) == 0;
    return written && released ? 0 : -1;
}
