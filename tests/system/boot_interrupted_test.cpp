// Boot-partition updates interrupted: a kill or a crash half-way through
// the install, SIGKILL in each stage, a run killed with the boot partition
// unlocked (its mount and its raise of the install counter taken back by
// the next run), and power cuts with the boot partition's disk as the cut
// left it. After each, the next run completes the update or restores the
// old images. The fixtures are those of the boot-partition platform
// (support/boot_fixture.h).
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/boot_fixture.h"
#include "support/flash_fixture.h"
#include "support/host_shell.h"
#include "support/loop_device.h"
#include "support/syslog_capture.h"

namespace xeto::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::Not;

// Killed while the new kernel was copied onto the boot partition: the
// kernel there is torn. The next run's install fails (its package lacks the
// ramdisk's checksum line), so it restores: the old images must come from
// the killed run's copies, not from a backup of the torn kernel.
TEST_F(BootUpdateCut, InstallCutOffIsUndoneFromTheFirstRunsCopies) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    a_.WriteFile("/tmp/cut-install", "");
    const RunResult first = KilledUpdate("");
    ASSERT_EQ(first.status, 128 + 9) << first.err;
    ASSERT_EQ(Boot().at("zImage"), kNew.at("zImage").substr(0, 1000));
    ExpectOldImagesSurvive();

    Package(kNew, 3001, {"zImage", "vendor", "boot_cksum.xeto"});
    const RunResult r = Update();
    EXPECT_EQ(r.status, 16) << r.err;
    EXPECT_EQ(Progress(), "P:-16");
    EXPECT_THAT(logs_, Contains("boot_patch:N putting back the images of an interrupted install"));
    EXPECT_EQ(Boot(), OldSet());
    EXPECT_FALSE(a_.Exists("/volume1/xetob@ckup/install.journal"));
}

// The same cut, then the same package again: the old images go back from
// the first run's copies, the update runs afresh and completes.
TEST_F(BootUpdateCut, InstallCutOffIsFinishedByTheSamePackage) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    a_.WriteFile("/tmp/cut-install", "");
    ASSERT_EQ(KilledUpdate("").status, 128 + 9);
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    const Files installed = InstalledSet();
    EXPECT_EQ(Boot(), installed);
    EXPECT_EQ(Saved("zImage"), kOld.at("zImage"));
    EXPECT_FALSE(a_.Exists("/volume1/xetob@ckup/install.journal"));
}

// SIGKILL as soon as the progress record reaches a stage (a shell pattern):
// analysis, the unlock and backup, the install, the verification and
// re-lock, the staging. The old images survive the kill somewhere, and the
// next run with the same package completes the update.
struct BootKillCase {
    const char *name;
    const char *stage;
};
void PrintTo(const BootKillCase &c, std::ostream *os) {
    *os << c.name;
}

class BootUpdateKilled : public BootUpdateCut,
                         public ::testing::WithParamInterface<BootKillCase> {};

TEST_P(BootUpdateKilled, NextRunCompletesTheUpdate) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    const std::string wait = WaitForStage(GetParam().stage) +
                             "echo \"$s\" | cut -d: -f1,2 >/tmp/first.seen\nkill -9 $p\n";
    const RunResult first = KilledUpdate(wait);
    const std::string seen = a_.ReadFile("/tmp/first.seen");
    const std::string counter = a_.ReadFile("/proc/sys/kernel/xeto_install_flag");
    if (first.status == 128 + 9) ExpectOldImagesSurvive();

    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    const Files installed = InstalledSet();
    EXPECT_EQ(Boot(), installed);
    EXPECT_FALSE(a_.Exists("/volume1/xetob@ckup/install.journal"));
    EXPECT_EQ(a_.ReadFile("/proc/sys/kernel/xeto_install_flag"), "0\n");
    if (const char *table = std::getenv("XETO_POWERCUT_TABLE")) {
        std::ofstream out(table, std::ios::app);
        const auto firstLine = [](const std::string &text) {
            return text.substr(0, text.find('\n'));
        };
        out << "| boot-partition, SIGKILL at " << GetParam().name << " | seen " << firstLine(seen)
            << " | exit " << first.status << " | install counter after the kill "
            << firstLine(counter) << " | re-run exit " << r.status << " | " << Progress() << " | "
            << (Boot() == installed ? "new" : "BROKEN") << " |\n";
    }
}

INSTANTIATE_TEST_SUITE_P(Stages, BootUpdateKilled,
                         ::testing::Values(BootKillCase{"Analysis", "A:*"},
                                           BootKillCase{"Backup", "P:[1-3][0-9]:*"},
                                           BootKillCase{"Install", "P:[4-5][0-9]:*"},
                                           BootKillCase{"Verify", "P:[6-9][0-9]:*"},
                                           BootKillCase{"Staging", "C:*"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- a run killed with the boot partition unlocked --------------------------
//
// A killed run leaves the boot partition mounted at "/tmp/bootmnt" and the
// install counter raised; only the semaphore goes back. The next run, in the
// same mount namespace as on an appliance, takes both back (its lock's note
// says they were the dead run's) and completes the update. The install
// counter is the simulator's, which counts.
class BootUpdateLeftUnlocked : public BootUpdateCut {
  protected:
    void SetUp() override {
        BootUpdateCut::SetUp();
        if (IsSkipped()) return;
        std::string why;
        if (!SimFlash::Available(&why)) GTEST_SKIP() << why;
        FlashLayout layout;
        layout.flashSize = 0x20000;
        layout.eraseSize = 0x10000;
        layout.parts = {{"RedBoot", 0x00000, 0x20000, Pattern(1000, 50), true}};
        ASSERT_TRUE(flash_.Format(layout));
        ASSERT_TRUE(flash_.Serve());
        flash_.BindInto(a_);
        a_.AddBind(flash_.MountPath("install_flag"), "/proc/sys/kernel/xeto_install_flag");
        a_.SetProc("sys/kernel/random/boot_id", kBoot);
    }
    std::string Counter() const { return Slurp(flash_.MountPath("install_flag")); }
    // The updater killed as soon as its progress record reaches `stage`, in
    // a shell that then runs `then`.
    RunResult KilledThen(const char *stage, const std::string &then) {
        const std::string updater = std::string(kUpd) + "/updater";
        return a_.Run({"/bin/sh", "-c",
                       updater + " & p=$!\n" + WaitForStage(stage) +
                           "kill -9 $p; wait $p; echo $? >/tmp/first.rc\n"
                           "grep -c ' /tmp/bootmnt ' /proc/mounts >/tmp/mounted.after-kill\n" +
                           then});
    }
    static constexpr char kBoot[] = "4f1c2a64-0b7e-4d3c-9a55-1d2b3c4d5e6f\n";
    SimFlash flash_;
};

class BootUpdateLeftUnlockedAt : public BootUpdateLeftUnlocked,
                                 public ::testing::WithParamInterface<BootKillCase> {};

TEST_P(BootUpdateLeftUnlockedAt, NextRunTakesTheMountAndCounterBack) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    const std::string updater = std::string(kUpd) + "/updater";
    const RunResult r =
        KilledThen(GetParam().stage,
                   "cat /proc/sys/kernel/xeto_install_flag >/tmp/counter.after-kill\n" + updater +
                       "\necho $? >/tmp/second.rc\n"
                       "grep -c ' /tmp/bootmnt ' /proc/mounts >/tmp/mounted.after-rerun\n");
    ASSERT_EQ(a_.ReadFile("/tmp/first.rc"), "137\n") << r.err;
    ASSERT_EQ(a_.ReadFile("/tmp/mounted.after-kill"), "1\n");
    ASSERT_EQ(a_.ReadFile("/tmp/counter.after-kill"), "1\n");
    logs_ = NormalizedSyslog(a_);

    EXPECT_EQ(a_.ReadFile("/tmp/second.rc"), "0\n") << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_EQ(Boot(), InstalledSet());
    EXPECT_EQ(a_.ReadFile("/tmp/mounted.after-rerun"), "0\n");
    EXPECT_EQ(Counter(), "0\n");
    EXPECT_THAT(logs_, Contains(std::string("boot_stage:N taking back the boot partition an "
                                            "interrupted run left unlocked")));
    EXPECT_EQ(a_.ReadFile("/tmp/lock/updater.lock"), "");
}

INSTANTIATE_TEST_SUITE_P(Stages, BootUpdateLeftUnlockedAt,
                         ::testing::Values(BootKillCase{"Backup", "P:[1-3][0-9]:*"},
                                           BootKillCase{"Install", "P:[4-5][0-9]:*"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Killed inside its unlock: the note says "unlocking", and whether the
// counter was raised shows in the mount. The dead run is made to stop right
// after its mount by a shell in its place that mounts and raises as the
// unlock does, then leaves its note and dies.
TEST_F(BootUpdateLeftUnlocked, KilledInsideTheUnlockIsTakenBackByTheMount) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    const std::string updater = std::string(kUpd) + "/updater";
    const std::string note = std::string("boot-partition unlocking ") +
                             std::string(kBoot, std::strlen(kBoot) - 1) + "\n";
    const RunResult r =
        a_.Run({"/bin/sh", "-c",
                "mkdir -p /tmp/lock /tmp/bootmnt && printf '" + note +
                    "' >/tmp/lock/updater.lock && printf 1 >/proc/sys/kernel/xeto_install_flag && "
                    "mount -t ext2 /dev/xetoboot2 /tmp/bootmnt && " +
                    updater + "; echo $? >/tmp/second.rc"});
    logs_ = NormalizedSyslog(a_);
    EXPECT_EQ(a_.ReadFile("/tmp/second.rc"), "0\n") << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_EQ(Boot(), InstalledSet());
    EXPECT_EQ(Counter(), "0\n");
    EXPECT_THAT(logs_, Contains(std::string("boot_stage:N taking back the boot partition an "
                                            "interrupted run left unlocking")));
}

// A note of an earlier boot (the reboot unmounted the partition and reset
// the counter) is dropped, and the counter is not lowered for it. The
// simulator's counter does not reset, so the dead run's raise shows: the
// next run leaves it as it found it.
TEST_F(BootUpdateLeftUnlocked, NoteOfAnEarlierBootOnlyGoes) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    (void)KilledThen("P:[4-5][0-9]:*", "");
    ASSERT_EQ(a_.ReadFile("/tmp/first.rc"), "137\n");
    ASSERT_EQ(Counter(), "1\n");
    a_.SetProc("sys/kernel/random/boot_id", "0a0b0c0d-1111-2222-3333-444455556666\n");
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_EQ(Boot(), InstalledSet());
    EXPECT_EQ(Counter(), "1\n");
    EXPECT_THAT(logs_, Contains(std::string("boot_stage:N the boot partition was left unlocked "
                                            "by a run before the last reboot")));
    EXPECT_THAT(logs_, Not(Contains(::testing::HasSubstr("taking back"))));
    EXPECT_EQ(a_.ReadFile("/tmp/lock/updater.lock"), "");
}

// The lock cannot unmount a partition another process holds busy; the run
// still ends well, and its note keeps the mount for the next run, which
// unmounts it once the other process has let go instead of failing its
// unlock on it.
TEST_F(BootUpdateLeftUnlocked, MountABusyPartitionKeptIsTakenBackByTheNextRun) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    const std::string updater = std::string(kUpd) + "/updater";
    const RunResult r =
        a_.Run({"/bin/sh", "-c",
                "(until grep -q ' /tmp/bootmnt ' /proc/mounts; do :; done\n"
                " cd /tmp/bootmnt && until [ -e /tmp/let-go ]; do sleep 0.05; done) & b=$!\n" +
                    updater +
                    "; echo $? >/tmp/first.rc\n"
                    "cut -d' ' -f1,2,4 /tmp/lock/updater.lock >/tmp/note.after-first\n"
                    ": >/tmp/let-go; wait $b\n" +
                    updater +
                    "; echo $? >/tmp/second.rc\n"
                    "grep -c ' /tmp/bootmnt ' /proc/mounts >/tmp/mounted.after-rerun\n"});
    logs_ = NormalizedSyslog(a_);
    EXPECT_EQ(a_.ReadFile("/tmp/first.rc"), "0\n") << r.err;
    EXPECT_EQ(a_.ReadFile("/tmp/note.after-first"), "boot-partition unlocked 0\n");
    EXPECT_THAT(
        logs_, Contains("boot_stage:N the boot partition is still mounted at /tmp/bootmnt (busy)"));
    EXPECT_EQ(a_.ReadFile("/tmp/second.rc"), "0\n") << r.err;
    EXPECT_EQ(Progress(), "R:0");
    EXPECT_EQ(Boot(), InstalledSet());
    EXPECT_EQ(a_.ReadFile("/tmp/mounted.after-rerun"), "0\n");
    EXPECT_EQ(Counter(), "0\n");
    EXPECT_THAT(logs_, Contains(std::string("boot_stage:N taking back the boot partition an "
                                            "interrupted run left unlocked")));
}

// ---- power cuts -----------------------------------------------------------
//
// A power cut loses whatever had not reached the disk. The boot partition's
// disk is the loop device's backing file: the ext2 mount's dirty cache is not
// in it until the kernel writes it back. The run is held at the cut point (a
// copy frozen half-way, a checksum run of the verification, a progress
// stage, or its end), every process of the appliance is killed at once, and
// while the mount is still alive in the run's mount namespace (its teardown
// would unmount it and so write the cache back) the sandbox's shell copies
// the backing file: that copy is the disk after the cut. Two extremes bracket
// what the kernel had written back: `lost`, nothing since the mount (a run
// is far shorter than the 30 s after which dirty pages are written), and
// `written`, all of it (the flusher ran just before the cut: `sync -f` of
// the mount). The order in which a partial write-back lands is not modelled.
//
// The volume keeps everything the updater wrote on it, synced or not: the
// sandbox's volume is a tmpfs copied back after the run. That is the
// optimistic side for unsynced files only, and the updater relies on none:
// the saved images and the journal are synced before the first image is
// overwritten, and copies left without a journal are made afresh.
//
// Power on: /tmp (a tmpfs on the appliance) is empty, the kernel's install
// counter is 0, and a new loop device over the copy is "/dev/xetoboot2",
// mounted as found. Whether the appliance's boot checks the partition first
// is not known here, so `e2fsck -fn` must find nothing wrong with it: an
// `e2fsck -p` at boot would then only mark it clean, and the run over the
// partition as found stands for both.

// "cp" that, when its destination is the path in "/tmp/cut-cp", writes the
// first 1000 bytes there and freezes (the cut comes while it is half-way).
constexpr char kPowerCutCp[] =
    "#!/bin/sh\n"
    "if [ -e /tmp/cut-cp ]; then\n"
    "  d=$3\n"
    "  [ -d \"$d\" ] && d=$d/${2##*/}\n"
    "  if [ \"$d\" = \"$(cat /tmp/cut-cp)\" ]; then\n"
    "    rm -f /tmp/cut-cp\n"
    "    head -c 1000 \"$2\" >\"$d\"\n"
    "    : >/tmp/cut-now\n"
    "    exec sleep 600\n"
    "  fi\n"
    "fi\n"
    "exec /opt/cp \"$@\"\n";
// The host's cksum behind the appliance's, frozen at its first run while the
// progress record matches the pattern in "/tmp/cut-cksum".
constexpr char kPowerCutCksum[] =
    "#!/bin/sh\n"
    "if [ -e /tmp/cut-cksum ]; then\n"
    "  pat=$(cat /tmp/cut-cksum)\n"
    "  s=; read -r s </tmp/update.progress\n"
    "  case \"$s\" in $pat)\n"
    "    rm -f /tmp/cut-cksum\n"
    "    : >/tmp/cut-now\n"
    "    exec sleep 600 ;;\n"
    "  esac\n"
    "fi\n"
    "exec /opt/cksum \"$@\"\n";

// kAfterRun: the run ends while another process holds the mounted
// partition busy (its cwd there), so the lock cannot unmount it; the cut
// comes right after the run.
enum class CutAt { kCopy, kChecksum, kStage, kAfterRun };
struct Cut {
    CutAt at;
    const char *where;  // the copy's destination, a progress pattern, or ""
    bool written;       // the dirty cache had been written back
};
struct PowerCutCase {
    const char *name;
    std::vector<Cut> cuts;  // in consecutive runs; the run after the last one ends
    bool stagingFails;      // xz fails (-x): every run ends rolled back
};
void PrintTo(const PowerCutCase &c, std::ostream *os) {
    *os << c.name;
}

class BootUpdatePowerCut : public BootUpdateCut,
                           public ::testing::WithParamInterface<PowerCutCase> {
  protected:
    void SetUp() override {
        BootUpdateCut::SetUp();
        if (IsSkipped()) return;
        a_.AddShim("/bin/cp", kPowerCutCp);
        a_.AddShim("/usr/bin/cut-cksum", kPowerCutCksum);
        a_.SetEnv("XETO_HOST_CKSUM", "/usr/bin/cut-cksum");
        // Beside the boot partition's files, not among them.
        cutDir_ = old_ + "-cut";
        fs::create_directories(cutDir_);
        a_.AddBind(cutDir_, "/opt/powercut");
    }
    void TearDown() override {
        if (!cutDir_.empty()) fs::remove_all(cutDir_);
        BootUpdateCut::TearDown();
    }
    std::vector<std::string> Args() const {
        std::vector<std::string> args = {std::string(kUpd) + "/updater"};
        if (GetParam().stagingFails) args.emplace_back("-x");
        return args;
    }
    // Runs the updater until `cut`, cuts the power and copies the disk to
    // cutDir_/disk.img. The updater's exit status.
    int CutRun(const Cut &cut) {
        if (cut.at == CutAt::kCopy) a_.WriteFile("/tmp/cut-cp", cut.where);
        if (cut.at == CutAt::kChecksum) a_.WriteFile("/tmp/cut-cksum", cut.where);
        // The disk as the sandbox's shell sees it: the very file the loop
        // device writes to.
        const std::string disk = "/opt/bootdisk" + std::to_string(retired_.size()) + ".img";
        a_.AddBind(disk_->image(), disk, true);
        std::string updater;
        for (const std::string &arg : Args()) updater += arg + " ";
        const std::string script =
            // The cut kills every process of the sandbox's PID namespace but
            // its init and this shell, which is the namespace's command.
            "[ $$ = 2 ] || exit 99\n" +
            (cut.at == CutAt::kAfterRun
                 ? "(until grep -q ' /tmp/bootmnt ' /proc/mounts; do :; done\n"
                   " cd /tmp/bootmnt && exec sleep 600) &\n" +
                       updater + "& p=$!\nwait $p\necho $? >/opt/powercut/rc\n"
                 : updater +
                       "& p=$!\n"
                       "while :; do\n"
                       "  [ -e /tmp/cut-now ] && break\n"
                       "  s=; read -r s </tmp/update.progress 2>/dev/null\n"
                       "  case \"$s\" in " +
                       (cut.at == CutAt::kStage ? cut.where : "never") +
                       ") break ;; esac\n"
                       "  kill -0 $p 2>/dev/null || break\n"
                       "done\n") +
            // Every process stops before any is killed: none may see another
            // die and act on it (an updater whose copy dies would lock the
            // partition, and the unmount would write the cache back).
            "kill -STOP $p 2>/dev/null\n"
            "all() {\n"
            "  for d in /.proc/[0-9]*; do\n"
            "    q=${d##*/}; [ $q = 1 ] || [ $q = $$ ] || kill $1 $q 2>/dev/null\n"
            "  done\n"
            "}\n"
            "all -STOP\nall -KILL\n" +
            (cut.at == CutAt::kAfterRun ? "" : "wait $p\necho $? >/opt/powercut/rc\n") +
            "while :; do\n"
            "  left=\n"
            "  for d in /.proc/[0-9]*; do\n"
            "    q=${d##*/}; [ $q = 1 ] || [ $q = $$ ] || { left=1; kill -9 $q 2>/dev/null; }\n"
            "  done\n"
            "  [ -z \"$left\" ] && break\n"
            "done\n"
            "cut -d: -f1,2 /tmp/update.progress >/opt/powercut/seen\n"
            "if grep -q ' /tmp/bootmnt ' /proc/mounts; then\n"
            "  echo mounted >/opt/powercut/mount\n" +
            (cut.written ? "  sync -f /tmp/bootmnt\n" : "") +
            "else\n"
            "  echo unmounted >/opt/powercut/mount\n"
            "fi\n"
            "exec /opt/cp --sparse=always " +
            disk + " /opt/powercut/disk.img\n";
        const RunResult r = a_.Run({"/bin/sh", "-c", script});
        EXPECT_EQ(r.status, 0) << r.err;
        return std::atoi(Slurp(cutDir_ + "/rc").c_str());
    }
    // What `disk` holds of each image and of the checksum file: "old",
    // "new", "torn" or "missing"; then any other file it has.
    std::string Holds(const Files &disk) const {
        std::string out;
        const Files old = OldSet(), installed = InstalledSet();
        for (const auto &[name, bytes] : old) {
            const auto it = disk.find(name);
            const char *state = it == disk.end()                   ? "missing"
                                : it->second == bytes              ? "old"
                                : it->second == installed.at(name) ? "new"
                                                                   : "torn";
            out += (out.empty() ? "" : ", ") + name + " " + state;
        }
        for (const auto &[name, bytes] : disk)
            if (!old.count(name)) out += ", also " + name;
        return out;
    }
    // The state the cut left, as the table's cells. Checks that the disk
    // holds the package's images if the run said it had finished, else that
    // the old images survive the cut; and that a boot-time check would
    // repair nothing.
    std::vector<std::string> AfterCut(const Cut &cut) {
        const std::string found = cutDir_ + "/disk.img";
        const Files disk = FilesOn(found);
        const auto firstLine = [](const std::string &text) {
            return text.substr(0, text.find('\n'));
        };
        const std::string seen = firstLine(Slurp(cutDir_ + "/seen"));
        if (seen == "R:0") {
            EXPECT_EQ(Holds(disk), Holds(InstalledSet())) << "the run had finished";
        } else {
            for (const auto &[name, bytes] : OldSet()) {
                const auto it = disk.find(name);
                EXPECT_TRUE((it != disk.end() && it->second == bytes) || Saved(name) == bytes)
                    << "after the cut the old " << name << " survives nowhere";
            }
        }
        int status = -1;
        const std::string fsck = HostShell("e2fsck -fn " + ShellWord(found) + " 2>&1", &status);
        EXPECT_EQ(status, 0) << "the boot-time check would repair the partition:\n" << fsck;
        return {cut.written ? "written" : "lost", seen, firstLine(Slurp(cutDir_ + "/mount")),
                Holds(disk),
                a_.Exists("/volume1/xetob@ckup/install.journal") ? "journal" : "no journal"};
    }
    // The next boot: an empty /tmp, the install counter at rest, the disk as
    // the cut left it.
    void PowerOn() {
        retired_.push_back(std::move(disk_));
        disk_ = std::make_unique<LoopDevice>(LoopDevice::CopyOf{cutDir_ + "/disk.img"});
        ASSERT_TRUE(disk_->ok()) << disk_->why();
        a_.AddNode("/dev/xetoboot2", 'b', disk_->major(), disk_->minor());
        for (const auto &entry : fs::directory_iterator(a_.HostPath("/tmp")))
            fs::remove_all(entry.path());
        a_.SetProc("sys/kernel/xeto_install_flag", "0\n");
    }

    std::string cutDir_;
    // Disks of earlier boots: the sandbox still binds them.
    std::vector<std::unique_ptr<LoopDevice>> retired_;
};

// After every cut the old images survive (on the disk or saved), and the
// run after the last cut finishes: with a good package it completes the
// update, with one whose staging fails it ends rolled back to the old images.
TEST_P(BootUpdatePowerCut, NextRunFinishesTheUpdateOrItsRollBack) {
    const PowerCutCase &c = GetParam();
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    if (c.stagingFails) {
        a_.WriteFile(std::string(kUpd) + "/hda1.tgz", "archive");
        a_.AddShim("/usr/bin/xz", "#!/bin/sh\necho partial\nexit 1\n");
    }
    // The table's cells, the cuts' one after the other.
    std::vector<std::string> cells;
    for (const Cut &cut : c.cuts) {
        ASSERT_EQ(CutRun(cut), cut.at == CutAt::kAfterRun ? 0 : 128 + 9);
        const std::vector<std::string> state = AfterCut(cut);
        // The busy partition stayed mounted through the lock.
        if (cut.at == CutAt::kAfterRun) {
            ASSERT_EQ(state[2], "mounted");
        }
        cells.resize(state.size());
        for (size_t k = 0; k < state.size(); ++k)
            cells[k] += (cells[k].empty() ? "" : "; then ") + state[k];
        PowerOn();
        if (HasFatalFailure()) return;
    }
    const RunResult r = a_.Run(Args());
    const std::string boot = Holds(Boot());
    if (c.stagingFails) {
        EXPECT_EQ(r.status, 26) << r.err;
        EXPECT_EQ(Progress(), "C:-26");
        EXPECT_EQ(boot, Holds(OldSet()));
    } else {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Progress(), "R:0");
        EXPECT_EQ(boot, Holds(InstalledSet()));
    }
    EXPECT_FALSE(a_.Exists("/volume1/xetob@ckup/install.journal"));
    EXPECT_EQ(a_.ReadFile("/proc/sys/kernel/xeto_install_flag"), "0\n");
    if (const char *table = std::getenv("XETO_POWERCUT_TABLE")) {
        std::ofstream out(table, std::ios::app);
        out << "| " << c.name << " | ";
        for (const std::string &cell : cells) out << cell << " | ";
        out << r.status << " | " << Progress() << " | "
            << (boot == Holds(InstalledSet()) ? "new"
                : boot == Holds(OldSet())     ? "old"
                                              : "BROKEN: " + boot)
            << " |\n";
    }
}

// Each install copy with everything written back (with nothing, every copy
// leaves the disk as the backup's cut does: the partition as mounted, so the
// install is cut once and the verification after it); the backup, and the
// staging after the partition is locked again; the put-back of a cut
// install cut in turn; the roll-back after a failed staging cut once the old
// images are back; the end of a run whose partition could not be unmounted.
constexpr char kBootMnt[] = "/tmp/bootmnt/";
constexpr char kSaved[] = "/volume1/xetob@ckup/";
const std::string kMntZImage = std::string(kBootMnt) + "zImage";
const std::string kMntRamdisk = std::string(kBootMnt) + "rd.bin";
const std::string kMntVendor = std::string(kBootMnt) + "vendor";
const std::string kMntBootCksum = std::string(kBootMnt) + "boot_cksum.xeto";
const std::string kMntCksumNew = std::string(kBootMnt) + "checksum.xeto.new";
const std::string kSavedZImage = std::string(kSaved) + "zImage";

INSTANTIATE_TEST_SUITE_P(
    Points, BootUpdatePowerCut,
    ::testing::Values(
        PowerCutCase{"BackupOfKernelLost", {{CutAt::kCopy, kSavedZImage.c_str(), false}}, false},
        PowerCutCase{"InstallKernelLost", {{CutAt::kCopy, kMntZImage.c_str(), false}}, false},
        PowerCutCase{"InstallKernelWritten", {{CutAt::kCopy, kMntZImage.c_str(), true}}, false},
        PowerCutCase{"InstallRamdiskWritten", {{CutAt::kCopy, kMntRamdisk.c_str(), true}}, false},
        PowerCutCase{"InstallVendorWritten", {{CutAt::kCopy, kMntVendor.c_str(), true}}, false},
        PowerCutCase{
            "InstallBootCksumWritten", {{CutAt::kCopy, kMntBootCksum.c_str(), true}}, false},
        PowerCutCase{
            "InstallChecksumFileWritten", {{CutAt::kCopy, kMntCksumNew.c_str(), true}}, false},
        PowerCutCase{"VerifyLost", {{CutAt::kChecksum, "P:6*", false}}, false},
        PowerCutCase{"VerifyWritten", {{CutAt::kChecksum, "P:6*", true}}, false},
        PowerCutCase{"Staging", {{CutAt::kStage, "C:*", false}}, false},
        PowerCutCase{
            "PutBackCutAtTheBackup",
            {{CutAt::kCopy, kMntZImage.c_str(), true}, {CutAt::kCopy, kSavedZImage.c_str(), false}},
            false},
        PowerCutCase{"RollBackCutAtItsVerify", {{CutAt::kChecksum, "C:*", false}}, true},
        PowerCutCase{"AfterTheRunOnABusyPartition", {{CutAt::kAfterRun, "", false}}, false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xeto::test
