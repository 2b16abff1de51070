// One updater at a time: a system update and a configuration migration each
// hold an exclusive flock on "/tmp/lock/updater.lock" for their whole run.
// Two updates at once would erase and write the same flash partitions and
// each would take the other's "b@ckup" for its own; a migration running
// beside an update would rewrite configuration files the update is also
// migrating. The lock belongs to the open file: the kernel drops it when the
// holder exits or is killed, so a dead run never leaves it stale.
#pragma once

#include <cstddef>

inline constexpr char kRunLockDir[] = "/tmp/lock";
inline constexpr char kRunLockFile[] = "/tmp/lock/updater.lock";

// Result code of a system update refused because another run holds the lock
// (a configuration migration refused this way returns -1, its usual failure).
inline constexpr int kRunLockBusy = 27;

// Takes the lock without waiting and keeps it until the process ends (the
// descriptor is close-on-exec, so programs the run starts never inherit it).
// 0 when held; -1 when another process holds it or the lock file cannot be
// opened, after one line on stderr and in the system log that says so.
// Writes no other file.
[[nodiscard]] int UPDTTakeRunLock(void);

// A short note kept in the lock file while the lock is held, for the next
// holder: what this run has open that outlives it when it is killed (the
// boot partition it mounted, the install counter it raised). The kernel
// drops the lock of a dead run but not its file's contents, so a run that
// finds a note after taking the lock knows it was left by a run that died.
// The lock file lies in "/tmp", which does not outlive a reboot on the
// appliance; a note names the boot it was written in all the same.
//
// Replaces the note (an empty one removes it). 0, or -1 when the lock is
// not held or the file cannot be written.
[[nodiscard]] int UPDTRunLockNoteWrite(const char *szNote);

// The note as it stands, NUL-terminated and cut to `cbNote` - 1 bytes: the
// last run's when this run has not written one. Its length (0: none), or -1
// when the lock is not held or the file cannot be read.
[[nodiscard]] int UPDTRunLockNoteRead(char *szNote, size_t cbNote);
