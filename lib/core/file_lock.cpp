// Taking locks of the lock-file table.
//
// A lock request names entries by bit and carries the flock operation in its
// low four bits. One attempt walks the table in order; an attempt that cannot
// have every wanted lock gives back what it took, so nothing is held between
// attempts and two processes asking for overlapping sets in different orders
// cannot deadlock. Waiting requests retry every 50 ms for the allowed time.
//
// The table is process-wide and has no lock of its own: the program is
// single-threaded.
#include "core/file_lock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/error.h"
#include "core/raii.h"

namespace xeto {

LockEntry g_lock_table[kLockTableSize] = {
    {nullptr, "/tmp/lock/lock_xetoinfo", CORA_LOCK_XETOINFO, 0, 0},
    {nullptr, "/tmp/lock/lock_pw", CORA_LOCK_PW, 0, 0},
    {nullptr, "/tmp/lock/lock_gr", CORA_LOCK_GR, 0, 0},
    {nullptr, "/tmp/lock/lock_rc", CORA_LOCK_RC, 0, 0},
    {nullptr, "/tmp/lock/lock_host", CORA_LOCK_HOST, 0, 0},
    {nullptr, "/tmp/lock/lock_smb", CORA_LOCK_SMB, 0, 0},
    {nullptr, "/tmp/lock/lock_exports", CORA_LOCK_EXPORTS, 0, 0},
    {nullptr, "/tmp/lock/lock_nw", CORA_LOCK_NW, 0, 0},
    {nullptr, "/tmp/lock/lock_apple", CORA_LOCK_APPLE, 0, 0},
    {nullptr, "/tmp/lock/lock_snmp", CORA_LOCK_SNMP, 0, 0},
    {nullptr, "/tmp/lock/lock_win", CORA_LOCK_WIN, 0, 0},
    {nullptr, "/tmp/lock/lock_tapebkp", CORA_LOCK_TAPEBKP, 0, 0},
    {nullptr, "/tmp/lock/lock_connect", CORA_LOCK_CONNECT, 0, 0},
    {nullptr, "/tmp/lock/lock_usbidmap", CORA_LOCK_USBIDMAP, 0, 0},
    {nullptr, "/tmp/lock/lock_duseruid", CORA_LOCK_DUSERUID, 0, 0},
    {nullptr, "/tmp/lock/lock_dusergid", CORA_LOCK_DUSERGID, 0, 0},
    {nullptr, "/tmp/lock/lock_fstab", CORA_LOCK_FSTAB, 0, 0},
    {nullptr, "/tmp/lock/lock_hotswap", CORA_LOCK_HOTSWAP, 0, 0},
    {nullptr, "/tmp/lock/lock_space", CORA_LOCK_SPACE, 0, 0},
    {nullptr, "/tmp/lock/lock_ttys1", CORA_LOCK_TTYS1, 0, 0},
    {nullptr, "/tmp/lock/lock_srvmgr", CORA_LOCK_SRVMGR, 0, 0},
    {nullptr, "/tmp/lock/lock_xetomount", CORA_LOCK_XETOMOUNT, 0, 0},
    {nullptr, "/tmp/lock/lock_lunbkptask", CORA_LOCK_LUNBKPTASK, 0, 0},
    {nullptr, "/tmp/lock/lock_lunbkp_env", CORA_LOCK_LUNBKP_ENV, 0, 0},
    {nullptr, "/tmp/lock/lock_pkg", CORA_LOCK_PKG, 0, 0},
    {nullptr, "/tmp/lock/lock_ftp_currlog", CORA_LOCK_FTP_CURRLOG, 0, 0},
    {nullptr, "/tmp/lock/lock_sshd_refernce", CORA_LOCK_SSHD_REFERNCE, 0, 0},
    {nullptr, "/tmp/lock/lock_sftp_currlog", CORA_LOCK_SFTP_CURRLOG, 0, 0},
};

void LockTableCloseAll() noexcept {
    for (LockEntry &e : g_lock_table) {
        if (e.stream != nullptr) std::fclose(e.stream);
        e.stream = nullptr;
        e.count = 0;
        e.mode = 0;
    }
}

}  // namespace xeto

namespace {

constexpr useconds_t kRetrySleepUs = 50000;
// Each retry advances the counter by 5 against a budget of 100 per second:
// 20 retries a second.
constexpr uint64_t kRetryStep = 5;
constexpr uint64_t kBudgetPerSecond = 100;

bool is_directory(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool wants_exclusive(int op) {
    return (op & LOCK_EX) != 0;
}
bool held_shared(int mode) {
    return (mode & LOCK_SH) != 0 && (mode & LOCK_EX) == 0;
}

enum class Attempt { kAll, kSome, kUpgradeRefused };

// One pass over the table. On kAll every wanted bit is held; otherwise this
// pass has given back every count it took.
Attempt try_once(uint32_t wanted, int op) {
    uint32_t touched = 0;  // counts taken in this pass, to give back on failure
    uint32_t locked = 0;
    for (xeto::LockEntry &e : xeto::g_lock_table) {
        if ((wanted & e.bit) == 0) continue;
        if (e.stream != nullptr) {
            ++e.count;
            touched |= e.bit;
            // Holding a lock shared and calling it exclusive would let two
            // processes that both hold it shared rewrite the file at once.
            if (held_shared(e.mode) && wants_exclusive(op)) {
                (void)CORAFileUnlock(touched);  // gives back only what this call took
                return Attempt::kUpgradeRefused;
            }
            locked |= e.bit;
            continue;
        }
        // Close-on-exec: a program started while the lock is held must not
        // keep it after this process lets go or ends.
        FILE *f = std::fopen(e.path, "re");
        if (f == nullptr) continue;
        e.stream = f;
        e.count = 1;
        e.mode = 0;
        touched |= e.bit;
        if (XETO_RETRY_EINTR(flock(fileno(f), op)) != 0) {
            (void)CORAFileUnlock(touched);  // gives back only what this call took
            return Attempt::kSome;
        }
        e.mode = op;
        locked |= e.bit;
    }
    if (locked == wanted) return Attempt::kAll;
    (void)CORAFileUnlock(locked);  // gives back only what this call took
    return Attempt::kSome;
}

}  // namespace

int CORAFileLockCheckDir(void) {
    if (!is_directory(kCoraLockDir)) {
        // Another process may create it between the test and mkdir.
        if (mkdir(kCoraLockDir, 0700) == 0) {
            if (chmod(kCoraLockDir, 0755) != 0) {
                CORA_ERROR_SET(CORA_ERR_LOCK_DIR);
                return -1;
            }
        } else if (errno != EEXIST || !is_directory(kCoraLockDir)) {
            CORA_ERROR_SET(CORA_ERR_LOCK_DIR);
            return -1;
        }
    }
    for (const xeto::LockEntry &e : xeto::g_lock_table) {
        if (is_regular(e.path)) continue;
        FILE *f = std::fopen(e.path, "w");
        if (f == nullptr) {
            CORA_ERROR_SET(CORA_ERR_OPEN);
            return -1;
        }
        std::fclose(f);
    }
    return 0;
}

int CORAFileLock(uint32_t request, uint32_t seconds) {
    if (CORAFileLockCheckDir() != 0) return -1;

    const int op = static_cast<int>(request & CORA_LOCK_OP_MASK);
    const uint32_t wanted = request & ~CORA_LOCK_OP_MASK;
    const uint64_t budget = kBudgetPerSecond * seconds;
    uint64_t spent = 0;
    for (;;) {
        switch (try_once(wanted, op)) {
            case Attempt::kAll:
                return 0;
            case Attempt::kUpgradeRefused:
                CORA_ERROR_SET(CORA_ERR_LOCK_TIMEOUT);
                return -1;
            case Attempt::kSome:
                break;
        }
        if (seconds == 0) break;
        usleep(kRetrySleepUs);
        spent += kRetryStep;
        if (spent > budget) break;
    }
    CORA_ERROR_SET(CORA_ERR_LOCK_TIMEOUT);
    return -1;
}
