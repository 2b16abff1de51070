// The patching stage of the boot-partition platform: with the boot
// partition mounted under its lock, back up the old images, install the new
// ones and verify them against the package's checksum file, lock the
// partition again, then update the boot loader in flash. Each failure leaves
// the partition locked again and says where the sequence goes next; the
// roll-back that follows a failed verification or a failed later stage puts
// the saved images and checksum file back.
#include "updater/boot_stage.h"

#include "core/log.h"
#include "updater/boot_patch.h"
#include "updater/common/context.h"
#include "updater/common/progress.h"
#include "updater/flash/boot_lock.h"
#include "updater/flash/uboot_update.h"

BootPatchNext UPDTPatchBootPartition(int fRunR, int *pRc) {
    const bool group = gUpdateContext.fGroupUpdate != 0;
    // On the failure paths below the partition is locked again on a best
    // effort: the run already fails with its own code.

    if (XETOBootPartitionUnlock() != 0) {
        XETO_LOG_ERR("fail to unlock boot partition");
        *pRc = 21;
        return BOOT_PATCH_END;
    }

    UPDTSetProgress('P', 10);
    if (XETOBootInitPatch() != 0) {
        XETO_LOG_ERR("fail to initialize patch info");
        *pRc = 19;
        (void)XETOBootPartitionLock();
        return BOOT_PATCH_END;
    }

    // A group update saves the images too: an install cut off half-way is
    // undone from the copies by the next run.
    UPDTSetProgress('P', 30);
    if (XETOBootBackupPatch() != 0) {
        XETO_LOG_ERR("failed to backup images");
        *pRc = 15;
        (void)XETOBootPartitionLock();
        return BOOT_PATCH_END;
    }

    UPDTSetProgress('P', 40);
    if (XETOBootInstallPatch(fRunR) != 0) {
        XETO_LOG_ERR("failed to install images");
        *pRc = 16;
        (void)XETOBootRestorePatch();  // logs its own failures
        (void)XETOBootPartitionLock();
        return BOOT_PATCH_END;
    }

    UPDTSetProgress('P', 60);
    if (!group && !fRunR && XETOBootVerifyPatch() != 0) {
        XETO_LOG_ERR("failed to verify images");
        (void)XETOBootPartitionLock();
        *pRc = 21;
        return BOOT_PATCH_ROLLBACK;
    }

    // A partition that does not lock again, or a boot loader that could
    // not be updated, fails the run but not the images already in place:
    // staging and configuration still run.
    UPDTSetProgress('P', 70);
    if (XETOBootPartitionLock() != 0) {
        XETO_LOG_ERR("fail to lock boot partition");
        *pRc = 21;
    }

    UPDTSetProgress('P', 80);
    if (UpdateUBootWithXetobootPresent() != 0) {
        XETO_LOG_ERR("failed to Update Uboot in MTD");
        *pRc = 21;
    }

    UPDTSetProgress('P', 100);
    return BOOT_PATCH_CONTINUE;
}

int UPDTRollBackBootPartition(void) {
    if (XETOBootPartitionUnlock() != 0) {
        XETO_LOG_ERR("fail to unlock boot partition");
        return -1;
    }
    int rc = 0;
    if (XETOBootRestorePatch() != 0) {
        XETO_LOG_ERR("fail to restore images");
        rc = -1;
    } else if (XETOBootVerifyPatch() != 0) {
        XETO_LOG_ERR("failed to verify restored images");
        rc = -1;
    }
    (void)XETOBootPartitionLock();  // the restored set stands; a re-lock failure is logged by it
    return rc;
}
