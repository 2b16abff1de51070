// The boot-partition lock of the boot-partition platform: the boot partition
// "/dev/xetoboot2" is mounted writable at "/tmp/bootmnt" only while this
// process holds the System V semaphore that the appliance's other tools use
// for it, and while the kernel's counter of installations in progress is
// raised. Unlock takes the partition from "not mounted, semaphore free" to
// "mounted, semaphore held"; lock takes it back.
#pragma once

#include <sys/types.h>

inline constexpr char kBootPartitionDevice[] = "/dev/xetoboot2";
inline constexpr char kBootMountPoint[] = "/tmp/bootmnt";
inline constexpr char kInstallFlagFile[] = "/proc/sys/kernel/xeto_install_flag";
inline constexpr key_t kBootSemKey = static_cast<key_t>(0x86526260u);
// Room for the device path to mount, with its NUL.
inline constexpr size_t kBootDevicePathMax = 4096;

// The semaphore set of the boot partition (one semaphore, 0666), created with
// value 1 when it does not exist yet. Its id, or -1.
[[nodiscard]] int XETOBootSemGet(void);

// Gives the semaphore back: +1 with SEM_UNDO. 0, or -1 (logged).
[[nodiscard]] int XETOBootSemSignal(void);

// Unlocks (fUnlock == 1: waits for the semaphore, raises the install counter
// on the boot-partition platform, mounts szDevice, null meaning
// "/dev/xetoboot2", at "/tmp/bootmnt" as ext2, else vfat) or locks (any other
// value: unmounts, lowers the counter, gives the semaphore back). 0, or -1
// when the unlock cannot mount; a failed unlock leaves the partition locked.
// Locking always returns 0.
[[nodiscard]] int XETOBootPartitionSetLock(const char *szDevice, int fUnlock);

// XETOBootPartitionSetLock("/dev/xetoboot2", 1): 0 or -1.
[[nodiscard]] int XETOBootPartitionUnlock(void);

// XETOBootPartitionSetLock("/dev/xetoboot2", 0): always 0.
[[nodiscard]] int XETOBootPartitionLock(void);

// 1 while this process holds the install counter raised (between an unlock
// that raised it and the lock that lowers it), else 0.
[[nodiscard]] int XETOBootPartitionCounterHeld(void);

// 1 when "/dev/xetoboot2" is mounted at "/tmp/bootmnt" (by anyone), else 0.
// A lock whose unmount failed (another process has the partition busy)
// leaves it mounted.
[[nodiscard]] int XETOBootPartitionMounted(void);

// What a process that died with the boot partition unlocked still holds:
// the mount and, maybe, a raise of the install counter (the kernel gives
// back only the semaphore).
enum class BootLeftCounter {
    kNotRaised,  // it never raised the counter (or it was lowered since)
    kRaised,     // it raised the counter and did not lower it
    kIfMounted,  // it died inside its unlock: raised when it got as far as mounting
};

// Takes the boot partition back from such a process, which only the caller
// can know of (this call cannot tell a dead holder from a live one): waits
// for the semaphore, so that no other tool is between its unlock and its
// lock; unmounts "/tmp/bootmnt" when "/dev/xetoboot2" is mounted there
// (anything else mounted there is left alone); lowers the install counter
// once on the boot-partition platform as `counter` says, only once the
// partition is no longer mounted; gives the semaphore back. 0 when nothing
// of the dead process is left; -1 (logged) when the semaphore cannot be had,
// this process has the partition unlocked itself, the unmount fails or the
// counter cannot be lowered.
[[nodiscard]] int XETOBootPartitionReclaim(BootLeftCounter counter);
