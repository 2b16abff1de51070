// Fault injection into the flash image engine: the simulated flash refuses
// an unlock, erase, write or read once, twice or three times, on each
// partition that an update writes; it corrupts a written byte silently; it
// refuses a geometry change or a directory rewrite; dd fails during the
// backup; the roll-back itself fails.
//
// Every scenario runs the engine's update steps through the flash driver in
// the appliance sandbox and checks the flash itself: after one or two
// failures the image is in place (and each retry compared every block
// afresh before erasing it); after three, or after a failure that is not retried, the roll-back
// has put every partition, the FIS directory and the partition table back
// exactly as they were.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "updater/flash/patch_copy.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

#ifndef XETO_DRIVER_DIR
#define XETO_DRIVER_DIR ""
#endif

constexpr char kDriver[] = "/volume1/upd@te/flash_driver";
// The simulator's control file, for faults armed in the middle of a run.
constexpr char kFlashCtl[] = "/dev/flashctl";

// Small images keep each run short; all three writable partitions change.
const std::string &NewRedBoot() {
    static const std::string s = Pattern(150000, 51);
    return s;
}
const std::string &NewZImage() {
    static const std::string s = Pattern(600000, 52);
    return s;
}
const std::string &NewRd() {
    static const std::string s = Pattern(1200000, 53);
    return s;
}

FlashLayout OldFlash() {
    return OldJuniorFlash(140000, 500000, 1000000);
}

bool HasLine(const std::string &out, const std::string &line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

bool StartsWith(const std::string &s, const std::string &prefix) {
    return s.rfind(prefix, 0) == 0;
}

class FlashFault : public FlashApplianceTest {
  protected:
    void Prepare(const std::vector<std::string> &ctl) {
        ASSERT_TRUE(s_.Prepare(
            OldFlash(),
            {{"RedBoot.msys", NewRedBoot()}, {"zImage", NewZImage()}, {"rd.bin", NewRd()}}, ctl));
        s_.appliance.AddBind(std::string(XETO_DRIVER_DIR) + "/xeto_flash_driver", kDriver, true);
        s_.appliance.AddBind(s_.flash.MountPath("ctl"), kFlashCtl);
    }

    RunResult Update(const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv = {kDriver, "update"};
        argv.insert(argv.end(), options.begin(), options.end());
        RunResult r = s_.appliance.Run(argv);
        logs_ = NormalizedSyslog(s_.appliance);
        return r;
    }

    // The operations on `file` from the write step on (after the backup's
    // reads): from its geometry request up to the roll-back's, if any.
    std::vector<std::string> PatchOps(const std::string &file) const {
        const std::vector<std::string> all = s_.flash.Ops(file);
        std::vector<std::string> ops;
        bool in = false;
        int geometries = 0;
        for (const std::string &op : all) {
            if (StartsWith(op, "geometry ")) {
                in = ++geometries == 1;
            }
            if (in) ops.push_back(op);
        }
        return ops;
    }

    void ExpectImagesInPlace() const {
        EXPECT_TRUE(s_.flash.Partition("RedBoot").substr(0, NewRedBoot().size() + 1) ==
                    NewRedBoot() + "\xFF");
        EXPECT_TRUE(s_.flash.Partition("zImage").substr(0, NewZImage().size() + 1) ==
                    NewZImage() + "\xFF");
        EXPECT_TRUE(s_.flash.Partition("rd.gz").substr(0, NewRd().size() + 1) == NewRd() + "\xFF");
        const std::vector<SimFisEntry> fis = s_.flash.Fis();
        ASSERT_EQ(fis.size(), 6u);
        EXPECT_EQ(fis[0].dataLength, NewRedBoot().size());
        EXPECT_EQ(fis[1].dataLength, NewZImage().size());
        EXPECT_EQ(fis[2].dataLength, NewRd().size());
    }

    FlashScenario s_;
    std::vector<std::string> logs_;
};

// ---- one request kind failing 1, 2 or 3 times on one partition ----------------

struct RetryCase {
    const char *part;  // partition name
    const char *file;  // its device file in the simulator
    const char *dev;   // its device in the appliance
    const char *op;    // unlock, erase, write, read
    int failures;
};

std::string CaseName(const ::testing::TestParamInfo<RetryCase> &info) {
    std::string name = std::string(info.param.file) + "_" + info.param.op + "_" +
                       std::to_string(info.param.failures);
    return name;
}

class FlashRetry : public FlashFault, public ::testing::WithParamInterface<RetryCase> {
  protected:
    // Control lines that make the step fail `failures` times. A read fails
    // on the first block, armed once the backup (which reads every
    // partition whole) is done: the block comparison that opens every
    // attempt is the first to read it.
    std::vector<std::string> Faults() const {
        const RetryCase &c = GetParam();
        if (IsVerify()) return {};
        return {std::string("fail ") + c.op + " \"" + c.part + "\" " + std::to_string(c.failures)};
    }
    std::vector<std::string> Options() const {
        const RetryCase &c = GetParam();
        if (!IsVerify()) return {};
        std::string lines;
        for (int i = 0; i < c.failures; ++i)
            lines += std::string(i ? "\n" : "") + "failat read \"" + c.part + "\" 0x2345";
        return {"--after-backup", kFlashCtl, lines};
    }
    bool IsVerify() const { return std::string(GetParam().op) == "read"; }
};

TEST_P(FlashRetry, RetriesWithAFreshEraseAndRollsBackAfterThree) {
    const RetryCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Prepare(Faults()));
    const RunResult r = Update(Options());
    const std::vector<std::string> ops = PatchOps(c.file);
    const std::string op = c.op;

    // Attempts, in the write step: each begins with an unlock.
    std::vector<std::vector<std::string>> attempts;
    for (const std::string &o : ops) {
        if (StartsWith(o, "unlock ")) attempts.emplace_back();
        if (!attempts.empty()) attempts.back().push_back(o);
    }
    const size_t expectedAttempts = std::min(c.failures + 1, 3);
    ASSERT_GE(attempts.size(), expectedAttempts) << ::testing::PrintToString(ops);
    for (size_t a = 0; a < expectedAttempts; ++a) {
        SCOPED_TRACE("attempt " + std::to_string(a));
        const std::vector<std::string> &steps = attempts[a];
        const bool unlockFails = op == "unlock" && static_cast<int>(a) < c.failures;
        const auto erase = std::find_if(steps.begin(), steps.end(), [](const std::string &s) {
            return StartsWith(s, "erase ");
        });
        if (unlockFails) {
            EXPECT_EQ(erase, steps.end());
            continue;
        }
        // Every attempt compares the blocks afresh: each erase and write
        // lands in a block read whole before it in the same attempt.
        std::set<unsigned long> read;
        for (const std::string &s : steps) {
            const bool isRead = StartsWith(s, "read ") && s.find(" 65536 = 65536") != s.npos;
            if (!isRead && !StartsWith(s, "erase ") && !StartsWith(s, "write ")) continue;
            const unsigned long block =
                std::stoul(s.substr(s.find(' ') + 1), nullptr, 16) / 0x10000;
            if (isRead) {
                read.insert(block);
            } else {
                EXPECT_EQ(read.count(block), 1u) << s << "\n" << ::testing::PrintToString(steps);
            }
        }
        if (op == "erase" && static_cast<int>(a) < c.failures) {
            ASSERT_NE(erase, steps.end()) << ::testing::PrintToString(steps);
            EXPECT_THAT(*erase, ::testing::EndsWith("= -EIO [injected]"));
        }
    }

    const std::string tryLine =
        std::string("patch:N(UPDTDoPatch) Try to Write MTD Partition(") + c.dev + "), [";
    for (int a = 0; a < static_cast<int>(expectedAttempts); ++a) {
        if (op == "unlock" && a < c.failures) continue;
        EXPECT_THAT(logs_, Contains(tryLine + std::to_string(a) + "/3]..."));
    }
    const std::string failure =
        op == "unlock"  ? std::string("UPDTDoPatch: unlock [") + c.dev + "] fail"
        : op == "erase" ? std::string("UPDTWriteBlocks: XETOMTDEraseBlocks() fail")
        : op == "write" ? std::string("patch_blocks:N(UPDTWriteBlocks) write file [") + c.dev +
                              "] error: (5) Input/output error."
                        : std::string("patch_blocks:N(UPDTWriteBlocks) read file [") + c.dev +
                              "] error: (5) Input/output error.";
    EXPECT_EQ(std::count(logs_.begin(), logs_.end(), failure), std::min(c.failures, 3)) << failure;

    if (c.failures < 3) {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(HasLine(r.out, "patch 0")) << r.out;
        EXPECT_THAT(logs_, Contains(std::string("UPDTDoPatch: Finish updating [") + c.part + "]"));
        ExpectImagesInPlace();
    } else {
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(HasLine(r.out, "patch -1")) << r.out;
        EXPECT_TRUE(HasLine(r.out, "rollback 0")) << r.out;
        EXPECT_THAT(logs_, Contains(std::string("patch:N(UPDTDoPatch) Try to Update [") + c.dev +
                                    "] 3 counts failed ..."));
        EXPECT_THAT(logs_,
                    Not(Contains(std::string("UPDTDoPatch: Finish updating [") + c.part + "]")));
        s_.ExpectFlashAsBefore();
    }
}

std::vector<RetryCase> RetryCases() {
    std::vector<RetryCase> cases;
    const RetryCase parts[] = {{"RedBoot", "mtd0", "/dev/mtd0", "", 0},
                               {"zImage", "mtd1", "/dev/mtd1", "", 0},
                               {"rd.gz", "mtd2", "/dev/mtd2", "", 0}};
    for (const RetryCase &p : parts) {
        for (const char *op : {"unlock", "erase", "write", "read"}) {
            for (int n = 1; n <= 3; ++n) cases.push_back({p.part, p.file, p.dev, op, n});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Steps, FlashRetry, ::testing::ValuesIn(RetryCases()), CaseName);

// ---- single faults -------------------------------------------------------------

// A byte that changes after it was written passes the write and only the
// read-back sees it; the next attempt writes the image whole.
TEST_F(FlashFault, SilentBitFlipIsCaughtByTheReadBack) {
    ASSERT_NO_FATAL_FAILURE(Prepare({"flip zImage 0x4000B 0x80"}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(logs_,
                Contains("patch_copy:N(UPDTVerifyFile) compare file [/volume1/upd@te/zImage] "
                         "vs [/dev/mtd1] error at offset 0x262144"));
    EXPECT_THAT(logs_, Contains("patch:N(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd1), "
                                "[1/3]..."));
    EXPECT_THAT(s_.flash.Trace(), HasSubstr("flip 0x4000b^0x80"));
    ExpectImagesInPlace();
}

// A refused directory rewrite is not retried: the image is verified in
// flash but not recorded, so the update fails and everything is restored.
TEST_F(FlashFault, DirectoryRewriteFailureRollsBack) {
    ASSERT_NO_FATAL_FAILURE(Prepare({"fail fis zImage"}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, "patch -1")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "rollback 0")) << r.out;
    EXPECT_THAT(logs_, Contains("UPDTDoPatch: XETOMTDModifyFISEntry() fail"));
    // Every block that held the old image is erased once.
    const std::vector<std::string> ops = PatchOps("mtd1");
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
                            [](const std::string &s) { return StartsWith(s, "erase "); }),
              (500000 + 0xFFFF) / 0x10000)
        << ::testing::PrintToString(ops);
    // rd.gz was never reached: the roll-back leaves it alone instead of
    // erasing and rewriting an image nothing touched.
    EXPECT_THAT(logs_, Contains("UPDTRollBack: [rd.gz] was not touched"));
    EXPECT_THAT(logs_, Not(Contains(HasSubstr("restore (/dev/mtd2)"))));
    for (const std::string &op : s_.flash.Ops("mtd2")) {
        EXPECT_THAT(op, Not(HasSubstr("erase")));
        EXPECT_THAT(op, Not(HasSubstr("write")));
    }
    s_.ExpectFlashAsBefore();
}

TEST_F(FlashFault, GeometryFailureRollsBack) {
    ASSERT_NO_FATAL_FAILURE(Prepare({"fail geometry rd.gz"}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, "rollback 0")) << r.out;
    EXPECT_THAT(logs_, Contains("UPDTDoPatch: XETOMTDModifyPartitionSize() fail"));
    s_.ExpectFlashAsBefore();
}

// dd cannot read a partition: the backup fails and the flash is untouched.
TEST_F(FlashFault, FailingBackupLeavesTheFlashUntouched) {
    ASSERT_NO_FATAL_FAILURE(Prepare({"fail read \"RedBoot Config\""}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, "backup -1")) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("patch")));
    EXPECT_THAT(logs_, Contains(HasSubstr("UPDTExecute(N): failed to execute cmd=[/bin/dd "
                                          "if='/dev/mtd4'")));
    // Progress 30, 35, 40 and 45 for the four partitions saved before it.
    EXPECT_EQ(s_.appliance.ReadFile("/tmp/update.progress").substr(0, 5), "P:45:");
    for (const std::string &op : s_.flash.Ops()) {
        for (const char *kind : {" erase ", " write ", " unlock ", " geometry ", " fis "})
            EXPECT_THAT(op, Not(HasSubstr(kind)));
    }
    s_.ExpectFlashAsBefore();
}

// An empty image cannot be written (there is nothing to verify); with no
// bytes to count, the progress of the write step stays at its start and the
// update fails cleanly and is rolled back.
TEST_F(FlashFault, EmptyImageFailsAndRollsBack) {
    ASSERT_TRUE(s_.Prepare(OldFlash(), {{"zImage", ""}}));
    s_.appliance.AddBind(std::string(XETO_DRIVER_DIR) + "/xeto_flash_driver", kDriver, true);
    const RunResult r = Update();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "patch -1")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "rollback 0")) << r.out;
    EXPECT_THAT(logs_,
                Contains("patch:N(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_EQ(s_.appliance.ReadFile("/tmp/update.progress").substr(0, 5), "P:60:");
    s_.ExpectFlashAsBefore();
}

// The roll-back gives up at its first failure and says so.
TEST_F(FlashFault, FailingRollBackIsReported) {
    ASSERT_NO_FATAL_FAILURE(Prepare({"fail write zImage 4"}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(HasLine(r.out, "patch -1")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "rollback -1")) << r.out;
    // RedBoot, before it, is back; rd.gz, after it, was never touched.
    EXPECT_TRUE(s_.flash.Partition("RedBoot") == s_.before.substr(0, 0x40000));
    EXPECT_TRUE(s_.flash.Partition("rd.gz") == s_.before.substr(0x240000, 0x580000));
}

}  // namespace
}  // namespace xeto::test
