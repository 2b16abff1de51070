// The patching stage of the boot-partition platform: with the boot
// partition mounted under its lock, back up the old images, install the new
// ones and verify them against the package's checksum file, lock the
// partition again, then update the boot loader in flash. Each failure leaves
// the partition locked again and says where the sequence goes next; the
// roll-back that follows a failed verification or a failed later stage puts
// the saved images and checksum file back.
#include "updater/boot_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/format.h"
#include "core/io.h"
#include "core/log.h"
#include "core/raii.h"
#include "updater/boot_patch.h"
#include "updater/common/context.h"
#include "updater/common/progress.h"
#include "updater/flash/boot_lock.h"
#include "updater/flash/uboot_update.h"
#include "updater/run_lock.h"

namespace {

// While this run has the boot partition unlocked, the run lock's note says
// so: "boot-partition unlocking ID" before the unlock, "boot-partition
// unlocked ID N" once it is mounted (N: 1 when the unlock raised the install
// counter), nothing once it is locked again. ID is the boot's id, "-" when
// the kernel does not give one. A run killed in between leaves the note,
// and the next run takes back what the note says it holds; without that
// the mount would stay and every later unlock fail until a reboot.
constexpr char kNoteTag[] = "boot-partition";
constexpr char kBootIdFile[] = "/proc/sys/kernel/random/boot_id";

// The running boot's id (one word) into `id`, or "-".
void boot_id(char (&id)[64]) {
    std::strcpy(id, "-");
    xeto::UniqueFd fd(XETO_RETRY_EINTR(::open(kBootIdFile, O_RDONLY | O_CLOEXEC)));
    if (!fd) return;
    char text[64];
    const ssize_t got = xeto::ReadFull(fd.get(), text, sizeof text - 1);
    if (got <= 0) return;
    text[got] = '\0';
    char word[64];
    if (std::sscanf(text, "%63s", word) == 1) std::strcpy(id, word);
}

void write_note(const char *szState, int counter) {
    char id[64];
    boot_id(id);
    char note[160];
    const bool ok = counter < 0
                        ? xeto::FormatInto(note, "%s %s %s\n", kNoteTag, szState, id)
                        : xeto::FormatInto(note, "%s %s %s %d\n", kNoteTag, szState, id, counter);
    // Without the note a kill leaves the mount to a reboot, as it always did.
    if (!ok || UPDTRunLockNoteWrite(note) != 0)
        XETO_LOG_ERR("cannot note the boot partition's state");
}

void clear_note() {
    if (UPDTRunLockNoteWrite("") != 0) XETO_LOG_ERR("cannot note the boot partition's state");
}

// The note a dead run left: take back its mount and its raise of the
// install counter. A note of an earlier boot only goes: the reboot took
// both back. A failed take-back keeps the note for the next run; this run's
// unlock then fails on the mount as before.
void take_back_from_dead_run() {
    char note[160];
    if (UPDTRunLockNoteRead(note, sizeof note) <= 0) return;
    char tag[32] = "", state[32] = "", id[64] = "";
    int counter = 0;
    const int fields = std::sscanf(note, "%31s %31s %63s %d", tag, state, id, &counter);
    char now[64];
    boot_id(now);
    if (fields < 3 || std::strcmp(tag, kNoteTag) != 0) {
        clear_note();
        return;
    }
    const bool known = std::strcmp(id, "-") != 0 && std::strcmp(now, "-") != 0;
    if (known && std::strcmp(id, now) != 0) {
        XETO_LOG_ERR("the boot partition was left unlocked by a run before the last reboot");
        clear_note();
        return;
    }
    // Of an unknown boot, the counter is left alone: lowering it for a raise
    // a reboot already undid would hide another tool's installation.
    BootLeftCounter left = BootLeftCounter::kNotRaised;
    if (known && std::strcmp(state, "unlocking") == 0) left = BootLeftCounter::kIfMounted;
    if (known && std::strcmp(state, "unlocked") == 0 && fields == 4 && counter == 1)
        left = BootLeftCounter::kRaised;
    XETO_LOG_ERR("taking back the boot partition an interrupted run left %s", state);
    if (XETOBootPartitionReclaim(left) != 0) {
        XETO_LOG_ERR("fail to take back the boot partition");
        return;
    }
    clear_note();
}

// The note once the partition is locked again (or failed to unlock): gone,
// unless the install counter could not be lowered; then the next run
// lowers it.
void note_locked() {
    if (XETOBootPartitionCounterHeld() != 0) {
        write_note("unlocked", 1);
    } else {
        clear_note();
    }
}

// The boot-partition lock with the note kept beside it.
int unlock_boot() {
    take_back_from_dead_run();
    write_note("unlocking", -1);
    if (XETOBootPartitionUnlock() != 0) {
        note_locked();
        return -1;
    }
    write_note("unlocked", XETOBootPartitionCounterHeld());
    return 0;
}

int lock_boot() {
    const int rc = XETOBootPartitionLock();
    // The lock goes on when the unmount fails (another process has the
    // partition busy); the mount stays noted, so the next run unmounts it
    // rather than failing its unlock on it.
    if (XETOBootPartitionMounted() != 0) {
        XETO_LOG_ERR("the boot partition is still mounted at %s (busy)", kBootMountPoint);
        write_note("unlocked", XETOBootPartitionCounterHeld());
        return rc;
    }
    note_locked();
    return rc;
}

}  // namespace

BootPatchNext UPDTPatchBootPartition(int fRunR, int *pRc) {
    const bool group = gUpdateContext.fGroupUpdate != 0;
    // On the failure paths below the partition is locked again on a best
    // effort: the run already fails with its own code.

    if (unlock_boot() != 0) {
        XETO_LOG_ERR("fail to unlock boot partition");
        *pRc = 21;
        return BOOT_PATCH_END;
    }

    UPDTSetProgress('P', 10);
    if (XETOBootInitPatch() != 0) {
        XETO_LOG_ERR("fail to initialize patch info");
        *pRc = 19;
        (void)lock_boot();
        return BOOT_PATCH_END;
    }

    // A group update saves the images too: an install cut off half-way is
    // undone from the copies by the next run.
    UPDTSetProgress('P', 30);
    if (XETOBootBackupPatch() != 0) {
        XETO_LOG_ERR("failed to backup images");
        *pRc = 15;
        (void)lock_boot();
        return BOOT_PATCH_END;
    }

    UPDTSetProgress('P', 40);
    if (XETOBootInstallPatch(fRunR) != 0) {
        XETO_LOG_ERR("failed to install images");
        *pRc = 16;
        (void)XETOBootRestorePatch();  // logs its own failures
        (void)lock_boot();
        return BOOT_PATCH_END;
    }

    UPDTSetProgress('P', 60);
    if (!group && !fRunR && XETOBootVerifyPatch() != 0) {
        XETO_LOG_ERR("failed to verify images");
        (void)lock_boot();
        *pRc = 21;
        return BOOT_PATCH_ROLLBACK;
    }

    // A partition that does not lock again, or a boot loader that could
    // not be updated, fails the run but not the images already in place:
    // staging and configuration still run.
    UPDTSetProgress('P', 70);
    if (lock_boot() != 0) {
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
    if (unlock_boot() != 0) {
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
    (void)lock_boot();  // the restored set stands; a re-lock failure is logged by it
    return rc;
}
