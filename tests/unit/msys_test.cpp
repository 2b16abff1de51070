// The single-device flash layout without a device: its layout table (eight
// rows of partition name and image file, read from a file, selected as the
// working table with the device map that the backup goes through) and the
// argument checks that refuse before any device is opened.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "updater/common/context.h"
#include "updater/flash/msys.h"
#include "updater/flash/patch_info.h"

namespace {

constexpr char kGood[] =
    "# partition        image file\n"
    "RedBoot            RedBoot.msys\n"
    "zImage             zImage   # the kernel\n"
    "\n"
    "rd.gz              rd.bin\n"
    "vendor             vendor\n"
    "\"RedBoot Config\"   \"RedBoot Config\"\n"
    "\t\"FIS Directory\"\t\"FIS \\\"Dir\\\\\"\n"
    "hw_info            hw_info\n"
    "reserved           reserved";  // no final line feed

class MSysLayoutTest : public ::testing::Test {
  protected:
    // mkstemp creates the file under a unique name; the descriptor is closed at once because Read
    // reopens the file by path for each table.
    void SetUp() override {
        char tmpl[] = "/tmp/msys-layout.XXXXXX";
        const int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }
    void TearDown() override { unlink(path_.c_str()); }

    // Replaces the file's contents with text and parses it; on failure why_ holds the reason,
    // bounded by the size passed.
    int Read(const std::string &text) {
        FILE *f = std::fopen(path_.c_str(), "w");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        return UPDTMSysReadLayout(path_.c_str(), &layout_, why_, sizeof why_);
    }

    std::string path_;
    MSysLayout layout_{};
    char why_[256] = "";
};

// A good read leaves why_ empty, and rows come back in file order with quotes and escapes removed.
TEST_F(MSysLayoutTest, ReadsEightRowsInDeviceOrder) {
    ASSERT_EQ(Read(kGood), 0) << why_;
    EXPECT_STREQ(why_, "");
    const char *parts[] = {"RedBoot",        "zImage",        "rd.gz",   "vendor",
                           "RedBoot Config", "FIS Directory", "hw_info", "reserved"};
    const char *files[] = {"RedBoot.msys",   "zImage",      "rd.bin",  "vendor",
                           "RedBoot Config", "FIS \"Dir\\", "hw_info", "reserved"};
    for (int k = 0; k < kMSysPartitions; ++k) {
        EXPECT_STREQ(layout_.part[k], parts[k]) << k;
        EXPECT_STREQ(layout_.file[k], files[k]) << k;
    }
}

TEST_F(MSysLayoutTest, RefusesMalformedTablesWithTheLine) {
    const std::string seven = "a 1\nb 2\nc 3\nd 4\ne 5\nf 6\ng 7\n";
    struct Case {
        std::string text;
        const char *why;
    } cases[] = {
        {seven, "7 rows, want 8 (one per partition, in device order)"},
        {seven + "h 8\ni 9\n", "line 9: more than 8 rows"},
        {seven + "h\n", "line 8: want a partition name and an image file"},
        {seven + "h 8 9\n", "line 8: want a partition name and an image file"},
        {seven + "\"h 8\n", "line 8: unterminated quote"},
        {seven + "\"h\\n\" 8\n", "line 8: only \\\" and \\\\ may be escaped"},
        {seven + "ABCDEFGHIJKLMNOP 8\n",
         "line 8: a partition name has 1 to 15 characters, no '/' and no control character"},
        {seven + "a/b 8\n",
         "line 8: a partition name has 1 to 15 characters, no '/' and no control character"},
        {seven + "\"\" 8\n",
         "line 8: a partition name has 1 to 15 characters, no '/' and no control character"},
        {seven + "B 8\n", "line 8: partition [B] named twice"},
        {seven + "h \"\"\n", "line 8: an image file has 1 to 255 characters"},
        {seven + "h " + std::string(256, 'x') + "\n",
         "line 8: an image file has 1 to 255 characters"},
        {seven + std::string("h 8\0\n", 5), "line 8: NUL byte"},
    };
    // SCOPED_TRACE prints the offending table with any failure, since one test walks all the
    // cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Read(c.text), -1);
        EXPECT_STREQ(why_, c.why);
    }
    // Fifteen characters and a 255-character file are the limits, not past them.
    EXPECT_EQ(Read(seven + "ABCDEFGHIJKLMNO " + std::string(255, 'x') + "\n"), 0) << why_;
    // The open failure carries the system's error text.
    EXPECT_EQ(UPDTMSysReadLayout("/nonexistent/table", &layout_, why_, sizeof why_), -1);
    EXPECT_STREQ(why_, "cannot open: No such file or directory");
}

// Selecting copies the eight rows into gPatchInfo with no row after them. It also installs a
// device map that gives the k-th partition /dev/mtdk, looked up by partition name without regard
// to case; image file names are not keys.
TEST_F(MSysLayoutTest, SelectingMakesTheWorkingTableAndMapsNamesToDevicesByPosition) {
    ASSERT_EQ(Read(kGood), 0) << why_;
    // Selection replaces the global device map, so the old one is kept here and restored at the
    // end for later tests.
    const PARTITION_DEVICE *saved = gPartitionDevices;
    ASSERT_EQ(UPDTMSysSelectPatchTable(&layout_), kMSysPartitions);
    EXPECT_EQ(gUpdateContext.nPatchEntries, kMSysPartitions);
    EXPECT_STREQ(gPatchInfo[6].part, "hw_info");
    EXPECT_STREQ(gPatchInfo[1].file, "zImage");
    EXPECT_EQ(gPatchInfo[8].part, nullptr);
    EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
    EXPECT_STREQ(SzUPDTGetDeviceByName("reserved"), "/dev/mtd7");
    EXPECT_EQ(SzUPDTGetDeviceByName("RedBoot.msys"), nullptr);
    EXPECT_EQ(UPDTMSysSelectPatchTable(nullptr), -1);
    gPartitionDevices = saved;
}

// With no table selected, reading the directory, initialising and rolling back refuse, while
// patching treats the table as empty and succeeds. Once a table is selected, null pointers and
// counts one short of the eight rows are refused, and flag is never set.
TEST_F(MSysLayoutTest, OperationsRefuseBadArgumentsBeforeOpeningTheDevice) {
    FisEntry entries[kMSysPartitions] = {};
    uint32_t counts[kMSysPartitions] = {};
    int flag = 0;
    const int savedRows = gUpdateContext.nPatchEntries;

    gUpdateContext.nPatchEntries = 0;  // no table selected
    EXPECT_EQ(UPDTMSysGetPartitionInfo(entries), -1);
    EXPECT_EQ(UPDTMSysInitPatchInfo(entries, kMSysPartitions), -1);
    EXPECT_EQ(UPDTMSysDoPatch(entries, kMSysPartitions, &flag), 0);  // an empty table
    EXPECT_EQ(UPDTMSysRollBack(entries, kMSysPartitions, 0), -1);

    ASSERT_EQ(Read(kGood), 0) << why_;
    ASSERT_EQ(UPDTMSysSelectPatchTable(&layout_), kMSysPartitions);
    EXPECT_EQ(UPDTMSysGetPartitionInfo(nullptr), -1);
    EXPECT_EQ(UPDTMSysInitPatchInfo(nullptr, kMSysPartitions), -1);
    EXPECT_EQ(UPDTMSysInitPatchInfo(entries, kMSysPartitions - 1), -1);
    EXPECT_EQ(UPDTMSysFormat(nullptr, kMSysPartitions), -1);
    EXPECT_EQ(UPDTMSysFormat(counts, kMSysPartitions - 1), -1);
    EXPECT_EQ(UPDTMSysDoPatch(nullptr, kMSysPartitions, &flag), -1);
    EXPECT_EQ(UPDTMSysDoPatch(entries, 0, &flag), -1);
    EXPECT_EQ(UPDTMSysDoPatch(entries, kMSysPartitions, nullptr), -1);
    EXPECT_EQ(UPDTMSysRollBack(nullptr, kMSysPartitions, 1), -1);
    EXPECT_EQ(UPDTMSysRollBack(entries, kMSysPartitions - 1, 1), -1);
    EXPECT_EQ(flag, 0);
    gUpdateContext.nPatchEntries = savedRows;
}

}  // namespace
