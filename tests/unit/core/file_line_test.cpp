// Pattern-matched lines: the match rules and their flags, reading the
// matching line, and replacing or deleting it.
#include <sys/stat.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/file.h"
#include "file_test_util.h"

namespace {

using kvtest::ReadFile;
using kvtest::TempDir;
using kvtest::WriteFile;

// Short aliases so each table row fits on one line; the flags combine with bitwise OR, as in
// kNoCase | kBegin.
constexpr int kLast = CORA_FILE_MATCH_LAST;
constexpr int kBegin = CORA_FILE_MATCH_BEGIN;
constexpr int kEnd = CORA_FILE_MATCH_END;
constexpr int kNoCase = CORA_FILE_MATCH_NOCASE;

// The rows show the match rules. Without anchors the pattern may sit anywhere in the line. A line
// whose first byte is '#' or ';' never matches, but " #server" does, because the comment test
// looks only at the first byte. kEnd ignores a trailing line feed and stops at the first one, so
// "ab\ncd" ends in "ab" while pattern "c\n" fails. kNoCase folds non-ASCII letters too ("Straße"
// matches "STRASSE"), and bytes that are not valid UTF-8 on either side never match.
TEST(LineMatch, Table) {
    struct {
        const char *line;
        const char *pattern;
        int flags;
        // Return value expected from CORAFileLineMatch: 1 on a match, 0 otherwise.
        int expected;
    } cases[] = {
        {"server a b\n", "server", 0, 1},
        {"x server\n", "server", 0, 1},
        {"#server\n", "server", 0, 0},
        {";server\n", "server", 0, 0},
        {" #server\n", "server", 0, 1},
        {"abc\n", "ab", kBegin, 1},
        {"xabc\n", "ab", kBegin, 0},
        {"abc\n", "bc", kEnd, 1},
        {"abc", "bc", kEnd, 1},
        {"abc\n", "c\n", kEnd, 0},
        {"ab\ncd", "ab", kEnd, 1},
        {"b\n", "ab", kEnd, 0},
        {"abc", "ab", kBegin | kEnd, 1},
        {"abc", "bc", kBegin | kEnd, 0},
        {"abc", "", 0, 1},
        {"", "a", 0, 0},
        {"abc", "ABC", 0, 0},
        {"abc", "ABC", kNoCase, 1},
        {"Straße\n", "STRASSE", kNoCase, 1},
        {"ÄBC\n", "äb", kNoCase | kBegin, 1},
        {"xÄBC\n", "äb", kNoCase | kBegin, 0},
        {"\xff\xfe", "a", kNoCase, 0},
        {"abc", "\xff", kNoCase, 0},
        {"abc", "ABC", kLast, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, CORAFileLineMatch(c.line, c.pattern, c.flags))
            << '"' << c.line << "\" / \"" << c.pattern << "\" / " << c.flags;
    }
}

// Bad arguments return 0, the same as "no match", so only the error code set to
// CORA_ERR_BAD_PARAMETER tells the two apart.
TEST(LineMatch, BadArgumentsNeverMatch) {
    EXPECT_EQ(0, CORAFileLineMatch(nullptr, "a", 0));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    // The CheckFormat table shows that after this mark the code reads kvtest::kSentinelCode until
    // a call sets an error, so each check sees only its own call's code.
    kvtest::MarkErrorRecord();
    EXPECT_EQ(0, CORAFileLineMatch("a", nullptr, 0));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    kvtest::MarkErrorRecord();
    EXPECT_EQ(0, CORAFileLineMatch("a", "a", -1));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
}

// ---- line read -----------------------------------------------------------------

class GetLine : public ::testing::Test {
  protected:
    // One comment line, two "server" lines, then a last line without a final '\n'.
    void SetUp() override {
        ASSERT_TRUE(WriteFile(file_, "#server old\nserver a b\nserver c\nlast line"));
    }
    TempDir dir_;
    std::string file_ = dir_ / "conf";
};

TEST_F(GetLine, FirstMatchWithoutLineFeed) {
    char buf[32];
    // The result counts the bytes written including the NUL but not the stripped '\n': "server a
    // b" is 10 characters, giving 11.
    EXPECT_EQ(11, CORAFileGetLine(file_.c_str(), "server", buf, sizeof buf, 0));
    EXPECT_STREQ("server a b", buf);
}

TEST_F(GetLine, LastMatchWithFlag) {
    char buf[32];
    // With kLast the later "server c" wins (8 characters + NUL = 9), and "#server old" is skipped
    // as a comment.
    EXPECT_EQ(9, CORAFileGetLine(file_.c_str(), "server", buf, sizeof buf, kLast));
    EXPECT_STREQ("server c", buf);
}

TEST_F(GetLine, LineWithoutFinalNewline) {
    char buf[32];
    EXPECT_EQ(10, CORAFileGetLine(file_.c_str(), "line", buf, sizeof buf, kEnd));
    EXPECT_STREQ("last line", buf);
}

// Size 11 exactly holds 10 characters plus the NUL. With size 10 the call fails, zero-fills only
// the first 10 bytes and leaves buf[10] as the 'X' from memset.
TEST_F(GetLine, ExactFitAndOneShort) {
    char buf[11];
    EXPECT_EQ(11, CORAFileGetLine(file_.c_str(), "server", buf, 11, 0));
    EXPECT_STREQ("server a b", buf);
    std::memset(buf, 'X', sizeof buf);
    EXPECT_EQ(-1, CORAFileGetLine(file_.c_str(), "server", buf, 10, 0));
    EXPECT_EQ(CORA_ERR_BUFFER_TOO_SMALL, CORAErrorCodeGet());
    EXPECT_EQ(std::string(10, '\0'), std::string(buf, 10)) << "the buffer is zero-filled";
    EXPECT_EQ('X', buf[10]) << "nothing past the given size";
}

TEST_F(GetLine, NoMatchIsNotFound) {
    char buf[32];
    // "old" occurs only in the comment line, so nothing matches. GetLine returns 0 for no match,
    // but -1 for bad arguments.
    EXPECT_EQ(0, CORAFileGetLine(file_.c_str(), "old", buf, sizeof buf, 0));
    EXPECT_EQ(CORA_ERR_NOT_FOUND, CORAErrorCodeGet());
    EXPECT_STREQ("file_line", CORAErrorFileGet());
}

// Each of a null pointer, a size of 0 or less, or negative flags alone gives -1 with
// CORA_ERR_BAD_PARAMETER. A file that cannot be opened gives CORA_ERR_OPEN instead.
TEST_F(GetLine, BadArgumentsAndMissingFile) {
    char buf[8];
    struct {
        const char *file;
        const char *pattern;
        char *buf;
        int size;
        int flags;
    } cases[] = {
        {nullptr, "a", buf, 8, 0},           {file_.c_str(), nullptr, buf, 8, 0},
        {file_.c_str(), "a", nullptr, 8, 0}, {file_.c_str(), "a", buf, 0, 0},
        {file_.c_str(), "a", buf, -1, 0},    {file_.c_str(), "a", buf, 8, -1},
    };
    for (const auto &c : cases) {
        kvtest::MarkErrorRecord();
        EXPECT_EQ(-1, CORAFileGetLine(c.file, c.pattern, c.buf, c.size, c.flags));
        EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    }
    EXPECT_EQ(-1, CORAFileGetLine((dir_ / "missing").c_str(), "a", buf, 8, 0));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
}

// ---- line replacement --------------------------------------------------------------

struct SetLineCase {
    const char *name;
    const char *initial;
    const char *pattern;
    const char *new_line;  // null: delete
    int flags;
    int rc;
    const char *expected;
};

class SetLine : public ::testing::TestWithParam<SetLineCase> {};

// Every case starts from a fresh file. The listing check runs for every case, so no working copy
// may be left beside "conf". The inode is compared only when nothing matched.
TEST_P(SetLine, Rewrites) {
    const SetLineCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, c.initial));
    const ino_t before = kvtest::Stat(file).st_ino;
    EXPECT_EQ(c.rc, CORAFileSetLine(file.c_str(), c.pattern, c.new_line, c.flags));
    EXPECT_EQ(std::string(c.expected), ReadFile(file));
    if (c.rc == 0) {
        EXPECT_EQ(CORA_ERR_NOT_FOUND, CORAErrorCodeGet());
        EXPECT_EQ(before, kvtest::Stat(file).st_ino) << "no match must not rewrite the file";
    }
    EXPECT_EQ(std::vector<std::string>{"conf"}, kvtest::ListDir(dir.path()));
}

// By default the first match is replaced or deleted, and kLast picks the last one. The replacement
// gains a '\n', even where the replaced line had none ("a\nb" becomes "a\nc\n"), while an
// untouched final line keeps its missing '\n'.
const SetLineCase kSetLineCases[] = {
    {"delete_first", "a 1\nb\na 2\n", "a", nullptr, 0, 1, "b\na 2\n"},
    {"delete_last", "a 1\nb\na 2\n", "a", nullptr, kLast, 1, "a 1\nb\n"},
    {"replace_first", "x=1\ny=2\ny=3\n", "y=", "y=9", 0, 1, "x=1\ny=9\ny=3\n"},
    {"replace_last", "x=1\ny=2\ny=3\n", "y=", "y=9", kLast, 1, "x=1\ny=2\ny=9\n"},
    {"replace_line_without_newline", "a\nb", "b", "c", 0, 1, "a\nc\n"},
    {"other_line_without_newline_kept", "b\na", "b", "c", 0, 1, "c\na"},
    {"comments_never_match", "#a\n;a\na\n", "a", nullptr, 0, 1, "#a\n;a\n"},
    {"begin_flag", "xa\nab\n", "a", "z", kBegin, 1, "xa\nz\n"},
    {"no_match", "a\nb\n", "c", "z", 0, 0, "a\nb\n"},
    {"only_comment_matches", "#c\n", "c", nullptr, 0, 0, "#c\n"},
    {"empty_file", "", "c", "z", 0, 0, ""},
};

// Test names come from each row's name field, so these names must be unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, SetLine, ::testing::ValuesIn(kSetLineCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A missing file is created holding just the new line plus '\n', and the call returns 1 although
// "x" matched nothing.
TEST(SetLineMissingFile, CreatesFileWithTheNewLine) {
    TempDir dir;
    const std::string file = dir / "conf";
    EXPECT_EQ(1, CORAFileSetLine(file.c_str(), "x", "new line", 0));
    EXPECT_EQ(std::string("new line\n"), ReadFile(file));
}

// With a null new line the created file is empty, and the result is still 1.
TEST(SetLineMissingFile, NullNewLineCreatesEmptyFile) {
    TempDir dir;
    const std::string file = dir / "conf";
    EXPECT_EQ(1, CORAFileSetLine(file.c_str(), "x", nullptr, 0));
    EXPECT_EQ(std::string(), ReadFile(file));
}

// Only the path and the pattern are required; a null new line means delete. A missing parent
// directory gives CORA_ERR_OPEN.
TEST(SetLineMissingFile, BadArgumentsAndMissingDirectory) {
    TempDir dir;
    EXPECT_EQ(-1, CORAFileSetLine(nullptr, "x", "y", 0));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileSetLine((dir / "conf").c_str(), nullptr, "y", 0));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileSetLine((dir / "no/conf").c_str(), "x", "y", 0));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
}

// chown to uid 42 and gid 43 needs privilege, so the ASSERT stops the test where that is lacking.
// Masking with 07777 also compares the setuid, setgid and sticky bits.
TEST(SetLineKeepsOwner, OwnerGroupAndModeSurvive) {
    TempDir dir;
    const std::string file = dir / "crontab";
    ASSERT_TRUE(WriteFile(file, "0 1 * * * root job\n"));
    ASSERT_EQ(0, ::chown(file.c_str(), 42, 43));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
    ASSERT_EQ(1, CORAFileSetLine(file.c_str(), "job", "0 2 * * * root job", 0));
    const struct stat st = kvtest::Stat(file);
    EXPECT_EQ(42u, st.st_uid);
    EXPECT_EQ(43u, st.st_gid);
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// ---- output formats ---------------------------------------------------------------------

TEST(CheckFormat, Table) {
    // Accepted rows have a %s, then '=', then a second %s, with the format ending in '\n'; text
    // around these may vary. The rows reject a missing '=', a missing final '\n', '=' or '\n' in
    // the wrong place, an empty format and %d.
    struct {
        const char *format;
        int expected;
    } cases[] = {
        {"%s=%s\n", 1}, {"\t%s=%s\n", 1}, {"\t%s=\"%s\"\n", 1}, {"%s = %s ;\n", 1},
        {"%s:%s\n", 0}, {"%s=%s", 0},     {"=%s%s\n", 0},       {"%s=\n%s", 0},
        {"%s%s=\n", 0}, {"", 0},          {"%d=%d\n", 0},
    };
    for (const auto &c : cases) {
        kvtest::MarkErrorRecord();
        EXPECT_EQ(c.expected, CORAFileCheckFormat(c.format)) << c.format;
        // A valid format leaves the sentinel untouched, and an invalid one sets
        // CORA_ERR_BAD_FORMAT.
        EXPECT_EQ(c.expected == 1 ? kvtest::kSentinelCode : CORA_ERR_BAD_FORMAT,
                  CORAErrorCodeGet());
    }
    // A null format is accepted and returns 1.
    EXPECT_EQ(1, CORAFileCheckFormat(nullptr));
}

}  // namespace
