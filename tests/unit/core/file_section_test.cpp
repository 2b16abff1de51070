// [section] files: header recognition, reading a section and its values,
// rewriting, removing and appending sections, and listing their names.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/file.h"
#include "file_test_util.h"
#include "support/syslog_capture.h"

namespace {

using kvtest::Hash;
using kvtest::List;
using kvtest::ReadFile;
using kvtest::TempDir;
using kvtest::WriteFile;

// ---- header lines --------------------------------------------------------------------

TEST(SectionLine, IsSectionLineTable) {
    // Each row is a line and the expected verdict. Taken together they show the header rule: byte
    // zero must be '[', a separate ']' must follow, and only whitespace may come after the last
    // ']'. That whitespace includes space, tab, CR, LF, VT and FF. So "[a]]" passes, while " [a]",
    // "[a]x" and "[a]#x" fail.
    struct {
        const char *line;
        int expected;
    } cases[] = {
        {"[a]\n", 1}, {"[a] \t\r\n", 1}, {"[]", 1},    {"[a]\v\f", 1}, {"[ a b ]", 1},
        {" [a]", 0},  {"[a]x\n", 0},     {"[a", 0},    {"[", 0},       {"a]", 0},
        {"", 0},      {"[a]]", 1},       {"[a]#x", 0},
    };
    // strlen gives the exact length, so the terminating null is never part of the line the
    // function sees.
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, CORAFileIsSectionLine(c.line, std::strlen(c.line))) << c.line;
    }
    // A null line yields 0 here, not the -1 and error code that CORAFileMatchSection gives for the
    // same input.
    EXPECT_EQ(0, CORAFileIsSectionLine(nullptr, 3));
    // Only the given length counts.
    EXPECT_EQ(0, CORAFileIsSectionLine("[a]", 2));
}

// The name must equal the bytes between '[' and the last ']' exactly. There is no case folding and
// no trimming inside the brackets, so "[ name ]" misses "name" and "[a]]" matches "a]" but not
// "a". Trailing whitespace after the bracket is still allowed.
TEST(SectionLine, MatchSectionTable) {
    struct {
        const char *line;
        const char *name;
        int expected;
    } cases[] = {
        {"[name]\n", "name", 1},  {"[name] \r\n", "name", 1},
        {"[name]", "name", 1},    {"[ name ]\n", "name", 0},
        {"[names]\n", "name", 0}, {"[nam]\n", "name", 0},
        {"[name]x\n", "name", 0}, {"[Name]\n", "name", 0},
        {"name]\n", "name", 0},   {"[name\n", "name", 0},
        {"[]\n", "", 1},          {"[a]]\n", "a]", 1},
        {"[a]]\n", "a", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, CORAFileMatchSection(c.line, std::strlen(c.line), c.name))
            << c.line << " / " << c.name;
    }
    // A length of 5 leaves "[name", so no closing bracket falls inside the counted bytes.
    EXPECT_EQ(0, CORAFileMatchSection("[name]", 5, "name")) << "the ']' lies past the length";
    // Unlike the header test, a null line is reported as an error and sets the bad-parameter code.
    EXPECT_EQ(-1, CORAFileMatchSection(nullptr, 3, "a"));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileMatchSection("[a]", 3, nullptr));
}

// ---- reading -------------------------------------------------------------------------------

constexpr char kDdns[] =
    "; top comment\n"
    "[names]\n"
    "\tlong=1\n"
    "[name]\n"
    "\ta=1\n"
    "\tb = \"two words\" \n"
    "#c=3\n"
    "no equals here\n"
    "\t=novalue\n"
    "\n"
    "[other]\n"
    "\tx=9\n"
    "[empty]\n"
    "[name]\n"
    "\tlate=1\n"
    "[tail]\n"
    "\tz=0";

// Every test gets a fresh copy of kDdns in its own temporary directory, so a test that overwrites
// file_ cannot leak into another. The data puts "[names]" ahead of "[name]", repeats "[name]", and
// ends "[tail]" without a final newline.
class SectionRead : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(WriteFile(file_, kDdns)); }
    TempDir dir_;
    std::string file_ = dir_ / "ddns.conf";
};

TEST_F(SectionRead, ReadsFirstSectionOfTheName) {
    Hash hash{};
    // The three entries are a, b and #c. The reader trims key and value and strips the quotes, so
    // `\tb = "two words" ` becomes b="two words". "no equals here", "\t=novalue" and the blank
    // line add nothing. Reading stops at "[other]".
    EXPECT_EQ(3, CORAFileGetSection(file_.c_str(), "name", hash.addr()));
    EXPECT_EQ("1", hash.value("a"));
    EXPECT_EQ("two words", hash.value("b"));
    EXPECT_EQ("3", hash.value("#c")) << "comments are entries when reading";
    // Only the first "[name]" section is read, so the key in the second one never arrives.
    EXPECT_EQ("<absent>", hash.value("late"));
    EXPECT_EQ("<absent>", hash.value("long"));
}

TEST_F(SectionRead, AddsToWhatTheHashHolds) {
    Hash hash{{"keep", "me"}, {"a", "old"}};
    // The return is the size of the hash after reading, not the number of lines read. Worked
    // example: {keep, a} has 2 entries; the read overwrites a and adds b and #c, giving 4.
    EXPECT_EQ(4, CORAFileGetSection(file_.c_str(), "name", hash.addr()));
    EXPECT_EQ("me", hash.value("keep"));
    EXPECT_EQ("1", hash.value("a"));
}

// Missing and body-less sections both give 0, not -1. "nam" and " name " do not match "[name]".
// "tail" counts its last line even without a newline.
TEST_F(SectionRead, SectionsWithoutBodyAndAbsentSections) {
    struct {
        const char *section;
        int count;
    } cases[] = {{"empty", 0}, {"nam", 0},   {" name ", 0}, {"missing", 0},
                 {"tail", 1},  {"other", 1}, {"names", 1}};
    for (const auto &c : cases) {
        Hash hash{};
        EXPECT_EQ(c.count, CORAFileGetSection(file_.c_str(), c.section, hash.addr())) << c.section;
    }
}

// The body ends at "[not a header" even though that line fails the header rule, so b=2 is not
// read. The rewrite path instead keeps such a line inside the section (see
// bracket_line_not_header_stays_inside).
TEST_F(SectionRead, BodyEndsAtAnyLineStartingWithBracket) {
    ASSERT_TRUE(WriteFile(file_, "[s]\na=1\n[not a header\nb=2\n"));
    Hash hash{};
    EXPECT_EQ(1, CORAFileGetSection(file_.c_str(), "s", hash.addr()));
}

// The out-parameter must point at an existing hash; a pointer to a null hash is refused like a
// null pointer. Only the missing file reaches the open step and yields the open code.
TEST_F(SectionRead, BadArgumentsAndMissingFile) {
    Hash hash{};
    SzHash *null_hash = nullptr;
    EXPECT_EQ(-1, CORAFileGetSection(nullptr, "s", hash.addr()));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileGetSection(file_.c_str(), nullptr, hash.addr()));
    EXPECT_EQ(-1, CORAFileGetSection(file_.c_str(), "s", nullptr));
    EXPECT_EQ(-1, CORAFileGetSection(file_.c_str(), "s", &null_hash));
    EXPECT_EQ(-1, CORAFileGetSection((dir_ / "missing").c_str(), "s", hash.addr()));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
}

// Success returns 0, not a count.
TEST_F(SectionRead, GetSectionValue) {
    char buf[16];
    EXPECT_EQ(0, CORAFileGetSectionValue(file_.c_str(), "name", "b", buf, sizeof buf));
    EXPECT_STREQ("two words", buf);
    // A longer value is cut to the buffer.
    EXPECT_EQ(0, CORAFileGetSectionValue(file_.c_str(), "name", "b", buf, 4));
    // A size of 4 leaves room for three characters and the terminator.
    EXPECT_STREQ("two", buf);
    EXPECT_EQ(-1, CORAFileGetSectionValue(file_.c_str(), "name", "zz", buf, sizeof buf));
    EXPECT_EQ(CORA_ERR_NOT_FOUND, CORAErrorCodeGet());
    // An empty section and a missing one both report the empty-section code. The error record
    // names file_get_section, the section reader.
    EXPECT_EQ(-1, CORAFileGetSectionValue(file_.c_str(), "empty", "a", buf, sizeof buf));
    EXPECT_EQ(CORA_ERR_SECTION_EMPTY, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileGetSectionValue(file_.c_str(), "missing", "a", buf, sizeof buf));
    EXPECT_EQ(CORA_ERR_SECTION_EMPTY, CORAErrorCodeGet());
    EXPECT_STREQ("file_get_section", CORAErrorFileGet());
}

// Syslog is cleared before each call, so the captured list holds only that call's single line. The
// expected text names the failed condition as the library's check prints it.
TEST_F(SectionRead, GetSectionValueLogsEachBadArgument) {
    char buf[8];
    const std::string f = file_;
    struct {
        const char *file;
        const char *section;
        const char *key;
        char *buf;
        int size;
        const char *condition;
    } cases[] = {
        {nullptr, "s", "k", buf, 8, "((void *)0) != szFile"},
        {f.c_str(), nullptr, "k", buf, 8, "((void *)0) != szSection"},
        {f.c_str(), "s", nullptr, buf, 8, "((void *)0) != szKey"},
        {f.c_str(), "s", "k", nullptr, 8, "((void *)0) != szValue"},
        {f.c_str(), "s", "k", buf, 0, "0 < cbValue"},
    };
    for (const auto &c : cases) {
        xeto::test::ClearSyslog();
        EXPECT_EQ(-1, CORAFileGetSectionValue(c.file, c.section, c.key, c.buf, c.size));
        EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
        const std::vector<std::string> want = {
            std::string("file_get_section:N Invaild Argument (") + c.condition + ")=[0]\n"};
        EXPECT_EQ(want, xeto::test::CapturedSyslogTexts());
    }
}

// Every header is listed in file order, duplicates kept, and the return equals the list length:
// "name" appears twice.
TEST_F(SectionRead, EnumSectionInFileOrderWithDuplicates) {
    List list;
    EXPECT_EQ(6, CORAFileEnumSection(file_.c_str(), list.addr()));
    const std::vector<std::string> want = {"names", "name", "other", "empty", "name", "tail"};
    EXPECT_EQ(want, list.items());
}

// ---- section names ----------------------------------------------------------------------

TEST(EnumSection, NamesAsWrittenBetweenBrackets) {
    // Names are the bytes between the brackets, untrimmed: " name " keeps its spaces, "a]" runs to
    // the last ']', "[]" gives an empty name, and the trailing tab after "[b]" is ignored. " x
    // [no]" is skipped because it does not start with '['.
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "[ name ]\n[a]]  \n x [no]\n[]\n[b]\t\n"));
    List list;
    EXPECT_EQ(4, CORAFileEnumSection(file.c_str(), list.addr()));
    EXPECT_EQ((std::vector<std::string>{" name ", "a]", "", "b"}), list.items());
}

// 1 + 1020 + 1 + 1 = 1023 bytes is accepted. The 5000-byte body line after it does not make the
// call fail. One more 'n' makes the header 1024 bytes, and the whole call fails even though "[a]"
// came first.
TEST(EnumSection, HeaderLineLimit) {
    TempDir dir;
    const std::string file = dir / "conf";
    // 1023 bytes with the line feed is the longest header taken.
    const std::string ok = "[" + std::string(1020, 'n') + "]\n";
    ASSERT_EQ(1023u, ok.size());
    ASSERT_TRUE(WriteFile(file, ok + "x=" + std::string(5000, 'v') + "\n"));
    List list;
    EXPECT_EQ(1, CORAFileEnumSection(file.c_str(), list.addr()));
    ASSERT_TRUE(WriteFile(file, "[a]\n[" + std::string(1021, 'n') + "]\n"));
    List list2;
    kvtest::MarkErrorRecord();
    EXPECT_EQ(-1, CORAFileEnumSection(file.c_str(), list2.addr()));
    // The failure leaves the error code as MarkErrorRecord set it rather than writing a new one.
    EXPECT_EQ(kvtest::kSentinelCode, CORAErrorCodeGet());
}

TEST(EnumSection, BadArgumentsAndMissingFile) {
    TempDir dir;
    List list;
    // Only the null file is checked for the bad-parameter code. The missing file reports the open
    // code.
    EXPECT_EQ(-1, CORAFileEnumSection(nullptr, list.addr()));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileEnumSection((dir / "conf").c_str(), nullptr));
    EXPECT_EQ(-1, CORAFileEnumSection((dir / "missing").c_str(), list.addr()));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
}

// ---- rewriting and removing ---------------------------------------------------------------

struct ModifyCase {
    const char *name;
    const char *initial;
    const char *section;
    // Null keeps the header as written; a name replaces it, as in the "rename" case.
    const char *new_name;
    bool write;  // set the hash {a: 1, b: 2}; false: remove
    // Null writes plain "key=value\n" lines, as the cases without a format show.
    const char *format;
    // 1 when at least one section was rewritten or removed, 0 when none matched.
    int rc;
    const char *expected;
};

class ModifySection : public ::testing::TestWithParam<ModifyCase> {};

TEST_P(ModifySection, Rewrites) {
    const ModifyCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, c.initial));
    // Slot order of 31 slots: "a" (97 % 31 = 4) before "b" (5).
    Hash hash{{"b", "2"}, {"a", "1"}};
    const int rc =
        c.write ? CORAFileSetSection(file.c_str(), c.section, c.new_name, hash.get(), c.format)
                : CORAFileRemoveSection(file.c_str(), c.section);
    EXPECT_EQ(c.rc, rc);
    if (rc == 0) {
        // An absent section is not a failure (the return is 0, not -1), yet the not-found code is
        // still set.
        EXPECT_EQ(CORA_ERR_NOT_FOUND, CORAErrorCodeGet());
    }
    EXPECT_EQ(std::string(c.expected), ReadFile(file));
    // The directory must hold only the target, so no temporary file survives the rewrite.
    EXPECT_EQ(std::vector<std::string>{"conf"}, kvtest::ListDir(dir.path()));
}

// A rewrite replaces each matching body with the hash but moves '#' and ';' lines after the new
// entries. Removal drops the header and its entries but keeps "#c". A header that is the last line
// without a newline gets one. Neighbouring lines keep their CR, trailing blanks and missing final
// newline byte for byte.
const ModifyCase kModifyCases[] = {
    {"replace_body", "[x]\nk=0\n[s]\nold=1\n[y]\nm=0\n", "s", nullptr, true, "\t%s=%s\n", 1,
     "[x]\nk=0\n[s]\n\ta=1\n\tb=2\n[y]\nm=0\n"},
    {"comments_follow_new_entries", "[s]\n# keep\nold=1\n;too\n", "s", nullptr, true, nullptr, 1,
     "[s]\na=1\nb=2\n# keep\n;too\n"},
    {"rename", "[s]\nold=1\n", "s", "t", true, "\t%s=\"%s\"\n", 1, "[t]\n\ta=\"1\"\n\tb=\"2\"\n"},
    {"section_without_body", "[s]\n[y]\nm=0\n", "s", nullptr, true, nullptr, 1,
     "[s]\na=1\nb=2\n[y]\nm=0\n"},
    {"header_is_last_line", "k=0\n[s]", "s", nullptr, true, nullptr, 1, "k=0\n[s]\na=1\nb=2\n"},
    {"duplicates_each_replaced", "[s]\no=1\n[y]\n[s]\no=2\n", "s", nullptr, true, nullptr, 1,
     "[s]\na=1\nb=2\n[y]\n[s]\na=1\nb=2\n"},
    {"prefix_names_untouched", "[s2]\nk=1\n[ss]\n[s]\nk=2\n", "s", nullptr, true, nullptr, 1,
     "[s2]\nk=1\n[ss]\n[s]\na=1\nb=2\n"},
    {"bracket_line_not_header_stays_inside", "[s]\nk=1\n[x] y\nz=1\n[t]\n", "s", nullptr, true,
     nullptr, 1, "[s]\na=1\nb=2\n[t]\n"},
    {"absent_section", "[x]\nk=0\n", "s", nullptr, true, nullptr, 0, "[x]\nk=0\n"},
    {"remove_every_occurrence", "[s]\na=1\n#c\n[y]\nm=0\n[s]\nz=1", "s", nullptr, false, nullptr, 1,
     "#c\n[y]\nm=0\n"},
    {"remove_absent", "[y]\nm=0", "s", nullptr, false, nullptr, 0, "[y]\nm=0"},
    {"remove_keeps_neighbours_bytes", "a=1\r\n[s]\r\nk=1\r\n[t] \r\nu=", "s", nullptr, false,
     nullptr, 1, "a=1\r\n[t] \r\nu="},
};

// Each instance is named after its case, so a failure names the scenario.
INSTANTIATE_TEST_SUITE_P(Cases, ModifySection, ::testing::ValuesIn(kModifyCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A format with ':' between key and value is refused. The file keeps every byte and no extra file
// is left.
TEST(ModifySectionMore, BadFormatFailsAndLeavesFile) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "[s]\nk=1\n"));
    Hash hash{{"a", "1"}};
    EXPECT_EQ(-1, CORAFileSetSection(file.c_str(), "s", nullptr, hash.get(), "%s:%s\n"));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(std::string("[s]\nk=1\n"), ReadFile(file));
    EXPECT_EQ(std::vector<std::string>{"conf"}, kvtest::ListDir(dir.path()));
}

TEST(ModifySectionMore, BadArguments) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "[s]\n"));
    Hash hash{{"a", "1"}};
    EXPECT_EQ(-1, CORAFileSetSection(file.c_str(), "s", nullptr, nullptr, nullptr));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileSetSection(nullptr, "s", nullptr, hash.get(), nullptr));
    EXPECT_EQ(-1, CORAFileRemoveSection(file.c_str(), nullptr));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileRemoveSection((dir / "missing").c_str(), "s"));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
    // Called on a directory path, the lower-level function fails at open.
    EXPECT_EQ(-1, CORAFileModifySection(dir.path().c_str(), "s", nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
}

// ---- one value in a section ----------------------------------------------------------------

TEST(SetSectionValue, RewritesWholeSectionInSlotOrder) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "[s]\n\tb=\"old b\"\n# note\n\ta=1\n[t]\n\ta=9\n"));
    // Success returns 0 here, unlike CORAFileSetSection's 1. The whole section is rewritten in
    // slot order, so "a" moves ahead of "b" and the comment goes after both. The "a" under "[t]"
    // is untouched.
    EXPECT_EQ(0, CORAFileSetSectionValue(file.c_str(), "s", "a", "new", "\t%s=%s\n"));
    // The reader dropped the quotes; the format does not add them back.
    EXPECT_EQ(std::string("[s]\n\ta=new\n\tb=old b\n# note\n[t]\n\ta=9\n"), ReadFile(file));
    char buf[16];
    EXPECT_EQ(0, CORAFileGetSectionValue(file.c_str(), "s", "a", buf, sizeof buf));
    EXPECT_STREQ("new", buf);
}

TEST(SetSectionValue, AddsNewKeyToExistingSection) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "[s]\n\tb=2\n"));
    // The format applies to every entry, so the existing b gains quotes too.
    EXPECT_EQ(0, CORAFileSetSectionValue(file.c_str(), "s", "a", "1", "\t%s=\"%s\"\n"));
    EXPECT_EQ(std::string("[s]\n\ta=\"1\"\n\tb=\"2\"\n"), ReadFile(file));
}

TEST(SetSectionValue, MissingOrEmptySectionFailsAndLeavesFile) {
    TempDir dir;
    const std::string file = dir / "conf";
    const std::string content = "[empty]\n[t]\n\ta=9\n";
    ASSERT_TRUE(WriteFile(file, content));
    // Both an empty section and a missing one fail and leave the file unchanged. In contrast,
    // CORAFileSetSection returns 0 for an absent section.
    for (const char *section : {"empty", "missing"}) {
        EXPECT_EQ(-1, CORAFileSetSectionValue(file.c_str(), section, "a", "1", "%s=%s\n"));
        EXPECT_EQ(content, ReadFile(file));
    }
}

TEST(SetSectionValue, FormatIsRequired) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "[s]\na=1\n"));
    xeto::test::ClearSyslog();
    // Unlike CORAFileSetSection, which accepts a null format, this call refuses one, and the log
    // names file_set_section.
    EXPECT_EQ(-1, CORAFileSetSectionValue(file.c_str(), "s", "a", "2", nullptr));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(
        std::vector<std::string>{"file_set_section:N Invaild Argument (NULL != szFormat)=[0]\n"},
        xeto::test::CapturedSyslogTexts());
    EXPECT_EQ(std::string("[s]\na=1\n"), ReadFile(file));
}

// ---- appending ---------------------------------------------------------------------------

struct AddCase {
    const char *name;
    const char *initial;  // null: no file
    // 1 when the section is appended, 0 when a header for it already exists.
    int rc;
    const char *expected;
};

class AddSection : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddSection, Appends) {
    const AddCase &c = GetParam();
    TempDir dir;
    const std::string file = dir / "conf";
    if (c.initial != nullptr) {
        ASSERT_TRUE(WriteFile(file, c.initial));
    }
    Hash hash{{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(c.rc, CORAFileAddSection(file.c_str(), "s", hash.get(), "\t%s=%s\n"));
    EXPECT_EQ(std::string(c.expected), ReadFile(file));
}

// An empty file and a missing file both get an empty first line before the header. A last line
// without a newline gets one. The existence check uses the header rule, so "[s] \t" counts while
// "[ss]" and "[s2]" do not.
const AddCase kAddCases[] = {
    {"after_newline", "[x]\nk=1\n", 1, "[x]\nk=1\n[s]\n\ta=1\n\tb=2\n"},
    {"after_missing_newline", "[x]\nk=1", 1, "[x]\nk=1\n[s]\n\ta=1\n\tb=2\n"},
    {"empty_file_gets_empty_first_line", "", 1, "\n[s]\n\ta=1\n\tb=2\n"},
    {"missing_file", nullptr, 1, "\n[s]\n\ta=1\n\tb=2\n"},
    {"existing_section", "[s]\nk=1\n", 0, "[s]\nk=1\n"},
    {"existing_section_with_blanks", "[x]\n[s] \t\n", 0, "[x]\n[s] \t\n"},
    {"prefix_is_not_existing", "[ss]\n[s2]\n", 1, "[ss]\n[s2]\n[s]\n\ta=1\n\tb=2\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AddSection, ::testing::ValuesIn(kAddCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AddSectionMore, BadFormatWritesNothing) {
    TempDir dir;
    const std::string file = dir / "conf";
    ASSERT_TRUE(WriteFile(file, "[x]\n"));
    Hash hash{{"a", "1"}};
    // A format without the '=' shape is refused before anything is appended.
    EXPECT_EQ(-1, CORAFileAddSection(file.c_str(), "s", hash.get(), "%s\n"));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(std::string("[x]\n"), ReadFile(file));
}

TEST(AddSectionMore, BadArguments) {
    TempDir dir;
    const std::string file = dir / "conf";
    Hash hash{{"a", "1"}};
    EXPECT_EQ(-1, CORAFileAddSection(nullptr, "s", hash.get(), nullptr));
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORAFileAddSection(file.c_str(), nullptr, hash.get(), nullptr));
    EXPECT_EQ(-1, CORAFileAddSection(file.c_str(), "s", nullptr, nullptr));
    // None of the null-argument calls creates the target.
    EXPECT_FALSE(ReadFile(file).has_value());
    EXPECT_EQ(-1, CORAFileAddSection(dir.path().c_str(), "s", hash.get(), nullptr));
    EXPECT_EQ(CORA_ERR_OPEN, CORAErrorCodeGet());
}

TEST(AddSectionMore, RoundTripThroughReader) {
    TempDir dir;
    const std::string file = dir / "conf";
    Hash hash{{"user", "admin"}, {"host", "a.example"}, {"pass", "x=y"}};
    ASSERT_EQ(1, CORAFileAddSection(file.c_str(), "ddns", hash.get(), "\t%s=\"%s\"\n"));
    Hash back{};
    EXPECT_EQ(3, CORAFileGetSection(file.c_str(), "ddns", back.addr()));
    EXPECT_EQ("admin", back.value("user"));
    EXPECT_EQ("a.example", back.value("host"));
    // The reader splits at the first '=', so "x=y" survives, and it strips the quotes the format
    // added.
    EXPECT_EQ("x=y", back.value("pass"));
}

// ---- writing a section to a stream ---------------------------------------------------------

std::string WriteToString(const char *section, const SzHash *hash, const char *format, int *rc) {
    char *buf = nullptr;
    size_t len = 0;
    // open_memstream gives a growing buffer; buf and len are final only after fclose, and the
    // buffer must then be freed.
    FILE *mem = open_memstream(&buf, &len);
    *rc = CORASzHashWriteSection(mem, section, hash, format);
    std::fclose(mem);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// With a null format each entry is written as "key=value\n". A null section writes no header, and
// a null hash writes only the header. A refused format returns -1 with nothing written, not even
// the header. A null stream returns -1.
TEST(WriteSection, HeaderAndEntries) {
    Hash hash{{"b", "2"}, {"a", "1"}};
    // Starting at -2 shows whether the call stored a result at all.
    int rc = -2;
    EXPECT_EQ("[s]\na=1\nb=2\n", WriteToString("s", hash.get(), nullptr, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("\ta=\"1\"\n\tb=\"2\"\n", WriteToString(nullptr, hash.get(), "\t%s=\"%s\"\n", &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("[s]\n", WriteToString("s", nullptr, nullptr, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("", WriteToString("s", hash.get(), "%s %s\n", &rc));
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(CORA_ERR_BAD_PARAMETER, CORAErrorCodeGet());
    EXPECT_EQ(-1, CORASzHashWriteSection(nullptr, "s", hash.get(), nullptr));
}

TEST(WriteSection, RemovedKeysAreNotWritten) {
    Hash hash{{"a", "1"}, {"b", "2"}, {"c", "3"}};
    // A non-null return means the key was removed; the removed key is then absent from the written
    // output.
    ASSERT_NE(nullptr, CORASzHashRemoveKey(hash.get(), "b"));
    int rc = -2;
    EXPECT_EQ("a=1\nc=3\n", WriteToString(nullptr, hash.get(), nullptr, &rc));
}

}  // namespace
