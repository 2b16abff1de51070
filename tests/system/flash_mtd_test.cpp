// The flash engine's lower layers in-process, on the flash simulator's
// files: the MTD requests, records and failure messages, the block-wise
// erase of a region, the write and read-back in blocks, and the
// initialisation of the patch-information table from a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/flash_fixture.h"
#include "support/syslog_capture.h"
#include "updater/flash/mtd.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_copy.h"
#include "updater/flash/patch_info.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One erase block of the simulated flash, 64 KiB; the tests expect the device to report this as
// its erase size and build block-aligned regions from it.
constexpr uint32_t kEb = 0x10000;

// Erased NOR flash reads as all ones, so n bytes of 0xFF is what an untouched or freshly erased
// region looks like.
std::string FFs(size_t n) {
    return std::string(n, '\xFF');
}

// ---- the MTD layer, in-process on the simulator's files --------------------

class FlashMtd : public ::testing::Test {
  protected:
    // Skips with the simulator's own reason when it cannot run, otherwise formats the
    // OldJuniorFlash layout and serves it; the syslog is cleared last so each test sees only lines
    // its own calls produced.
    void SetUp() override {
        std::string why;
        if (!SimFlash::Available(&why)) GTEST_SKIP() << why;
        ASSERT_TRUE(flash_.Format(OldJuniorFlash()));
        ASSERT_TRUE(flash_.Serve());
        ClearSyslog();
    }
    // Path of the k-th partition's device file inside the simulator's mount, e.g. Dev(2) for mtd2,
    // which the tests call rd.gz.
    std::string Dev(int k) const { return flash_.MountPath("mtd" + std::to_string(k)); }
    // Every captured syslog line is passed through NormalizeLogLine, so the expected strings below
    // are written in that normalized form, such as "XETOMTDEraseBlocks(N): ...".
    static std::vector<std::string> Logs() {
        std::vector<std::string> out;
        for (const SyslogLine &l : CapturedSyslog()) out.push_back(NormalizeLogLine(l.text));
        return out;
    }

    SimFlash flash_;
};

// Each whole-partition request must reach the simulator covering all of rd.gz, 0x580000 bytes. The
// last unlock covers 0x570000, which shows that the size set by XETOMTDModifyPartitionSize is what
// later requests use.
TEST_F(FlashMtd, RequestsCoverTheWholePartition) {
    MtdInfoUser info{};
    ASSERT_EQ(XETOMTDGetDeviceInfo(Dev(2).c_str(), &info, sizeof info), 0);
    EXPECT_EQ(info.size, 0x580000u);
    EXPECT_EQ(info.erasesize, kEb);
    EXPECT_EQ(XETOMTDUnlock(Dev(2).c_str()), 0);
    EXPECT_EQ(XETOMTDErasePartition(Dev(2).c_str()), 0);
    EXPECT_EQ(XETOMTDILock(Dev(2).c_str(), 1), 0);
    EXPECT_EQ(XETOMTDModifyPartitionSize(Dev(2).c_str(), 0x250000, 0x570000), 0);
    EXPECT_EQ(XETOMTDILock(Dev(2).c_str(), 7), 0);  // anything but 1 unlocks
    EXPECT_THAT(flash_.Ops("mtd2"),
                ::testing::IsSupersetOf({"unlock 0x0 0x580000 = 0", "erase 0x0 0x580000 = 0",
                                         "lock 0x0 0x580000 = 0", "geometry 0x250000 0x570000 = 0",
                                         "unlock 0x0 0x570000 = 0"}));
    // After the erase, at least the first block of rd.gz reads back as all ones.
    EXPECT_EQ(flash_.Partition("rd.gz").substr(0, 0x10000), FFs(0x10000));
    // Requests that succeed write nothing to the syslog.
    EXPECT_TRUE(Logs().empty()) << ::testing::PrintToString(Logs());
}

// The block-wise rewrite erases single blocks; the kernel's region rules
// apply, and a refusal is logged like a whole-partition erase's.
TEST_F(FlashMtd, EraseBlocksErasesTheRegionOnly) {
    // Snapshot taken before the erase, so the untouched blocks on both sides can be compared byte
    // for byte afterwards.
    const std::string old = flash_.Partition("rd.gz");
    ASSERT_EQ(XETOMTDUnlock(Dev(2).c_str()), 0);
    // Offset kEb with length 2 * kEb erases blocks 1 and 2 only; block 0 and everything from 3 *
    // kEb on must keep their old content.
    EXPECT_EQ(XETOMTDEraseBlocks(Dev(2).c_str(), kEb, 2 * kEb), 0);
    const std::string now = flash_.Partition("rd.gz");
    EXPECT_TRUE(now.substr(0, kEb) == old.substr(0, kEb));
    EXPECT_TRUE(now.substr(kEb, 2 * kEb) == FFs(2 * kEb));
    EXPECT_TRUE(now.substr(3 * kEb) == old.substr(3 * kEb));
    EXPECT_THAT(flash_.Ops("mtd2"), Contains("erase 0x10000 0x20000 = 0"));
    EXPECT_TRUE(Logs().empty()) << ::testing::PrintToString(Logs());

    // 0x8000 is half a block, so the request is refused with EINVAL (22) and logged with the
    // device path, like a refused whole-partition erase.
    EXPECT_EQ(XETOMTDEraseBlocks(Dev(2).c_str(), 0x8000, kEb), -1);  // not a block boundary
    // A null device is refused before any request is made; it logs a parameter error and no errno.
    // The two lines appear in the order of the calls.
    EXPECT_EQ(XETOMTDEraseBlocks(nullptr, 0, kEb), -1);
    EXPECT_THAT(Logs(), ElementsAre("Could not erase MTD device: " + Dev(2) + ", errno = 22",
                                    "XETOMTDEraseBlocks(N): parameter error"));
}

// The 16-byte buffer is smaller than the info record, so the call fails on its arguments alone and
// the simulator's log shows no open of mtd1.
TEST_F(FlashMtd, ShortInfoBufferFailsBeforeOpening) {
    char small[16];
    EXPECT_EQ(XETOMTDGetDeviceInfo(Dev(1).c_str(), small, sizeof small), -1);
    EXPECT_THAT(Logs(), ElementsAre("XETOMTDGetDeviceInfo(N): parameter error"));
    EXPECT_THAT(flash_.Ops("mtd1"), Not(Contains(HasSubstr("open"))));
}

// With a null buffer and size 0 the call only counts: it returns the number of directory entries
// (6) and sets cb to the bytes they need, 256 per entry.
TEST_F(FlashMtd, PartitionInfoCountsCopiesAndRefusesASmallBuffer) {
    int cb = -1;
    EXPECT_EQ(XETOMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, &cb), 6);
    EXPECT_EQ(cb, 6 * 256);
    std::vector<FisEntry> entries(6);
    cb = -1;
    ASSERT_EQ(XETOMTDGetPartitionInfo(Dev(5).c_str(), entries.data(), 6 * 256, &cb), 6);
    EXPECT_EQ(cb, 6 * 256);
    const std::vector<SimFisEntry> fis = flash_.Fis();
    // Each copied entry must equal the simulator's raw 256-byte entry exactly.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(std::memcmp(&entries[i], fis[i].raw.data(), 256), 0) << i;
    EXPECT_EQ(entries[2].flash_base, 0x240000u);
    EXPECT_EQ(entries[2].size, 0x580000u);
    EXPECT_EQ(entries[2].data_length, 3000000u);

    // Room for five entries but six present: the call fails with "not enough memory", yet copies
    // the five that fit. The buffer is zeroed first so the untouched sixth can be detected.
    std::vector<FisEntry> five(6);
    std::memset(five.data(), 0, 6 * 256);
    EXPECT_EQ(XETOMTDGetPartitionInfo(Dev(5).c_str(), five.data(), 5 * 256, &cb), -1);
    EXPECT_THAT(Logs(), ElementsAre("XETOMTDGetPartitionInfo(N): not enough memory"));
    EXPECT_EQ(std::memcmp(five.data(), entries.data(), 5 * 256), 0);
    EXPECT_EQ(five[5].flash_base, 0u);  // the sixth did not fit and was not copied

    ClearSyslog();
    // A buffer with size 0, and a missing cb pointer, are both parameter errors and each logs its
    // own line.
    EXPECT_EQ(XETOMTDGetPartitionInfo(Dev(5).c_str(), entries.data(), 0, &cb), -1);
    EXPECT_EQ(XETOMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, nullptr), -1);
    EXPECT_THAT(Logs(), ElementsAre("XETOMTDGetPartitionInfo(N): parameter error",
                                    "XETOMTDGetPartitionInfo(N): parameter error"));
}

// Once the directory partition is erased it is all 0xFF, so the count is 0 and cb reports 0 bytes.
TEST_F(FlashMtd, ErasedDirectoryHoldsNoEntries) {
    ASSERT_EQ(XETOMTDUnlock(Dev(5).c_str()), 0);
    ASSERT_EQ(XETOMTDErasePartition(Dev(5).c_str()), 0);
    int cb = -1;
    EXPECT_EQ(XETOMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, &cb), 0);
    EXPECT_EQ(cb, 0);
}

// The first record names an existing entry and rewrites its data length. The second name is longer
// than fifteen characters; the simulator's log shows it cut to "RedBoot Config ", which matches no
// entry, so the request fails with ENOENT, logged as errno 2.
TEST_F(FlashMtd, FisEntryRequestCarriesAtMostFifteenCharacters) {
    FisEntryUpdate record = XETOMTDMakeFisEntryUpdate("rd.gz", 0x240000, 0x580000, 1234);
    EXPECT_EQ(XETOMTDModifyFISEntry(Dev(5).c_str(), &record), 0);
    EXPECT_EQ(flash_.Fis()[2].dataLength, 1234u);
    record = XETOMTDMakeFisEntryUpdate("RedBoot Config plus", 0, 0x10000, 1);
    EXPECT_EQ(XETOMTDModifyFISEntry(Dev(5).c_str(), &record), -1);
    EXPECT_THAT(flash_.Ops("mtd5"), Contains("fis \"RedBoot Config \" 0x0 0x10000 0x1 = -ENOENT"));
    EXPECT_THAT(Logs(), ElementsAre("XETOMTDModifyFISEntry: Failed to set the mtd info of " +
                                    Dev(5) + " by ioctl, errno = 2"));
}

// Each refused request logs its own line, with the device and the errno.
struct MtdFailureCase {
    // Used as the test-name suffix by the instantiation below.
    const char *name;
    // Control line written to the simulator before the call to make one request on zImage fail.
    const char *ctl;
    // The request under test, called with the device path; it must return -1.
    int (*call)(const char *device);
    const char *log;  // with %s for the device
};

// Reuses FlashMtd's SetUp, so each case starts on a freshly formatted and served flash with an
// empty syslog.
class FlashMtdFailure : public FlashMtd, public ::testing::WithParamInterface<MtdFailureCase> {};

// The injected failure targets zImage, so the call is made on mtd1 and exactly one line is
// expected, with the device path substituted into the case's format.
TEST_P(FlashMtdFailure, IsLoggedWithTheDeviceAndErrno) {
    ASSERT_TRUE(flash_.Ctl(GetParam().ctl));
    const std::string dev = Dev(1);
    EXPECT_EQ(GetParam().call(dev.c_str()), -1);
    char expected[512];
    // The InfoOpen and Info formats contain no %s, so for them the device argument goes unused.
    std::snprintf(expected, sizeof expected, GetParam().log, dev.c_str());
    EXPECT_THAT(Logs(), ElementsAre(std::string(expected)));
}

// Where the control line gives no errno, the expected line carries 5; where it names one, such as
// ENODEV or EPERM, that value (19, 1) appears instead. The three erase cases fail at different
// steps (open, info, erase) and log different lines.
INSTANTIATE_TEST_SUITE_P(
    Requests, FlashMtdFailure,
    ::testing::Values(
        MtdFailureCase{"Erase", "fail erase zImage",
                       [](const char *d) { return XETOMTDErasePartition(d); },
                       "Could not erase MTD device: %s, errno = 5"},
        MtdFailureCase{"EraseInfo", "fail info zImage",
                       [](const char *d) { return XETOMTDErasePartition(d); },
                       "XETOMTDErasePartition(N): Could not get MTD device info for %s, errno = 5"},
        MtdFailureCase{"EraseOpen", "fail open zImage 1 ENODEV",
                       [](const char *d) { return XETOMTDErasePartition(d); },
                       "XETOMTDErasePartition(N): fail to open mtd device %s, errno = 19"},
        MtdFailureCase{"Unlock", "fail unlock zImage 1 EPERM",
                       [](const char *d) { return XETOMTDUnlock(d); },
                       "Could not lock/unlock MTD device: %s, errno = 1"},
        MtdFailureCase{"Lock", "fail lock zImage", [](const char *d) { return XETOMTDILock(d, 1); },
                       "Could not lock/unlock MTD device: %s, errno = 5"},
        MtdFailureCase{
            "Geometry", "fail geometry zImage",
            [](const char *d) { return XETOMTDModifyPartitionSize(d, 0x40000, 0x10000); },
            "Failed to set the mtd info of %s by ioctl, errno = 5"},
        MtdFailureCase{"InfoOpen", "fail open zImage",
                       [](const char *d) {
                           MtdInfoUser info;
                           return XETOMTDGetDeviceInfo(d, &info, sizeof info);
                       },
                       "XETOMTDGetDeviceInfo(N): fail to open mtd device, errno = 5"},
        MtdFailureCase{"Info", "fail info zImage",
                       [](const char *d) {
                           MtdInfoUser info;
                           return XETOMTDGetDeviceInfo(d, &info, sizeof info);
                       },
                       "XETOMTDGetDeviceInfo(N): fail to get mtd size, errno = 5"},
        MtdFailureCase{"DirectoryRead", "fail read zImage",
                       [](const char *d) {
                           // Counting form of the call (no buffer), so the directory read is the
                           // only step that can fail.
                           int cb;
                           return XETOMTDGetPartitionInfo(d, nullptr, 0, &cb);
                       },
                       "XETOMTDGetPartitionInfo(N): failed to read from %s(errno = 5)"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- write and read-back, in-process -----------------------------------------

class FlashCopy : public FlashMtd {
  protected:
    // IsSkipped is checked because GTEST_SKIP in the base SetUp only returns from that function.
    // The 50000-byte image sits beside the mount, and rd.gz is unlocked and erased so the copy
    // writes onto all-ones.
    void SetUp() override {
        FlashMtd::SetUp();
        if (IsSkipped()) return;
        image_ = flash_.MountPath("../image.bin");
        std::ofstream(image_, std::ios::binary) << Pattern(50000, 40);
        ASSERT_EQ(XETOMTDUnlock(Dev(2).c_str()), 0);
        ASSERT_EQ(XETOMTDErasePartition(Dev(2).c_str()), 0);
    }
    // Host path of the source image written in SetUp.
    std::string image_;
};

// 50000 bytes are 3 whole 16384-byte writes plus 848 at 0xc000, and 6 whole 8192-byte verify reads
// plus 848 at 0xc000, which are the operations expected below. Byte 50000 must still be 0xFF.
TEST_F(FlashCopy, WritesAndVerifiesInBlocks) {
    ASSERT_EQ(UPDTCopyFile(image_.c_str(), Dev(2).c_str(), 50000, kWriteBlockSize), 0);
    EXPECT_EQ(UPDTVerifyFile(image_.c_str(), Dev(2).c_str(), 50000, kVerifyBlockSize), 0);
    EXPECT_TRUE(flash_.Partition("rd.gz").substr(0, 50001) == Pattern(50000, 40) + FFs(1));
    const std::vector<std::string> ops = flash_.Ops("mtd2");
    EXPECT_THAT(ops, ::testing::IsSupersetOf({"write 0x0 16384 = 16384", "write 0xc000 848 = 848",
                                              "read 0xa000 8192 = 8192", "read 0xc000 848 = 848"}));
    // The erased rest of the partition is never read.
    EXPECT_THAT(ops, Not(Contains(HasSubstr("read 0xc350"))));
    EXPECT_TRUE(Logs().empty()) << ::testing::PrintToString(Logs());
}

TEST_F(FlashCopy, VerifyNamesTheBlockThatDiffers) {
    // Byte 8200 of rd.gz is corrupted by the next write that covers it, while the write is still
    // reported as complete.
    ASSERT_TRUE(flash_.Ctl("flip rd.gz 8200 0x04"));
    ASSERT_EQ(UPDTCopyFile(image_.c_str(), Dev(2).c_str(), 50000, kWriteBlockSize), 0);
    // 8200 lies in the second 8192-byte verify block, so verification fails, and the message names
    // that block's start, 8192, not the corrupted byte.
    EXPECT_EQ(UPDTVerifyFile(image_.c_str(), Dev(2).c_str(), 50000, kVerifyBlockSize), -1);
    EXPECT_THAT(Logs(), ElementsAre("patch_copy:N(UPDTVerifyFile) compare file [" + image_ +
                                    "] vs [" + Dev(2) + "] error at offset 0x8192"));
}

TEST_F(FlashCopy, RefusedWritesAndMissingFilesFail) {
    // Locking rd.gz makes the copy's write fail with EROFS (30); the message carries the errno and
    // its text.
    ASSERT_EQ(XETOMTDILock(Dev(2).c_str(), 1), 0);
    EXPECT_EQ(UPDTCopyFile(image_.c_str(), Dev(2).c_str(), 50000, kWriteBlockSize), -1);
    // A path that does not exist: the copy cannot open it as a source, nor the verify as a device,
    // and each logs ENOENT (2).
    const std::string missing = image_ + ".none";
    EXPECT_EQ(UPDTCopyFile(missing.c_str(), Dev(2).c_str(), 50000, kWriteBlockSize), -1);
    EXPECT_EQ(UPDTVerifyFile(image_.c_str(), missing.c_str(), 50000, kVerifyBlockSize), -1);
    EXPECT_THAT(Logs(), ElementsAre("patch_copy:N(UPDTCopyFile) write file [" + Dev(2) +
                                        "] error: (30) Read-only file system.",
                                    "patch_copy:N(UPDTCopyFile) open [" + missing +
                                        "] error: (2) No such file or directory.",
                                    "patch_copy:N(UPDTVerifyFile) open [" + missing +
                                        "] error: (2) No such file or directory."));
    // Arguments that cannot describe a copy are refused without a line.
    ClearSyslog();
    // A zero length, a zero block size and a null source all fail before any file is opened, so
    // nothing is logged.
    EXPECT_EQ(UPDTCopyFile(image_.c_str(), Dev(2).c_str(), 0, kWriteBlockSize), -1);
    EXPECT_EQ(UPDTVerifyFile(image_.c_str(), Dev(2).c_str(), 50000, 0), -1);
    EXPECT_EQ(UPDTCopyFile(nullptr, Dev(2).c_str(), 50000, kWriteBlockSize), -1);
    EXPECT_TRUE(Logs().empty());
}

// ---- the table's initialisation, in-process on the simulator's files ---------

class FlashInit : public FlashMtd {
  protected:
    // Table 0 is selected, then gPartitionDevices points at map_, which pairs each partition name
    // with this flash's device path and ends with a null pair. Directory entries are read once for
    // all tests. The process then moves into the package folder so image files are looked up by
    // bare name, and the syslog is cleared last so SetUp's own calls do not count.
    void SetUp() override {
        FlashMtd::SetUp();
        if (IsSkipped()) return;
        UPDTSelectPatchTable(0);
        static const char *const names[] = {"RedBoot", "zImage",         "rd.gz",
                                            "vendor",  "RedBoot Config", "FIS Directory"};
        for (int k = 0; k < 6; ++k) {
            devs_[k] = Dev(k);
            map_[k] = {names[k], devs_[k].c_str()};
        }
        map_[6] = {nullptr, nullptr};
        gPartitionDevices = map_;
        int cb = 0;
        entries_.resize(6);
        ASSERT_EQ(XETOMTDGetPartitionInfo(Dev(5).c_str(), entries_.data(), 6 * 256, &cb), 6);
        // The package folder is the current directory.
        package_ = flash_.MountPath("../package");
        ASSERT_EQ(mkdir(package_.c_str(), 0755), 0);
        // Saved as a descriptor so TearDown can return to it with fchdir.
        cwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_EQ(chdir(package_.c_str()), 0);
        ClearSyslog();
    }
    // Returns to the saved directory and restores gPartitionDevices, so later tests in the same
    // process see neither the package folder nor this test's map. cwd_ is -1 when SetUp stopped
    // before opening it.
    void TearDown() override {
        if (cwd_ >= 0) {
            EXPECT_EQ(fchdir(cwd_), 0);
            close(cwd_);
        }
        gPartitionDevices = kJuniorPartitionDevices;
    }
    // A package file of `size` bytes (its content is not read here).
    void File(const char *name, off_t size) {
        // ftruncate sets the exact size without writing data.
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }

    // Own the path strings whose c_str() pointers map_ stores, so they must live as long as map_
    // is in use.
    std::string devs_[6];
    // Six partitions plus the null pair that ends the list.
    PARTITION_DEVICE map_[7] = {};
    // Directory entries read in SetUp and passed to UPDTInitPatchInfo.
    std::vector<FisEntry> entries_;
    std::string package_;
    int cwd_ = -1;
};

// zImage spans 0x200000 bytes, 32 blocks of 64 KiB. nblock is the image size rounded up to whole
// blocks and balance is 32 minus nblock: 131073 bytes need 3 blocks, leaving 29; 4194304 bytes
// need 64, giving -32 and still no error.
TEST_F(FlashInit, BlockCountsRoundUp) {
    struct {
        off_t size;
        int nblock, balance;
    } cases[] = {{1, 1, 31},       {131072, 2, 30},   {131073, 3, 29},
                 {2097152, 32, 0}, {2097153, 33, -1}, {4194304, 64, -32}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        ClearSyslog();
        // Each run starts over in SetUp's order, selecting table 0 and then setting
        // gPartitionDevices, because the previous run filled the table.
        UPDTSelectPatchTable(0);
        gPartitionDevices = map_;
        ASSERT_NO_FATAL_FAILURE(File("zImage", c.size));
        ASSERT_EQ(UPDTInitPatchInfo(entries_.data(), 6), 0);
        const PATCHINFO &row = gPatchInfo[1];
        EXPECT_EQ(row.datalen, c.size);
        EXPECT_EQ(row.balance, c.balance);
        EXPECT_EQ(row.start, 0x40000u);
        EXPECT_EQ(row.size, 0x200000u);
        EXPECT_EQ(row.fneedupdate, 1);
        char line[256];
        std::snprintf(line, sizeof line,
                      "PATCHINFO: part[zImage] file[zImage] start = [0x00040000] size[0x2097152] "
                      "datalen=[0x%08lX] nblock[%d] balance[%d] fneedupdate[1]",
                      static_cast<unsigned long>(c.size), c.nblock, c.balance);
        EXPECT_THAT(Logs(), Contains(std::string(line)));
    }
    // Taken from the directory device's geometry, 64 KiB here.
    EXPECT_EQ(gEraseBlockSize, kEb);
}

// A package without the image: the row describes what the partition holds.
TEST_F(FlashInit, MissingImageKeepsThePartitionsContent) {
    // No zImage file in the package: datalen comes from the directory entry, 1500000 (0x16E360),
    // which spans 23 blocks, so balance is 32 - 23 = 9 while nblock is 0 and the row is not marked
    // for update.
    ASSERT_EQ(UPDTInitPatchInfo(entries_.data(), 6), 0);
    const PATCHINFO &row = gPatchInfo[1];
    EXPECT_EQ(row.datalen, 1500000);
    EXPECT_EQ(row.balance, 32 - 23);
    EXPECT_EQ(row.fneedupdate, 0);
    const std::vector<std::string> logs = Logs();
    EXPECT_THAT(logs, Contains("UPDTInitPatchInfo(N): file [zImage] not included in the patch "
                               "package "));
    EXPECT_THAT(logs, Contains("PATCHINFO: part[zImage] file[zImage] start = [0x00040000] "
                               "size[0x2097152] datalen=[0x0016E360] nblock[0] balance[9] "
                               "fneedupdate[0]"));
    // 0x800000 is 128 erase blocks of 64 KiB, the limit used by the next test.
    EXPECT_THAT(logs, Contains("flashsize = 0x00800000, eraseblock = 0x00010000"));
}

// Only images to be written count, against the flash's 128 blocks.
TEST_F(FlashInit, ImagesMayFillTheFlashButNotMore) {
    // 60 + 68 = 128 blocks fill the flash exactly and are accepted. One byte more makes rd.bin 69
    // blocks, 129 in total, which is refused.
    ASSERT_NO_FATAL_FAILURE(File("zImage", 60 * kEb));
    ASSERT_NO_FATAL_FAILURE(File("rd.bin", 68 * kEb));
    EXPECT_EQ(UPDTInitPatchInfo(entries_.data(), 6), 0);
    ASSERT_NO_FATAL_FAILURE(File("rd.bin", 68 * kEb + 1));
    ClearSyslog();
    // Table and device map are reset as in SetUp, because the successful run above filled the
    // table.
    UPDTSelectPatchTable(0);
    gPartitionDevices = map_;
    EXPECT_EQ(UPDTInitPatchInfo(entries_.data(), 6), -1);
    EXPECT_EQ(Logs().back(),
              "UPDTInitPatchInfo(N): the binary size exceeds flash size limit(total = 129)");
}

// Each copy of the directory is broken in one way. A directory entry of size 0, or a boot loader
// whose base is not below the directory, makes the flash size 0, and both log the three values
// read before refusing.
TEST_F(FlashInit, RefusesADirectoryThatDescribesNoFlash) {
    std::vector<FisEntry> e = entries_;
    e[5].size = 0;
    EXPECT_EQ(UPDTInitPatchInfo(e.data(), 6), -1);
    EXPECT_THAT(Logs(), ElementsAre("UPDTInitPatchInfo(N): ulAddrMtd7 = 7f0000, ulAddrMtd0 = 0, "
                                    "ulSizeMtd7 = 0",
                                    "UPDTInitPatchInfo(N): flashsize == 0"));
    ClearSyslog();
    e = entries_;
    e[0].flash_base = 0x7F0000;  // the boot loader not below the directory
    EXPECT_EQ(UPDTInitPatchInfo(e.data(), 6), -1);
    EXPECT_THAT(Logs(), ElementsAre("UPDTInitPatchInfo(N): ulAddrMtd7 = 7f0000, ulAddrMtd0 = "
                                    "7f0000, ulSizeMtd7 = 10000",
                                    "UPDTInitPatchInfo(N): flashsize == 0"));
    ClearSyslog();
    e = entries_;
    // Renaming entry 3 to "vendor2" (eight bytes, including the terminator) leaves the map's
    // "vendor" without an entry of exactly that name, so the lookup fails and initialisation stops
    // at partition 3.
    std::memcpy(e[3].name, "vendor2", 8);
    EXPECT_EQ(UPDTInitPatchInfo(e.data(), 6), -1);
    const std::vector<std::string> logs = Logs();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(logs[logs.size() - 2], "GetIdxByName(N): unknown partition name [vendor]");
    EXPECT_EQ(logs.back(), "UPDTInitPatchInfo(N): get idx of partition 3 [vendor] fail");
}

TEST_F(FlashInit, NeedsTheDirectorysGeometry) {
    // The directory partition's device is where initialisation reads the flash geometry; if it
    // cannot be opened, the open's errno (ENOENT, 2) is logged and initialisation fails.
    map_[5].device = "/nonexistent/mtd5";
    EXPECT_EQ(UPDTInitPatchInfo(entries_.data(), 6), -1);
    EXPECT_THAT(Logs(), ElementsAre("XETOMTDGetDeviceInfo(N): fail to open mtd device, errno = 2",
                                    "UPDTInitPatchInfo(N): fail to get device info"));
}

}  // namespace
}  // namespace xeto::test
