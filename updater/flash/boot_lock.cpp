// The boot-partition lock: mount and unmount of the boot partition at
// "/tmp/bootmnt", serialised with the appliance's other tools by the System
// V semaphore of key 0x86526260, and announced to the kernel through its
// counter of installations in progress.
//
// Every wait and signal uses SEM_UNDO, so a process that dies while it holds
// the semaphore gives it back. This unit remembers whether this process holds
// the semaphore and signals only then: a signal without a wait (a lock after
// a failed wait, a second lock, a lock by a process that never unlocked)
// would raise the semaphore above 1 and let two tools mount at once. The
// install counter is lowered on the same rule: only when this process raised
// it. A mount
// left behind by a process that died stays; the next unlock then fails with
// EBUSY, quietly, as the other tools expect. Only a caller that knows the
// dead process was its own (the updater keeps a note of it) takes such a
// mount back, with XETOBootPartitionReclaim.
#include "updater/flash/boot_lock.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"
#include "core/raii.h"
#include "updater/common/context.h"

namespace {

// The argument of semctl(SETVAL), which the C library leaves to the caller.
union SemUn {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

// This process waited for the semaphore and has not given it back.
bool gfSemHeld = false;
// This process raised the install counter and has not lowered it: the
// counter is shared with the other tools, so lowering it for a raise that
// never happened would hide their installation from the kernel.
bool gfCounterRaised = false;

// Writes the one character `c` to the install counter. Logs with `szOp` and
// `szWhat` ("inc" / "dec") on failure.
bool write_counter(const char *szOp, char c, const char *szWhat) {
    xeto::UniqueFd fd(XETO_RETRY_EINTR(::open(kInstallFlagFile, O_RDWR | O_CLOEXEC)));
    if (!fd) {
        syslog(LOG_ERR, "%s(%d): failed to open %s", szOp, __LINE__, kInstallFlagFile);
        return false;
    }
    if (XETO_RETRY_EINTR(::write(fd.get(), &c, 1)) != 1) {
        syslog(LOG_ERR, "%s(%d): failed to %s refcnt on %s", szOp, __LINE__, szWhat,
               kInstallFlagFile);
        return false;
    }
    return true;
}

// Waits for the semaphore: -1 with SEM_UNDO, retried when a signal cuts the
// wait short. True once it is held.
bool wait_for_sem() {
    const int semid = XETOBootSemGet();
    if (semid < 0) {
        syslog(LOG_ERR, "XETOBootSemGet fail\n");
        return false;
    }
    sembuf op{0, -1, SEM_UNDO};
    if (XETO_RETRY_EINTR(::semop(semid, &op, 1)) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        return false;
    }
    return true;
}

// The common tail of a lock and of a failed unlock: lower the counter on the
// boot-partition platform, give the semaphore back when this process holds
// it.
void release() {
    if (gfCounterRaised) {
        // The source name, as the other tools log this line.
        if (write_counter(XETO_UNIT, '0', "dec")) gfCounterRaised = false;
    }
    if (gfSemHeld) {
        if (XETOBootSemSignal() == 0) {
            gfSemHeld = false;
        } else {
            syslog(LOG_ERR, "Signal fail");
        }
    }
}

int set_lock(const char *szDevice, int fUnlock) {
    const char *device = szDevice != nullptr ? szDevice : kBootPartitionDevice;
    if (fUnlock != 1) {
        // Nothing mounted is fine: the partition is locked either way.
        ::umount(kBootMountPoint);
        release();
        return 0;
    }

    char szPath[kBootDevicePathMax];
    const size_t len = std::strlen(device);
    if (len >= sizeof szPath) {
        syslog(LOG_ERR, "%s(%d): device path too long", "XETOBootPartitionSetLock", __LINE__);
        return -1;
    }
    std::memcpy(szPath, device, len + 1);

    // A second unlock in the same process already holds the semaphore;
    // waiting again would wait for itself.
    if (!gfSemHeld) {
        if (!wait_for_sem()) {
            syslog(LOG_ERR, "Wait fail");
        } else {
            gfSemHeld = true;
            if (manutil_is_usb_boot()) {
                if (write_counter("XETOBootPartitionSetLock", '1', "inc")) {
                    gfCounterRaised = true;
                } else if (XETOBootSemSignal() == 0) {
                    gfSemHeld = false;
                }
            }
        }
    }

    if (::mkdir(kBootMountPoint, 0777) != 0 && errno != EEXIST) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", "XETOBootPartitionSetLock", __LINE__);
        release();
        return -1;
    }
    if (::mount(szPath, kBootMountPoint, "ext2", MS_SILENT, nullptr) == 0) return 0;
    if (errno == EBUSY) {
        // Mounted already, by us or by another tool: not ours to report.
        release();
        return -1;
    }
    if (::mount(szPath, kBootMountPoint, "vfat", MS_SILENT, nullptr) == 0) return 0;
    const int err = errno;
    if (err != EBUSY) {
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)",
               "XETOBootPartitionSetLock", __LINE__, szPath, kBootMountPoint, err);
    }
    release();
    return -1;
}

}  // namespace

int XETOBootSemGet(void) {
    int semid = ::semget(kBootSemKey, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semid >= 0) {
        SemUn arg{};
        arg.val = 1;
        if (::semctl(semid, 0, SETVAL, arg) != 0) {
            // A set stuck at 0 would block every tool for good.
            ::semctl(semid, 0, IPC_RMID);
            return -1;
        }
        return semid;
    }
    if (errno != EEXIST) return -1;
    semid = ::semget(kBootSemKey, 1, 0666);
    return semid >= 0 ? semid : -1;
}

int XETOBootSemSignal(void) {
    const int semid = XETOBootSemGet();
    if (semid < 0) {
        syslog(LOG_ERR, "XETOBootSemGet fail\n");
        return -1;
    }
    sembuf op{0, 1, SEM_UNDO};
    if (XETO_RETRY_EINTR(::semop(semid, &op, 1)) != 0) {
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semid, errno);
        return -1;
    }
    return 0;
}

int XETOBootPartitionSetLock(const char *szDevice, int fUnlock) {
    return set_lock(szDevice, fUnlock);
}

int XETOBootPartitionUnlock(void) {
    return XETOBootPartitionSetLock(kBootPartitionDevice, 1);
}

int XETOBootPartitionLock(void) {
    return XETOBootPartitionSetLock(kBootPartitionDevice, 0);
}

int XETOBootPartitionCounterHeld(void) {
    return gfCounterRaised ? 1 : 0;
}

int XETOBootPartitionMounted(void) {
    struct stat mnt {};
    struct stat dev {};
    return ::lstat(kBootMountPoint, &mnt) == 0 && S_ISDIR(mnt.st_mode) &&
                   ::stat(kBootPartitionDevice, &dev) == 0 && S_ISBLK(dev.st_mode) &&
                   mnt.st_dev == dev.st_rdev
               ? 1
               : 0;
}

int XETOBootPartitionReclaim(BootLeftCounter counter) {
    if (gfSemHeld) {
        syslog(LOG_ERR, "%s(%d): the boot partition is unlocked by this process",
               "XETOBootPartitionReclaim", __LINE__);
        return -1;
    }
    if (!wait_for_sem()) {
        syslog(LOG_ERR, "Wait fail");
        return -1;
    }
    gfSemHeld = true;

    int rc = 0;
    const bool mounted = XETOBootPartitionMounted() != 0;
    if (mounted && ::umount(kBootMountPoint) != 0) {
        syslog(LOG_ERR, "%s(%d): failed to unmount %s (errno:%d)", "XETOBootPartitionReclaim",
               __LINE__, kBootMountPoint, errno);
        rc = -1;
    }
    const bool raised =
        counter == BootLeftCounter::kRaised || (counter == BootLeftCounter::kIfMounted && mounted);
    if (rc == 0 && raised && manutil_is_usb_boot() &&
        !write_counter("XETOBootPartitionReclaim", '0', "dec")) {
        rc = -1;
    }

    if (XETOBootSemSignal() == 0) {
        gfSemHeld = false;
    } else {
        syslog(LOG_ERR, "Signal fail");
    }
    return rc;
}
