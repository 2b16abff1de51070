// The table of named lock files under "/tmp/lock/".
//
// Configuration files are shared by many programs of the appliance, each of
// which reads, changes and rewrites them. A rewrite is atomic, but two
// read-modify-write cycles can still overwrite each other's change, so a
// caller brackets its cycle with CORAFileLock / CORAFileUnlock on the
// resource's bit. The locks are flock locks on one small file per resource;
// the kernel drops them when the holding process dies. Within one process a
// lock is counted: locking a held bit again succeeds at once and needs a
// matching unlock.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr char kCoraLockDir[] = "/tmp/lock/";

// Entry bits of the lock table.
inline constexpr uint32_t CORA_LOCK_PW = 0x00000010;
inline constexpr uint32_t CORA_LOCK_GR = 0x00000020;
inline constexpr uint32_t CORA_LOCK_SMB = 0x00000040;
inline constexpr uint32_t CORA_LOCK_RC = 0x00000080;
inline constexpr uint32_t CORA_LOCK_HOST = 0x00000100;
inline constexpr uint32_t CORA_LOCK_EXPORTS = 0x00000200;
inline constexpr uint32_t CORA_LOCK_NW = 0x00000400;
inline constexpr uint32_t CORA_LOCK_XETOINFO = 0x00000800;
inline constexpr uint32_t CORA_LOCK_APPLE = 0x00001000;
inline constexpr uint32_t CORA_LOCK_SNMP = 0x00002000;
inline constexpr uint32_t CORA_LOCK_WIN = 0x00004000;
inline constexpr uint32_t CORA_LOCK_TAPEBKP = 0x00008000;
inline constexpr uint32_t CORA_LOCK_CONNECT = 0x00010000;
inline constexpr uint32_t CORA_LOCK_USBIDMAP = 0x00020000;
inline constexpr uint32_t CORA_LOCK_DUSERUID = 0x00040000;
inline constexpr uint32_t CORA_LOCK_DUSERGID = 0x00080000;
inline constexpr uint32_t CORA_LOCK_FSTAB = 0x00100000;
inline constexpr uint32_t CORA_LOCK_HOTSWAP = 0x00200000;
inline constexpr uint32_t CORA_LOCK_SPACE = 0x00400000;
inline constexpr uint32_t CORA_LOCK_TTYS1 = 0x00800000;
inline constexpr uint32_t CORA_LOCK_SRVMGR = 0x01000000;
inline constexpr uint32_t CORA_LOCK_XETOMOUNT = 0x02000000;
inline constexpr uint32_t CORA_LOCK_LUNBKPTASK = 0x04000000;
inline constexpr uint32_t CORA_LOCK_LUNBKP_ENV = 0x08000000;
inline constexpr uint32_t CORA_LOCK_PKG = 0x10000000;
inline constexpr uint32_t CORA_LOCK_FTP_CURRLOG = 0x20000000;
inline constexpr uint32_t CORA_LOCK_SSHD_REFERNCE = 0x40000000;
inline constexpr uint32_t CORA_LOCK_SFTP_CURRLOG = 0x80000000;

// The flock operation in the low four bits of a lock request.
inline constexpr uint32_t CORA_LOCK_OP_MASK = 0x0000000F;
inline constexpr uint32_t CORA_LOCK_SH = 0x1;     // LOCK_SH
inline constexpr uint32_t CORA_LOCK_EX = 0x2;     // LOCK_EX
inline constexpr uint32_t CORA_LOCK_NB = 0x4;     // LOCK_NB: do not block inside one attempt
inline constexpr uint32_t CORA_LOCK_SH_NB = 0x5;  // shared, not waiting
inline constexpr uint32_t CORA_LOCK_EX_NB = 0x6;  // exclusive, not waiting

// Makes sure "/tmp/lock/" (mode 0755) and every lock file of the table
// exist. A lock directory owned by another user or writable by group or
// others is removed with its content and made again; a lock file name that
// is not a regular file (a link, a directory) is refused, never followed.
// 0; -1 with 0x0C00 (directory: cannot be made, or the name is not a
// directory) or 0x0900 (a lock file).
[[nodiscard]] int CORAFileLockCheckDir(void);

// Takes every lock whose bit is in `request` with the flock operation in its
// low four bits, trying every 50 ms for `seconds` (0: one attempt). 0 when
// all are held; -1 with 0x0400 when they cannot all be had in time (no bit
// of the request is then held by this call) or when an exclusive lock is
// asked for a bit this process holds shared; -1 with 0x0C00 / 0x0900 when
// the lock files cannot be created.
[[nodiscard]] int CORAFileLock(uint32_t request, uint32_t seconds);

// Releases one count of every held lock whose bit is in `bits` (the low four
// bits are ignored); a lock whose count reaches zero is unlocked and its file
// closed. 0; -1 when a release failed (0x0500 for the flock), the entry is
// then free all the same.
[[nodiscard]] int CORAFileUnlock(uint32_t bits);

namespace xeto {

// One entry of the process-wide lock table.
struct LockEntry {
    FILE *stream;      // open lock file while held, else null
    const char *path;  // "/tmp/lock/lock_..."
    uint32_t bit;
    int count;  // hold count
    int mode;   // flock operation it was taken with
};

inline constexpr int kLockTableSize = 28;
extern LockEntry g_lock_table[kLockTableSize];

// For a freshly forked child that must not keep its parent's locks: closes
// every lock-file stream of the table and marks each entry free with count
// 0. The parent's locks stay held (the parent keeps its descriptors).
void LockTableCloseAll() noexcept;

}  // namespace xeto
