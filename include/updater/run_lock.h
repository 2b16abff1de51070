// One updater at a time: a system update and a configuration migration each
// hold an exclusive flock on "/tmp/lock/updater.lock" for their whole run.
// Two updates at once would erase and write the same flash partitions and
// each would take the other's "b@ckup" for its own; a migration running
// beside an update would rewrite configuration files the update is also
// migrating. The lock belongs to the open file: the kernel drops it when the
// holder exits or is killed, so a dead run never leaves it stale.
#pragma once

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
