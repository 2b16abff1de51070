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
//
// The lock directory lies in the world-writable /tmp and root creates files
// in it: a directory that is a link, or that others may write to, is not
// used as it is, and lock files are created without following links.
#include "core/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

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

// The lock directory as found: absent, fit to use, or not to be trusted. It
// lies in the world-writable /tmp, and root creates files in it, so it must
// be a real directory (not a link) that only its owner, root or this
// process's own user, can change.
enum class LockDir { kMissing, kTrusted, kForeign, kNotADirectory };

// The directory's own name: with its trailing slash, a link would be
// followed.
std::string lock_dir_name() {
    std::string name = kCoraLockDir;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    return name;
}

LockDir examine_lock_dir() {
    struct stat st;
    if (lstat(lock_dir_name().c_str(), &st) != 0)
        return errno == ENOENT ? LockDir::kMissing : LockDir::kNotADirectory;
    if (!S_ISDIR(st.st_mode)) return LockDir::kNotADirectory;
    const bool owner = st.st_uid == 0 || st.st_uid == geteuid();
    return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ? LockDir::kTrusted : LockDir::kForeign;
}

bool make_lock_dir() {
    // Another process may create it between the test and mkdir.
    if (mkdir(kCoraLockDir, 0700) == 0) return chmod(kCoraLockDir, 0755) == 0;
    return errno == EEXIST && examine_lock_dir() == LockDir::kTrusted;
}

// Creates a missing lock file; an existing regular file is kept as it is (a
// lock file's content belongs to its users). Anything else under the name, a
// link above all, is refused rather than followed.
bool ensure_lock_file(const char *path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) return true;
    const int fd = XETO_RETRY_EINTR(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd < 0) return false;
    close(fd);
    return true;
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
    switch (examine_lock_dir()) {
        case LockDir::kTrusted:
            break;
        case LockDir::kMissing:
            if (!make_lock_dir()) {
                CORA_ERROR_SET(CORA_ERR_LOCK_DIR);
                return -1;
            }
            break;
        case LockDir::kForeign: {
            // Someone else may have planted entries in it: it is replaced by
            // a fresh one. Links in it are removed, never followed.
            std::error_code ec;
            std::filesystem::remove_all(lock_dir_name(), ec);
            if (ec || !make_lock_dir()) {
                CORA_ERROR_SET(CORA_ERR_LOCK_DIR);
                return -1;
            }
            break;
        }
        case LockDir::kNotADirectory:
            CORA_ERROR_SET(CORA_ERR_LOCK_DIR);
            return -1;
    }
    for (const xeto::LockEntry &e : xeto::g_lock_table) {
        if (!ensure_lock_file(e.path)) {
            CORA_ERROR_SET(CORA_ERR_OPEN);
            return -1;
        }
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
