// The boot-loader update of the boot-partition platform in the appliance
// sandbox, against the flash simulator: "/dev/mtd0" (RedBoot) and
// "/dev/mtd1" (RedBoot Config) are the simulator's partitions, /proc/mtd its
// live table, and its fault injection makes writes fail or flip bits. The
// driver xeto_boot_driver runs UpdateUBootWithXetobootPresent with the
// package directory as its current directory, as the update sequence does.
//
// The /proc/mtd reader is tested in-process on texts.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "updater/flash/uboot_update.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kDriver[] = "/opt/boot_driver";
constexpr char kUpd[] = "/volume1/upd@te";
constexpr char kSaved[] = "/volume1/xetob@ckup/RedBoot.msys";
constexpr uint32_t kBootLoaderSize = 0x40000;
const std::string kDriverHost = std::string(XETO_DRIVER_DIR) + "/xeto_boot_driver";
const std::string kOldLoader = Pattern(200000, 1);
const std::string kNewLoader = Pattern(200000, 2);

// The boot-partition platform's flash: the boot loader and its
// configuration, locked.
FlashLayout BootLayout() {
    FlashLayout l;
    l.flashSize = 0x50000;
    l.eraseSize = 0x10000;
    l.parts = {{"RedBoot", 0x00000, kBootLoaderSize, kOldLoader, true},
               {"RedBoot Config", 0x40000, 0x10000, Pattern(100, 3), true}};
    return l;
}

// `image` as the partition holds it after an erase and a write.
std::string Programmed(const std::string &image) {
    return image + std::string(kBootLoaderSize - image.size(), '\xFF');
}

// Names what a partition holds, so that a failure does not print 256 KiB.
std::string Holds(const std::string &bytes) {
    if (bytes == Programmed(kOldLoader)) return "the old boot loader";
    if (bytes == Programmed(kNewLoader)) return "the new boot loader";
    if (bytes == std::string(kBootLoaderSize, '\xFF')) return "nothing (erased)";
    // A write refused in the first block leaves it erased and the rest as
    // it was: the boot loader is broken all the same.
    if (bytes == std::string(0x10000, '\xFF') + Programmed(kOldLoader).substr(0x10000))
        return "the old boot loader without its first block";
    const std::string old = Programmed(kOldLoader);
    size_t at = 0;
    while (at < bytes.size() && at < old.size() && bytes[at] == old[at]) ++at;
    return "other bytes (" + std::to_string(bytes.size()) + ", differing from the old at " +
           std::to_string(at) + ")";
}

bool Has(const std::vector<std::string> &ops, const std::string &op) {
    for (const std::string &o : ops)
        if (o.rfind(op, 0) == 0) return true;
    return false;
}

class Uboot : public FlashApplianceTest {
  protected:
    void SetUp() override {
        FlashApplianceTest::SetUp();
        if (IsSkipped()) return;
        a_.AddBind(kDriverHost, kDriver, true);
        a_.SetProc("sys/kernel/xeto_dyn_module", "1\n");
        a_.SetProc("cmdline", "console=ttyS0,115200 root=/dev/md0 rw\n");
        a_.AddVolume("/volume1", "16M");
        a_.MakeDir(kUpd);
        a_.MakeDir("/volume1/xetob@ckup");
    }
    // Formats and serves the flash, with `ctl` faults armed.
    void Flash(const std::vector<std::string> &ctl = {}, bool bindTable = true) {
        ASSERT_TRUE(flash_.Format(BootLayout()));
        ASSERT_TRUE(flash_.Serve(ctl));
        if (bindTable) {
            flash_.BindInto(a_);
        } else {
            a_.AddBind(flash_.MountPath("mtd0"), "/dev/mtd0");
            a_.AddBind(flash_.MountPath("mtd1"), "/dev/mtd1");
        }
    }
    // Runs the update; returns the driver's "uboot RC" line. The saved boot
    // loader is gone afterwards unless it is the only copy left (`kept`).
    std::string Update(bool group = false, bool kept = false) {
        std::vector<std::string> argv = {kDriver, "-d", kUpd};
        if (group) argv.emplace_back("-g");
        argv.emplace_back("uboot");
        const RunResult r = a_.Run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        // The update always ends its part at 'P' 100.
        EXPECT_EQ(a_.ReadFile("/tmp/update.progress"), "P:100:      ");
        EXPECT_EQ(a_.Exists(kSaved), kept);
        if (kept) {
            EXPECT_TRUE(a_.ReadFile(kSaved) == Programmed(kOldLoader));
        }
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    Appliance a_;
    SimFlash flash_;
};

TEST_F(Uboot, DifferentBootLoaderIsReplaced) {
    Flash();
    a_.WriteFile(std::string(kUpd) + "/RedBoot.msys", kNewLoader);
    EXPECT_EQ(Update(), "uboot 0");
    EXPECT_EQ(Holds(flash_.Partition("RedBoot")), "the new boot loader");
    EXPECT_TRUE(flash_.Partition("RedBoot Config") ==
                Pattern(100, 3) + std::string(0x10000 - 100, '\xFF'));
    EXPECT_THAT(NormalizedSyslog(a_),
                Contains("UpdMTDWithSpecifiedPatchInfo: Finish updating [RedBoot]"));
}

// A boot loader that differs from the one in flash in one block has only
// that block erased and programmed.
TEST_F(Uboot, OnlyTheBlockThatDiffersIsRewritten) {
    Flash();
    std::string loader = kOldLoader;
    loader[2 * 0x10000 + 7] ^= 0x33;
    a_.WriteFile(std::string(kUpd) + "/RedBoot.msys", loader);
    EXPECT_EQ(Update(), "uboot 0");
    EXPECT_TRUE(flash_.Partition("RedBoot") == Programmed(loader));
    std::vector<std::string> changes;
    for (const std::string &op : flash_.Ops("mtd0")) {
        if (op.rfind("erase ", 0) == 0 || op.rfind("write ", 0) == 0) changes.push_back(op);
    }
    EXPECT_THAT(changes, ElementsAre("erase 0x20000 0x10000 = 0", "write 0x20000 16384 = 16384",
                                     "write 0x24000 16384 = 16384", "write 0x28000 16384 = 16384",
                                     "write 0x2c000 16384 = 16384"));
}

struct SkipCase {
    const char *name;
    const char *cmdline;
    bool package;      // the package carries RedBoot.msys
    bool sameAsFlash;  // ... with the bytes the flash holds
    const char *log;   // the skip's line
    bool flashOpened;  // the comparison reads /dev/mtd0
};
void PrintTo(const SkipCase &c, std::ostream *os) {
    *os << c.name;
}

class UbootSkip : public Uboot, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(UbootSkip, LeavesTheBootLoaderAlone) {
    const SkipCase &c = GetParam();
    Flash();
    a_.SetProc("cmdline", c.cmdline);
    if (c.package)
        a_.WriteFile(std::string(kUpd) + "/RedBoot.msys", c.sameAsFlash ? kOldLoader : kNewLoader);
    EXPECT_EQ(Update(), "uboot 0");
    EXPECT_THAT(NormalizedSyslog(a_), Contains(c.log));
    EXPECT_EQ(Holds(flash_.Partition("RedBoot")), "the old boot loader");
    const std::vector<std::string> ops = flash_.Ops("mtd0");
    EXPECT_FALSE(Has(ops, "erase") || Has(ops, "write") || Has(ops, "unlock"));
    EXPECT_EQ(!ops.empty(), c.flashOpened);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UbootSkip,
    ::testing::Values(
        SkipCase{"SameChecksum", "console=ttyS0\n", true, true,
                 "Skipping RedBoot.msys due to the checksum matches", true},
        SkipCase{"KernelCommandLine", "console=ttyS0 skip_uboot_upd root=/dev/md0\n", true, false,
                 "uboot_update:N skip_uboot_upd Flag found, skipping uboot update", false},
        SkipCase{"NoImage", "console=ttyS0\n", false, false,
                 "uboot_update:N UpdateUBootWithXetobootPresent(N): file [RedBoot.msys] not "
                 "included in the patch package, skipping uboot update",
                 false}),
    [](const auto &info) { return std::string(info.param.name); });

struct FaultCase {
    const char *name;
    std::vector<std::string> ctl;
    bool group;
    const char *result;
    bool oldBack;   // the old boot loader is in flash afterwards (else: its first block erased)
    bool reported;  // "failed to Update Uboot in MTD"
    bool kept;      // the saved copy stays on the volume
};
void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

class UbootFault : public Uboot, public ::testing::WithParamInterface<FaultCase> {};

// Three failed attempts: the saved boot loader goes back (the update's
// result stays), unless that fails too (error 21, and the saved copy, the
// only one left, stays where the log says) or it is a group update, which
// saves nothing and puts nothing back (error 21 as well: the partition is
// left without a boot loader).
TEST_P(UbootFault, FailedWritesRollBack) {
    const FaultCase &c = GetParam();
    Flash(c.ctl);
    a_.WriteFile(std::string(kUpd) + "/RedBoot.msys", kNewLoader);
    EXPECT_EQ(Update(c.group, c.kept), c.result);
    EXPECT_EQ(Holds(flash_.Partition("RedBoot")),
              c.oldBack ? "the old boot loader" : "the old boot loader without its first block");
    const std::vector<std::string> logs = NormalizedSyslog(a_);
    EXPECT_THAT(logs, Contains("uboot_update:N(UpdMTDWithSpecifiedPatchInfo) Try to Update "
                               "[/dev/mtd0] 3 counts failed ..."));
    EXPECT_THAT(logs, Contains("UpdateUBootWithXetobootPresent(N): fail to patch new binaries, "
                               "rolling back!!"));
    if (c.reported) {
        EXPECT_THAT(logs, Contains("uboot_update:N failed to Update Uboot in MTD"));
    } else {
        EXPECT_THAT(logs, Not(Contains(HasSubstr("failed to Update Uboot in MTD"))));
    }
    if (c.kept) {
        EXPECT_THAT(logs, Contains("UpdateUBootWithXetobootPresent(N): fail to roll back uboot"));
        EXPECT_THAT(
            logs, Contains(std::string("uboot_update:N the old boot loader is kept in ") + kSaved));
    } else {
        EXPECT_THAT(logs, Not(Contains(HasSubstr("is kept in"))));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UbootFault,
    ::testing::Values(
        FaultCase{
            "WritesFailRolledBack", {"fail write mtd0 3"}, false, "uboot 0", true, false, false},
        // Each attempt leaves the start of the new image written: the old
        // one must not be merged into it.
        FaultCase{
            "PartlyWrittenRolledBackExactly",
            {"failat write mtd0 100000", "failat write mtd0 100000", "failat write mtd0 100000"},
            false,
            "uboot 0",
            true,
            false,
            false},
        FaultCase{"RollBackFails", {"fail write mtd0 4"}, false, "uboot 21", false, true, true},
        FaultCase{"GroupUpdateDoesNotRollBackAndFails",
                  {"fail write mtd0 3"},
                  true,
                  "uboot 21",
                  false,
                  true,
                  false}),
    [](const auto &info) { return std::string(info.param.name); });

// Without a place to save the old boot loader nothing is written.
TEST_F(Uboot, FailedBackupLeavesTheFlashAndFails) {
    Flash();
    a_.Remove("/volume1/xetob@ckup");
    a_.WriteFile(std::string(kUpd) + "/RedBoot.msys", kNewLoader);
    EXPECT_EQ(Update(), "uboot 21");
    EXPECT_EQ(Holds(flash_.Partition("RedBoot")), "the old boot loader");
    EXPECT_FALSE(Has(flash_.Ops("mtd0"), "erase"));
    const std::vector<std::string> logs = NormalizedSyslog(a_);
    EXPECT_THAT(logs, Contains("UpdateUBootWithXetobootPresent(N): Backup Target MTD failed."));
    EXPECT_THAT(logs, Contains("uboot_update:N failed to Update Uboot in MTD"));
}

TEST_F(Uboot, PartitionMissingFromProcMtdIsSkipped) {
    Flash({}, false);
    a_.SetProc("mtd", "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"Loader\"\n");
    a_.WriteFile(std::string(kUpd) + "/RedBoot.msys", kNewLoader);
    EXPECT_EQ(Update(), "uboot 0");
    EXPECT_EQ(Holds(flash_.Partition("RedBoot")), "the old boot loader");
    const std::vector<std::string> logs = NormalizedSyslog(a_);
    EXPECT_THAT(logs, Contains("uboot_update:N FillupPatchInfoWithSpecifiedMTD(N): RedBoot not "
                               "found in system MTD devices."));
    EXPECT_THAT(logs, Contains("UpdateUBootWithXetobootPresent(N): Filling up the Patch info "
                               "failed, skipping uBoot update."));
}

// The record from the live table: 64 KiB blocks, a 200000-byte image needs
// 4 of the partition's 4.
TEST_F(Uboot, RecordFromProcMtd) {
    Flash();
    const RunResult r = a_.Run(
        {kDriver, "-d", "/", "fillup", "RedBoot", "200000", "fillup", "RedBoot Config", "100"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "fillup 0 start=0x0 size=0x40000 balance=0 update=1\n"
              "fillup 0 start=0x40000 size=0x10000 balance=0 update=1\n");
}

// ---------------------------------------------------------------------------
// The /proc/mtd reader

struct ProcMtdCase {
    const char *name;
    const char *text;
    const char *wanted;
    int rc;
    uint64_t offset;
    uint32_t size, erasesize;
    const char *device;
};
void PrintTo(const ProcMtdCase &c, std::ostream *os) {
    *os << c.name;
}

class ProcMtd : public ::testing::TestWithParam<ProcMtdCase> {};

TEST_P(ProcMtd, Find) {
    const ProcMtdCase &c = GetParam();
    ProcMtdEntry e{};
    uint64_t offset = 7;
    const std::string text = c.text;
    ASSERT_EQ(XETOProcMtdFind(text.data(), text.size(), c.wanted, &e, &offset), c.rc);
    if (c.rc != 1) return;
    EXPECT_EQ(offset, c.offset);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(e.erasesize, c.erasesize);
    EXPECT_STREQ(e.device, c.device);
    EXPECT_STREQ(e.name, c.wanted);
}

constexpr char kHeader[] = "dev:    size   erasesize  name\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcMtd,
    ::testing::Values(ProcMtdCase{"First",
                                  "dev:    size   erasesize  name\n"
                                  "mtd0: 00040000 00010000 \"RedBoot\"\n",
                                  "RedBoot", 1, 0, 0x40000, 0x10000, "mtd0"},
                      ProcMtdCase{"Second",
                                  "dev:    size   erasesize  name\n"
                                  "mtd0: 00020000 00010000 \"vendor\"\n"
                                  "mtd1: 00040000 00010000 \"RedBoot\"\n",
                                  "RedBoot", 1, 0x20000, 0x40000, 0x10000, "mtd1"},
                      ProcMtdCase{"AfterANameWithBlanks",
                                  "dev:    size   erasesize  name\n"
                                  "mtd0: 00010000 00010000 \"RedBoot Config\"\n"
                                  "mtd1: 00040000 00010000 \"RedBoot\"\n",
                                  "RedBoot", 1, 0x10000, 0x40000, 0x10000, "mtd1"},
                      ProcMtdCase{"NameWithBlanks",
                                  "dev:    size   erasesize  name\n"
                                  "mtd0: 00040000 00010000 \"RedBoot\"\n"
                                  "mtd1: 00010000 00010000 \"RedBoot Config\"\n",
                                  "RedBoot Config", 1, 0x40000, 0x10000, 0x10000, "mtd1"},
                      ProcMtdCase{"PrefixIsNoMatch",
                                  "dev:    size   erasesize  name\n"
                                  "mtd0: 00040000 00010000 \"RedBoot2\"\n",
                                  "RedBoot", 0, 0, 0, 0, ""},
                      ProcMtdCase{"Absent",
                                  "dev:    size   erasesize  name\n"
                                  "mtd0: 00040000 00010000 \"zImage\"\n",
                                  "RedBoot", 0, 0, 0, 0, ""},
                      ProcMtdCase{"HeaderOnly", kHeader, "RedBoot", 0, 0, 0, 0, ""},
                      ProcMtdCase{"Empty", "", "RedBoot", 0, 0, 0, 0, ""},
                      ProcMtdCase{"SizeNotHex",
                                  "dev:    size   erasesize  name\n"
                                  "mtd0: 0004zz00 00010000 \"vendor\"\n"
                                  "mtd1: 00040000 00010000 \"RedBoot\"\n",
                                  "RedBoot", 0, 0, 0, 0, ""},
                      ProcMtdCase{"SizeTooLong",
                                  "dev:    size   erasesize  name\n"
                                  "mtd0: 100040000 00010000 \"RedBoot\"\n",
                                  "RedBoot", 0, 0, 0, 0, ""},
                      ProcMtdCase{"NameTooLongForTheRecord",
                                  "dev:    size   erasesize  name\n"
                                  "mtd0: 00040000 00010000 \"partition-name-of-32-characters2\"\n",
                                  "partition-name-of-32-characters2", 0, 0, 0, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProcMtdArgs, NullIsRefused) {
    ProcMtdEntry e{};
    uint64_t offset = 0;
    EXPECT_EQ(XETOProcMtdFind(nullptr, 0, "RedBoot", &e, &offset), -1);
    EXPECT_EQ(XETOProcMtdFind("", 0, nullptr, &e, &offset), -1);
    EXPECT_EQ(XETOProcMtdFind("", 0, "RedBoot", nullptr, &offset), -1);
    EXPECT_EQ(XETOProcMtdFind("", 0, "RedBoot", &e, nullptr), -1);
}

}  // namespace
}  // namespace xeto::test
