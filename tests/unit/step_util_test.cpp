// The migration steps' shared pieces: the outcome line, copying and moving a
// key between key-value files, and the locked key write.
#include "updater/migration/step_util.h"

#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/file_lock.h"
#include "support/private_mounts.h"
#include "support/syslog_capture.h"
#include "support/temp_dir_fixture.h"

namespace {

using xeto::step::KeyMove;
using xeto::step::LockedWrite;

// Returns the same "<missing>" marker that write_file skips on, so a case table can describe an
// absent file before and after with one spelling.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &text) {
    // The marker leaves the file uncreated, which is how the tables model a source file that does
    // not exist.
    if (text == "<missing>") return;
    std::ofstream(path) << text;
}

using StepUtil = xeto::test::TempDirTest;

TEST_F(StepUtil, OutcomeLineNamesTheStepAndTheCallersLine) {
    // The expected line numbers are tied to the source layout: this is the line of the first
    // STEP_OUTCOME call, and the second call must stay directly below it because its expectation
    // uses line + 1.
    const int line = __LINE__ + 1;
    // A true outcome returns 0 and logs "Success" plus the suffix; a false one returns -1 and logs
    // "Failed" plus the suffix. Both lines carry the step name in brackets and the caller's line.
    EXPECT_EQ(STEP_OUTCOME("MigrateSomething", true, " !"), 0);
    EXPECT_EQ(STEP_OUTCOME("MigrateSomething", false, " to removing config of domain"), -1);
    const auto &lines = xeto::test::CapturedSyslog();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].priority, LOG_ERR);
    EXPECT_EQ(lines[0].text,
              "updater_lib:" + std::to_string(line) + " [MigrateSomething] Success !");
    EXPECT_EQ(lines[1].text, "updater_lib:" + std::to_string(line + 1) +
                                 " [MigrateSomething] Failed to removing config of domain");
}

TEST_F(StepUtil, StepLogLinesCarryTheUpdaterUnitName) {
    const int line = __LINE__ + 1;
    // The message is printf-formatted and prefixed with "updater_lib:" and the caller's line, like
    // the outcome lines.
    STEP_LOG_ERR("failed to get %s", "maxlanport");
    ASSERT_EQ(xeto::test::CapturedSyslog().size(), 1u);
    EXPECT_EQ(xeto::test::CapturedSyslog()[0].text,
              "updater_lib:" + std::to_string(line) + " failed to get maxlanport");
}

// ---- copying and moving a key ------------------------------------------------

struct KeyCase {
    // Used as the gtest parameter name by the instantiation below, so each entry needs a distinct
    // name made only of letters, digits and underscores.
    const char *name;
    bool move;
    bool sameFile;  // from and to are one file (a rename)
    std::string fromBefore, toBefore;
    KeyMove result;
    std::string value;  // what the buffer holds afterwards when read
    std::string fromAfter, toAfter;
};

// Each case moves or copies source key "k" to target key "new" in the quoted style, through a
// 16-byte buffer. A missing target key is appended and an existing one is replaced in place. A
// move within one file deletes "k" and appends "new", so "a=1\nk=\"yes\"\nc=3\n" becomes
// "a=1\nc=3\nnew=\"yes\"\n".
const KeyCase kKeyCases[] = {
    {"copy_between_files", false, false, "a=\"1\"\nk=\"v\"\n", "b=2\n", KeyMove::kDone, "v",
     "a=\"1\"\nk=\"v\"\n", "b=2\nnew=\"v\"\n"},
    {"copy_replaces_existing", false, false, "k=\"v\"\n", "new=\"old\"\nb=2\n", KeyMove::kDone, "v",
     "k=\"v\"\n", "new=\"v\"\nb=2\n"},
    {"copy_empty_value_counts", false, false, "k=\"\"\n", "", KeyMove::kDone, "", "k=\"\"\n",
     "new=\"\"\n"},
    {"copy_absent_writes_nothing", false, false, "a=1\n", "b=2\n", KeyMove::kNotRead, "", "a=1\n",
     "b=2\n"},
    {"copy_missing_source", false, false, "<missing>", "b=2\n", KeyMove::kNotRead, "", "<missing>",
     "b=2\n"},
    {"move_between_files", true, false, "a=1\nk=\"v\"\nc=3\n", "b=2\n", KeyMove::kDone, "v",
     "a=1\nc=3\n", "b=2\nnew=\"v\"\n"},
    {"move_renames_in_one_file", true, true, "a=1\nk=\"yes\"\nc=3\n", "", KeyMove::kDone, "yes",
     "a=1\nc=3\nnew=\"yes\"\n", ""},
    {"move_absent_changes_nothing", true, true, "a=1\n", "", KeyMove::kNotRead, "", "a=1\n", ""},
    // A value longer than the buffer is a read error, not a cut value.
    {"move_too_long_changes_nothing", true, false, "k=\"0123456789abcdef\"\n", "b=2\n",
     KeyMove::kNotRead, "", "k=\"0123456789abcdef\"\n", "b=2\n"},
};

// Combines the temporary-folder fixture, which supplies path(), with the case table.
class KeyCopy : public StepUtil, public testing::WithParamInterface<KeyCase> {};

TEST_P(KeyCopy, LeavesTheFilesAsExpected) {
    const KeyCase &c = GetParam();
    const std::string from = path("from.conf");
    // In the rename cases the target is the source file itself, so toBefore and toAfter are
    // ignored.
    const std::string to = c.sameFile ? from : path("to.conf");
    write_file(from, c.fromBefore);
    if (!c.sameFile) write_file(to, c.toBefore);
    // With 16 bytes, "0123456789abcdef" (16 characters plus its terminator, 17 bytes) does not
    // fit, which produces the kNotRead case.
    char value[16] = {};
    // CopyKey and MoveKey take the same arguments, so one pointer can pick either for the call
    // below.
    const auto op = c.move ? xeto::step::MoveKey : xeto::step::CopyKey;
    EXPECT_EQ(
        op(from.c_str(), "k", to.c_str(), "new", xeto::step::kQuotedLine, value, sizeof value),
        c.result);
    // The buffer is checked only after a kDone result; on a failure its contents are not part of
    // what is expected.
    if (c.result == KeyMove::kDone) {
        EXPECT_EQ(std::string(value), c.value);
    }
    EXPECT_EQ(read_file(from), c.fromAfter);
    if (!c.sameFile) {
        EXPECT_EQ(read_file(to), c.toAfter);
    }
}

// Failures are reported under each case's name, e.g.
// Cases/KeyCopy.LeavesTheFilesAsExpected/move_between_files.
INSTANTIATE_TEST_SUITE_P(Cases, KeyCopy, testing::ValuesIn(kKeyCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(StepUtil, MoveKeepsTheOldKeyWhenTheNewOneCannotBeWritten) {
    const std::string from = path("from.conf");
    write_file(from, "run_ntpdate=\"yes\"\n");
    // The target's folder does not exist: the write fails.
    const std::string to = path("gone/to.conf");
    char value[32] = {};
    // The result must be kNotWritten and the source must still hold its key, so a failed write of
    // the new key must not delete the old one.
    EXPECT_EQ(xeto::step::MoveKey(from.c_str(), "run_ntpdate", to.c_str(), "run_ntpd", nullptr,
                                  value, sizeof value),
              KeyMove::kNotWritten);
    EXPECT_EQ(read_file(from), "run_ntpdate=\"yes\"\n");
}

// ---- the locked write ---------------------------------------------------------

// True when another process can take the system configuration lock
// exclusively at once, i.e. this process does not hold it.
bool other_process_can_lock() {
    const pid_t pid = fork();
    if (pid == 0) {
        // Forget the parent's table so that the child opens and locks anew.
        xeto::LockTableCloseAll();
        // The child leaves with _exit, which skips atexit handlers and static destructors, so
        // gtest state inherited from the parent is not run twice. Exit status 0 means the
        // non-blocking exclusive lock was granted.
        _exit(CORAFileLock(CORA_LOCK_XETOINFO | CORA_LOCK_EX_NB, 0) == 0 ? 0 : 1);
    }
    int st = 0;
    // A child that crashes or is killed counts as "could not lock".
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

TEST(StepUtilLock, WritesUnderTheLockAndReleasesIt) {
    std::string why;
    if (!xeto::test::PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    // The file written here sits on a private /tmp, so the test never changes this machine's /tmp.
    xeto::test::InPrivateMounts({"/tmp"}, [] {
        const std::string file = "/tmp/xetoinfo.conf";
        write_file(file, "configured=\"yes\"\n");
        // A granted write returns kDone and rewrites the value quoted. The check that follows
        // confirms the lock is released again afterwards.
        EXPECT_EQ(xeto::step::LockedSetKeyValue(CORA_LOCK_XETOINFO, file.c_str(), "configured",
                                                "no", xeto::step::kQuotedLine),
                  LockedWrite::kDone);
        EXPECT_EQ(read_file(file), "configured=\"no\"\n");
        EXPECT_TRUE(other_process_can_lock());
    });
}

TEST(StepUtilLock, ALockNotHadLeavesTheFileUnchanged) {
    std::string why;
    if (!xeto::test::PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    xeto::test::InPrivateMounts({"/tmp"}, [] {
        const std::string file = "/tmp/xetoinfo.conf";
        write_file(file, "configured=\"yes\"\n");
        // Held shared by this process: an exclusive request is refused at
        // once instead of waiting.
        ASSERT_EQ(CORAFileLock(CORA_LOCK_XETOINFO | CORA_LOCK_SH_NB, 0), 0);
        EXPECT_EQ(xeto::step::LockedSetKeyValue(CORA_LOCK_XETOINFO, file.c_str(), "configured",
                                                "no", xeto::step::kQuotedLine),
                  LockedWrite::kNotLocked);
        EXPECT_EQ(read_file(file), "configured=\"yes\"\n");
        // The shared hold has to be dropped first; otherwise the closing check would find the lock
        // taken by this process.
        EXPECT_EQ(CORAFileUnlock(CORA_LOCK_XETOINFO), 0);
        EXPECT_TRUE(other_process_can_lock());
    });
}

TEST(StepUtilLock, AFailedWriteReleasesTheLock) {
    std::string why;
    if (!xeto::test::PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    xeto::test::InPrivateMounts({"/tmp"}, [] {
        // The folder /tmp/gone does not exist, so the write fails after the lock was taken. This
        // exercises the release on the failure path.
        EXPECT_EQ(xeto::step::LockedSetKeyValue(CORA_LOCK_XETOINFO, "/tmp/gone/xetoinfo.conf",
                                                "configured", "no", xeto::step::kQuotedLine),
                  LockedWrite::kNotWritten);
        EXPECT_TRUE(other_process_can_lock());
    });
}

}  // namespace
