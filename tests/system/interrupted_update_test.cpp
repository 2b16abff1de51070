// Updates that meet another run or a fault that damages what they already
// wrote: a second updater (and a configuration migration) started while an
// update runs; a roll-back that fails; a write to one partition that damages
// an image written before it. Each scenario runs the real updater in the
// appliance sandbox over the simulated flash and checks the flash itself.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "support/junior_package.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kRefusal[] =
    "updater: another update or configuration migration is running (it holds "
    "/tmp/lock/updater.lock); nothing done";

class InterruptedUpdate : public FlashApplianceTest {
  protected:
    RunResult Update() {
        RunResult r = a_.Run({kJuniorUpdater});
        logs_ = NormalizedSyslog(a_);
        return r;
    }

    std::string Progress() const { return ParsedProgress(a_); }

    FlashScenario s_;
    SimFlash &flash_ = s_.flash;
    Appliance &a_ = s_.appliance;
    std::vector<std::string> logs_;
};

// The package's boot-loader check script runs while the first updater holds
// the lock, after it wrote its 'P' 0: from there a second update and a
// configuration migration are started. Both refuse at once, say so on
// stderr and in the log, and leave the first's progress record alone; the
// first run finishes its update as if they had not been tried.
TEST_F(InterruptedUpdate, SecondUpdaterAndMigrationRefuseWhileAnUpdateRuns) {
    const std::string zImage = Pattern(1800000, 12), rd = Pattern(4000000, 13);
    ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(s_, {{"zImage", zImage}, {"rd.bin", rd}}));
    a_.WriteFile("/volume1/upd@te/uboot_do_upd.sh",
                 "cp /tmp/update.progress /tmp/progress.before\n"
                 "/volume1/upd@te/updater >/tmp/second.out 2>/tmp/second.err\n"
                 "echo $? >/tmp/second.rc\n"
                 "/volume1/upd@te/updater -c before_service_start -p /etc.defaults/VERSION "
                 ">/tmp/third.out 2>/tmp/third.err\n"
                 "echo $? >/tmp/third.rc\n"
                 "cp /tmp/update.progress /tmp/progress.after\n");
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");

    EXPECT_EQ(a_.ReadFile("/tmp/second.rc"), "27\n");
    EXPECT_EQ(a_.ReadFile("/tmp/second.err"), std::string(kRefusal) + "\n");
    EXPECT_EQ(a_.ReadFile("/tmp/second.out"), "");
    EXPECT_EQ(a_.ReadFile("/tmp/third.rc"), "255\n");
    EXPECT_EQ(a_.ReadFile("/tmp/third.err"), std::string(kRefusal) + "\n");
    EXPECT_EQ(a_.ReadFile("/tmp/progress.before").substr(0, 4), "P:0:");
    EXPECT_EQ(a_.ReadFile("/tmp/progress.after"), a_.ReadFile("/tmp/progress.before"));
    EXPECT_EQ(std::count(logs_.begin(), logs_.end(), std::string("run_lock:N ") + kRefusal), 2);
    EXPECT_EQ(std::count(logs_.begin(), logs_.end(), "main:N Start of the updater..."), 1);

    // Only the first run wrote: each block of the old kernel was erased once.
    EXPECT_TRUE(flash_.Partition("zImage") == Padded(zImage, 0x200000));
    EXPECT_TRUE(flash_.Partition("rd.gz") == Padded(rd, 0x580000));
    const std::vector<std::string> ops = flash_.Ops("mtd1");
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(),
                            [](const std::string &op) { return op.rfind("erase ", 0) == 0; }),
              (1500000 + 0xFFFF) / 0x10000);
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/b@ckup"));
    const std::string log = a_.ReadFile("/var/log/xetoupdate.log");
    EXPECT_EQ(log.find("Start of the update..."), log.rfind("Start of the update...")) << log;
}

// The roll-back cannot write the kernel back (the fourth write to zImage
// fails: three attempts of the update, then the roll-back's). The saved
// partitions are then the only copy of the old flash: they stay in
// "b@ckup", and the log, the update log and the message file say where.
TEST_F(InterruptedUpdate, FailedRollBackKeepsTheSavedPartitions) {
    ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(
        s_, {{"zImage", Pattern(1800000, 12)}, {"rd.bin", Pattern(4000000, 13)}},
        {"fail write zImage 4"}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(Progress(), "P:-20");
    EXPECT_THAT(logs_, Contains("system_update:N UPDTRollBack() fail"));

    const std::string where = "/volume1/upd@te/b@ckup";
    EXPECT_TRUE(a_.ReadFile(where + "/mtd_zImage") == s_.before.substr(0x40000, 0x200000));
    EXPECT_TRUE(a_.ReadFile(where + "/mtd_rd.gz") == s_.before.substr(0x240000, 0x580000));
    EXPECT_TRUE(a_.ReadFile(where + "/mtd_RedBoot") == s_.before.substr(0, 0x40000));
    const std::string kept = "The roll-back failed: the old flash partitions are kept in " + where;
    EXPECT_THAT(logs_, Contains("system_update:N " + kept));
    EXPECT_THAT(a_.ReadFile("/var/log/xetoupdate.log"), HasSubstr("\t" + kept + "\n"));
    EXPECT_THAT(a_.ReadFile("/tmp/update.message"), HasSubstr("kept in " + where + "."));
}

// Writing the ramdisk flips a bit of the kernel written and verified just
// before. Only the read-back of every image after the last write sees it:
// the update fails and rolls back instead of reporting success.
TEST_F(InterruptedUpdate, ImageDamagedByALaterWriteFailsTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(
        s_, {{"zImage", Pattern(1800000, 12)}, {"rd.bin", Pattern(4000000, 13)}},
        {"flip zImage 0x1234 0x10 on=rd.gz"}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(Progress(), "P:-20");
    EXPECT_THAT(flash_.Trace(), HasSubstr("flip mtd1:0x1234^0x10"));
    EXPECT_THAT(logs_, Contains("UPDTDoPatch: [zImage] changed after it was written"));
    EXPECT_THAT(logs_, Not(Contains("system_update:N UPDTRollBack() fail")));
    s_.ExpectFlashAsBefore();
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/b@ckup"));
}

// ---- runs that find what an interrupted run left -----------------------------

// The demo update: the kernel grows by two erase blocks, the ramdisk's
// partition gives them and moves up.
class TakeOver : public InterruptedUpdate {
  protected:
    // Runs the demo update with the power cut after `k` flash operations and
    // powers the flash on again.
    void CutAfter(int k) {
        ASSERT_NO_FATAL_FAILURE(
            PrepareJuniorUpdate(s_, {{"zImage", DemoZImage()}, {"rd.bin", DemoRd()}},
                                {"powercut " + std::to_string(k)}));
        const RunResult r = Update();
        ASSERT_EQ(r.status, 128 + 9) << r.err;
        ASSERT_TRUE(flash_.Ctl("power on"));
    }

    void ExpectDemoImagesInPlace() const {
        EXPECT_TRUE(flash_.Partition("zImage") == Padded(DemoZImage(), 0x220000));
        EXPECT_TRUE(flash_.Partition("rd.gz") == Padded(DemoRd(), 0x560000));
    }

    static constexpr char kJournal[] = "/volume1/upd@te/update.journal";
};

// Cut after the kernel and its entry were written, while the ramdisk was:
// the directory now holds the grown kernel's entry beside the ramdisk's old
// one, and the two overlap. The next run plans from the journal's old
// directory and keeps the first run's copies: it finishes the update.
TEST_F(TakeOver, CutInTheRamdiskIsFinishedFromTheJournal) {
    ASSERT_NO_FATAL_FAILURE(CutAfter(200));
    ASSERT_TRUE(a_.Exists(kJournal));
    const std::string savedRd = a_.ReadFile("/volume1/upd@te/b@ckup/mtd_rd.gz");
    EXPECT_TRUE(savedRd == s_.before.substr(0x240000, 0x580000));

    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_THAT(logs_, Contains("system_update:N taking over an interrupted update (stage patch)"));
    // The first run's copy was not replaced by the damaged flash.
    EXPECT_THAT(logs_, Not(Contains(HasSubstr("szCmd=[/bin/rm -rf"))));
    ExpectDemoImagesInPlace();
    EXPECT_FALSE(a_.Exists(kJournal));
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/b@ckup"));
}

// The same cut, but the journal is gone (removed by hand): the overlapping
// directory is not planned from. The run refuses before any flash
// operation, says why, and the first run's copies stay.
TEST_F(TakeOver, OverlappingDirectoryWithoutJournalIsRefused) {
    ASSERT_NO_FATAL_FAILURE(CutAfter(200));
    a_.Remove(kJournal);
    const std::string cut = flash_.Image();
    const size_t opsBefore = flash_.Ops().size();
    const RunResult r = Update();
    EXPECT_EQ(r.status, 19) << r.err;
    EXPECT_EQ(Progress(), "P:-19");
    EXPECT_THAT(logs_, Contains("UPDTCheckFisDirectory(N): FIS entries [zImage] "
                                "0x00040000+0x00220000 and [rd.gz] 0x00240000+0x00580000 overlap"));
    EXPECT_THAT(a_.ReadFile("/tmp/update.message"),
                HasSubstr("The flash partition table is inconsistent"));
    EXPECT_TRUE(flash_.Image() == cut);
    const std::vector<std::string> ops = flash_.Ops();
    for (size_t i = opsBefore; i < ops.size(); ++i) {
        const std::string &op = ops[i];
        for (const char *kind : {" erase ", " write ", " unlock ", " geometry ", " fis "})
            EXPECT_THAT(op, Not(HasSubstr(kind)));
    }
    EXPECT_TRUE(a_.ReadFile("/volume1/upd@te/b@ckup/mtd_rd.gz") ==
                s_.before.substr(0x240000, 0x580000));
}

// Cut while the kernel was written; then the package is replaced by one
// whose kernel fits its partition. Its plan is not the journal's: the
// interrupted update is rolled back from the first run's copies, and the
// new package is installed on the restored flash.
TEST_F(TakeOver, OtherPackageRollsTheInterruptedUpdateBackFirst) {
    ASSERT_NO_FATAL_FAILURE(CutAfter(60));
    const std::string zImage = Pattern(1800000, 73);
    a_.WriteFile("/volume1/upd@te/zImage", zImage);
    a_.Remove("/volume1/upd@te/rd.bin");
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_THAT(logs_, Contains("system_update:N the interrupted update was rolled back"));
    EXPECT_TRUE(flash_.Partition("zImage") == Padded(zImage, 0x200000));
    EXPECT_TRUE(s_.flash.Image().substr(0x240000, 0x580000) ==
                s_.before.substr(0x240000, 0x580000));
    EXPECT_FALSE(a_.Exists(kJournal));
}

// A roll-back that failed leaves the journal (stage rollback) and the
// copies: the next run restores the old flash from them first, then
// updates.
TEST_F(TakeOver, FailedRollBackIsCompletedByTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(
        s_, {{"zImage", DemoZImage()}, {"rd.bin", DemoRd()}}, {"fail write zImage 4"}));
    RunResult r = Update();
    ASSERT_EQ(r.status, 20) << r.err;
    ASSERT_TRUE(a_.Exists(kJournal));
    EXPECT_THAT(a_.ReadFile(kJournal), HasSubstr("\nstage rollback\n"));

    r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(logs_,
                Contains("system_update:N taking over an interrupted update (stage rollback)"));
    EXPECT_THAT(logs_, Contains("system_update:N the interrupted update was rolled back"));
    ExpectDemoImagesInPlace();
    EXPECT_FALSE(a_.Exists(kJournal));
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/b@ckup"));
}

}  // namespace
}  // namespace xeto::test
