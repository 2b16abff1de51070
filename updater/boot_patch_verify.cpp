// The check after the boot images have been installed: the mounted boot
// partition against its own checksum file. Kept apart from boot_patch so
// that the checksum reader's header and the flash engine's table header,
// which share a constant's name, never meet in one unit.
#include <syslog.h>

#include "updater/boot_cksum_verify.h"
#include "updater/boot_patch.h"
#include "updater/common/context.h"
#include "updater/flash/boot_lock.h"

int XETOBootVerifyPatch(void) {
    // A group update does not verify its images here.
    if (gUpdateContext.fGroupUpdate) return 0;
    if (XETOCksumVerify(kBootMountPoint, 0) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
        return -1;
    }
    return 0;
}
