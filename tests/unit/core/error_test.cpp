// The error record and the two log-file operations beside it.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
  public:
    // mkdtemp replaces the six X characters in place, so the template must be a writable array;
    // the directory and everything in it are removed on destruction.
    TempDir() {
        char tmpl[] = "/tmp/xeto-error-XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path_); }
    // Joins a name onto the directory, giving a path inside it.
    std::string operator/(const char *name) const { return (path_ / name).string(); }

  private:
    fs::path path_;
};

std::string slurp(const std::string &path) {
    // Reads the whole file in binary mode, so line feeds come back unchanged.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ErrorRecord, SetKeepsAllThreeUntilTheNextSetter) {
    CORAErrorSet(0x0900, "file_get_key_value", 42);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0900);
    EXPECT_STREQ(CORAErrorFileGet(), "file_get_key_value");
    EXPECT_EQ(CORAErrorLineGet(), 42);
}

TEST(ErrorRecord, CodeSetClearsFileAndLine) {
    CORAErrorSet(0x0900, "file_get_key_value", 42);
    // Setting only the code resets the unit to null and the line to 0, so a stale unit never pairs
    // with a new code.
    CORAErrorCodeSet(0x2000);
    EXPECT_EQ(CORAErrorCodeGet(), 0x2000);
    EXPECT_EQ(CORAErrorFileGet(), nullptr);
    EXPECT_EQ(CORAErrorLineGet(), 0);
}

TEST(ErrorRecord, MacroRecordsThisUnitAndLine) {
    // The macro sits on the next line, so that line is what it must record; the unit recorded is
    // this source file's name without its extension.
    const int line = __LINE__ + 1;
    CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
    EXPECT_EQ(CORAErrorCodeGet(), 0x2000);
    EXPECT_STREQ(CORAErrorFileGet(), "error_test");
    EXPECT_EQ(CORAErrorLineGet(), line);
}

TEST(ErrorLogSet, AppendsTextLiterallyWithNewline) {
    TempDir dir;
    const std::string log = dir / "log";
    // The text is not used as a format: the percent signs are written as they stand, and the empty
    // text still adds its line feed, giving the empty middle line.
    ASSERT_EQ(CORAErrorLogSet(log.c_str(), "first %d %s"), 0);
    ASSERT_EQ(CORAErrorLogSet(log.c_str(), ""), 0);
    ASSERT_EQ(CORAErrorLogSet(log.c_str(), "third"), 0);
    EXPECT_EQ(slurp(log), "first %d %s\n\nthird\n");
}

TEST(ErrorLogSet, SuccessLeavesTheRecordAlone) {
    TempDir dir;
    // A record set beforehand must survive a successful append unchanged.
    CORAErrorSet(0x0500, "file_unlock", 7);
    ASSERT_EQ(CORAErrorLogSet((dir / "log").c_str(), "x"), 0);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0500);
    EXPECT_STREQ(CORAErrorFileGet(), "file_unlock");
    EXPECT_EQ(CORAErrorLineGet(), 7);
}

struct LogSetFailure {
    const char *name;
    bool nullPath;
    bool nullText;
    bool pathIsDir;
    int code;
};

class ErrorLogSetFails : public ::testing::TestWithParam<LogSetFailure> {};

TEST_P(ErrorLogSetFails, SetsCodeAndReturnsMinusOne) {
    const LogSetFailure &c = GetParam();
    TempDir dir;
    std::string path = dir / "log";
    // Turning the log path into a directory makes the call fail while both arguments stay valid.
    if (c.pathIsDir) fs::create_directory(path);
    // The code is cleared first so the expected code can only come from this call.
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORAErrorLogSet(c.nullPath ? nullptr : path.c_str(), c.nullText ? nullptr : "t"), -1);
    EXPECT_EQ(CORAErrorCodeGet(), c.code);
    EXPECT_STREQ(CORAErrorFileGet(), "error_log_set");
}

INSTANTIATE_TEST_SUITE_P(Cases, ErrorLogSetFails,
                         ::testing::Values(LogSetFailure{"NullPath", true, false, false, 0x0D00},
                                           LogSetFailure{"NullText", false, true, false, 0x0D00},
                                           LogSetFailure{"Directory", false, false, true, 0x0900}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ErrorLogSet, FullFileSystemIsReportedAsWriteFailure) {
    // /dev/full accepts the file but fails every write as a full device, so the append fails and
    // is recorded as 0x0B00; machines without it skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full on this machine";
    EXPECT_EQ(CORAErrorLogSet("/dev/full", "x"), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0B00);
}

TEST(ErrorLogClear, EmptiesOrCreatesAndNeverFails) {
    TempDir dir;
    const std::string log = dir / "log";
    // A missing log is created empty; an existing one is truncated to zero bytes.
    EXPECT_EQ(CORAErrorLogClear(log.c_str()), 0);
    EXPECT_TRUE(fs::exists(log));
    ASSERT_EQ(CORAErrorLogSet(log.c_str(), "content"), 0);
    CORAErrorCodeSet(0x1234);
    EXPECT_EQ(CORAErrorLogClear(log.c_str()), 0);
    EXPECT_EQ(fs::file_size(log), 0u);
    // A null path and a path in missing directories still return 0, and the 0x1234 set before
    // shows the record is never touched.
    EXPECT_EQ(CORAErrorLogClear(nullptr), 0);
    EXPECT_EQ(CORAErrorLogClear((dir / "missing/dir/log").c_str()), 0);
    EXPECT_EQ(CORAErrorCodeGet(), 0x1234);
}

}  // namespace
