// Flat key-value files: the reader's rules (comments, trimming, quotes,
// bare "key=", duplicates, last-match), the key test of one line, the key
// check, and what each writer leaves in the file.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/file.h"
#include "core/line_reader.h"
#include "file_test_util.h"
#include "support/syslog_capture.h"

namespace {

using kvtest::Hash;
using kvtest::ReadFile;
using kvtest::TempDir;
using kvtest::WriteFile;

// ---- key read ------------------------------------------------------------------

struct ReadCase {
    const char *name;
    std::string content;
    const char *key;
    int flags;
    int rc;             // expected result
    const char *value;  // expected buffer when rc > 0
};

class KeyRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(KeyRead, ReadsAsTheReaderRulesSay) {
    const ReadCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, c.content));
    char buf[64];
    std::memset(buf, 'X', sizeof buf);
    // The buffer starts as X characters so a miss can be told from a write; rc is the value length
    // plus its NUL, as in plain, where value has 5 bytes and rc is 6.
    EXPECT_EQ(c.rc, CORAFileGetKeyValue(file.c_str(), c.key, buf, sizeof buf, c.flags));
    if (c.rc > 0) {
        EXPECT_EQ(std::string(c.value), std::string(buf));
    } else {
        // Every miss in the table both returns 0 and records not-found under the reader's unit.
        EXPECT_EQ(CORA_ERR_NOT_FOUND, CORAErrorCodeGet());
        EXPECT_STREQ("file_get_key_value", CORAErrorFileGet());
        EXPECT_EQ('X', buf[0]) << "a miss must not touch the buffer";
    }
}

// Read rules the rows show: a bare key= is absent, but a blank after = or an empty quote pair
// gives an empty value with rc 1; blanks, tabs and CR are trimmed, a vertical tab is not; one
// quote pair is stripped only when both ends hold a quote; # or ; starts a comment only as the
// first byte; the key test skips leading = signs while the value starts after the first =, so =k=v
// gives k=v; first-match stops at a bare first line, and last-match keeps an earlier value over a
// later bare one.
const ReadCase kReadCases[] = {
    {"plain", "a=1\nkey=value\nb=2\n", "key", 0, 6, "value"},
    {"quoted_with_blanks", "key = \"a b\" \n", "key", 0, 4, "a b"},
    {"bare_equals_is_absent", "key=\n", "key", 0, 0, nullptr},
    {"bare_equals_at_eof_is_absent", "key=", "key", 0, 0, nullptr},
    {"empty_quotes_is_present", "key=\"\"\n", "key", 0, 1, ""},
    {"blank_after_equals_is_present", "key= \n", "key", 0, 1, ""},
    {"hash_comment", "#key=x\n", "key", 0, 0, nullptr},
    {"semicolon_comment", ";key=x\n", "key", 0, 0, nullptr},
    {"indented_hash_is_a_key", " #key=x\n", "#key", 0, 2, "x"},
    {"indented_hash_is_not_key", " #key=x\n", "key", 0, 0, nullptr},
    {"indented_key", "\t key\t=v\n", "key", 0, 2, "v"},
    {"first_of_duplicates", "k=1\nk=2\n", "k", 0, 2, "1"},
    {"last_of_duplicates", "k=1\nk=2\nk=3\n", "k", CORA_FILE_MATCH_LAST, 2, "3"},
    {"last_match_keeps_earlier_over_bare", "k=1\nk=\n", "k", CORA_FILE_MATCH_LAST, 2, "1"},
    {"first_match_stops_at_bare", "k=\nk=2\n", "k", 0, 0, nullptr},
    {"no_final_newline", "a=1\nk=v", "k", 0, 2, "v"},
    {"crlf", "k=v\r\n", "k", 0, 2, "v"},
    {"value_holds_equals", "k=a=b\n", "k", 0, 4, "a=b"},
    {"leading_equals_skipped_in_key", "=k=v\n", "k", 0, 4, "k=v"},
    {"no_equals_has_no_value", "k\n", "k", 0, 0, nullptr},
    {"case_sensitive", "Key=v\n", "key", 0, 0, nullptr},
    {"prefix_of_longer_key", "keyx=1\nkey=2\n", "key", 0, 2, "2"},
    {"longer_key_is_not_prefix", "key=1\n", "ke", 0, 0, nullptr},
    {"lone_quote_stays", "k=\"\n", "k", 0, 2, "\""},
    {"inner_quotes_stay", "k=\"a\"b\"\n", "k", 0, 4, "a\"b"},
    {"only_one_quote_pair", "k=\"\"\"\"\n", "k", 0, 3, "\"\""},
    {"quote_at_one_end_stays", "k=\"a\n", "k", 0, 3, "\"a"},
    {"vertical_tab_not_trimmed", "k=\va\n", "k", 0, 3, "\va"},
    {"quoted_key", "\"k\"=v\n", "k", 0, 2, "v"},
    {"empty_file", "", "k", 0, 0, nullptr},
    {"flags_other_bits_ignored", "k=1\nk=2\n", "k", 0x0400 | 0x0002, 2, "1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KeyRead, ::testing::ValuesIn(kReadCases),
                         [](const auto &info) { return std::string(info.param.name); });

class KeyReadFile : public ::testing::Test {
  protected:
    // Each test gets a fresh file whose quoted value abc unquotes to 3 bytes, so it needs 4 bytes
    // of room with the NUL.
    void SetUp() override { ASSERT_TRUE(WriteFile(file_, "k=\"abc\"\n")); }
    TempDir dir_;
    std::string file_ = dir_ / "conf";
};

TEST_F(KeyReadFile, BufferOfExactSizeHoldsValue) {
    char buf[4];
    EXPECT_EQ(4, CORAFileGetKeyValue(file_.c_str(), "k", buf, sizeof buf, 0));
    EXPECT_STREQ("abc", buf);
}

TEST_F(KeyReadFile, BufferOneByteShortFailsAndKeepsOldContent) {
    char buf[3] = {'o', 'l', 'd'};
    // Three bytes cannot hold abc and its NUL: the read fails with buffer-too-small and the old
    // bytes remain.
    EXPECT_EQ(-1, CORAFileGetKeyValue(file_.c_str(), "k", buf, sizeof buf, 0));
    EXPECT_EQ(CORA_ERR_BUFFER_TOO_SMALL, CORAErrorCodeGet());
    EXPECT_EQ(0, std::memcmp(buf, "old", 3));
}

TEST_F(KeyReadFile, NullBufferAndSizeZeroAsksForLength) {
    // A null buffer with size 0 asks only for the needed size, which comes back with nothing
    // written.
    EXPECT_EQ(4, CORAFileGetKeyValue(file_.c_str(), "k", nullptr, 0, 0));
}

TEST_F(KeyReadFile, LastMatchTooLongLaterValueLeavesBufferAlone) {
    ASSERT_TRUE(WriteFile(file_, "k=a\nk=toolong\n"));
    char buf[4] = {'o', 'l', 'd', '\0'};
    // The first match a would fit, but the last one, toolong, needs 8 bytes; the call fails and
    // the buffer still holds old, so the earlier value was not left in it either.
    EXPECT_EQ(-1, CORAFileGetKeyValue(file_.c_str(), "k", buf, sizeof buf, CORA_FILE_MATCH_LAST));
    EXPECT_EQ(CORA_ERR_BUFFER_TOO_SMALL, CORAErrorCodeGet());
    EXPECT_STREQ("old", buf);
}

TEST_F(KeyReadFile, BadArgumentsAreRefused) {
    char buf[8];
    struct Case {
        const char *file;
        const char *key;
        char *buf;
        int size;
        int flags;
    } cases[] = {
        {nullptr, "k", buf, 8, 0},        {file_.c_str(), nullptr, buf, 8, 0},
        {file_.c_str(), "k", buf, 8, -1}, {file_.c_str(), "k", nullptr, 8, 0},
        {file_.c_str(), "k", buf, -1, 0},
    };
    // Null file, null key, negative flags, null buffer with a nonzero size and negative size are
    // each refused.
    for (const Case &c : cases) {
        // The record is set to a known mark before each call, so the bad-parameter code must come
        // from that call.
        kvtest::MarkErrorRecord();
        EXPECT_EQ(-1, CORAFileGetKeyValue(c.file, c.key, c.buf, c.size, c.flags));
        EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    }
}

TEST(KeyReadErrors, MissingFileSetsOpenErrorAndSuccessKeepsRecord) {
    TempDir dir;
    const std::string missing = dir / "missing";
    char buf[8];
    EXPECT_EQ(-1, CORAFileGetKeyValue(missing.c_str(), "k", buf, sizeof buf, 0));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
    EXPECT_STREQ("file_get_key_value", CORAErrorFileGet());
    // The line of the failed open is kept to show the next read does not change it.
    const int line = CORAErrorLineGet();
    EXPECT_GT(line, 0);
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "k=v\n"));
    // A successful read leaves the record from the failed one exactly as it was.
    EXPECT_EQ(2, CORAFileGetKeyValue(file.c_str(), "k", buf, sizeof buf, 0));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
    EXPECT_EQ(line, CORAErrorLineGet());
}

TEST(KeyReadErrors, DirectoryIsAReadErrorNotAMiss) {
    TempDir dir;
    char buf[8];
    // Reading a directory is reported as a read error, not as a missing key.
    EXPECT_EQ(-1, CORAFileGetKeyValue(dir.path().c_str(), "k", buf, sizeof buf, 0));
    EXPECT_EQ(CORA_ERR_READ, CORAErrorCodeGet());
}

// Lines up to 64 KiB (line feed included) are read whole; a longer one, as
// from a device or a damaged file, fails the read instead of growing without
// end.
TEST(KeyReadErrors, LinesAreBoundedAt64KiB) {
    TempDir dir;
    const std::string file = dir / "conf";
    // The 2 bytes of k=, the value and the line feed add up to exactly kMaxLineBytes, the largest
    // line read whole; the 60005-byte pad line before it also fits.
    const std::string big(xeto::kMaxLineBytes - 3, 'v');  // "k=" + value + "\n"
    ASSERT_TRUE(WriteFile(file, "pad=" + std::string(60000, 'p') + "\nk=" + big + "\n"));
    std::string buf(big.size() + 1, '\0');
    EXPECT_EQ(static_cast<int>(big.size()) + 1,
              CORAFileGetKeyValue(file.c_str(), "k", buf.data(), static_cast<int>(buf.size()), 0));
    EXPECT_EQ(big, buf.c_str());

    // Here the pad line alone is kMaxLineBytes plus 5 bytes, so the read fails at it with a read
    // error even though the key line after it is short.
    ASSERT_TRUE(WriteFile(file, "pad=" + std::string(xeto::kMaxLineBytes, 'p') + "\nk=v\n"));
    EXPECT_EQ(-1,
              CORAFileGetKeyValue(file.c_str(), "k", buf.data(), static_cast<int>(buf.size()), 0));
    EXPECT_EQ(CORA_ERR_READ, CORAErrorCodeGet());
}

// ---- key test of one line ----------------------------------------------------------

TEST(LineKeyMatch, Table) {
    struct {
        const char *line;
        const char *key;
        int expected;
    } cases[] = {
        {"key=v\n", "key", 1}, {"  key  = v", "key", 1}, {"key\n", "key", 1},
        {"#key=v", "key", 0},  {";key=v", "key", 0},     {" #key=v", "#key", 1},
        {"keys=v", "key", 0},  {"ke=y", "key", 0},       {"=key=v", "key", 1},
        {"==key", "key", 1},   {"\"key\"=v", "key", 1},  {"", "key", 0},
        {"=", "", 0},          {"Key=v", "key", 0},
    };
    for (const auto &c : cases) {
        // A line matches when its key, after leading blanks, = signs and quotes, ends at =, a
        // blank or the line's end: keys=v does not match key, a bare key does, and an indented
        // #key is a key of its own.
        EXPECT_EQ(c.expected, CORAFileLineKeyMatch(c.line, c.key)) << '"' << c.line << '"';
    }
    // A null line or a null key returns 0, the null line also recording bad-parameter.
    EXPECT_EQ(0, CORAFileLineKeyMatch(nullptr, "k"));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(0, CORAFileLineKeyMatch("k=v", nullptr));
}

// ---- key check -------------------------------------------------------------------------

TEST(CheckKeyValue, AnswersByValueAndPresence) {
    TempDir dir;
    const std::string file = dir / "conf";
    // on holds YES in quotes, bare has nothing after =, and long holds 600 bytes.
    ASSERT_TRUE(WriteFile(file, "on=\"YES\"\noff=no\nbare=\nlong=" + std::string(600, 'y') + "\n"));
    // The last argument is returned when the key is absent or bare; otherwise the answer is 1 when
    // the value equals the expected text ignoring case, as YES against yes, and 0 when it differs.
    EXPECT_EQ(1, CORAFileCheckKeyValue(file.c_str(), "on", "yes", 0));
    EXPECT_EQ(0, CORAFileCheckKeyValue(file.c_str(), "off", "yes", 1));
    EXPECT_EQ(7, CORAFileCheckKeyValue(file.c_str(), "absent", "yes", 7));
    EXPECT_EQ(-3, CORAFileCheckKeyValue(file.c_str(), "bare", "", -3));
    // Over 511 bytes does not fit the check's buffer: a failure, so 0.
    EXPECT_EQ(0, CORAFileCheckKeyValue(file.c_str(), "long", std::string(600, 'y').c_str(), 1));
    EXPECT_EQ(CORA_ERR_BUFFER_TOO_SMALL, CORAErrorCodeGet());
    // A null file gives 0 rather than the default, with bad-parameter recorded.
    EXPECT_EQ(0, CORAFileCheckKeyValue(nullptr, "on", "yes", 1));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
}

TEST(CheckKeyValue, MissingFileAnswersZeroAndLogsAtDebug) {
    TempDir dir;
    const std::string missing = dir / "missing";
    xeto::test::ClearSyslog();
    // A missing file gives 0 instead of the default 1, logged at debug level as one line carrying
    // the failed read's code and unit.
    EXPECT_EQ(0, CORAFileCheckKeyValue(missing.c_str(), "on", "yes", 1));
    ASSERT_EQ(1u, xeto::test::CapturedSyslog().size());
    EXPECT_EQ(LOG_DEBUG, xeto::test::CapturedSyslog()[0].priority);
    // The line number is taken from the record, so the expected text does not pin where the reader
    // failed.
    const std::string expected =
        "file_get_key_value:N CORAFileGetKeyValue(on) failed [0x0900 "
        "file_get_key_value:" +
        std::to_string(CORAErrorLineGet()) + "]";
    // The prefix names the key check's own unit.
    EXPECT_EQ(expected, xeto::test::CapturedSyslogTexts()[0]);
}

// ---- key write ---------------------------------------------------------------------------

struct WriteCase {
    const char *name;
    const char *initial;  // null: the file does not exist
    size_t initial_len;   // bytes of `initial` (it may hold NUL bytes)
    const char *key;
    const char *value;
    const char *format;
    std::string expected;
};

class KeyWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(KeyWrite, LeavesExactlyTheExpectedBytes) {
    const WriteCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "conf";
    // A null initial leaves the file absent, so the writer must create it.
    if (c.initial != nullptr) {
        ASSERT_TRUE(WriteFile(file, std::string_view(c.initial, c.initial_len)));
    }
    // Every case returns 1, and afterwards the directory must hold only conf, so no temporary file
    // is left behind.
    EXPECT_EQ(1, CORAFileSetKeyValue(file.c_str(), c.key, c.value, c.format));
    EXPECT_EQ(c.expected, ReadFile(file).value_or("<missing>"));
    EXPECT_EQ(std::vector<std::string>{"conf"}, kvtest::ListDir(dir.path()));
}

// Expands to a literal and its byte count without the terminator, so embedded NUL bytes are
// counted: a\0b gives 3.
#define INIT(s) s, sizeof(s) - 1
// The rows show the writer: the first line of the key is rewritten and later ones dropped; key =
// old keeps its key text as key =new, while =k=old becomes k=v; a CRLF line, a line without = and
// a last line without line feed are all rewritten ending in a plain line feed; comments and a
// longer key like keyx are not the key, so the pair is appended, after a missing line feed is
// added; all other bytes, NUL and CR included, pass through unchanged.
const WriteCase kWriteCases[] = {
    {"missing_file_gets_one_line", nullptr, 0, "k", "v", nullptr, "k=v\n"},
    {"missing_file_message_format", nullptr, 0, "extramsg", "Please reboot.", "%s=\"%s\"\n",
     "extramsg=\"Please reboot.\"\n"},
    {"replace_in_middle", INIT("a=1\nk=old\nb=2\n"), "k", "new", nullptr, "a=1\nk=new\nb=2\n"},
    {"own_key_text_kept", INIT("  key = old\n"), "key", "new", nullptr, "  key =new\n"},
    {"duplicates_dropped", INIT("k=1\nx=0\nk=2\nk=3\n"), "k", "new", nullptr, "k=new\nx=0\n"},
    {"append_after_missing_newline", INIT("a=1"), "k", "v", nullptr, "a=1\nk=v\n"},
    {"append_after_newline", INIT("a=1\n"), "k", "v", nullptr, "a=1\nk=v\n"},
    {"append_to_empty_file", INIT(""), "k", "v", nullptr, "k=v\n"},
    {"comments_are_not_the_key", INIT("#k=x\n;k=y\n"), "k", "v", nullptr, "#k=x\n;k=y\nk=v\n"},
    {"bare_key_line_replaced", INIT("k=\n"), "k", "v", nullptr, "k=v\n"},
    {"key_without_equals_replaced", INIT("a=1\nk\r\nb=2\n"), "k", "v", nullptr, "a=1\nk=v\nb=2\n"},
    {"leading_equals_keeps_key", INIT("=k=old\n"), "k", "v", nullptr, "k=v\n"},
    {"last_line_key_without_newline", INIT("a=1\nk=old"), "k", "v", nullptr, "a=1\nk=v\n"},
    {"quoted_format_replaces_quoted", INIT("extramsg=\"old\"\n"), "extramsg", "new", "%s=\"%s\"\n",
     "extramsg=\"new\"\n"},
    {"other_lines_byte_exact", INIT("a\0b=1\r\n  odd \t line\n\nk=1\n"), "k", "2", nullptr,
     std::string(INIT("a\0b=1\r\n  odd \t line\n\nk=2\n"))},
    {"prefix_key_untouched", INIT("keyx=1\n"), "key", "2", nullptr, "keyx=1\nkey=2\n"},
    {"empty_value", INIT("k=1\n"), "k", "", nullptr, "k=\n"},
};
#undef INIT

INSTANTIATE_TEST_SUITE_P(Cases, KeyWrite, ::testing::ValuesIn(kWriteCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(KeyWriteMore, WrittenValueReadsBack) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "# settings\nk=old\n"));
    // With the quoted format each value reads back exactly, blanks, = signs, the empty value and
    // UTF-8 included, since the reader strips the one quote pair after trimming; the result is the
    // value's byte length plus 1.
    for (const char *value : {"a b", "x=y", "", "  spaced  ", "Straße"}) {
        ASSERT_EQ(1, CORAFileSetKeyValue(file.c_str(), "k", value, "%s=\"%s\"\n"));
        char buf[64];
        EXPECT_EQ(static_cast<int>(std::strlen(value)) + 1,
                  CORAFileGetKeyValue(file.c_str(), "k", buf, sizeof buf, 0));
        EXPECT_STREQ(value, buf);
    }
    // The comment line survives every rewrite and only one k line remains.
    EXPECT_EQ(std::string("# settings\nk=\"Straße\"\n"), ReadFile(file));
}

TEST(KeyWriteMore, KeepsOwnerGroupAndModeAndReplacesByRename) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "k=old\n"));
    // An unusual owner and group and a mode with the setgid bit make their preservation visible.
    ASSERT_EQ(0, ::chown(file.c_str(), 1234, 5678));
    ASSERT_EQ(0, ::chmod(file.c_str(), 02640));
    // The inode before the write is kept to show the file is replaced by a new one.
    const ino_t before = kvtest::Stat(file).st_ino;
    ASSERT_EQ(1, CORAFileSetKeyValue(file.c_str(), "k", "new", nullptr));
    const struct stat st = kvtest::Stat(file);
    EXPECT_EQ(1234u, st.st_uid);
    EXPECT_EQ(5678u, st.st_gid);
    EXPECT_EQ(02640u, st.st_mode & 07777);
    EXPECT_NE(before, st.st_ino) << "a rewrite must replace the file, not truncate it";
}

TEST(KeyWriteMore, BadArgumentsAreRefused) {
    TempDir dir;
    const std::string file = dir / "conf";
    EXPECT_EQ(-1, CORAFileSetKeyValue(nullptr, "k", "v", nullptr));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileSetKeyValue(file.c_str(), nullptr, "v", nullptr));
    EXPECT_EQ(-1, CORAFileSetKeyValue(file.c_str(), "k", nullptr, nullptr));
    // After the refused calls the file was never created.
    EXPECT_FALSE(ReadFile(file).has_value());
    // Every blank line holds the empty key: it must not be written.
    ASSERT_TRUE(WriteFile(file, "a=1\n\nb=2\n\n"));
    EXPECT_EQ(-1, CORAFileSetKeyValue(file.c_str(), "", "v", nullptr));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileRemoveKey(file.c_str(), ""));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    // The refused calls leave the file byte for byte as it was.
    EXPECT_EQ(std::string("a=1\n\nb=2\n\n"), ReadFile(file));
}

TEST(KeyWriteMore, MissingDirectoryFailsWithOpenError) {
    TempDir dir;
    const std::string file = dir / "no/such/conf";
    // A path in missing directories fails with an open error recorded under the writer's unit.
    EXPECT_EQ(-1, CORAFileSetKeyValue(file.c_str(), "k", "v", nullptr));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
    EXPECT_STREQ("file_set_key_value", CORAErrorFileGet());
}

TEST(KeyWriteMore, DanglingSymlinkCreatesItsTarget) {
    TempDir dir;
    const std::string link = dir / "link";
    ASSERT_EQ(0, ::symlink((dir / "target").c_str(), link.c_str()));
    // Writing through a link whose target does not exist creates the target holding the pair.
    EXPECT_EQ(1, CORAFileSetKeyValue(link.c_str(), "k", "v", nullptr));
    EXPECT_EQ(std::string("k=v\n"), ReadFile(dir / "target"));
}

// ---- key removal ---------------------------------------------------------------------------

TEST(RemoveKey, DropsEveryLineOfTheKey) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "k=1\n#k=c\nx=0\n k = 2\nk\nkx=3\nk=4"));
    // Four lines hold key k: k=1, the indented k = 2, the bare k and the final k=4 without line
    // feed, and the result counts them; #k=c and kx=3 stay.
    EXPECT_EQ(4, CORAFileRemoveKey(file.c_str(), "k"));
    EXPECT_EQ(std::string("#k=c\nx=0\nkx=3\n"), ReadFile(file));
    EXPECT_EQ(std::vector<std::string>{"conf"}, kvtest::ListDir(dir.path()));
}

TEST(RemoveKey, AbsentKeyLeavesFileBytesAndTimesAlone) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "a=1\n#k=2\n"));
    // Both times are set far back so that any rewrite would show in the modification time.
    const struct timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, file.c_str(), old, 0));
    const struct stat before = kvtest::Stat(file);
    // With nothing to remove the call returns 0 with not-found recorded, and the same inode and
    // old time show the file was not rewritten.
    EXPECT_EQ(0, CORAFileRemoveKey(file.c_str(), "k"));
    EXPECT_EQ(CORA_ERR_NOT_FOUND, CORAErrorCodeGet());
    const struct stat after = kvtest::Stat(file);
    EXPECT_EQ(std::string("a=1\n#k=2\n"), ReadFile(file));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(1000000, after.st_mtim.tv_sec);
    EXPECT_EQ(std::vector<std::string>{"conf"}, kvtest::ListDir(dir.path()));
}

TEST(RemoveKey, MissingFileFailsWithoutCode) {
    TempDir dir;
    kvtest::MarkErrorRecord();
    // A missing file fails with -1 but sets no code, so the mark remains.
    EXPECT_EQ(-1, CORAFileRemoveKey((dir / "missing").c_str(), "k"));
    EXPECT_EQ(kvtest::kSentinelCode, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileRemoveKey(nullptr, "k"));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
}

// ---- several keys ----------------------------------------------------------------------------

TEST(SetKeys, ReplacesDropsAndAppendsInOneRewrite) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "a=0\n  #a=c\nb=0\nc=0\n\n;x\n"));
    Hash set{{"a", "1"}, {"new", "2"}};
    Hash remove{{"b", ""}};
    // a=0 is rewritten, b=0 removed and new appended, 3 in all; the indented #a=c has key #a and
    // is left alone.
    EXPECT_EQ(3, CORAFileSetKeys(file.c_str(), set.get(), remove.get(), nullptr));
    EXPECT_EQ(std::string("a=1\n  #a=c\nc=0\n\n;x\nnew=2\n"), ReadFile(file));
    // The handled keys leave the hashes; appended ones stay.
    EXPECT_EQ("<absent>", set.value("a"));
    EXPECT_EQ("2", set.value("new"));
    EXPECT_EQ(0, remove.count());
}

TEST(SetKeys, OnlyTheFirstLineOfAKeyIsHandled) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "a=0\na=9\nb=0\nb=9\n"));
    Hash set{{"a", "1"}};
    Hash remove{{"b", ""}};
    // Only the first a and b lines are handled; a=9 and b=9 pass through untouched, and the result
    // counts 2.
    EXPECT_EQ(2, CORAFileSetKeys(file.c_str(), set.get(), remove.get(), nullptr));
    EXPECT_EQ(std::string("a=1\na=9\nb=9\n"), ReadFile(file));
}

TEST(SetKeys, KeyInBothHashesDropsFirstAndRewritesSecond) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "a=0\na=9\n"));
    Hash set{{"a", "1"}};
    Hash remove{{"a", ""}};
    // The first a line is dropped because a is in remove, then the second a line is rewritten from
    // set with the quoted format; both handlings count.
    EXPECT_EQ(2, CORAFileSetKeys(file.c_str(), set.get(), remove.get(), "%s=\"%s\"\n"));
    EXPECT_EQ(std::string("a=\"1\"\n"), ReadFile(file));
}

TEST(SetKeys, AppendsAfterLastLineWithoutNewlineAndInSlotOrder) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "x=1"));
    // Slots of 31: "a" -> 97 % 31 = 4, "b" -> 5, "" is skipped.
    Hash set{{"b", "2"}, {"a", "1"}, {"", "e"}};
    // The empty key is skipped and not counted; the missing line feed after x=1 is added before
    // appending.
    EXPECT_EQ(2, CORAFileSetKeys(file.c_str(), set.get(), nullptr, nullptr));
    EXPECT_EQ(std::string("x=1\na=1\nb=2\n"), ReadFile(file));
}

TEST(SetKeys, MissingFileIsCreatedWithMode0644) {
    TempDir dir;
    const std::string file = dir / "conf";
    Hash set{{"k", "v"}};
    // A umask of 077 would strip group and other bits from a created file, so 0644 afterwards
    // shows the mode is set regardless of the umask; the old mask is restored after the call.
    const mode_t old_mask = ::umask(077);
    EXPECT_EQ(1, CORAFileSetKeys(file.c_str(), set.get(), nullptr, nullptr));
    ::umask(old_mask);
    EXPECT_EQ(std::string("k=v\n"), ReadFile(file));
    EXPECT_EQ(0644u, kvtest::Stat(file).st_mode & 07777);
    EXPECT_EQ(std::vector<std::string>{"conf"}, kvtest::ListDir(dir.path()));
}

TEST(SetKeys, BadArgumentsAreRefused) {
    TempDir dir;
    Hash set{{"k", "v"}};
    // A null file or a null set hash is refused; remove may be null, as other tests pass it.
    EXPECT_EQ(-1, CORAFileSetKeys(nullptr, set.get(), nullptr, nullptr));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileSetKeys((dir / "conf").c_str(), nullptr, nullptr, nullptr));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
}

}  // namespace
