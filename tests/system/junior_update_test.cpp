// The whole system update on the junior platform, run by the real updater in
// the appliance sandbox over the simulated flash: package analysis, MTD
// buffer, flash partitions, staging, configuration, and the final report.
// Each scenario checks the flash itself, not only the exit status.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "support/junior_package.h"
#include "support/shims.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char *kUpdater = kJuniorUpdater;

const std::string kRootfs = kJuniorRootfs;

FlashLayout OldFlash() {
    return OldJuniorFlash();
}

class JuniorUpdate : public FlashApplianceTest {
  protected:
    // An appliance at build 3000 with a package for build 3001 holding
    // `images` plus the staged parts ("hda1.tgz", "packages", "indexdb.tgz").
    void Prepare(std::vector<std::pair<std::string, std::string>> images,
                 const std::vector<std::string> &ctl = {}, const FlashLayout &layout = OldFlash()) {
        PrepareJuniorUpdate(s_, std::move(images), ctl, layout);
    }

    RunResult Update(const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv = {kUpdater};
        argv.insert(argv.end(), options.begin(), options.end());
        RunResult r = a_.Run(argv);
        logs_ = NormalizedSyslog(a_);
        return r;
    }

    // The progress record as a front end parses it: "%c:%d:" at the start
    // (blanks of an earlier, longer record may follow).
    std::string Progress() { return ParsedProgress(a_); }

    FlashScenario s_;
    SimFlash &flash_ = s_.flash;
    Appliance &a_ = s_.appliance;
    std::vector<std::string> logs_;
};

TEST_F(JuniorUpdate, WritesTheImagesStagesTheSystemAndFinishes) {
    const std::string zImage = Pattern(1800000, 12), rd = Pattern(4000000, 13);
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", zImage}, {"rd.bin", rd}}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");

    EXPECT_TRUE(flash_.Partition("zImage") == Padded(zImage, 0x200000));
    EXPECT_TRUE(flash_.Partition("rd.gz") == Padded(rd, 0x580000));
    EXPECT_TRUE(flash_.Partition("RedBoot") == Padded(Pattern(200000, 1), 0x40000));
    for (const SimFisEntry &e : flash_.Fis()) {
        if (e.name == "zImage") {
            EXPECT_EQ(e.dataLength, 1800000u);
        } else if (e.name == "rd.gz") {
            EXPECT_EQ(e.dataLength, 4000000u);
        }
    }

    // The backup is gone; the staged parts wait on the volume for the next boot.
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/b@ckup"));
    EXPECT_EQ(a_.ReadFile("/volume1/XetoUpgrade.tar"), kRootfs);
    EXPECT_EQ(a_.ReadFile("/volume1/XetoUpgradePackages/app.spk"), "app");
    EXPECT_EQ(a_.ReadFile("/volume1/XetoUpgradeIndexdb.tgz"), "index");

    EXPECT_THAT(logs_,
                Contains("system_update:N Congratulation!! The update has been completed!!"));
    const std::string log = a_.ReadFile("/var/log/xetoupdate.log");
    EXPECT_THAT(log, HasSubstr("\tUpgrade from version 4.1.1.3000 to version 4.1.2.3001\n"));
    EXPECT_THAT(log, HasSubstr("\tCongratulation!! The update has been completed!!\n"));
    EXPECT_THAT(log, Not(HasSubstr("Failed to accomplish")));
}

// -v names the volume the system is staged on; the package stays where the
// program lies.
TEST_F(JuniorUpdate, VolumeOptionStagesOnThatVolume) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    a_.AddVolume("/volume2", "64M");
    const RunResult r = Update({"-v", "/volume2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_EQ(a_.ReadFile("/volume2/XetoUpgrade.tar"), kRootfs);
    EXPECT_EQ(a_.ReadFile("/volume2/XetoUpgradePackages/app.spk"), "app");
    EXPECT_EQ(a_.ReadFile("/volume2/XetoUpgradeIndexdb.tgz"), "index");
    EXPECT_FALSE(a_.Exists("/volume1/XetoUpgrade.tar"));
    EXPECT_FALSE(a_.Exists("/volume1/XetoUpgradePackages"));
}

TEST_F(JuniorUpdate, NothingToWriteSkipsEveryPartition) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    for (const char *part :
         {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"}) {
        EXPECT_THAT(logs_, Contains(std::string("UPDTDoPatch: skip updating [") + part + "]"));
    }
    for (const std::string &op : flash_.Ops()) {
        EXPECT_THAT(op, Not(HasSubstr("erase")));
        EXPECT_THAT(op, Not(HasSubstr("write")));
    }
    s_.ExpectFlashAsBefore();
}

TEST_F(JuniorUpdate, ThreeFailedWritesRollEverythingBack) {
    ASSERT_NO_FATAL_FAILURE(
        Prepare({{"zImage", Pattern(1800000, 12)}, {"rd.bin", Pattern(4000000, 13)}},
                {"fail write rd.gz 3"}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 20) << r.err;
    EXPECT_EQ(Progress(), "P:-20");
    s_.ExpectFlashAsBefore();
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/b@ckup"));
    EXPECT_FALSE(a_.Exists("/volume1/XetoUpgrade.tar.gz"));
    EXPECT_THAT(logs_, Contains("system_update:N fail to patch new binaries!!"));
    EXPECT_THAT(a_.ReadFile("/var/log/xetoupdate.log"),
                HasSubstr("\tFailed to accomplish the update! (errno = 20)\n"));
}

TEST_F(JuniorUpdate, FailedStagingRollsTheFlashBack) {
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", Pattern(1800000, 12)}}));
    // xz writes part of the archive, then fails.
    a_.AddShim("/usr/bin/xz", "#!/bin/sh\necho partial\nexit 1\n");
    const RunResult r = Update({"-x"});
    EXPECT_EQ(r.status, 26) << r.err;
    EXPECT_EQ(Progress(), "C:-26");
    s_.ExpectFlashAsBefore();
    EXPECT_FALSE(a_.Exists("/volume1/XetoUpgrade.tar"));
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/b@ckup"));
    EXPECT_THAT(logs_, Contains("staging:N Fail to move/extract hda1 and packages!!"));
}

TEST_F(JuniorUpdate, FailingBackupLeavesTheFlashUntouched) {
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", Pattern(1800000, 12)}}));
    a_.AddShim("/bin/dd", "#!/bin/sh\nexit 1\n");
    const RunResult r = Update();
    EXPECT_EQ(r.status, 15) << r.err;
    EXPECT_EQ(Progress(), "P:-15");
    s_.ExpectFlashAsBefore();
    EXPECT_THAT(logs_, Contains("system_update:N fail to backup old patch info "));
}

// The new kernel needs two more erase blocks; the ramdisk's partition gives
// them and moves up, although the package carries no ramdisk. Its old
// content, saved before anything was written, is rewritten at the new place.
TEST_F(JuniorUpdate, MovedPartitionWithoutImageIsRewrittenFromItsBackup) {
    const std::string zImage = Pattern(0x200000 + 100000, 12);
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", zImage}}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_THAT(logs_, Contains("UPDTDoPatch: rewriting [rd.gz] from its saved copy"));

    const std::string oldRd = Pattern(3000000, 3);
    for (const SimFisEntry &e : flash_.Fis()) {
        if (e.name == "zImage") {
            EXPECT_EQ(e.flashBase, 0x40000u);
            EXPECT_EQ(e.size, 0x220000u);
            EXPECT_EQ(e.dataLength, zImage.size());
        } else if (e.name == "rd.gz") {
            EXPECT_EQ(e.flashBase, 0x260000u);
            EXPECT_EQ(e.size, 0x560000u);
            EXPECT_EQ(e.dataLength, oldRd.size());
        }
    }
    EXPECT_TRUE(flash_.Partition("zImage") == Padded(zImage, 0x220000));
    EXPECT_TRUE(flash_.Partition("rd.gz") == Padded(oldRd, 0x560000));
}

// The same update failing later: when the ramdisk's rewrite from its saved
// copy fails, or the staging after the flash. The roll-back covers the
// ramdisk too although the package has no image for it: the whole flash, the
// FIS directory and the partition table are as before.
struct MovedRollBackCase {
    const char *name;
    std::vector<std::string> ctl;
    bool badXz;
    int status;
    const char *progress;
};
void PrintTo(const MovedRollBackCase &c, std::ostream *os) {
    *os << c.name;
}

class JuniorMovedRollBack : public JuniorUpdate,
                            public ::testing::WithParamInterface<MovedRollBackCase> {};

TEST_P(JuniorMovedRollBack, RestoresTheRamdiskAtItsOldPlace) {
    const MovedRollBackCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", Pattern(0x200000 + 100000, 12)}}, c.ctl));
    if (c.badXz) a_.AddShim("/usr/bin/xz", "#!/bin/sh\necho partial\nexit 1\n");
    const RunResult r =
        Update(c.badXz ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Progress(), c.progress);
    EXPECT_THAT(logs_, Contains("UPDTDoPatch: rewriting [rd.gz] from its saved copy"));
    EXPECT_THAT(logs_, Not(Contains("system_update:N UPDTRollBack() fail")));
    s_.ExpectFlashAsBefore();
    EXPECT_TRUE(flash_.Partition("rd.gz") == Padded(Pattern(3000000, 3), 0x580000));
}

INSTANTIATE_TEST_SUITE_P(Cases, JuniorMovedRollBack,
                         ::testing::Values(
                             MovedRollBackCase{
                                 "RamdiskWritesFail", {"fail write rd.gz 3"}, false, 20, "P:-20"},
                             MovedRollBackCase{"StagingFails", {}, true, 26, "C:-26"}),
                         [](const auto &info) { return std::string(info.param.name); });

// With -r (no analysis, no staging) the configuration migration reads the
// running system's version record itself. One whose build number does not
// parse skips the migration without failing the run: exit 0, and the last
// progress record is the configuration stage's 'C' 0, not 'R'.
TEST_F(JuniorUpdate, UnparsableVersionRecordSkipsTheMigration) {
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    a_.WriteFile("/etc.defaults/VERSION",
                 "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\n"
                 "buildnumber=\"abc\"\n");
    const RunResult r = Update({"-r", "/volume1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "C:0");
    EXPECT_THAT(logs_, Contains("libconfigupdate:N bad original version number: abc, event: all"));
    EXPECT_THAT(logs_, Not(Contains(HasSubstr("Congratulation"))));
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/b@ckup"));
    s_.ExpectFlashAsBefore();
}

// The directory spells the ramdisk's entry "RD.GZ" (names match without
// regard to case): the saved copy and the directory record carry that
// spelling, and the moved ramdisk is rewritten all the same.
TEST_F(JuniorUpdate, MovedPartitionSpeltOtherwiseInTheDirectory) {
    FlashLayout layout = OldFlash();
    layout.Find("rd.gz")->name = "RD.GZ";
    const std::string zImage = Pattern(0x200000 + 100000, 12);
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", zImage}}, {}, layout));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_TRUE(flash_.Partition("RD.GZ") == Padded(Pattern(3000000, 3), 0x560000));
    bool seen = false;
    for (const SimFisEntry &e : flash_.Fis()) {
        if (e.name != "RD.GZ") continue;
        seen = true;
        EXPECT_EQ(e.flashBase, 0x260000u);
        EXPECT_EQ(e.size, 0x560000u);
    }
    EXPECT_TRUE(seen);
}

// A group update saves the partitions like any other update, so a ramdisk
// that the larger kernel moves is rewritten from this run's own copy; a
// "b@ckup" that an earlier run left behind (here with another ramdisk in
// it, and no journal) is replaced, never taken for this run's copy.
struct GroupMoveCase {
    const char *name;
    bool staleBackup;
};
void PrintTo(const GroupMoveCase &c, std::ostream *os) {
    *os << c.name;
}

class JuniorGroupMove : public JuniorUpdate, public ::testing::WithParamInterface<GroupMoveCase> {};

TEST_P(JuniorGroupMove, RewritesTheMovedRamdiskFromItsOwnCopy) {
    const std::string zImage = Pattern(0x200000 + 100000, 12);
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", zImage}}));
    if (GetParam().staleBackup) {
        a_.MakeDir("/volume1/upd@te/b@ckup");
        a_.WriteFile("/volume1/upd@te/b@ckup/mtd_rd.gz", Pattern(0x580000, 9));
    }
    const RunResult r = Update({"-g"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_TRUE(flash_.Partition("zImage") == Padded(zImage, 0x220000));
    EXPECT_TRUE(flash_.Partition("rd.gz") == Padded(Pattern(3000000, 3), 0x560000));
    EXPECT_THAT(logs_, Contains("UPDTDoPatch: rewriting [rd.gz] from its saved copy"));
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/b@ckup"));
    EXPECT_FALSE(a_.Exists("/volume1/upd@te/update.journal"));
}

INSTANTIATE_TEST_SUITE_P(Cases, JuniorGroupMove,
                         ::testing::Values(GroupMoveCase{"NoBackup", false},
                                           GroupMoveCase{"BackupOfAnEarlierRun", true}),
                         [](const auto &info) { return std::string(info.param.name); });

struct Sys405Case {
    const char *name;
    const char *mode;
    int status;
    const char *progress;
    const char *message;  // "" for none
};

class JuniorSys405 : public JuniorUpdate, public ::testing::WithParamInterface<Sys405Case> {};

TEST_P(JuniorSys405, DriverBufferAnswerDecidesWhetherTheUpdateGoesOn) {
    const Sys405Case &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Prepare({}));
    a_.SetSys405(c.mode);
    const RunResult r = Update();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Progress(), c.progress);
    const std::string msg = c.message[0] ? std::string("extramsg=\"") + c.message + "\"\n" : "";
    EXPECT_EQ(a_.Exists("/tmp/update.message") ? a_.ReadFile("/tmp/update.message") : "", msg);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, JuniorSys405,
    ::testing::Values(Sys405Case{"Reserved", "ok", 0, "R:0", ""},
                      Sys405Case{"NotImplemented", "enosys", 0, "R:0", ""},
                      Sys405Case{"OutOfMemory", "errno:12", 23, "A:-23",
                                 "Please reboot the system and upgrade immediately."}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xeto::test
