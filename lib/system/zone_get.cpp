// Reading the appliance's time-zone settings (see system/zone.h).
#include <strings.h>
#include <syslog.h>

#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/file_lock.h"
#include "core/log.h"
#include "system/zone.h"

namespace {
constexpr char kInfoFile[] = "/etc/xetoinfo.conf";
constexpr char kZoneKey[] = "timezone";
constexpr uint32_t kLockSeconds = 5;
// Longest name probed for when the caller's buffer is too small.
constexpr int kProbeBytes = 4096;
}  // namespace

// The value is read under the non-blocking shared lock. pcbNeeded is written only when the buffer
// is too small.
int XETOZoneGet(char *szZone, int cbZone, int *pcbNeeded) {
    CORA_CHECK_ARG(szZone != nullptr && cbZone > 0, -1);
    if (CORAFileLock(CORA_LOCK_XETOINFO | CORA_LOCK_SH_NB, kLockSeconds) != 0) return -1;
    const int got = CORAFileGetKeyValue(kInfoFile, kZoneKey, szZone, cbZone, 0);
    if (got < 0 && CORAErrorCodeGet() == CORA_ERR_BUFFER_TOO_SMALL && pcbNeeded != nullptr) {
        char probe[kProbeBytes];
        // The probe's result becomes the needed size, or 0 when the probe also fails or finds
        // nothing.
        const int probed = CORAFileGetKeyValue(kInfoFile, kZoneKey, probe, sizeof probe, 0);
        *pcbNeeded = probed > 0 ? probed : 0;
        // This is set again so that the caller still sees buffer-too-small, whatever the probe
        // left behind.
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
    }
    // The record of a failed read, not of the release, tells the caller why.
    const int code = CORAErrorCodeGet();
    const char *unit = CORAErrorFileGet();
    const int line = CORAErrorLineGet();
    (void)CORAFileUnlock(CORA_LOCK_XETOINFO);
    // A read that finds no value is reported as not found.
    if (got == 0) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    if (got < 0) {
        CORAErrorSet(code, unit, line);
        return -1;
    }
    return 0;
}

// This reports the clock file's UTC key: 1 only for "true" in any case, otherwise 0. *pfUtc is
// left at 0 when the key is unreadable or empty.
int XETOZoneIsDayLightSaving(int *pfUtc) {
    CORA_CHECK_ARG(pfUtc != nullptr, -1);
    *pfUtc = 0;
    char value[64];
    if (CORAFileGetKeyValue(kZoneClockFile, "UTC", value, sizeof value, 0) < 1) {
        syslog(LOG_ERR, "%s: fail to get UTC", __func__);
        return -1;
    }
    *pfUtc = ::strcasecmp(value, "true") == 0 ? 1 : 0;
    return 0;
}
