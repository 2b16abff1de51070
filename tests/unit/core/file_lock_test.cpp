// The lock-file table (counted flock locks across processes) and the small
// file tests beside it.
//
// Each test program gets a private /tmp (its own mount namespace) where the
// machine allows it, so "/tmp/lock" is the test's alone: tests running in
// parallel on the host never share a lock file, and the creation of a
// missing lock directory can be tested. Where no namespace can be had, the
// tests run on the host's /tmp/lock with a distinct set of bits each, and
// the tests that need a missing or broken lock directory are skipped.
#include "core/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_test.h"
#include "support/syslog_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

bool g_private_tmp = false;

bool write_file(const char *path, const std::string &text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out);
}

// Own mount namespace with a fresh tmpfs on /tmp; as root directly, else
// through a user namespace that maps the caller to root.
class PrivateTmp : public testing::Environment {
  public:
    void SetUp() override {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        bool ns = unshare(CLONE_NEWNS) == 0;
        if (!ns && unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
            ns = write_file("/proc/self/setgroups", "deny") &&
                 write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
                 write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        g_private_tmp = ns && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0;
    }
};
const testing::Environment *const g_env = testing::AddGlobalTestEnvironment(new PrivateTmp);

// For the tests that change the lock directory itself: skipped without a
// private /tmp; else starts from no lock directory at all.
#define REQUIRE_PRIVATE_TMP()                                                    \
    do {                                                                         \
        if (!g_private_tmp) GTEST_SKIP() << "no private /tmp (mount namespace)"; \
        ASSERT_EQ(system("rm -rf /tmp/lock"), 0);                                \
    } while (0)

// Exit status of a forked child that tries `request` with a fresh table:
// 0 when it got the lock, else the error code's high byte.
int try_in_child(uint32_t request, uint32_t seconds = 0) {
    const pid_t pid = fork();
    if (pid == 0) {
        xeto::LockTableCloseAll();
        _exit(CORAFileLock(request, seconds) == 0 ? 0 : (CORAErrorCodeGet() >> 8));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0 when a child can flock `path` exclusively without waiting.
int raw_flock_in_child(const char *path) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(path, O_RDONLY);
        _exit(fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Another process holding locks of the table until it is told to let go,
// lets go by itself after a delay, or is killed.
class Holder {
  public:
    explicit Holder(uint32_t request, int releaseAfterMs = -1) {
        int up[2];
        int down[2];
        if (pipe(up) != 0 || pipe(down) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(up[0]);
            close(down[1]);
            xeto::LockTableCloseAll();
            const char rc = CORAFileLock(request, 0) == 0 ? 'y' : 'n';
            if (write(up[1], &rc, 1) != 1) _exit(1);
            if (releaseAfterMs >= 0) {
                usleep(static_cast<useconds_t>(releaseAfterMs) * 1000);
            } else {
                char c;
                if (read(down[0], &c, 1) < 0) _exit(1);
            }
            (void)CORAFileUnlock(request);
            _exit(0);
        }
        close(up[1]);
        close(down[0]);
        down_ = down[1];
        char rc = 0;
        locked_ = read(up[0], &rc, 1) == 1 && rc == 'y';
        close(up[0]);
    }
    ~Holder() { Kill(); }
    Holder(const Holder &) = delete;
    Holder &operator=(const Holder &) = delete;

    bool locked() const { return locked_; }
    void Release() {
        if (down_ >= 0) close(down_);
        down_ = -1;
        Reap();
    }
    void Kill() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        Release();
    }

  private:
    void Reap() {
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int down_ = -1;
    bool locked_ = false;
};

const xeto::LockEntry &entry_of(uint32_t bit) {
    for (const xeto::LockEntry &e : xeto::g_lock_table) {
        if (e.bit == bit) return e;
    }
    static const xeto::LockEntry none = {nullptr, "", 0, 0, 0};
    return none;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class FileLock : public testing::Test {
  protected:
    void SetUp() override { CORAErrorCodeSet(0); }
    void TearDown() override {
        // Drop whatever a failed assertion left held.
        xeto::LockTableCloseAll();
    }
};

TEST_F(FileLock, FirstLockCreatesTheDirectoryWith0755AndEveryLockFile) {
    REQUIRE_PRIVATE_TMP();
    struct stat st;
    ASSERT_NE(stat("/tmp/lock", &st), 0);

    ASSERT_EQ(CORAFileLock(CORA_LOCK_PKG | CORA_LOCK_EX_NB, 0), 0);
    ASSERT_EQ(stat("/tmp/lock", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const xeto::LockEntry &e : xeto::g_lock_table) {
        EXPECT_EQ(CORAFileIsRegular(e.path), 1) << e.path;
    }
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_PKG), 0);
}

TEST_F(FileLock, EveryBitLocksItsOwnFile) {
    REQUIRE_PRIVATE_TMP();
    const struct {
        uint32_t bit;
        const char *path;
    } rows[] = {
        {0x00000800, "/tmp/lock/lock_xetoinfo"},
        {0x00000010, "/tmp/lock/lock_pw"},
        {0x00000020, "/tmp/lock/lock_gr"},
        {0x00000080, "/tmp/lock/lock_rc"},
        {0x00000100, "/tmp/lock/lock_host"},
        {0x00000040, "/tmp/lock/lock_smb"},
        {0x00000200, "/tmp/lock/lock_exports"},
        {0x00000400, "/tmp/lock/lock_nw"},
        {0x00001000, "/tmp/lock/lock_apple"},
        {0x00002000, "/tmp/lock/lock_snmp"},
        {0x00004000, "/tmp/lock/lock_win"},
        {0x00008000, "/tmp/lock/lock_tapebkp"},
        {0x00010000, "/tmp/lock/lock_connect"},
        {0x00020000, "/tmp/lock/lock_usbidmap"},
        {0x00040000, "/tmp/lock/lock_duseruid"},
        {0x00080000, "/tmp/lock/lock_dusergid"},
        {0x00100000, "/tmp/lock/lock_fstab"},
        {0x00200000, "/tmp/lock/lock_hotswap"},
        {0x00400000, "/tmp/lock/lock_space"},
        {0x00800000, "/tmp/lock/lock_ttys1"},
        {0x01000000, "/tmp/lock/lock_srvmgr"},
        {0x02000000, "/tmp/lock/lock_xetomount"},
        {0x04000000, "/tmp/lock/lock_lunbkptask"},
        {0x08000000, "/tmp/lock/lock_lunbkp_env"},
        {0x10000000, "/tmp/lock/lock_pkg"},
        {0x20000000, "/tmp/lock/lock_ftp_currlog"},
        {0x40000000, "/tmp/lock/lock_sshd_refernce"},
        {0x80000000, "/tmp/lock/lock_sftp_currlog"},
    };
    ASSERT_EQ(CORAFileLockCheckDir(), 0);
    for (const auto &row : rows) {
        ASSERT_EQ(CORAFileLock(row.bit | CORA_LOCK_EX_NB, 0), 0) << row.path;
        EXPECT_NE(raw_flock_in_child(row.path), 0) << row.path << " not locked by its bit";
        EXPECT_EQ(CORAFileUnlock(row.bit), 0);
        EXPECT_EQ(raw_flock_in_child(row.path), 0) << row.path << " still locked";
    }
}

TEST_F(FileLock, LockDirectoryThatCannotBeMadeFailsWith0C00) {
    REQUIRE_PRIVATE_TMP();
    ASSERT_TRUE(write_file("/tmp/lock", "not a directory"));
    EXPECT_EQ(CORAFileLock(CORA_LOCK_PKG | CORA_LOCK_EX_NB, 0), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0C00);
    EXPECT_STREQ(CORAErrorFileGet(), "file_lock");
    unlink("/tmp/lock");
}

TEST_F(FileLock, LockFileThatCannotBeMadeFailsWith0900) {
    REQUIRE_PRIVATE_TMP();
    ASSERT_EQ(CORAFileLockCheckDir(), 0);
    ASSERT_EQ(unlink("/tmp/lock/lock_pkg"), 0);
    ASSERT_EQ(mkdir("/tmp/lock/lock_pkg", 0755), 0);
    EXPECT_EQ(CORAFileLock(CORA_LOCK_SRVMGR | CORA_LOCK_EX_NB, 0), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0900);
    rmdir("/tmp/lock/lock_pkg");
    // A missing lock file is simply made again.
    EXPECT_EQ(CORAFileLock(CORA_LOCK_PKG | CORA_LOCK_EX_NB, 0), 0);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_PKG), 0);
}

// A link planted under a lock file's name is never followed: root would
// otherwise create (or truncate) whatever file it points to.
TEST_F(FileLock, PlantedLinkIsRefusedNotFollowed) {
    REQUIRE_PRIVATE_TMP();
    ASSERT_EQ(CORAFileLockCheckDir(), 0);
    ASSERT_EQ(unlink("/tmp/lock/lock_pkg"), 0);
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/lock/lock_pkg"), 0);
    EXPECT_EQ(CORAFileLockCheckDir(), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0900);
    struct stat st;
    EXPECT_NE(lstat("/tmp/victim", &st), 0);
    unlink("/tmp/lock/lock_pkg");
}

// An existing lock file is left as it is, content included.
TEST_F(FileLock, ExistingLockFileIsNotTruncated) {
    REQUIRE_PRIVATE_TMP();
    ASSERT_EQ(CORAFileLockCheckDir(), 0);
    ASSERT_TRUE(write_file("/tmp/lock/lock_pkg", "1234\n"));
    ASSERT_EQ(CORAFileLockCheckDir(), 0);
    std::ifstream in("/tmp/lock/lock_pkg");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "1234\n");
}

// A lock directory that others may write to is not trusted: it is made
// again, and what was planted in it is removed unfollowed.
TEST_F(FileLock, WorldWritableLockDirectoryIsMadeAgain) {
    REQUIRE_PRIVATE_TMP();
    ASSERT_EQ(mkdir("/tmp/lock", 0777), 0);
    ASSERT_EQ(chmod("/tmp/lock", 0777), 0);
    ASSERT_EQ(symlink("/tmp/victim", "/tmp/lock/lock_pw"), 0);
    ASSERT_EQ(CORAFileLockCheckDir(), 0);
    struct stat st;
    EXPECT_NE(lstat("/tmp/victim", &st), 0);
    ASSERT_EQ(lstat("/tmp/lock", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat("/tmp/lock/lock_pw", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A link in place of the directory is refused, and nothing is created where
// it points.
TEST_F(FileLock, LinkedLockDirectoryIsRefused) {
    REQUIRE_PRIVATE_TMP();
    ASSERT_EQ(system("rm -rf /tmp/elsewhere"), 0);
    ASSERT_EQ(mkdir("/tmp/elsewhere", 0755), 0);
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/lock"), 0);
    EXPECT_EQ(CORAFileLockCheckDir(), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0C00);
    struct stat st;
    EXPECT_NE(lstat("/tmp/elsewhere/lock_pw", &st), 0);
    unlink("/tmp/lock");
}

TEST_F(FileLock, ZeroSecondsMakesOneAttempt) {
    Holder other(CORA_LOCK_LUNBKPTASK | CORA_LOCK_EX_NB);
    ASSERT_TRUE(other.locked());
    const auto start = Clock::now();
    EXPECT_EQ(CORAFileLock(CORA_LOCK_LUNBKPTASK | CORA_LOCK_EX_NB, 0), -1);
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0400);
    EXPECT_STREQ(CORAErrorFileGet(), "file_lock");
}

TEST_F(FileLock, WaitsForAHolderThatLetsGo) {
    Holder other(CORA_LOCK_LUNBKP_ENV | CORA_LOCK_EX_NB, 300);
    ASSERT_TRUE(other.locked());
    const auto start = Clock::now();
    EXPECT_EQ(CORAFileLock(CORA_LOCK_LUNBKP_ENV | CORA_LOCK_EX_NB, 20), 0);
    EXPECT_GE(seconds_since(start), 0.2);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_LUNBKP_ENV), 0);
}

TEST_F(FileLock, GivesUpAfterTheAllowedTime) {
    Holder other(CORA_LOCK_FTP_CURRLOG | CORA_LOCK_EX_NB);
    ASSERT_TRUE(other.locked());
    const auto start = Clock::now();
    EXPECT_EQ(CORAFileLock(CORA_LOCK_FTP_CURRLOG | CORA_LOCK_EX_NB, 1), -1);
    const double elapsed = seconds_since(start);
    // 20 retries 50 ms apart: at least one second, and not much more.
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 30.0);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0400);
}

TEST_F(FileLock, TwoBitsOfWhichOneIsBusyLeavesNeitherHeld) {
    Holder other(CORA_LOCK_SFTP_CURRLOG | CORA_LOCK_EX_NB);
    ASSERT_TRUE(other.locked());
    EXPECT_EQ(CORAFileLock(CORA_LOCK_SSHD_REFERNCE | CORA_LOCK_SFTP_CURRLOG | CORA_LOCK_EX_NB, 1),
              -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0400);
    // The free bit was given back: another process can take it.
    EXPECT_EQ(try_in_child(CORA_LOCK_SSHD_REFERNCE | CORA_LOCK_EX_NB), 0);
    EXPECT_EQ(entry_of(CORA_LOCK_SSHD_REFERNCE).stream, nullptr);
}

TEST_F(FileLock, BitsHeldBeforeAFailedCallKeepTheirCounts) {
    Holder other(CORA_LOCK_TTYS1 | CORA_LOCK_EX_NB);
    ASSERT_TRUE(other.locked());
    ASSERT_EQ(CORAFileLock(CORA_LOCK_HOTSWAP | CORA_LOCK_EX_NB, 0), 0);
    EXPECT_EQ(CORAFileLock(CORA_LOCK_HOTSWAP | CORA_LOCK_TTYS1 | CORA_LOCK_EX_NB, 0), -1);
    // Still held once: busy for others until exactly one unlock.
    EXPECT_EQ(try_in_child(CORA_LOCK_HOTSWAP | CORA_LOCK_EX_NB), 0x04);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_HOTSWAP), 0);
    EXPECT_EQ(try_in_child(CORA_LOCK_HOTSWAP | CORA_LOCK_EX_NB), 0);
}

TEST_F(FileLock, LockingTwiceNeedsTwoUnlocks) {
    ASSERT_EQ(CORAFileLock(CORA_LOCK_XETOMOUNT | CORA_LOCK_EX_NB, 0), 0);
    ASSERT_EQ(CORAFileLock(CORA_LOCK_XETOMOUNT | CORA_LOCK_EX_NB, 0), 0);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_XETOMOUNT), 0);
    EXPECT_EQ(try_in_child(CORA_LOCK_XETOMOUNT | CORA_LOCK_EX_NB), 0x04);
    // The low four bits of an unlock request are ignored.
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_XETOMOUNT | CORA_LOCK_EX_NB), 0);
    EXPECT_EQ(try_in_child(CORA_LOCK_XETOMOUNT | CORA_LOCK_EX_NB), 0);
    // Unlocking what is not held is no error.
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_XETOMOUNT), 0);
}

TEST_F(FileLock, ExclusiveRequestForABitHeldSharedFailsAtOnce) {
    const struct {
        uint32_t heldOp;
        uint32_t askedOp;
    } rows[] = {
        {CORA_LOCK_SH_NB, CORA_LOCK_EX_NB},  // the no-wait upgrade
        {CORA_LOCK_SH, CORA_LOCK_EX},        // waiting would wait for ourselves
        {CORA_LOCK_SH_NB, CORA_LOCK_EX},
        {CORA_LOCK_SH, CORA_LOCK_EX_NB},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << row.heldOp << " then " << row.askedOp);
        ASSERT_EQ(CORAFileLock(CORA_LOCK_USBIDMAP | row.heldOp, 0), 0);
        const auto start = Clock::now();
        EXPECT_EQ(CORAFileLock(CORA_LOCK_USBIDMAP | row.askedOp, 5), -1);
        EXPECT_LT(seconds_since(start), 2.5);
        EXPECT_EQ(CORAErrorCodeGet(), 0x0400);
        // The failed request took no count: one unlock frees the bit.
        EXPECT_EQ(CORAFileUnlock(CORA_LOCK_USBIDMAP), 0);
        EXPECT_EQ(try_in_child(CORA_LOCK_USBIDMAP | CORA_LOCK_EX_NB), 0);
    }
}

TEST_F(FileLock, SharedRequestForABitHeldExclusiveIsCounted) {
    ASSERT_EQ(CORAFileLock(CORA_LOCK_DUSERUID | CORA_LOCK_EX_NB, 0), 0);
    EXPECT_EQ(CORAFileLock(CORA_LOCK_DUSERUID | CORA_LOCK_SH_NB, 0), 0);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_DUSERUID), 0);
    EXPECT_EQ(try_in_child(CORA_LOCK_DUSERUID | CORA_LOCK_SH_NB), 0x04);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_DUSERUID), 0);
}

TEST_F(FileLock, SharedLocksAreSharedAcrossProcesses) {
    ASSERT_EQ(CORAFileLock(CORA_LOCK_DUSERGID | CORA_LOCK_SH_NB, 0), 0);
    EXPECT_EQ(try_in_child(CORA_LOCK_DUSERGID | CORA_LOCK_SH_NB), 0);
    EXPECT_EQ(try_in_child(CORA_LOCK_DUSERGID | CORA_LOCK_EX_NB), 0x04);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_DUSERGID), 0);
}

TEST_F(FileLock, TheKernelReleasesTheLockOfADeadHolder) {
    Holder other(CORA_LOCK_TAPEBKP | CORA_LOCK_EX_NB);
    ASSERT_TRUE(other.locked());
    ASSERT_EQ(CORAFileLock(CORA_LOCK_TAPEBKP | CORA_LOCK_EX_NB, 0), -1);
    other.Kill();
    EXPECT_EQ(CORAFileLock(CORA_LOCK_TAPEBKP | CORA_LOCK_EX_NB, 0), 0);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_TAPEBKP), 0);
}

TEST_F(FileLock, ChildThatDropsTheTableNeitherHoldsNorReleasesTheParentsLock) {
    ASSERT_EQ(CORAFileLock(CORA_LOCK_CONNECT | CORA_LOCK_EX_NB, 0), 0);
    // The child does not count the parent's lock as its own...
    EXPECT_EQ(try_in_child(CORA_LOCK_CONNECT | CORA_LOCK_EX_NB), 0x04);
    // ...and its closing the inherited streams left the parent's lock in place.
    EXPECT_NE(raw_flock_in_child(entry_of(CORA_LOCK_CONNECT).path), 0);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_CONNECT), 0);
}

TEST_F(FileLock, ProgramsStartedWhileALockIsHeldDoNotInheritIt) {
    ASSERT_EQ(CORAFileLock(CORA_LOCK_SPACE | CORA_LOCK_EX_NB, 0), 0);
    const int fd = fileno(entry_of(CORA_LOCK_SPACE).stream);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(CORAFileUnlock(CORA_LOCK_SPACE), 0);
}

// ---- file tests --------------------------------------------------------------

class FileOps : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = testing::TempDir() + "file_test_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        CORAErrorCodeSet(0);
        xeto::test::ClearSyslog();
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(FileOps, CheckDir) {
    ASSERT_TRUE(write_file(path("file").c_str(), "x"));
    const std::string file = path("file");
    const std::string missing = path("missing");
    const struct {
        const char *path;
        int result;
        int code;
    } rows[] = {
        {dir_.c_str(), 1, 0},        {"/tmp", 1, 0},   {file.c_str(), 0, 0},
        {missing.c_str(), 0, 0},     {"/", 0, 0x0D00}, {"tmp", 0, 0x0D00},
        {"relative/dir", 0, 0x0D00}, {"", 0, 0x0D00},  {nullptr, 0, 0x0D00},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.path ? row.path : "(null)");
        CORAErrorCodeSet(0);
        xeto::test::ClearSyslog();
        EXPECT_EQ(CORAFileCheckDir(row.path), row.result);
        EXPECT_EQ(CORAErrorCodeGet(), row.code);
        if (row.code != 0) {
            EXPECT_EQ(xeto::test::CapturedSyslogTexts(),
                      std::vector<std::string>{"file_test:N Parameters error. [0x0D00 file_test:" +
                                               std::to_string(CORAErrorLineGet()) + "]"});
        } else {
            EXPECT_TRUE(xeto::test::CapturedSyslog().empty());
        }
    }
}

TEST_F(FileOps, IsRegularFollowsLinks) {
    ASSERT_TRUE(write_file(path("file").c_str(), "x"));
    ASSERT_EQ(symlink(path("file").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(symlink(path("missing").c_str(), path("dangling").c_str()), 0);
    EXPECT_EQ(CORAFileIsRegular(path("file").c_str()), 1);
    EXPECT_EQ(CORAFileIsRegular(path("link").c_str()), 1);
    EXPECT_EQ(CORAFileIsRegular(path("dangling").c_str()), 0);
    EXPECT_EQ(CORAFileIsRegular(dir_.c_str()), 0);
    EXPECT_EQ(CORAFileIsRegular("/dev/null"), 0);
    EXPECT_EQ(CORAFileIsRegular(nullptr), 0);
}

TEST_F(FileOps, TouchCreatesAMissingFileAndLeavesAnExistingOne) {
    const std::string file = path("existing");
    ASSERT_TRUE(write_file(file.c_str(), "keep me"));
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    EXPECT_EQ(CORAFileTouch(file.c_str()), 0);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 7);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    const std::string fresh = path("fresh");
    EXPECT_EQ(CORAFileTouch(fresh.c_str()), 0);
    EXPECT_EQ(CORAFileIsRegular(fresh.c_str()), 1);
    EXPECT_EQ(CORAErrorCodeGet(), 0);
}

TEST_F(FileOps, TouchFailures) {
    EXPECT_EQ(CORAFileTouch(nullptr), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
    ASSERT_EQ(xeto::test::CapturedSyslogTexts(),
              std::vector<std::string>{"file_test:N Bad parameters"});

    CORAErrorCodeSet(0);
    xeto::test::ClearSyslog();
    const std::string inMissingDir = path("no/such/file");
    EXPECT_EQ(CORAFileTouch(inMissingDir.c_str()), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0);  // logged, no code
    EXPECT_EQ(xeto::test::CapturedSyslogTexts(),
              std::vector<std::string>{"file_test:N file exist: " + inMissingDir +
                                       ", errno=No such file or directory"});

    // A directory is not a regular file and cannot be created as one.
    EXPECT_EQ(CORAFileTouch(dir_.c_str()), -1);
}

TEST_F(FileOps, TempfileOpen) {
    std::string tmpl = path("tmp.XXXXXX");
    FILE *f = CORAFileTempfileOpen(tmpl.data());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(tmpl.find("XXXXXX"), std::string::npos);
    EXPECT_EQ(std::fputs("data", f), 1);
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(CORAFileIsRegular(tmpl.c_str()), 1);

    EXPECT_EQ(CORAFileTempfileOpen(nullptr), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
    std::string bad = path("no_pattern");
    EXPECT_EQ(CORAFileTempfileOpen(bad.data()), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0900);
    std::string inMissingDir = path("no/such/tmp.XXXXXX");
    EXPECT_EQ(CORAFileTempfileOpen(inMissingDir.data()), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0900);
}

TEST_F(FileOps, UnlinkPassesUnlinksResult) {
    const std::string file = path("gone");
    ASSERT_TRUE(write_file(file.c_str(), "x"));
    EXPECT_EQ(CORAFileUnlink(file.c_str()), 0);
    EXPECT_EQ(CORAFileIsRegular(file.c_str()), 0);
    errno = 0;
    EXPECT_EQ(CORAFileUnlink(file.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(CORAFileUnlink(nullptr), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
}

}  // namespace
