// Process execution: exit codes and signals, the detached child's
// surroundings, SIGCHLD handling, the timed execution, process lookups, pid
// files.
//
// Time limits are checked with generous bounds: the machine running the
// tests may be slow and loaded.
#include "core/proc.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "support/syslog_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so wall-clock changes cannot shorten or stretch the time limits checked
// below.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A missing or unreadable file yields an empty string, which wait_for_file and the equality checks
// treat as "not there yet".
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The temporary stream is closed at the end of its statement, before chmod, so the mode is set on
// the finished file whatever the umask gave it.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// lstat rather than stat, so a dangling symbolic link still counts as present; the planted-link
// test relies on this to see the link itself removed.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Waits up to `seconds` for `path` to appear with some content.
bool wait_for_file(const std::string &path, double seconds = 20) {
    // Polls every 20 ms until the file is non-empty; an empty file counts as not yet written,
    // since a writer may create it before its text lands.
    const auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        if (!read_file(path).empty()) return true;
        usleep(20000);
    }
    return false;
}

// Signal 0 only probes. ESRCH alone means gone: EPERM would mean a process exists but belongs to
// someone else. A zombie still answers, so this holds only once the process is reaped.
bool process_gone(pid_t pid) {
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// Starts `argv` as a plain child of the test (the caller reaps it).
pid_t spawn(const std::vector<std::string> &args) {
    // execv does no PATH search, so args[0] must be a full path. 127 marks a failed exec, and
    // _exit keeps the child from running the parent's exit handlers or test teardown.
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Each test gets its own directory, a clean error code, an empty syslog capture and, on the way
// out, the SIGCHLD action it started with.
class Proc : public testing::Test {
  protected:
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        // Parameterized test names contain '/' (e.g.
        // "ExecStillGetsRealExitCodesAndKeepsTheSetup/NoCldWait"), hence the replace above. The
        // pid keeps parallel runs of the binary apart.
        dir_ = testing::TempDir() + "proc_test_" + std::to_string(getpid()) + "_" + name;
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        // Saved because several tests install their own SIGCHLD action. TearDown puts this one
        // back so the next test starts from the same state.
        sigaction(SIGCHLD, nullptr, &savedChld_);
        // Zeroed so each test's error-code checks see only what its own calls set.
        CORAErrorCodeSet(0);
        xeto::test::ClearSyslog();
    }
    void TearDown() override {
        sigaction(SIGCHLD, &savedChld_, nullptr);
        // The path is single-quoted for the shell. TearDown fails the test if the directory cannot
        // be removed.
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // An executable shell script in the test directory.
    std::string script(const std::string &name, const std::string &body) const {
        const std::string p = path(name);
        // Mode 0755 lets the functions under test run the script directly through its #! line.
        write_file(p, "#!/bin/sh\n" + body, 0755);
        return p;
    }

    std::string dir_;
    struct sigaction savedChld_ {};
};

// ---- CORAProcExec ------------------------------------------------------------

TEST_F(Proc, ExecReturnsEveryExitCode) {
    // Every code from 0 to 255 must come back unchanged, 255 included, even though a missing
    // program also yields 255 below.
    for (int code = 0; code <= 255; ++code) {
        const std::string cmd = "exit " + std::to_string(code);
        ASSERT_EQ(CORAProcExec("/bin/sh", "-c", cmd.c_str()), code);
    }
    EXPECT_EQ(CORAErrorCodeGet(), 0);
}

TEST_F(Proc, ExecOfAProgramEndedByASignalIsMinusOneWith2A00) {
    // The shell kills itself with SIGKILL, so there is no exit code. The call returns -1, sets
    // 0x2A00 and records "proc_exec" as the error's file.
    EXPECT_EQ(CORAProcExec("/bin/sh", "-c", "kill -9 $$"), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x2A00);
    EXPECT_STREQ(CORAErrorFileGet(), "proc_exec");
}

TEST_F(Proc, ExecOfAMissingProgramIs255WithoutCode) {
    // A missing program reads like a program that exited with 255, and no error code is set. A
    // caller cannot tell the two apart.
    EXPECT_EQ(CORAProcExec("/no/such/program", "x"), 255);
    // No search of PATH: a bare name is not found either.
    EXPECT_EQ(CORAProcExec("true"), 255);
    EXPECT_EQ(CORAErrorCodeGet(), 0);
    // Only a null program is refused as a bad argument, with 0x0D00.
    EXPECT_EQ(CORAProcExec(nullptr), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
}

TEST_F(Proc, ExecArgumentsEndAtTheFirstNull) {
    const std::string out = path("args");
    const std::string s =
        script("args.sh", "printf '%s\\n' \"$0\" \"$#\" \"$@\" > '" + out + "'\n");
    // The script prints $0, the count and each argument. The nullptr ends the list, so "x" is
    // never passed and the count is 1.
    EXPECT_EQ(CORAProcExec(s.c_str(), "-p", nullptr, "x"), 0);
    EXPECT_EQ(read_file(out), s + "\n1\n-p\n");
    // A space, an empty string, a quote and a dollar sign arrive verbatim, so the arguments are
    // not re-parsed by a shell on the way.
    EXPECT_EQ(CORAProcExec(s.c_str(), "a b", "", "c'd", "$e"), 0);
    EXPECT_EQ(read_file(out), s + "\n4\na b\n\nc'd\n$e\n");
}

TEST_F(Proc, ExecChildIsDetachedOnDevNullInRoot) {
    const std::string out = path("where");
    const std::string s =
        script("where.sh", "out='" + out +
                               "'\n"
                               "pwd > \"$out\"\n"
                               "read -r pid comm state ppid pgrp sid tty rest < /proc/$$/stat\n"
                               "[ \"$sid\" = \"$$\" ] && echo own-session >> \"$out\"\n"
                               "echo \"tty=$tty\" >> \"$out\"\n"
                               "for n in 0 1 2; do\n"
                               "  fd=$(readlink /proc/$$/fd/$n)\n"
                               "  echo \"$fd\" >> \"$out\"\n"
                               "done\n");
    EXPECT_EQ(CORAProcExec(s.c_str()), 0);
    // Expects the working directory "/", a session of its own (session id equals its pid), tty_nr
    // 0 for no controlling terminal, and all three standard streams on /dev/null.
    EXPECT_EQ(read_file(out), "/\nown-session\ntty=0\n/dev/null\n/dev/null\n/dev/null\n");
}

TEST_F(Proc, ExecChildEnvironmentHoldsOnlyPath) {
    const std::string out = path("env");
    // The awk program writes each environment entry to ARGV[1] and then "end", so an empty
    // environment still leaves proof that awk ran.
    const char *awk =
        "BEGIN { for (k in ENVIRON) print k \"=\" ENVIRON[k] > ARGV[1]; print \"end\" > ARGV[1] }";
    // Set in the test process only to show that such a variable does not reach the child.
    ASSERT_EQ(setenv("XETO_TEST_SECRET", "not for children", 1), 0);
    const std::string pathValue = getenv("PATH") ? getenv("PATH") : "";
    ASSERT_FALSE(pathValue.empty());

    EXPECT_EQ(CORAProcExec("/usr/bin/awk", awk, out.c_str()), 0);
    // Exactly one entry: PATH copied from the caller. The order awk walks ENVIRON in cannot matter
    // here.
    EXPECT_EQ(read_file(out), "PATH=" + pathValue + "\nend\n");

    // Without PATH in the caller's environment the child gets none at all.
    ASSERT_EQ(unsetenv("PATH"), 0);
    unlink(out.c_str());
    // The result is kept, and the environment is restored before the checks, so a failed check
    // cannot leave PATH unset for later tests.
    const int rc = CORAProcExec("/usr/bin/awk", awk, out.c_str());
    setenv("PATH", pathValue.c_str(), 1);
    unsetenv("XETO_TEST_SECRET");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out), "end\n");
}

// The caller's SIGCHLD setup that makes the kernel reap children by itself.
struct ReapingSetup {
    const char *name;
    void (*handler)(int);
    int flags;
};

// A real function rather than SIG_DFL or SIG_IGN, so the restored handler can be compared by
// pointer.
void noop_handler(int) {}

class ProcReaping : public Proc, public testing::WithParamInterface<ReapingSetup> {
  protected:
    // Proc::TearDown restores the saved action, so the setup lasts for this test only.
    void Install() {
        struct sigaction act = {};
        act.sa_handler = GetParam().handler;
        act.sa_flags = GetParam().flags;
        sigemptyset(&act.sa_mask);
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
    }
    void ExpectUnchanged() {
        struct sigaction now;
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, GetParam().handler);
        // Only these two flag bits are compared, so any other bits in the reported action do not
        // affect the check.
        EXPECT_EQ(now.sa_flags & (SA_NOCLDWAIT | SA_RESTART), GetParam().flags);
    }
};

// With SIGCHLD ignored or SA_NOCLDWAIT set, the kernel would reap the child before a plain wait
// could collect it. Each entry point must still return the real code and then leave the setup as
// it found it.
TEST_P(ProcReaping, ExecStillGetsRealExitCodesAndKeepsTheSetup) {
    Install();
    EXPECT_EQ(CORAProcExec("/bin/sh", "-c", "exit 7"), 7);
    EXPECT_EQ(CORAProcExec("/bin/sh", "-c", "kill -9 $$"), -1);
    ExpectUnchanged();
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>("exit 9"), nullptr};
    // The last argument 1 asks CORAProcExecv to wait for the child; the test with 0 shows the
    // other mode.
    EXPECT_EQ(CORAProcExecv("/bin/sh", argv, 1), 9);
    ExpectUnchanged();
    EXPECT_EQ(CORAProcTimedExecWithEnv(30, "/bin/sh", "-c", "exit 4", nullptr), 4);
    ExpectUnchanged();
}

// The name field becomes the test-name suffix through the lambda below.
INSTANTIATE_TEST_SUITE_P(
    Setups, ProcReaping,
    testing::Values(ReapingSetup{"NoCldWait", SIG_DFL, SA_NOCLDWAIT},
                    ReapingSetup{"NoCldWaitWithHandler", noop_handler, SA_NOCLDWAIT | SA_RESTART},
                    ReapingSetup{"Ignored", SIG_IGN, 0}),
    [](const testing::TestParamInfo<ReapingSetup> &info) { return std::string(info.param.name); });

// ---- CORAProcExecv, CORAProcFork, CORAProcForkNoWaitChild -----------------------

TEST_F(Proc, ExecvWaitsAndInheritsTheEnvironment) {
    const std::string out = path("env");
    ASSERT_EQ(setenv("XETO_TEST_VALUE", "kept", 1), 0);
    // Unlike CORAProcExec, this entry keeps the caller's environment: the child echoes the
    // variable and exits with 5.
    const std::string body = "echo \"$XETO_TEST_VALUE\" > '" + out + "'; exit 5";
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(body.c_str()), nullptr};
    EXPECT_EQ(CORAProcExecv("/bin/sh", argv, 1), 5);
    unsetenv("XETO_TEST_VALUE");
    EXPECT_EQ(read_file(out), "kept\n");
}

TEST_F(Proc, ExecvOfAMissingProgramIsMinusOneWithoutCode) {
    char *const argv[] = {const_cast<char *>("missing"), nullptr};
    // Here a missing program gives -1 rather than CORAProcExec's 255, still with no error code.
    EXPECT_EQ(CORAProcExecv("/no/such/program", argv, 1), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0);
}

TEST_F(Proc, ExecvWithoutWaitReturnsAtOnce) {
    const std::string pidFile = path("pid");
    // The shell writes its own pid and then execs sleep, so the recorded pid is the sleeper's.
    const std::string body = "echo $$ > '" + pidFile + "'; exec /bin/sleep 60";
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                          const_cast<char *>(body.c_str()), nullptr};
    const auto start = Clock::now();
    EXPECT_EQ(CORAProcExecv("/bin/sh", argv, 0), 0);
    // 30 seconds against a 60-second sleep: a call that waited would fail this bound.
    EXPECT_LT(seconds_since(start), 30.0);
    ASSERT_TRUE(wait_for_file(pidFile));
    const pid_t pid = std::stoi(read_file(pidFile));
    // Still running, and the caller's to reap.
    int status = 0;
    // WNOHANG returning 0 shows the process is a live child of the test itself, not yet reaped by
    // anyone.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);
    // Killed and reaped here so no sleeper outlives the test.
    kill(pid, SIGKILL);
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
}

TEST_F(Proc, ForkChildHasItsStreamsOnDevNull) {
    const pid_t pid = CORAProcFork();
    if (pid == 0) {
        char target[64] = {};
        for (int fd = 0; fd <= 2; ++fd) {
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            // readlink does not terminate its output, so the length n is used and one byte is left
            // spare. A result of n <= 0 counts as a failure.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0 || std::string(target, n) != "/dev/null") _exit(1);
        }
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Proc, ForkNoWaitChildLeavesABackgroundWorkerAndNoZombie) {
    // Another child of the caller that has already ended: its status must
    // still be there for the caller afterwards.
    const pid_t other = fork();
    if (other == 0) _exit(5);
    usleep(100000);

    const std::string marker = path("worker");
    // Returns 0 in the worker and 1 in the caller, as the code below expects.
    const int r = CORAProcForkNoWaitChild();
    if (r == 0) {
        char target[64] = {};
        const ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
        // The worker is not a child of the test, so it reports its stdout target through a file
        // instead of an exit status.
        std::ofstream(marker) << std::string(target, n > 0 ? n : 0) << "\n";
        _exit(0);
    }
    ASSERT_EQ(r, 1);
    int status = 0;
    // The other child's status is still there, so the function reaped only its own intermediate
    // child.
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 5);
    // The intermediate child was reaped; the worker is not ours.
    errno = 0;
    // ECHILD from a wait on any child means none are left: the intermediate child was reaped, and
    // the worker belongs elsewhere.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ASSERT_TRUE(wait_for_file(marker));
    EXPECT_EQ(read_file(marker), "/dev/null\n");
}

// ---- CORAProcTimedExecWithEnv -----------------------------------------------------

TEST_F(Proc, TimedExecReturnsTheExitCode) {
    EXPECT_EQ(CORAProcTimedExecWithEnv(30, "/bin/sh", "-c", "exit 3", nullptr), 3);
    EXPECT_EQ(CORAProcTimedExecWithEnv(30, "/bin/true", nullptr), 0);
    // As with CORAProcExec, a missing program gives 255 with no error code.
    EXPECT_EQ(CORAProcTimedExecWithEnv(30, "/no/such/program", nullptr), 255);
    EXPECT_EQ(CORAErrorCodeGet(), 0);
}

TEST_F(Proc, TimedExecOfAProgramEndedByASignalIsMinusOneWith2A00) {
    // The same signal case as CORAProcExec, but the error's file reads "proc_timed_exec".
    EXPECT_EQ(CORAProcTimedExecWithEnv(30, "/bin/sh", "-c", "kill -9 $$", nullptr), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x2A00);
    EXPECT_STREQ(CORAErrorFileGet(), "proc_timed_exec");
}

TEST_F(Proc, TimedExecEndsASleeperThatIgnoresSigterm) {
    const std::string pidFile = path("pid");
    const std::string s =
        script("stubborn.sh", "trap '' TERM\necho $$ > '" + pidFile + "'\nexec /bin/sleep 120\n");
    const auto start = Clock::now();
    // A timeout still returns 0. Only the error code 0x2E00 tells it apart from a clean exit.
    EXPECT_EQ(CORAProcTimedExecWithEnv(1, s.c_str(), nullptr), 0);
    const double elapsed = seconds_since(start);
    EXPECT_EQ(CORAErrorCodeGet(), 0x2E00);
    EXPECT_STREQ(CORAErrorFileGet(), "proc_timed_exec");
    // At least the limit, with 0.1 s of slack; the upper bound is loose for loaded machines.
    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 60.0);
    // The file should already be written, so a short wait suffices.
    ASSERT_TRUE(wait_for_file(pidFile, 1));
    // The sleeper is gone, so the timed execution went beyond SIGTERM to end it.
    EXPECT_TRUE(process_gone(std::stoi(read_file(pidFile))));
}

TEST_F(Proc, TimedExecEndsAPlainSleeper) {
    const auto start = Clock::now();
    EXPECT_EQ(CORAProcTimedExecWithEnv(1, "/bin/sleep", "120", nullptr), 0);
    EXPECT_LT(seconds_since(start), 60.0);
    EXPECT_EQ(CORAErrorCodeGet(), 0x2E00);
}

TEST_F(Proc, TimedExecKeepsItsLimitWhenAnotherChildEnds) {
    // The other child's SIGCHLD wakes the wait early; the limit must hold
    // all the same, and the other child's status is left for the caller.
    const pid_t other = fork();
    if (other == 0) {
        usleep(300000);
        _exit(6);
    }
    const auto start = Clock::now();
    EXPECT_EQ(CORAProcTimedExecWithEnv(2, "/bin/sleep", "120", nullptr), 0);
    EXPECT_LT(seconds_since(start), 60.0);
    EXPECT_EQ(CORAErrorCodeGet(), 0x2E00);
    int status = 0;
    // The status 6 is still there, so the timed execution reaped only its own child.
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_EQ(WEXITSTATUS(status), 6);
}

TEST_F(Proc, TimedExecPassesAtMostThirtyArgumentsAndTheEnvironment) {
    const std::string out = path("args");
    const std::string s =
        script("count.sh",
               "pwd > '" + out + "'\necho \"$# $1 ${30} $XETO_TEST_VALUE\" >> '" + out + "'\n");
    ASSERT_EQ(setenv("XETO_TEST_VALUE", "inherited", 1), 0);
    // 32 arguments are passed, but the script sees $# = 30 and ${30} = a30: the last two are
    // dropped. The working directory "/" and the inherited variable are checked too.
    const int rc = CORAProcTimedExecWithEnv(
        30, s.c_str(), "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11", "a12",
        "a13", "a14", "a15", "a16", "a17", "a18", "a19", "a20", "a21", "a22", "a23", "a24", "a25",
        "a26", "a27", "a28", "a29", "a30", "a31", "a32", nullptr);
    unsetenv("XETO_TEST_VALUE");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(out), "/\n30 a1 a30 inherited\n");
}

TEST_F(Proc, TimedExecRestoresTheCallersActionExactly) {
    struct sigaction act = {};
    act.sa_handler = noop_handler;
    // A handler, both flags and a mask holding SIGUSR1: all three must come back as they were
    // after the call.
    act.sa_flags = SA_RESTART | SA_NOCLDWAIT;
    sigemptyset(&act.sa_mask);
    sigaddset(&act.sa_mask, SIGUSR1);
    ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
    EXPECT_EQ(CORAProcTimedExecWithEnv(1, "/bin/sleep", "120", nullptr), 0);
    struct sigaction now;
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, noop_handler);
    EXPECT_EQ(now.sa_flags & (SA_RESTART | SA_NOCLDWAIT), SA_RESTART | SA_NOCLDWAIT);
    EXPECT_EQ(sigismember(&now.sa_mask, SIGUSR1), 1);
}

// Each row holds one bad argument and the condition text that the syslog message must quote,
// spelling included.
TEST_F(Proc, TimedExecRefusesBadArguments) {
    const struct {
        unsigned long seconds;
        const char *prog;
        const char *condition;
    } rows[] = {
        {0, "/bin/true", "0 < ulSecTimeout"},
        {1, nullptr, "((void *)0) != szfProg"},
        {1, "", "0 != *szfProg"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.condition);
        // Reset per row, so each row sees exactly one syslog message and its own error code.
        CORAErrorCodeSet(0);
        xeto::test::ClearSyslog();
        EXPECT_EQ(CORAProcTimedExecWithEnv(row.seconds, row.prog, nullptr), -1);
        EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
        EXPECT_EQ(xeto::test::CapturedSyslogTexts(),
                  std::vector<std::string>{std::string("proc_timed_exec:N Invaild Argument (") +
                                           row.condition + ")=[0]\n"});
    }
}

// ---- CORAPs, CORAProcIsProcAlive, CORAProcIsRunning ------------------------------

// The appliance's "ps -I" is stood in for by a script bound over the host's
// ps in a private mount namespace: one line per process, "pid user command".
class ProcPs : public Proc {
  protected:
    // Runs once for the suite. The unshare affects the whole test process, so the bind over ps is
    // seen only by this process and its children.
    static void SetUpTestSuite() {
        char real[PATH_MAX];
        // realpath resolves a linked /bin, so the bind lands on the file itself. Without ps,
        // ready_ stays false and every test in this suite is skipped.
        if (realpath("/bin/ps", real) == nullptr) return;
        shim_ = testing::TempDir() + "ps_shim_" + std::to_string(getpid());
        write_file(shim_,
                   "#!/bin/sh\n"
                   "for d in /proc/[0-9]*; do\n"
                   "  cmd=$(tr '\\000' ' ' < \"$d/cmdline\" 2>/dev/null)\n"
                   "  [ -n \"$cmd\" ] && printf '%5s root %s\\n' \"${d#/proc/}\" \"$cmd\"\n"
                   "done\n"
                   "exit 0\n",
                   0755);
        // The order matters: mounts must be made private before the bind, or the bind could spread
        // outside the namespace. Any failed step leaves ready_ false.
        ready_ = unshare(CLONE_NEWNS) == 0 &&
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 mount(shim_.c_str(), real, nullptr, MS_BIND, nullptr) == 0;
    }
    static void TearDownTestSuite() { unlink(shim_.c_str()); }
    void SetUp() override {
        Proc::SetUp();
        if (!ready_) GTEST_SKIP() << "cannot bind a ps stand-in (needs a mount namespace)";
        // A token no other process on the machine carries.
        token_ = "987.0" + std::to_string(getpid());
    }
    // Sleepers are killed and reaped before the base TearDown removes the directory.
    void TearDown() override {
        for (pid_t pid : sleepers_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        Proc::TearDown();
    }
    // Waits until each sleeper's cmdline shows the token, so a search cannot run while a child is
    // still a copy of the test. All sleepers share one 20-second budget.
    void StartSleepers(int n) {
        for (int i = 0; i < n; ++i) sleepers_.push_back(spawn({"/bin/sleep", token_}));
        // Give each time to exec.
        const auto start = Clock::now();
        for (pid_t pid : sleepers_) {
            while (seconds_since(start) < 20 &&
                   read_file("/proc/" + std::to_string(pid) + "/cmdline").find(token_) ==
                       std::string::npos) {
                usleep(10000);
            }
        }
    }

    static inline std::string shim_;
    static inline bool ready_ = false;
    // "987.0" plus the pid, e.g. "987.04321" for pid 4321, which sleep takes as about 987 seconds
    // and which no other process carries.
    std::string token_;
    std::vector<pid_t> sleepers_;
};

TEST_F(ProcPs, CountsMatchesButNotItsOwnSearchAndFillsOnlyTheArray) {
    StartSleepers(3);
    const std::string pattern = "sleep " + token_;
    int pids[3] = {-7, -7, -7};
    // Three matches but room for two: the count reports every match, while only the first two
    // slots are written.
    EXPECT_EQ(CORAPs(pattern.c_str(), pids, 2), 3);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NE(std::find(sleepers_.begin(), sleepers_.end(), pids[i]), sleepers_.end());
    }
    EXPECT_NE(pids[0], pids[1]);
    // The third slot keeps its -7, so nothing is written past the given size.
    EXPECT_EQ(pids[2], -7);
    // A null array with size 0 is accepted and still counts the matches.
    EXPECT_EQ(CORAPs(pattern.c_str(), nullptr, 0), 3);
    EXPECT_EQ(CORAProcIsProcAlive(pattern.c_str()), 1);
    EXPECT_EQ(CORAProcIsRunning(pattern.c_str()), 1);
    // The temporary file named from the pid is gone after the search.
    EXPECT_FALSE(exists("/tmp/tempCORAPs" + std::to_string(getpid())));
}

TEST_F(ProcPs, NothingMatching) {
    const std::string pattern = "sleep " + token_;
    int pids[4] = {};
    // No sleepers were started in this test, so the pattern matches nothing.
    EXPECT_EQ(CORAPs(pattern.c_str(), pids, 4), 0);
    EXPECT_EQ(CORAProcIsProcAlive(pattern.c_str()), 0);
    EXPECT_EQ(CORAProcIsRunning(pattern.c_str()), 0);
}

TEST_F(ProcPs, APatternWithShellSyntaxIsSearchedForNeverRun) {
    const std::string canary = path("canary");
    for (const std::string &pattern :
         {"x'; touch " + canary + "; '", "$(touch " + canary + ")", "`touch " + canary + "`"}) {
        SCOPED_TRACE(pattern);
        int pids[4] = {};
        EXPECT_EQ(CORAPs(pattern.c_str(), pids, 4), 0);
        EXPECT_EQ(CORAProcIsRunning(pattern.c_str()), 0);
        EXPECT_FALSE(exists(canary));
    }
}

TEST_F(ProcPs, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
    const std::string victim = path("victim");
    write_file(victim, "precious\n");
    const std::string tmp = "/tmp/tempCORAPs" + std::to_string(getpid());
    unlink(tmp.c_str());
    // A link planted at the temporary name points at another file. The search must leave that
    // file's text unchanged and the link removed.
    ASSERT_EQ(symlink(victim.c_str(), tmp.c_str()), 0);
    int pids[1];
    EXPECT_EQ(CORAPs(("sleep " + token_).c_str(), pids, 1), 0);
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_FALSE(exists(tmp));
}

TEST_F(Proc, PsRefusesBadArguments) {
    int pids[1];
    EXPECT_EQ(CORAPs(nullptr, pids, 1), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
    CORAErrorCodeSet(0);
    // A null array is refused even with a positive size.
    EXPECT_EQ(CORAPs("x", nullptr, 1), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
    CORAErrorCodeSet(0);
    // The yes/no queries report 0 for a null pattern, not -1.
    EXPECT_EQ(CORAProcIsProcAlive(nullptr), 0);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
    EXPECT_EQ(CORAProcIsRunning(nullptr), 0);
}

// ---- CORAProcModuleIsLoad ------------------------------------------------------------

TEST_F(Proc, ModuleIsLoad) {
    // An unknown module is just "not loaded": 0 with no error code. A null or empty name gives -1
    // and 0x0D00.
    EXPECT_EQ(CORAProcModuleIsLoad("xeto_no_such_module"), 0);
    EXPECT_EQ(CORAErrorCodeGet(), 0);
    EXPECT_EQ(CORAProcModuleIsLoad(nullptr), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORAProcModuleIsLoad(""), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);

    // Any module the running kernel lists, and a file inside its directory.
    std::string module;
    // Takes the first module name the kernel lists, so the positive check needs no particular
    // module.
    FILE *p = popen("ls /sys/module 2>/dev/null | head -n 1", "r");
    ASSERT_NE(p, nullptr);
    char name[256] = {};
    if (fgets(name, sizeof name, p) != nullptr) module = std::string(name, strcspn(name, "\n"));
    pclose(p);
    if (module.empty()) GTEST_SKIP() << "no /sys/module on this machine";
    EXPECT_EQ(CORAProcModuleIsLoad(module.c_str()), 1);
    // A name with a path inside the module directory is refused with -1 and 0xA000. Only the first
    // of these files that exists is tried.
    for (const char *file : {"/uevent", "/refcnt", "/initstate"}) {
        if (!exists("/sys/module/" + module + file)) continue;
        CORAErrorCodeSet(0);
        EXPECT_EQ(CORAProcModuleIsLoad((module + file).c_str()), -1);
        EXPECT_EQ(CORAErrorCodeGet(), 0xA000);
        break;
    }
}

// ---- pid files -------------------------------------------------------------------------

TEST_F(Proc, PidFileRead) {
    const struct {
        const char *content;
        int pid;
    } rows[] = {{"1234\n", 1234}, {"1234", 1234}, {"  77\n", 77}, {"", 0}, {"abc\n", 0}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.content);
        write_file(path("pid"), row.content);
        EXPECT_EQ(CORAProcPidFileRead(path("pid").c_str()), row.pid);
    }
    // A missing file and a null path both give -1.
    EXPECT_EQ(CORAProcPidFileRead(path("missing").c_str()), -1);
    EXPECT_EQ(CORAProcPidFileRead(nullptr), -1);
}

TEST_F(Proc, SignalByPidFile) {
    const pid_t child = spawn({"/bin/sleep", "120"});
    const std::string pidFile = path("pid");
    write_file(pidFile, std::to_string(child) + "\n");
    EXPECT_EQ(CORAProcIsAliveByPidFile(pidFile.c_str()), 1);
    // The returned 0 and the reaped status show that SIGTERM reached exactly this child.
    EXPECT_EQ(CORAProcSignalByPidFile(pidFile.c_str(), SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);

    // The process is gone now.
    EXPECT_EQ(CORAProcIsAliveByPidFile(pidFile.c_str()), 0);
    // Signal 0 to a pid that no longer exists fails with 0x8100.
    EXPECT_EQ(CORAProcSignalByPidFile(pidFile.c_str(), 0), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x8100);
}

TEST_F(Proc, SignalByPidFileNeverSignalsAGroupOrEveryone) {
    const struct {
        const char *content;
        int sig;
        int code;
    } rows[] = {
        {"0\n", 0, 0x0900},           // kill(0) would reach our own group
        {"4294967295\n", 0, 0x0900},  // reads as -1: kill(-1) reaches everyone
        {"4294967294\n", 0, 0x0900},  // reads as -2: a process group
        {"\n", 0, 0x0900},           {"1\n", -1, 0x0D00},
    };
    const std::string pidFile = path("pid");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.content);
        write_file(pidFile, row.content);
        CORAErrorCodeSet(0);
        EXPECT_EQ(CORAProcSignalByPidFile(pidFile.c_str(), row.sig), -1);
        EXPECT_EQ(CORAErrorCodeGet(), row.code);
        if (row.sig == 0) {
            // Each pid refused for signalling also reads as not alive.
            EXPECT_EQ(CORAProcIsAliveByPidFile(pidFile.c_str()), 0);
        }
    }
    // A missing pid file is reported with the same 0x0900 as a bad pid, while a null path gives
    // 0x0D00.
    EXPECT_EQ(CORAProcSignalByPidFile(path("missing").c_str(), 0), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0900);
    EXPECT_EQ(CORAProcSignalByPidFile(nullptr, 0), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
}

}  // namespace
