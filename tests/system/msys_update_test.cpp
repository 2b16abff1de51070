// The single-device flash update (tools/msys-update and the UPDTMSys
// operations) on a simulated single device: one 16 MiB device of 967 units in
// eight kernel partitions, its three requests carried by the simulator's
// preload interposer. Each scenario runs the real tool in the appliance
// sandbox and checks the flash contents and the kernel's table afterwards,
// not only the exit status.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

#ifndef XETO_MSYS_UPDATE_BIN
#define XETO_MSYS_UPDATE_BIN ""
#endif
#ifndef XETO_FLASHSIM_BIN
#define XETO_FLASHSIM_BIN ""
#endif

constexpr char kPackageDir[] = "/volume1/upd@te";
constexpr char kTool[] = "/tmp/msys-update";
constexpr char kTable[] = "/tmp/msys.table";
constexpr char kPreload[] = "/tmp/libflashsim_preload.so";
constexpr uint32_t kUnit = 16384;

// Row 6 takes a file name that would be shell syntax if it were not quoted.
constexpr char kOddFile[] = "hw info's $(touch /tmp/pwned)";
const std::string kTableText = std::string(
                                   "# partition      image file\n"
                                   "RedBoot          RedBoot.msys\n"
                                   "zImage           zImage\n"
                                   "rd.gz            rd.bin\n"
                                   "vendor           vendor\n"
                                   "\"RedBoot Config\" \"RedBoot Config\"\n"
                                   "\"FIS Directory\"  \"FIS Directory\"\n"
                                   "hw_info          \"") +
                               kOddFile + "\"\nreserved         reserved\n";

const char *const kNames[] = {"RedBoot",        "zImage",        "rd.gz",   "vendor",
                              "RedBoot Config", "FIS Directory", "hw_info", "reserved"};
const char *const kFiles[] = {"RedBoot.msys",   "zImage",        "rd.bin", "vendor",
                              "RedBoot Config", "FIS Directory", kOddFile, "reserved"};

// Old data of the eight partitions of OldFlash().
std::vector<std::string> OldData() {
    return {Pattern(200000, 1), Pattern(1500000, 2), Pattern(3000000, 3), Pattern(100000, 4),
            Pattern(4096, 5),   Pattern(2000, 6),    Pattern(1000, 7),    Pattern(5000, 8)};
}

FlashLayout OldFlash(const std::vector<uint32_t> &units = {16, 160, 640, 8, 4, 4, 4, 127},
                     const std::vector<std::string> &data = OldData()) {
    FlashLayout l = SingleLayout(units);
    for (size_t k = 0; k < l.parts.size(); ++k) l.parts[k].image = data[k];
    return l;
}

bool HasOp(const std::vector<std::string> &ops, const std::string &prefix) {
    return std::any_of(ops.begin(), ops.end(),
                       [&](const std::string &o) { return o.rfind(prefix, 0) == 0; });
}

class MSysUpdate : public FlashApplianceTest {
  protected:
    // A new scenario in place of the last one (for a table of cases).
    void Fresh() {
        s_.reset();
        s_ = std::make_unique<FlashScenario>();
        logs_.clear();
    }

    SimFlash &flash() const { return s_->flash; }
    Appliance &app() const { return s_->appliance; }

    void Prepare(const FlashLayout &layout,
                 const std::vector<std::pair<std::string, std::string>> &package,
                 const std::vector<std::string> &ctl = {}) {
        ASSERT_TRUE(s_->Prepare(layout, package, ctl));
        std::string lib = XETO_FLASHSIM_BIN;
        lib = lib.substr(0, lib.rfind('/')) + "/libflashsim_preload.so";
        app().AddBind(lib, kPreload, true);
        app().SetPreload(kPreload);
        // A sanitizer build wants its runtime first among the preloaded
        // libraries; the interposer only replaces ioctl() and may come first.
        app().SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
        app().AddBind(XETO_MSYS_UPDATE_BIN, kTool, true);
        app().WriteFile(kTable, kTableText);
    }

    RunResult Update(bool group = false) {
        std::vector<std::string> argv = {kTool};
        if (group) argv.push_back("-g");
        argv.insert(argv.end(), {kTable, kPackageDir});
        RunResult r = app().Run(argv);
        logs_ = NormalizedSyslog(app());
        return r;
    }

    // The progress record at the start of the file (a longer earlier record
    // may still trail it).
    std::string Progress() const {
        const std::string text = app().ReadFile("/tmp/update.progress");
        const size_t colon = text.find(':', text.find(':') + 1);
        return colon == std::string::npos ? text : text.substr(0, colon + 7);
    }

    // Partitions laid out from 0 with these units, each holding its data and
    // then erased bytes, with the data's length in the kernel's table.
    void ExpectDevice(const std::vector<uint32_t> &units,
                      const std::vector<std::string> &data) const {
        const std::vector<SimPartition> table = flash().Table();
        const std::string image = flash().Image();
        ASSERT_EQ(table.size(), 8u);
        uint32_t at = 0;
        for (size_t k = 0; k < 8; ++k) {
            SCOPED_TRACE(kNames[k]);
            EXPECT_EQ(table[k].name, kNames[k]);
            EXPECT_EQ(table[k].offset, at);
            EXPECT_EQ(table[k].size, units[k] * kUnit);
            EXPECT_EQ(table[k].dataLength, data[k].size());
            EXPECT_TRUE(image.compare(at, units[k] * kUnit, Padded(data[k], units[k] * kUnit)) == 0)
                << "the content differs";
            at += units[k] * kUnit;
        }
    }

    // Everything as before the run: bytes, geometry and data lengths.
    void ExpectUntouched() const {
        s_->ExpectFlashAsBefore();
        const std::vector<SimPartition> table = flash().Table();
        for (size_t k = 0; k < table.size() && k < s_->tableBefore.size(); ++k)
            EXPECT_EQ(table[k].dataLength, s_->tableBefore[k].dataLength) << table[k].name;
    }

    std::unique_ptr<FlashScenario> s_ = std::make_unique<FlashScenario>();
    std::vector<std::string> logs_;
};

TEST_F(MSysUpdate, WritesTheImagesThatFitAndLeavesTheOtherPartitions) {
    const std::string zImage = Pattern(2000000, 12), rd = Pattern(4000000, 13);
    const std::string hw = Pattern(900, 14);
    ASSERT_NO_FATAL_FAILURE(
        Prepare(OldFlash(), {{"zImage", zImage}, {"rd.bin", rd}, {kOddFile, hw}}));
    const RunResult r = Update();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0:      ");

    // Erased before written: the new images are not merged with the old.
    std::vector<std::string> data = OldData();
    data[1] = zImage;
    data[2] = rd;
    data[6] = hw;
    ExpectDevice({16, 160, 640, 8, 4, 4, 4, 127}, data);
    const std::vector<std::string> ops = flash().Ops("mtd0");
    EXPECT_FALSE(HasOp(ops, "format")) << ::testing::PrintToString(ops);
    EXPECT_TRUE(flash().Ops("mtd3").size() > 0);
    EXPECT_FALSE(HasOp(flash().Ops("mtd3"), "erase"));
    EXPECT_FALSE(app().Exists("/tmp/pwned"));
    EXPECT_FALSE(app().Exists(std::string(kPackageDir) + "/b@ckup"));

    EXPECT_THAT(logs_, Contains("UPDTMSysDoPatch: skip updating [RedBoot]"));
    EXPECT_THAT(logs_, Contains("UPDTMSysDoPatch: Finish updating [hw_info]"));
    EXPECT_THAT(logs_, Contains("UPDTMSysInitPatchInfo(N): file [RedBoot.msys] not included in "
                                "the patch package "));
    EXPECT_THAT(logs_, Contains("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
    EXPECT_THAT(logs_, Contains("PATCHINFO: partition[zImage] file[zImage] start = [0x00040000] "
                                "size[0x2621440] datalen=[0x001E8480] nblock[123] balance[37] "
                                "fneedupdate[1]"));
    EXPECT_THAT(logs_, Contains("szCmd=[/bin/dd if='/volume1/upd@te/hw info'\\''s $(touch "
                                "/tmp/pwned)' of=/dev/mtd6 bs=16384]"));
}

// Every row counts toward the 967 units, those without an image with the
// units of the data they hold now.
TEST_F(MSysUpdate, CapacityCountsEveryRowUpTo967Units) {
    const std::vector<uint32_t> units = {16, 160, 640, 8, 4, 4, 4, 131};  // 967
    std::vector<std::string> full;
    for (size_t k = 0; k < 8; ++k) full.push_back(k == 1 ? "" : Pattern(units[k] * kUnit, 20 + k));
    struct Case {
        size_t zImage;
        int status;
    } cases[] = {{160 * kUnit, 0}, {160 * kUnit + 1, 19}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.zImage);
        Fresh();
        const std::string zImage = Pattern(c.zImage, 9);
        ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(units, full), {{"zImage", zImage}}));
        const RunResult r = Update();
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            std::vector<std::string> data = full;
            data[1] = zImage;
            ExpectDevice(units, data);
        } else {
            ExpectUntouched();
            EXPECT_EQ(Progress(), "P:-19:      ");
            EXPECT_THAT(logs_, Contains("UPDTMSysInitPatchInfo(N): the binary size exceeds flash "
                                        "size limit(total = 968 blocks)"));
        }
    }
}

// zImage needs 167 units where it has 160: rd.gz, with the most to spare,
// gives 7, and the device is formatted and partitioned anew.
const std::vector<uint32_t> kOldUnits = {16, 160, 640, 8, 4, 4, 4, 127};
const std::vector<uint32_t> kNewUnits = {16, 167, 633, 8, 4, 4, 4, 127};
const std::string kBigZImage = Pattern(160 * kUnit + 100000, 12);
const std::string kNewRd = Pattern(3500000, 13);

TEST_F(MSysUpdate, ANegativeBalanceRepartitionsAndRewritesEveryPartitionByPosition) {
    // Without a new ramdisk, rd.gz gives the units all the same: its old data
    // goes back into its smaller partition.
    const bool withRd[] = {true, false};
    for (const bool rd : withRd) {
        SCOPED_TRACE(rd ? "with rd.bin" : "without rd.bin");
        Fresh();
        std::vector<std::pair<std::string, std::string>> package = {{"zImage", kBigZImage}};
        if (rd) package.push_back({"rd.bin", kNewRd});
        ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(), package));
        const RunResult r = Update();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Progress(), "R:0:      ");

        const std::vector<std::string> ops = flash().Ops("mtd0");
        EXPECT_TRUE(HasOp(ops, "format 967 = 0")) << ::testing::PrintToString(ops);
        EXPECT_TRUE(HasOp(ops, "partition 16 167 633 8 4 4 4 127 = 0"));
        // The rows without an image come back from their saved copies, each
        // in its own partition; the old data lengths with them.
        std::vector<std::string> data = OldData();
        data[1] = kBigZImage;
        if (rd) data[2] = kNewRd;
        ExpectDevice(kNewUnits, data);
        EXPECT_THAT(logs_, Contains("UPDTMSysDoPatch(N): NEED RE-PARTITION!!"));
        for (const char *name : kNames) {
            EXPECT_THAT(logs_,
                        Contains(std::string("UPDTMSysDoPatch: Finish updating [") + name + "]"));
        }
    }
}

TEST_F(MSysUpdate, GroupUpdateNeedsEveryImageToRepartition) {
    std::vector<std::pair<std::string, std::string>> all;
    std::vector<std::string> data;
    for (size_t k = 0; k < 8; ++k) {
        data.push_back(k == 1 ? kBigZImage : Pattern(3000 + k, 40 + k));
        all.push_back({kFiles[k], data.back()});
    }
    struct Case {
        bool complete;
    } cases[] = {{false}, {true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.complete);
        Fresh();
        std::vector<std::pair<std::string, std::string>> package = all;
        if (!c.complete) package.erase(package.begin() + 3);  // no "vendor"
        ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(), package));
        const RunResult r = Update(true);
        if (c.complete) {
            EXPECT_EQ(r.status, 0) << r.err;
            ExpectDevice({16, 167, 633, 8, 4, 4, 4, 127}, data);
            continue;
        }
        // Refused before anything is written: no format, erase or write.
        EXPECT_EQ(r.status, 20);
        EXPECT_EQ(Progress(), "P:-20:      ");
        ExpectUntouched();
        for (const std::string &op : flash().Ops()) {
            EXPECT_THAT(op, Not(HasSubstr(" format ")));
            EXPECT_THAT(op, Not(HasSubstr(" erase ")));
            EXPECT_THAT(op, Not(HasSubstr(" write ")));
        }
        EXPECT_THAT(logs_,
                    Contains("UPDTMSysDoPatch(N): failed to update. [vendor] does not exist"));
        EXPECT_FALSE(app().Exists(std::string(kPackageDir) + "/b@ckup"));
    }
}

// A failure after the device was re-partitioned: the roll-back formats it
// back to the old unit counts and restores all eight partitions.
struct RollBackCase {
    const char *ctl;
    const char *log;  // a line the failure leaves, "" for none in particular
};

class MSysRollBack : public MSysUpdate, public ::testing::WithParamInterface<RollBackCase> {};

TEST_P(MSysRollBack, AfterARepartitionRestoresTheOldLayoutByteForByte) {
    ASSERT_NO_FATAL_FAILURE(
        Prepare(OldFlash(), {{"zImage", kBigZImage}, {"rd.bin", kNewRd}}, {GetParam().ctl}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(Progress(), "P:-20:      ");
    ExpectUntouched();
    ExpectDevice(kOldUnits, OldData());

    // The roll-back's own format and partition come after the failure.
    const std::vector<std::string> ops = flash().Ops("mtd0");
    const auto last = std::find_if(ops.rbegin(), ops.rend(), [](const std::string &o) {
        return o.rfind("partition ", 0) == 0;
    });
    ASSERT_NE(last, ops.rend()) << ::testing::PrintToString(ops);
    EXPECT_EQ(*last, "partition 16 160 640 8 4 4 4 127 = 0");
    if (*GetParam().log) {
        EXPECT_THAT(logs_, Contains(GetParam().log));
    }
    EXPECT_THAT(logs_, Contains("msys_update:N fail to patch new binaries!!"));
    EXPECT_THAT(logs_, Contains("UPDTMSysRollBack: Finish updating [reserved]"));
    EXPECT_FALSE(app().Exists(std::string(kPackageDir) + "/b@ckup"));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, MSysRollBack,
    ::testing::Values(
        RollBackCase{"fail format mtd0", "UPDTMSysFormat(N): failed to format, errno = 5"},
        RollBackCase{"fail partition mtd0", "UPDTMSysFormat(N): failed to partition, errno = 5"},
        RollBackCase{"fail write mtd0", ""}, RollBackCase{"fail write mtd1", ""},
        RollBackCase{"fail write mtd2", ""}, RollBackCase{"fail write mtd3", ""},
        RollBackCase{"fail write mtd4", ""}, RollBackCase{"fail write mtd5", ""},
        RollBackCase{"fail write mtd6", ""}, RollBackCase{"fail write mtd7", ""},
        // A bit that the flash took wrongly, which only reading back shows.
        RollBackCase{"flip rd.gz 20000 0x10",
                     "UPDTMSysDoPatch: /dev/mtd2 does not read back as [/volume1/upd@te/rd.bin]"}));

TEST_F(MSysUpdate, RollBackWithoutARepartitionOnlyCopiesBack) {
    const char *faults[] = {"fail write rd.gz", "flip zImage 100"};
    for (const char *fault : faults) {
        SCOPED_TRACE(fault);
        Fresh();
        ASSERT_NO_FATAL_FAILURE(
            Prepare(OldFlash(),
                    {{"zImage", Pattern(2000000, 12)}, {"rd.bin", Pattern(4000000, 13)}}, {fault}));
        const RunResult r = Update();
        EXPECT_EQ(r.status, 20) << r.err;
        ExpectUntouched();
        for (const std::string &op : flash().Ops("mtd0")) {
            EXPECT_THAT(op, Not(HasSubstr("format")));
            EXPECT_THAT(op, Not(HasSubstr("partition")));
        }
        EXPECT_THAT(logs_, Contains("UPDTMSysRollBack: Finish updating [RedBoot]"));
    }
}

TEST_F(MSysUpdate, AnUnreadableKernelTableStopsBeforeTheBackup) {
    ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(), {{"zImage", kBigZImage}}, {"fail table mtd0"}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(Progress(), "P:-18:      ");
    ExpectUntouched();
    EXPECT_THAT(logs_, Contains("UPDTMSysGetPartitionInfo(N): fail to get partition information, "
                                "errno = 5"));
    EXPECT_FALSE(app().Exists(std::string(kPackageDir) + "/b@ckup"));
}

}  // namespace
}  // namespace xeto::test
