// The flash engine's pure logic: the built-in tables and their selection,
// the lookups by name, the erase-block re-balancing, the records of the
// kernel requests, the FIS directory reader, and the write/read-back and
// table walks on plain files (no flash needed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/flash_fixture.h"
#include "support/syslog_capture.h"
#include "updater/common/context.h"
#include "updater/flash/mtd.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_adjust.h"
#include "updater/flash/patch_copy.h"
#include "updater/flash/patch_info.h"
#include "updater/flash/patch_journal.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using xeto::test::CapturedSyslog;
using xeto::test::ClearSyslog;

// One erase block, 64 KiB; Row sizes and gEraseBlockSize are in these units.
constexpr uint32_t kEb = 0x10000;

// Log texts with line numbers replaced ("unit:N ", "Op(N): "). The line
// feed that some texts end with is kept: these are the texts as logged.
std::vector<std::string> Logs() {
    std::vector<std::string> out;
    for (const auto &l : CapturedSyslog()) {
        std::string s = xeto::test::NormalizeLogLine(l.text);
        // Re-appends the raw text's final line feed, so expectations can tell apart the texts that
        // end in one.
        if (!l.text.empty() && l.text.back() == '\n') s += '\n';
        out.push_back(s);
    }
    return out;
}

class PatchInfo : public ::testing::Test {
  protected:
    // The engine keeps its table, context, partition string and device map in globals. Each test
    // therefore starts from zeroed rows, a fresh context, an empty partition string and the junior
    // device map.
    void SetUp() override {
        ClearSyslog();
        std::memset(gPatchInfo, 0, sizeof gPatchInfo);
        gUpdateContext = UpdateContext{};
        gszDevMtdPartition[0] = '\0';
        gPartitionDevices = kJuniorPartitionDevices;
    }
};

// ---- table selection and lookups -----------------------------------------------

TEST_F(PatchInfo, JuniorTableAndMap) {
    // A stale row past the junior table's six, to show that selection clears every row beyond the
    // table.
    gPatchInfo[7].part = "left over";
    // Table 0 is the junior table: six rows, all required, no geometry yet. gszDevMtdPartition is
    // set to the device of its sixth row, FIS Directory.
    EXPECT_EQ(UPDTSelectPatchTable(0), 6);
    EXPECT_EQ(gUpdateContext.nPatchEntries, 6);
    EXPECT_STREQ(gszDevMtdPartition, "/dev/mtd5");
    const char *parts[] = {"RedBoot", "zImage",         "rd.gz",
                           "vendor",  "RedBoot Config", "FIS Directory"};
    const char *files[] = {"RedBoot.msys", "zImage",         "rd.bin",
                           "vendor",       "RedBoot Config", "FIS Directory"};
    for (int k = 0; k < 6; ++k) {
        EXPECT_STREQ(gPatchInfo[k].part, parts[k]);
        EXPECT_STREQ(gPatchInfo[k].file, files[k]);
        EXPECT_EQ(gPatchInfo[k].frequired, 1);
        // OR-ing the four values checks that all of them are zero in one comparison.
        EXPECT_EQ(gPatchInfo[k].start | gPatchInfo[k].size |
                      static_cast<uint32_t>(gPatchInfo[k].datalen) |
                      static_cast<uint32_t>(gPatchInfo[k].fneedupdate),
                  0u);
        EXPECT_EQ(std::string(SzUPDTGetDeviceByName(parts[k])), "/dev/mtd" + std::to_string(k));
    }
    for (int k = 6; k < kPatchInfoMax; ++k) EXPECT_EQ(gPatchInfo[k].part, nullptr) << k;
    EXPECT_THAT(Logs(), ElementsAre("patch_info:N This is junior, gszDevMtdPartition=[/dev/mtd5]"));
}

// Table 1 is the boot-partition table: four rows, with vendor optional. The partition string is
// emptied, and the map knows only RedBoot and RedBoot Config, so a zImage lookup fails and logs.
TEST_F(PatchInfo, BootPartitionTableAndMap) {
    std::strcpy(gszDevMtdPartition, "/dev/mtd5");
    EXPECT_EQ(UPDTSelectPatchTable(1), 4);
    EXPECT_EQ(gUpdateContext.nPatchEntries, 4);
    EXPECT_STREQ(gszDevMtdPartition, "");
    const char *parts[] = {"zImage", "rd.gz", "vendor", "boot_cksum.xeto"};
    const char *files[] = {"zImage", "rd.bin", "vendor", "boot_cksum.xeto"};
    const int required[] = {1, 1, 0, 1};
    for (int k = 0; k < 4; ++k) {
        EXPECT_STREQ(gPatchInfo[k].part, parts[k]);
        EXPECT_STREQ(gPatchInfo[k].file, files[k]);
        EXPECT_EQ(gPatchInfo[k].frequired, required[k]);
    }
    EXPECT_EQ(gPatchInfo[4].part, nullptr);
    EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot"), "/dev/mtd0");
    EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot Config"), "/dev/mtd1");
    EXPECT_EQ(SzUPDTGetDeviceByName("zImage"), nullptr);
    EXPECT_THAT(Logs(), ElementsAre("patch_info:N The XetoBoot partitions exist.",
                                    "SzUPDTGetDeviceByName(N): unknown partition name [zImage]"));
}

// Lookups ignore case but not surrounding spaces. Image file names and the empty name are not
// keys, and a null name logs a parameter error.
TEST_F(PatchInfo, DeviceLookupIgnoresCase) {
    struct {
        const char *name;
        const char *device;
    } cases[] = {
        {"redboot config", "/dev/mtd4"}, {"ZIMAGE", "/dev/mtd1"}, {"Fis Directory", "/dev/mtd5"},
        {"RedBoot.msys", nullptr},       {"", nullptr},           {"rd.gz ", nullptr},
    };
    for (const auto &c : cases) {
        const char *got = SzUPDTGetDeviceByName(c.name);
        EXPECT_STREQ(got, c.device) << c.name;
    }
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    EXPECT_EQ(Logs().back(), "SzUPDTGetDeviceByName(N): parameter error");
}

// Zeroes the whole entry first, then copies at most sizeof name bytes, so a name that fills the
// field is stored with no terminating NUL.
FisEntry Entry(const char *name, uint32_t base, uint32_t size, uint32_t len) {
    FisEntry e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.name, name, strnlen(name, sizeof e.name));
    e.flash_base = base;
    e.size = size;
    e.data_length = len;
    return e;
}

// Lookup ignores case and returns the first match, so "ZIMAGE" finds index 1, not the exact-case
// entry at 2. The count bounds the search, so with one entry zImage is unknown.
TEST_F(PatchInfo, DirectoryLookupIgnoresCaseAndTakesTheFirst) {
    const FisEntry entries[] = {
        Entry("RedBoot", 0, 0x40000, 1), Entry("zimage", 0x40000, 0x10000, 2),
        Entry("zImage", 0x50000, 0x10000, 3), Entry("sixteen-char-nam", 0x60000, 0x10000, 4)};
    EXPECT_EQ(GetIdxByName("ZIMAGE", entries, 4), 1);
    EXPECT_EQ(GetIdxByName("redboot", entries, 4), 0);
    EXPECT_EQ(GetIdxByName("sixteen-char-nam", entries, 4), 3);  // no NUL in the entry
    EXPECT_EQ(GetIdxByName("zImage", entries, 1), -1);
    EXPECT_EQ(GetIdxByName("zImage", entries, 0), -1);
    EXPECT_EQ(GetIdxByName(nullptr, entries, 4), -1);
    EXPECT_EQ(GetIdxByName("zImage", nullptr, 4), -1);
    EXPECT_THAT(Logs(), ElementsAre("GetIdxByName(N): unknown partition name [zImage]",
                                    "GetIdxByName(N): unknown partition name [zImage]",
                                    "GetIdxByName(N): parameter error",
                                    "GetIdxByName(N): parameter error"));
}

// The fixed set is xetocfg, vendor, RedBoot Config and FIS Directory in any letter case; near
// names such as vendor2, the empty name and null are not fixed.
TEST_F(PatchInfo, FixedPartitions) {
    for (const char *name : {"xetocfg", "VENDOR", "redboot config", "FIS Directory"})
        EXPECT_EQ(UPDTIsFixedPartition(name), 1) << name;
    for (const char *name :
         {"RedBoot", "zImage", "rd.gz", "vendor2", "", static_cast<const char *>(nullptr)})
        EXPECT_EQ(UPDTIsFixedPartition(name), 0) << (name ? name : "null");
}

// ---- records of the kernel requests -------------------------------------------

TEST_F(PatchInfo, FisEntryUpdateKeepsFifteenCharacters) {
    // Names are cut to fifteen characters, and every byte after the name is zero, so the
    // sixteen-byte field always ends in NUL; null reads as the empty name.
    struct {
        const char *name;
        const char *expected;
    } cases[] = {{"zImage", "zImage"},
                 {"averyveryverylongname", "averyveryverylo"},
                 {"exactly15chars!", "exactly15chars!"},
                 {"", ""},
                 {nullptr, ""}};
    for (const auto &c : cases) {
        const FisEntryUpdate r = XETOMTDMakeFisEntryUpdate(c.name, 0x40000, 0x200000, 0x1234);
        EXPECT_STREQ(r.name, c.expected);
        EXPECT_EQ(r.name[15], '\0');
        for (size_t i = std::strlen(c.expected); i < 16; ++i) EXPECT_EQ(r.name[i], '\0');
        EXPECT_EQ(r.flash_base, 0x40000u);
        EXPECT_EQ(r.size, 0x200000u);
        EXPECT_EQ(r.data_length, 0x1234u);
    }
    // The request's bytes: name, then the three words in native order.
    const FisEntryUpdate r = XETOMTDMakeFisEntryUpdate("rd.gz", 1, 2, 3);
    // Sixteen name bytes plus three 32-bit words make the 28 bytes copied; the words are read from
    // right after the name, with no padding between.
    unsigned char bytes[28];
    std::memcpy(bytes, &r, sizeof bytes);
    uint32_t words[3];
    std::memcpy(words, bytes + 16, sizeof words);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 3u);
}

// ---- re-balancing ---------------------------------------------------------------

PATCHINFO Row(const char *part, const char *file, uint32_t start, uint32_t blocks, int balance,
              int update = 1) {
    // A row of blocks erase blocks at start, with the given balance and update flag. In these
    // tests a negative balance is blocks the row needs, and a positive one is blocks it can spare.
    return PATCHINFO{part, file, start, 0, blocks * kEb, balance, 0, update, 1};
}

// Adjust works on its own table_ rather than gPatchInfo, with the erase block set to kEb before
// each test.
class Adjust : public PatchInfo {
  protected:
    void SetUp() override {
        PatchInfo::SetUp();
        gEraseBlockSize = kEb;
    }
    // The junior table at its factory geometry with the given balances.
    void Junior(int redboot, int zImage, int rd, int vendor = 0) {
        // RedBoot, vendor and the last two rows start with no update flag. The six rows span
        // 4+32+88+2+1+1 = 128 blocks, the whole 0x800000 bytes.
        table_[0] = Row("RedBoot", "RedBoot.msys", 0x000000, 4, redboot, 0);
        table_[1] = Row("zImage", "zImage", 0x040000, 32, zImage);
        table_[2] = Row("rd.gz", "rd.bin", 0x240000, 88, rd);
        table_[3] = Row("vendor", "vendor", 0x7C0000, 2, vendor, 0);
        table_[4] = Row("RedBoot Config", "RedBoot Config", 0x7E0000, 1, 0, 0);
        table_[5] = Row("FIS Directory", "FIS Directory", 0x7F0000, 1, 1, 0);
    }
    // Checks one row's geometry, remaining balance, signed block change and update flag, tagged
    // with its name.
    void ExpectRow(int k, uint32_t start, uint32_t size, int balance, int adjust, int update) {
        SCOPED_TRACE(table_[k].part);
        EXPECT_EQ(table_[k].start, start);
        EXPECT_EQ(table_[k].size, size);
        EXPECT_EQ(table_[k].balance, balance);
        EXPECT_EQ(table_[k].adjust, adjust);
        EXPECT_EQ(table_[k].fneedupdate, update);
    }
    // Re-balancing only moves blocks between rows, so the six sizes must still add up to 0x800000.
    uint64_t SizeSum() const {
        uint64_t sum = 0;
        for (int k = 0; k < 6; ++k) sum += table_[k].size;
        return sum;
    }
    PATCHINFO table_[kPatchInfoMax] = {};
};

// zImage needs one block. RedBoot could spare two but never gives, so rd.gz gives one. zImage
// grows to 0x210000 (adjust +1, balance 0), and rd.gz starts one block later at 0x250000 with
// 0x570000 and balance 4. Both are marked for update, and nothing is logged.
TEST_F(Adjust, OneBlockMovesFromRdToZImage) {
    Junior(2, -1, 5);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), 0);
    ExpectRow(0, 0x000000, 0x040000, 2, 0, 0);
    ExpectRow(1, 0x040000, 0x210000, 0, 1, 1);
    ExpectRow(2, 0x250000, 0x570000, 4, -1, 1);
    ExpectRow(3, 0x7C0000, 0x020000, 0, 0, 0);
    ExpectRow(4, 0x7E0000, 0x010000, 0, 0, 0);
    ExpectRow(5, 0x7F0000, 0x010000, 1, 0, 0);
    EXPECT_EQ(SizeSum(), 0x800000u);
    EXPECT_THAT(Logs(), IsEmpty());
}

// zImage gives three blocks to rd.gz behind it, so rd.gz's start moves down by 0x30000 to 0x210000
// and it grows to 0x5B0000, with the sum of sizes unchanged.
TEST_F(Adjust, ShrinkingPartitionBeforeTheGrowingOneMovesItDown) {
    Junior(0, 6, -3);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), 0);
    ExpectRow(0, 0x000000, 0x040000, 0, 0, 0);
    ExpectRow(1, 0x040000, 0x1D0000, 3, -3, 1);
    ExpectRow(2, 0x210000, 0x5B0000, 0, 3, 1);
    ExpectRow(3, 0x7C0000, 0x020000, 0, 0, 0);
    EXPECT_EQ(SizeSum(), 0x800000u);
}

// Blocks come one at a time from whichever row has most to spare then.
TEST_F(Adjust, DonorIsTheRowWithMostSpareBlocksLowestOnTies) {
    // After the three moves a has 6 blocks, so b starts at 0x060000 with 7, and c starts at
    // 0x0D0000 with 11.
    table_[0] = Row("a", "a", 0x000000, 8, 3);
    table_[1] = Row("b", "b", 0x080000, 8, 3);
    table_[2] = Row("c", "c", 0x100000, 8, -3);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 3), 0);
    // a gives (3 vs 3: lowest), then b (3 vs 2), then a (2 vs 2: lowest).
    EXPECT_EQ(table_[0].adjust, -2);
    EXPECT_EQ(table_[1].adjust, -1);
    EXPECT_EQ(table_[2].adjust, 3);
    EXPECT_EQ(table_[0].size, 6 * kEb);
    EXPECT_EQ(table_[1].start, 0x060000u);
    EXPECT_EQ(table_[1].size, 7 * kEb);
    EXPECT_EQ(table_[2].start, 0x0D0000u);
    EXPECT_EQ(table_[2].size, 11 * kEb);
}

// The fixed partitions never give blocks away, however many they have to
// spare.
TEST_F(Adjust, FixedPartitionsNeverGive) {
    // vendor, RedBoot Config and FIS Directory all have blocks to spare, yet none gives. zImage's
    // need stays unmet, and the call fails with the negative-balance line, leaving those rows
    // unchanged and unmarked.
    Junior(0, -1, 0, 9);
    table_[4].balance = 5;
    table_[5].balance = 5;
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), -1);
    EXPECT_THAT(Logs(), ElementsAre("ErrUPDTAdjustPartitionSize(N): negative balance"));
    for (int k : {3, 4, 5}) {
        EXPECT_EQ(table_[k].adjust, 0) << k;
        EXPECT_EQ(table_[k].fneedupdate, 0) << k;
    }
}

// The boot loader's partition never gives, however much it has to spare
// (in any letter case): the block comes from the ramdisk, and the boot
// loader is neither shrunk nor rewritten.
TEST_F(Adjust, BootLoaderNeverGives) {
    // Both letter cases give the same result, so the boot-loader check ignores case.
    for (const char *name : {"RedBoot", "REDBOOT"}) {
        SCOPED_TRACE(name);
        Junior(3, -1, 1);
        table_[0].part = name;
        ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), 0);
        ExpectRow(0, 0x000000, 0x040000, 3, 0, 0);
        ExpectRow(1, 0x040000, 0x210000, 0, 1, 1);
        ExpectRow(2, 0x250000, 0x570000, 0, -1, 1);
    }
}

// With only the boot loader able to spare a block, the re-balancing fails.
TEST_F(Adjust, BootLoaderAloneCannotSpare) {
    // RedBoot's three spare blocks are the only ones, so the call fails and RedBoot stays
    // unchanged.
    Junior(3, -1, 0);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), -1);
    EXPECT_EQ(table_[0].adjust, 0);
}

TEST_F(Adjust, FailsWhenNoRowCanSpareABlock) {
    // rd.gz spares one of the two blocks zImage needs; the call fails after that move, and the
    // partly moved table is left as it is.
    Junior(0, -2, 1);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), -1);
    EXPECT_THAT(Logs(), ElementsAre("ErrUPDTAdjustPartitionSize(N): negative balance"));
    // The block that could move has moved; the caller gives up on the table.
    EXPECT_EQ(table_[2].adjust, -1);
    EXPECT_EQ(table_[1].adjust, 1);
}

// RedBoot may receive: it grows to five blocks taken from zImage. zImage starts one block later at
// 0x050000 with 0x1F0000, so it ends where it did, at 0x240000. rd.gz neither moves nor changes
// size, and it keeps its cleared update flag.
TEST_F(Adjust, BootLoaderThatGrowsShiftsEverythingBehindIt) {
    Junior(-1, 2, 0);
    table_[0].fneedupdate = 1;
    table_[2].fneedupdate = 0;
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(table_, 6), 0);
    ExpectRow(0, 0x000000, 0x050000, 0, 1, 1);
    ExpectRow(1, 0x050000, 0x1F0000, 1, -1, 1);
    ExpectRow(2, 0x240000, 0x580000, 0, 0, 0);  // back at its place: not rewritten
    EXPECT_EQ(SizeSum(), 0x800000u);
}

// A null table or a count above kPatchInfoMax is refused with a parameter-error line.
TEST_F(Adjust, RefusesBadArguments) {
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(nullptr, 6), -1);
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table_, kPatchInfoMax + 1), -1);
    EXPECT_THAT(Logs(), ElementsAre("ErrUPDTAdjustPartitionSize(N): parameter error",
                                    "ErrUPDTAdjustPartitionSize(N): parameter error"));
}

// ---- the FIS directory reader on a plain file -----------------------------------

class TempDir : public PatchInfo {
  protected:
    // Each test gets its own directory under /tmp; TearDown deletes it with everything in it.
    void SetUp() override {
        PatchInfo::SetUp();
        char tmpl[] = "/tmp/patch_info_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    // Binary mode, so the bytes land in the file unchanged; the stream closes at the end of the
    // statement, before the path is used.
    std::string Write(const std::string &name, const std::string &data) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
    std::string dir_;
};

// Raw entries followed by pad bytes of 0xFF, the value of erased flash; the run of 0xFF after the
// entries serves as the reader's end marker.
std::string Directory(const std::vector<FisEntry> &entries, size_t pad) {
    std::string s(reinterpret_cast<const char *>(entries.data()),
                  entries.size() * sizeof(FisEntry));
    return s + std::string(pad, '\xFF');
}

// Entries take 256 bytes here, as three fill 768. A null buffer with size 0 asks only for the
// count and the bytes needed. A buffer one byte short of 768 fails, yet the two entries that fit
// are copied and the third slot is left as it was.
TEST_F(TempDir, DirectoryIsReadUpToItsEndMarker) {
    const std::vector<FisEntry> entries = {Entry("RedBoot", 0, 0x40000, 100),
                                           Entry("zImage", 0x40000, 0x200000, 200),
                                           Entry("FIS Directory", 0x7F0000, 0x10000, 0)};
    const std::string dev = Write("dir", Directory(entries, 1024));
    int cb = -1;
    EXPECT_EQ(XETOMTDGetPartitionInfo(dev.c_str(), nullptr, 0, &cb), 3);
    EXPECT_EQ(cb, 768);
    std::vector<FisEntry> got(3);
    cb = -1;
    EXPECT_EQ(XETOMTDGetPartitionInfo(dev.c_str(), got.data(), 768, &cb), 3);
    EXPECT_EQ(cb, 768);
    EXPECT_EQ(std::memcmp(got.data(), entries.data(), 768), 0);
    EXPECT_THAT(Logs(), IsEmpty());

    // One entry short: the ones that fit are copied.
    std::vector<FisEntry> two(3);
    std::memset(two.data(), 0, 768);
    EXPECT_EQ(XETOMTDGetPartitionInfo(dev.c_str(), two.data(), 767, &cb), -1);
    EXPECT_EQ(std::memcmp(two.data(), entries.data(), 512), 0);
    EXPECT_EQ(two[2].name[0], '\0');
    EXPECT_THAT(Logs(), ElementsAre("XETOMTDGetPartitionInfo(N): not enough memory"));
}

// An all-0xFF file holds no entries. One entry followed by only 100 pad bytes ends before a full
// next slot, which is logged as a short read with errno 0. A missing file logs errno 2. A buffer
// with size 0, a size with no buffer, and a null path are parameter errors.
TEST_F(TempDir, DirectoryEdgeCases) {
    int cb = -1;
    const std::string empty = Write("empty", std::string(512, '\xFF'));
    EXPECT_EQ(XETOMTDGetPartitionInfo(empty.c_str(), nullptr, 0, &cb), 0);
    EXPECT_EQ(cb, 0);
    // No end marker before the end of the partition: a short read.
    const std::string full = Write("full", Directory({Entry("a", 0, 1, 1)}, 100));
    EXPECT_EQ(XETOMTDGetPartitionInfo(full.c_str(), nullptr, 0, &cb), -1);
    const std::string missing = dir_ + "/none";
    EXPECT_EQ(XETOMTDGetPartitionInfo(missing.c_str(), nullptr, 0, &cb), -1);
    FisEntry one;
    EXPECT_EQ(XETOMTDGetPartitionInfo(empty.c_str(), &one, 0, &cb), -1);
    EXPECT_EQ(XETOMTDGetPartitionInfo(empty.c_str(), nullptr, 256, &cb), -1);
    EXPECT_EQ(XETOMTDGetPartitionInfo(nullptr, nullptr, 0, &cb), -1);
    EXPECT_THAT(
        Logs(),
        ElementsAre("XETOMTDGetPartitionInfo(N): failed to read from " + full + "(errno = 0)",
                    "XETOMTDGetPartitionInfo(N): fail to open mtd device, errno = 2",
                    "XETOMTDGetPartitionInfo(N): parameter error",
                    "XETOMTDGetPartitionInfo(N): parameter error",
                    "XETOMTDGetPartitionInfo(N): parameter error"));
}

// A buffer smaller than MtdInfoUser is refused before any request. With the right size, the size
// request itself fails on a plain file; its errno differs by platform, so only the text's start is
// matched.
TEST_F(TempDir, RequestsOnAFileThatIsNoDeviceFail) {
    const std::string file = Write("plain", std::string(4096, '\0'));
    MtdInfoUser info;
    char small[31];
    EXPECT_EQ(XETOMTDGetDeviceInfo(file.c_str(), small, sizeof small), -1);
    EXPECT_EQ(XETOMTDGetDeviceInfo(file.c_str(), &info, sizeof info), -1);
    EXPECT_EQ(XETOMTDErasePartition(nullptr), -1);
    EXPECT_EQ(XETOMTDModifyFISEntry(file.c_str(), nullptr), -1);
    EXPECT_THAT(Logs(), ElementsAre("XETOMTDGetDeviceInfo(N): parameter error",
                                    // ENOTTY on a kernel, ENOSYS under qemu-user
                                    ::testing::StartsWith(
                                        "XETOMTDGetDeviceInfo(N): fail to get mtd size, errno = "),
                                    "XETOMTDErasePartition(N): parameter error",
                                    "XETOMTDModifyFISEntry(N): parameter error"));
}

// ---- write and read-back on plain files -----------------------------------------

std::string Bytes(size_t n, unsigned seed) {
    // Deterministic bytes: the seed term makes files with different seeds differ, and i >> 8 keeps
    // the pattern from repeating every 256 bytes.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13 + (i >> 8)) & 0xFF);
    return s;
}

// The destination is a 64 KiB file and is still 64 KiB after 30000 bytes are copied, so the copy
// writes in place without truncating or extending it.
TEST_F(TempDir, CopyThenVerify) {
    const std::string image = Write("image", Bytes(30000, 1));
    const std::string dev = Write("dev", std::string(65536, '\0'));
    ASSERT_EQ(UPDTCopyFile(image.c_str(), dev.c_str(), 30000, kWriteBlockSize), 0);
    EXPECT_EQ(UPDTVerifyFile(image.c_str(), dev.c_str(), 30000, kVerifyBlockSize), 0);
    std::ifstream in(dev, std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(back.size(), 65536u);  // neither truncated nor grown
    EXPECT_TRUE(back.substr(0, 30000) == Bytes(30000, 1));
    EXPECT_THAT(Logs(), IsEmpty());
}

// Two bytes are flipped, at 8197 and 20000, yet only one line is logged: verification stops at the
// first block that differs.
TEST_F(TempDir, VerifyReportsTheFirstBlockThatDiffers) {
    std::string data = Bytes(30000, 2);
    const std::string image = Write("image", data);
    data[8192 + 5] ^= 0x01;
    data[20000] ^= 0x01;
    const std::string dev = Write("dev", data);
    EXPECT_EQ(UPDTVerifyFile(image.c_str(), dev.c_str(), 30000, kVerifyBlockSize), -1);
    EXPECT_THAT(Logs(), ElementsAre("patch_copy:N(UPDTVerifyFile) compare file [" + image +
                                    "] vs [" + dev + "] error at offset 0x8192"));
    // A device shorter than the image.
    ClearSyslog();
    // A device 10000 bytes long ends inside the 30000 bytes being compared; the short read is
    // logged with errno 0, and the call fails.
    const std::string shortDev = Write("short", data.substr(0, 10000));
    EXPECT_EQ(UPDTVerifyFile(image.c_str(), shortDev.c_str(), 30000, kVerifyBlockSize), -1);
    EXPECT_THAT(Logs(), ElementsAre("patch_copy:N(UPDTVerifyFile) read file [" + shortDev +
                                    "] error: (0) Success."));
}

// A mismatch between the image file's length and the length asked for is only logged: copying 6000
// from a 5000-byte image and verifying 4000 of it both return 0.
TEST_F(TempDir, OtherLengthThanExpectedIsLoggedOnly) {
    const std::string image = Write("image", Bytes(5000, 3));
    const std::string dev = Write("dev", std::string(8192, '\0'));
    EXPECT_EQ(UPDTCopyFile(image.c_str(), dev.c_str(), 6000, kWriteBlockSize), 0);
    EXPECT_EQ(UPDTVerifyFile(image.c_str(), dev.c_str(), 4000, kVerifyBlockSize), 0);
    EXPECT_THAT(Logs(), ElementsAre("patch_copy:N(UPDTCopyFile) read file [" + image +
                                        "] only 5000 bytes, 6000 bytes needed: (0) Success.",
                                    "patch_copy:N(UPDTVerifyFile) read file [" + image +
                                        "] only 5000 bytes, 4000 bytes needed: (0) Success."));
}

TEST_F(TempDir, CopyNeverCreatesItsDestinationAndClosesWhatItOpened) {
    const std::string image = Write("image", Bytes(5000, 4));
    const std::string missing = dir_ + "/not-a-device";
    // open returns the lowest free descriptor, so getting the same number after the failed copy
    // shows that it closed the image it had opened.
    const int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(before);
    EXPECT_EQ(UPDTCopyFile(image.c_str(), missing.c_str(), 5000, kWriteBlockSize), -1);
    const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
    close(after);
    EXPECT_EQ(after, before);
    // The failed copy leaves no file behind at the destination path.
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    EXPECT_THAT(Logs(), ElementsAre("patch_copy:N(UPDTCopyFile) open [" + missing +
                                    "] error: (2) No such file or directory."));
    ClearSyslog();
    // A zero length, a zero block size or a null source is refused silently, with no log line.
    EXPECT_EQ(UPDTCopyFile(image.c_str(), image.c_str(), 0, kWriteBlockSize), -1);
    EXPECT_EQ(UPDTCopyFile(image.c_str(), image.c_str(), 5000, 0), -1);
    EXPECT_EQ(UPDTVerifyFile(nullptr, image.c_str(), 5000, kVerifyBlockSize), -1);
    EXPECT_THAT(Logs(), IsEmpty());
}

// ---- the table walks without flash ------------------------------------------------

TEST_F(PatchInfo, WalksRefuseBadArgumentsAndEmptyTablesAreDone) {
    // Parameter-error lines here end with a space; with no rows selected, patching and rolling
    // back succeed at once without logging.
    const FisEntry entry = Entry("zImage", 0x40000, 0x200000, 1);
    EXPECT_EQ(UPDTDoPatch(nullptr, 1), -1);
    EXPECT_EQ(UPDTRollBack(&entry, 0), -1);
    EXPECT_EQ(UPDTBackupOldPartition(&entry, -1), -1);
    EXPECT_EQ(UPDTInitPatchInfo(&entry, 0), -1);
    EXPECT_THAT(Logs(),
                ElementsAre("UPDTDoPatch(N): parameter error ", "UPDTRollBack(N): parameter error ",
                            "UPDTBackupOldPartition(N): parameter error ",
                            "UPDTInitPatchInfo(N): parameter error "));
    ClearSyslog();
    gUpdateContext.nPatchEntries = 0;
    EXPECT_EQ(UPDTDoPatch(&entry, 1), 0);
    EXPECT_EQ(UPDTRollBack(&entry, 1), 0);
    EXPECT_THAT(Logs(), IsEmpty());
}

// Nothing marked: every row is skipped and no device is opened (the map
// points nowhere).
TEST_F(PatchInfo, NothingMarkedTouchesNoDevice) {
    // Both rows have their update flag cleared, and the map points at paths that do not exist, so
    // any device open would fail the test. Each row logs its skip, and no bytes are counted.
    static const PARTITION_DEVICE nowhere[] = {
        {"zImage", "/nonexistent/mtd1"}, {"rd.gz", "/nonexistent/mtd2"}, {nullptr, nullptr}};
    gPartitionDevices = nowhere;
    gPatchInfo[0] = Row("zImage", "zImage", 0x40000, 32, 3, 0);
    gPatchInfo[1] = Row("rd.gz", "rd.bin", 0x240000, 88, 5, 0);
    gUpdateContext.nPatchEntries = 2;
    const FisEntry entry = Entry("zImage", 0x40000, 0x200000, 1);
    EXPECT_EQ(UPDTDoPatch(&entry, 1), 0);
    EXPECT_EQ(UPDTRollBack(&entry, 1), 0);
    EXPECT_THAT(Logs(), ElementsAre("UPDTDoPatch: skip updating [zImage]",
                                    "UPDTDoPatch: skip updating [rd.gz]",
                                    "UPDTRollBack: skip recoverying [zImage]",
                                    "UPDTRollBack: skip recoverying [rd.gz]"));
    EXPECT_EQ(gUpdateContext.ullTotalBytes, 0u);
}

// A balance that cannot be made good stops the write before any device.
TEST_F(PatchInfo, UnfixableBalanceStopsTheWrite) {
    // zImage needs a block, and only vendor, a fixed partition, has one to spare, so re-balancing
    // fails and the write stops after three log lines.
    gEraseBlockSize = kEb;
    gPatchInfo[0] = Row("zImage", "zImage", 0x40000, 32, -1);
    gPatchInfo[1] = Row("vendor", "vendor", 0x240000, 2, 1, 0);
    gUpdateContext.nPatchEntries = 2;
    const FisEntry entry = Entry("zImage", 0x40000, 0x200000, 1);
    EXPECT_EQ(UPDTDoPatch(&entry, 1), -1);
    EXPECT_THAT(Logs(), ElementsAre("UPDTDoPatch(N): NEED RESIZE THE PARTITION",
                                    "ErrUPDTAdjustPartitionSize(N): negative balance",
                                    "UPDTDoPatch(N): fail to resize"));
}

// A row whose partition the directory does not know stops the roll-back
// (of a run that took over an interrupted one, so every marked row counts as
// changed).
TEST_F(PatchInfo, RollBackNeedsTheOldDirectoryEntry) {
    // The directory given holds only rd.gz, so the lookup for the marked zImage row fails, and the
    // roll-back stops with that row's index and name.
    gPatchInfo[0] = Row("zImage", "zImage", 0x40000, 32, 0);
    gUpdateContext.nPatchEntries = 1;
    const FisEntry entry = Entry("rd.gz", 0x240000, 0x580000, 1);
    UPDTResumeFromBackup();
    EXPECT_EQ(UPDTRollBack(&entry, 1), -1);
    EXPECT_THAT(Logs(), ElementsAre("GetIdxByName(N): unknown partition name [zImage]",
                                    "UPDTRollBack(N): get idx of partition 0 [zImage] fail"));
}

// ---- the directory check and the update journal ---------------------------------

const std::vector<FisEntry> &JuniorDirectory() {
    // Static, so every caller shares one copy; the six entries tile the 0x800000 bytes with no
    // gaps and match the junior table's factory geometry.
    static const std::vector<FisEntry> d = {Entry("RedBoot", 0, 0x40000, 100),
                                            Entry("zImage", 0x40000, 0x200000, 200),
                                            Entry("rd.gz", 0x240000, 0x580000, 300),
                                            Entry("vendor", 0x7C0000, 0x20000, 4),
                                            Entry("RedBoot Config", 0x7E0000, 0x10000, 5),
                                            Entry("FIS Directory", 0x7F0000, 0x10000, 0)};
    return d;
}

// entry is the index to change, or -1 to leave the directory as shipped; base and size replace
// that entry's values.
struct DirectoryCase {
    const char *name;
    int entry;  // changed entry
    uint32_t base, size;
    const char *log;  // "" when accepted
};

class DirectoryCheck : public PatchInfo, public ::testing::WithParamInterface<DirectoryCase> {};

TEST_P(DirectoryCheck, RefusesOverlapsAndEntriesOutsideTheFlash) {
    const DirectoryCase &c = GetParam();
    std::vector<FisEntry> d = JuniorDirectory();
    if (c.entry >= 0) {
        d[c.entry].flash_base = c.base;
        d[c.entry].size = c.size;
    }
    // A non-empty log text means the check must fail and log exactly that line.
    EXPECT_EQ(UPDTCheckFisDirectory(d.data(), static_cast<int>(d.size())), c.log[0] ? -1 : 0);
    if (c.log[0]) {
        EXPECT_THAT(Logs(), ElementsAre(c.log));
    } else {
        EXPECT_THAT(Logs(), IsEmpty());
    }
}

// GrownKernel: zImage 0x40000+0x220000 ends at 0x260000, past rd.gz's start at 0x240000.
// PastTheDirectory: rd.gz ends at 0x810000. WrapsAround: 0xFFFF0000+0x20000 overflows 32 bits and
// is still refused. A zero-size entry at rd.gz's start overlaps nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryCheck,
    ::testing::Values(
        DirectoryCase{"AsShipped", -1, 0, 0, ""},
        DirectoryCase{"GrownKernelBesideMovedRamdisk", 1, 0x40000, 0x220000,
                      "UPDTCheckFisDirectory(N): FIS entries [zImage] 0x00040000+0x00220000 and "
                      "[rd.gz] 0x00240000+0x00580000 overlap"},
        DirectoryCase{"EmptyEntryOverlapsNothing", 3, 0x240000, 0, ""},
        DirectoryCase{"PastTheDirectory", 2, 0x240000, 0x5D0000,
                      "UPDTCheckFisDirectory(N): FIS entry [rd.gz] 0x00240000+0x005D0000 lies "
                      "outside the flash 0x00000000-0x00800000"},
        DirectoryCase{"WrapsAround", 3, 0xFFFF0000, 0x20000,
                      "UPDTCheckFisDirectory(N): FIS entry [vendor] 0xFFFF0000+0x00020000 lies "
                      "outside the flash 0x00000000-0x00800000"}),
    [](const auto &info) { return std::string(info.param.name); });

class Journal : public TempDir {
  protected:
    // Points the update directory at the temporary one and writes a saved copy b@ckup/mtd_<name>
    // for each directory entry. It then selects the junior table and re-plans it: zImage gets 34
    // blocks, and rd.gz starts at 0x260000 with 86, ending at vendor's start, 0x7C0000.
    void SetUp() override {
        TempDir::SetUp();
        // strcpy needs the path and its NUL to fit the global buffer.
        ASSERT_LT(dir_.size(), sizeof gszUpdateDir);
        std::strcpy(gszUpdateDir, dir_.c_str());
        ASSERT_EQ(mkdir((dir_ + "/b@ckup").c_str(), 0755), 0);
        for (const FisEntry &e : JuniorDirectory()) {
            Write(std::string("b@ckup/mtd_") + e.name, "saved");
        }
        UPDTSelectPatchTable(0);
        gPatchInfo[1] = Row("zImage", "zImage", 0x40000, 34, 0);
        gPatchInfo[1].datalen = 2197152;
        gPatchInfo[2] = Row("rd.gz", "rd.bin", 0x260000, 86, 32);
        gPatchInfo[2].datalen = 3000000;
    }
    int Count() const { return static_cast<int>(JuniorDirectory().size()); }
};

// A read returns 1 when a journal exists and 0 when none does; after writing, no .tmp file
// remains.
TEST_F(Journal, WrittenPlanReadsBackWhole) {
    ASSERT_EQ(UPDTJournalWrite(JuniorDirectory().data(), Count(), kJournalStagePatch), 0);
    std::unique_ptr<UpdateJournal> j(new UpdateJournal);
    ASSERT_EQ(UPDTJournalRead(j.get()), 1);
    EXPECT_STREQ(j->stage, "patch");
    ASSERT_EQ(j->count, Count());
    EXPECT_EQ(std::memcmp(j->entries, JuniorDirectory().data(), Count() * sizeof(FisEntry)), 0);
    EXPECT_TRUE(UPDTJournalSamePlan(j.get()));
    EXPECT_FALSE(std::ifstream(dir_ + "/update.journal.tmp").good());

    // Another package plans another table; loading the journal's puts its
    // geometry back.
    gPatchInfo[2].start = 0x250000;
    // Changing one planned start makes the plan differ; loading copies the journal's geometry back
    // into gPatchInfo.
    EXPECT_FALSE(UPDTJournalSamePlan(j.get()));
    UPDTJournalLoadPlan(j.get());
    EXPECT_EQ(gPatchInfo[2].start, 0x260000u);
    EXPECT_TRUE(UPDTJournalSamePlan(j.get()));

    // Writing again replaces the stage, and removing the journal makes the next read return 0.
    ASSERT_EQ(UPDTJournalWrite(JuniorDirectory().data(), Count(), kJournalStageRollBack), 0);
    ASSERT_EQ(UPDTJournalRead(j.get()), 1);
    EXPECT_STREQ(j->stage, "rollback");
    EXPECT_EQ(UPDTJournalRemove(), 0);
    EXPECT_EQ(UPDTJournalRead(j.get()), 0);
}

// The journal vouches for the saved copies: without one it is not written.
TEST_F(Journal, NotWrittenWithoutEverySavedCopy) {
    // Removing one saved copy makes the write fail and leaves no journal to read.
    ASSERT_EQ(unlink((dir_ + "/b@ckup/mtd_rd.gz").c_str()), 0);
    EXPECT_EQ(UPDTJournalWrite(JuniorDirectory().data(), Count(), kJournalStagePatch), -1);
    std::unique_ptr<UpdateJournal> j(new UpdateJournal);
    EXPECT_EQ(UPDTJournalRead(j.get()), 0);
}

// A journal cut short or altered is refused, never half used.
TEST_F(Journal, DamagedJournalsAreRefused) {
    ASSERT_EQ(UPDTJournalWrite(JuniorDirectory().data(), Count(), kJournalStagePatch), 0);
    std::ifstream in(dir_ + "/update.journal", std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(in)), {});
    // Index of the start of the "row 2 " line, just past its line feed.
    const size_t row = good.find("\nrow 2 ") + 1;
    // The journal text is a version header, a stage line, entry lines, rows numbered in order, and
    // a closing end line. Each damage breaks one of these: end missing, final line feed cut,
    // version 2, a row number skipped, a row after end, two characters of the first entry line
    // replaced with zz, and an unknown stage.
    const std::string damaged[] = {
        good.substr(0, good.size() - 4),                         // no "end"
        good.substr(0, good.size() - 1),                         // last line cut
        "xeto-update-journal 2" + good.substr(good.find('\n')),  // other version
        good.substr(0, row) + "row 3" + good.substr(row + 5),    // rows out of order
        good + "row 9 0x0 0x0 0 0\n",                            // after "end"
        good.substr(0, good.find("entry ") + 6) + "zz" + good.substr(good.find("entry ") + 8),
        std::string(good).replace(good.find("stage patch"), 11, "stage resume"),
    };
    std::unique_ptr<UpdateJournal> j(new UpdateJournal);
    for (const std::string &text : damaged) {
        Write("update.journal", text);
        // Every damaged text makes the read return -1, and the good text still reads back
        // afterwards.
        EXPECT_EQ(UPDTJournalRead(j.get()), -1) << text.substr(0, 60);
    }
    Write("update.journal", good);
    EXPECT_EQ(UPDTJournalRead(j.get()), 1);
}

}  // namespace
