// Staging of the root-filesystem archive on a real data volume, run inside
// the appliance sandbox: the choice between decompressing and moving at the
// exact free-space boundary, the decompression child (progress while it
// runs, its failures and the clean-up of a partial archive), the group
// install tools, the packages and index database, and the backup of the
// system image files onto the system disk's root partition.
//
// The driver xeto_stage_rootfs (tests/drivers) sets up the run state as the
// update sequence does and calls UPDTStageRootfs or system_patch_file_get
// inside the sandbox. Volumes are tmpfs mounts of an exact size; "/bin/mount" and
// "/bin/umount" are shims that only record their calls, so "/tmpRoot" is a
// fixture folder (or a small volume).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/host_shell.h"

namespace xeto::test {
namespace {

using ::testing::ElementsAre;

// Where the driver is bound inside the sandbox; every run starts with this path as its program.
constexpr char kRunner[] = "/opt/stage_rootfs";
// The update folder holds an '@' on purpose, so each expected command line in the logs shows how
// paths are quoted.
constexpr char kUpd[] = "/tmp/upd@te";
constexpr char kVolume[] = "/volume1";
// Progress records are a stage letter, a colon, a value and a colon, padded with spaces; a
// finished staging leaves "C:70:      ".
constexpr char kProgress[] = "/tmp/update.progress";
// Written only by the mount shims, so its absence proves that the image backup never started.
constexpr char kMountLog[] = "/tmp/mount.log";
// The backup target on the root partition. Because mount is a shim, this is an ordinary folder
// below the sandbox's "/tmpRoot" unless a case mounts a small volume there.
constexpr char kPatchDir[] = "/tmpRoot/.xeto/patch";

constexpr char kRecordShim[] =
    "#!/bin/sh\n"
    "# Records the call instead of mounting; fails with $MOUNT_RC.\n"
    "echo \"${0##*/} $*\" >> /tmp/mount.log\n"
    "[ \"${0##*/}\" = mount ] && exit \"${MOUNT_RC:-0}\"\n"
    "exit 0\n";

// Decompression stand-in: writes $XZ_STEPS (KiB counts) one after another,
// $XZ_PAUSE seconds apart, then exits with $XZ_RC.
constexpr char kSteppingXz[] =
    "#!/bin/sh\n"
    "for kib in $XZ_STEPS; do\n"
    "    head -c $((kib * 1024)) /dev/zero\n"
    "    sleep \"$XZ_PAUSE\"\n"
    "done\n"
    "exit \"${XZ_RC:-0}\"\n";

// Writes a little, then kills the staging's decompression process (the
// parent of the shell that started this program) with SIGKILL.
constexpr char kKillingXz[] =
    "#!/bin/sh\n"
    "head -c 4096 /dev/zero\n"
    "child=$(cut -d' ' -f4 /.proc/$PPID/stat)\n"
    "kill -KILL \"$child\"\n"
    "sleep 1\n";

// XETO_DRIVER_DIR comes from the build; the driver binary there is bound to kRunner in SetUp.
const std::string kDriver = std::string(XETO_DRIVER_DIR) + "/xeto_stage_rootfs";

// Deterministic bytes that xz cannot shrink much.
std::string Noise(size_t n) {
    // A 32-bit xorshift generator with a fixed seed, keeping its low byte for each character.
    // Every run and every call with the same n gives the same bytes, so a decompressed target can
    // be compared byte for byte with what was archived.
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

// Sizes passed to the staging, in KiB as the "Require ... KB" log lines show. The decision adds
// all three together, so a negative field can pull the sum to zero or below.
struct Sizes {
    int64_t extract, packages, indexdb;
};

// Each test gets a fresh sandbox `a` with the driver, the recording mount shims and a package
// folder holding the five image files. Tests add volumes, archives and environment before calling
// Stage.
class Staging : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        // A skipped base fixture has no usable sandbox, so nothing further is set up.
        if (IsSkipped()) return;
        // Binds the driver into the sandbox at kRunner so a.Run can start it there.
        a.AddBind(kDriver, kRunner, true);
        a.AddShim("/bin/mount", kRecordShim);
        a.AddShim("/bin/umount", kRecordShim);
        a.MakeDir("/tmpRoot");
        a.MakeDir(kUpd);
        // Each image's content includes its own name, so a backup that swapped or mixed up files
        // fails the byte-for-byte checks in StagingBackup.
        for (const char *image : {"zImage", "rd.bin", "updater", "VERSION", "boot_cksum.xeto"}) {
            a.WriteFile(std::string(kUpd) + "/" + image, std::string("image ") + image + "\n");
        }
    }

    // hda1.tgz of the package: `raw` compressed with the host's xz.
    void Archive(const std::string &raw, const std::string &updDir = kUpd) {
        // xz runs on the host, so it reads and writes through host paths of the sandbox files. The
        // raw file is removed afterwards so it cannot be mistaken for staging output.
        const std::string tmp = a.HostPath("/tmp/raw");
        a.WriteFile("/tmp/raw", raw);
        int status = -1;
        // Preset -1 keeps compression fast; Noise input hardly shrinks, so the archive stays about
        // as large as the raw data.
        HostShell(
            "xz -c -1 " + ShellWord(tmp) + " > " + ShellWord(a.HostPath(updDir + "/hda1.tgz")),
            &status);
        ASSERT_EQ(status, 0);
        a.Remove("/tmp/raw");
    }

    // A root-filesystem tar holding `files` (below the appliance root), as
    // hda1.tgz.
    void TarArchive(const std::vector<std::string> &files, const std::string &updDir = kUpd) {
        // Files are written below /tmp/rootfs and tarred relative to it, so the archive's member
        // names are "sbin/lvm" and so on, the same names the group-install extraction asks for.
        const std::string dir = a.HostPath("/tmp/rootfs");
        for (const std::string &f : files) a.WriteFile("/tmp/rootfs/" + f, "tool " + f + "\n");
        std::string list;
        for (const std::string &f : files) list += " " + ShellWord(f);
        int status = -1;
        // The tar stream is piped straight into xz, giving hda1.tgz as an xz-compressed tar rather
        // than gzip.
        HostShell("cd " + ShellWord(dir) + " && tar -cf - " + list + " | xz -c > " +
                      ShellWord(a.HostPath(updDir + "/hda1.tgz")),
                  &status);
        ASSERT_EQ(status, 0);
        a.Remove("/tmp/rootfs");
    }

    // One package and an index database, so every run can check that both are moved to the volume.
    void Extras(const std::string &updDir = kUpd) {
        a.WriteFile(updDir + "/packages/pkg1.spk", "package one\n");
        a.WriteFile(updDir + "/indexdb.tgz", "index database\n");
    }

    RunResult Stage(int fDecompress, Sizes s, const std::string &updDir = kUpd,
                    const std::string &volume = kVolume) {
        // Driver argument order: mode, force-decompress flag, the three sizes, update folder,
        // volume. The flag is 1 to decompress whatever the sizes say.
        return a.Run({kRunner, "stage", std::to_string(fDecompress), std::to_string(s.extract),
                      std::to_string(s.packages), std::to_string(s.indexdb), updDir, volume});
    }

    // The run's syslog lines of the staging unit, as "unit:N text".
    std::vector<std::string> StagingLog() const {
        // The pid after "staging:" changes from run to run; it is replaced by N so whole lines can
        // be compared.
        static const std::regex prefix(R"(^staging:[0-9]+ )");
        std::vector<std::string> out;
        for (const SyslogLine &l : a.Syslog()) {
            if (!std::regex_search(l.text, prefix)) continue;
            // Every staging line must be logged at priority 3, syslog's error level; a line at any
            // other level fails here but is still returned.
            EXPECT_EQ(l.priority, 3) << l.text;
            out.push_back(std::regex_replace(l.text, prefix, "staging:N "));
        }
        return out;
    }

    // Sorted so it can be compared with the sorted name lists of the backup cases. A missing
    // folder gives an empty list rather than an error.
    std::vector<std::string> PatchDirFiles() const {
        std::vector<std::string> names;
        if (!a.Exists(kPatchDir)) return names;
        for (const auto &e : std::filesystem::directory_iterator(a.HostPath(kPatchDir))) {
            names.push_back(e.path().filename());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    Appliance a;
};

// Last line of every successful staging, including a move-only run without an archive.
const std::string kBackupDone =
    "staging:N successfully backup image for System Migration in path (/tmpRoot/.xeto/patch).";

// ---------------------------------------------------------------------------
// Decompress or move

struct DecideCase {
    // Used as the test name, so it must be a valid gtest name.
    const char *name;
    const char *volumeSize;
    Sizes sizes;
    int fDecompress;
    bool decompresses;
    // An empty string adds no line, because the test checks its first character.
    const char *log;  // line before "Decompress"/"Move", "" for none
};

// gtest prints a failing parameter with this, so the report shows the case name and not raw bytes.
void PrintTo(const DecideCase &c, std::ostream *os) {
    *os << c.name;
}

class StagingDecide : public Staging, public ::testing::WithParamInterface<DecideCase> {};

TEST_P(StagingDecide, DecompressesOrMovesTheArchive) {
    const DecideCase &c = GetParam();
    // 200 KiB of Noise: decompressing really writes 200 KiB, while the decision itself uses only
    // the sizes given.
    const std::string raw = Noise(200 * 1024);
    a.AddVolume(kVolume, c.volumeSize);
    Archive(raw);
    // Read before staging because a move removes hda1.tgz from the update folder.
    const std::string compressed = a.ReadFile(std::string(kUpd) + "/hda1.tgz");
    Extras();

    const RunResult r = Stage(c.fDecompress, c.sizes);
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<std::string> want;
    // Expected log: the optional reason line, the Decompress or Move line, then the backup line.
    if (*c.log) want.push_back(std::string("staging:N ") + c.log);
    want.push_back(c.decompresses ? "staging:N Decompress hda1.tgz to XetoUpgrade.tar"
                                  : "staging:N Move hda1.tgz to XetoUpgrade.tar.gz");
    want.push_back(kBackupDone);
    EXPECT_EQ(StagingLog(), want);
    if (c.decompresses) {
        EXPECT_EQ(a.ReadFile("/volume1/XetoUpgrade.tar"), raw);
        EXPECT_FALSE(a.Exists("/volume1/XetoUpgrade.tar.gz"));
    } else {
        EXPECT_EQ(a.ReadFile("/volume1/XetoUpgrade.tar.gz"), compressed);
        EXPECT_FALSE(a.Exists("/volume1/XetoUpgrade.tar"));
        // A move leaves nothing behind in the update folder.
        EXPECT_FALSE(a.Exists(std::string(kUpd) + "/hda1.tgz"));
    }
    EXPECT_EQ(a.ReadFile("/volume1/XetoUpgradePackages/pkg1.spk"), "package one\n");
    EXPECT_EQ(a.ReadFile("/volume1/XetoUpgradeIndexdb.tgz"), "index database\n");
    // Both branches end with the same final progress record.
    EXPECT_EQ(a.ReadFile(kProgress), "C:70:      ");
}

// A 20480 KiB volume has 20480 KiB free: decompressing needs S + 10240.
INSTANTIATE_TEST_SUITE_P(
    Space, StagingDecide,
    ::testing::Values(
        DecideCase{"ExactlyEnoughDecompresses", "20480k", {10238, 1, 1}, 0, true, ""},
        DecideCase{"OneKiBShortMoves",
                   "20480k",
                   {10239, 1, 1},
                   0,
                   false,
                   "Require 20481 KB > free space 20480 KB"},
        DecideCase{"ZeroSizesMove", "20480k", {0, 0, 0}, 0, false, "Bad parameters 0"},
        DecideCase{"NegativeSumMoves", "20480k", {5, -10, 0}, 0, false, "Bad parameters -5"},
        DecideCase{"SizesBeyondInt64Move",
                   "20480k",
                   {INT64_MAX, 1, 1},
                   0,
                   false,
                   "Require 9223372036854775807 KB > free space 20480 KB"},
        DecideCase{"ForcedDecompressIgnoresSizes", "20480k", {INT64_MAX, 1, 1}, 1, true, ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Without hda1.tgz neither Decompress nor Move is logged, yet the run succeeds and reaches 'C' 70.
TEST_F(Staging, WithoutArchiveOnlyPackagesAndIndexdbAreMoved) {
    a.AddVolume(kVolume, "16M");
    Extras();
    const RunResult r = Stage(1, {100, 1, 1});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(StagingLog(), std::vector<std::string>{kBackupDone});
    EXPECT_EQ(a.ReadFile("/volume1/XetoUpgradePackages/pkg1.spk"), "package one\n");
    EXPECT_EQ(a.ReadFile("/volume1/XetoUpgradeIndexdb.tgz"), "index database\n");
    EXPECT_FALSE(a.Exists("/volume1/XetoUpgrade.tar"));
    EXPECT_FALSE(a.Exists("/volume1/XetoUpgrade.tar.gz"));
    EXPECT_EQ(a.ReadFile(kProgress), "C:70:      ");
}

// What an earlier, never booted staging left is replaced, not mixed in.
TEST_F(Staging, StagedItemsOfAnEarlierRunAreReplaced) {
    // A fresh sandbox `b` for each mode keeps the leftovers of one pass from affecting the other;
    // the fixture's `a` is not used here.
    for (const int fDecompress : {0, 1}) {
        SCOPED_TRACE(fDecompress ? "decompress" : "move");
        Appliance b;
        b.AddBind(kDriver, kRunner, true);
        b.AddShim("/bin/mount", kRecordShim);
        b.AddShim("/bin/umount", kRecordShim);
        b.AddVolume(kVolume, "16M");
        // Leftovers of every kind the staging creates, so each pass can check that neither stale
        // form of the archive survives next to the new one.
        b.WriteFile("/volume1/XetoUpgrade.tar", "old tar");
        b.WriteFile("/volume1/XetoUpgrade.tar.gz", "old tar.gz");
        b.WriteFile("/volume1/XetoUpgradePackages/old.spk", "old");
        b.WriteFile("/volume1/XetoUpgradeIndexdb.tgz", "old index");
        b.WriteFile(std::string(kUpd) + "/packages/pkg1.spk", "package one\n");
        b.WriteFile(std::string(kUpd) + "/indexdb.tgz", "index database\n");
        b.WriteFile("/tmp/raw", "new root");
        int status = -1;
        HostShell("xz -c " + ShellWord(b.HostPath("/tmp/raw")) + " > " +
                      ShellWord(b.HostPath(std::string(kUpd) + "/hda1.tgz")),
                  &status);
        ASSERT_EQ(status, 0);
        // Without -x, 100000 KiB do not fit on the volume: the archive is moved.
        const RunResult r = b.Run(
            {kRunner, "stage", std::to_string(fDecompress), "100000", "0", "0", kUpd, kVolume});
        ASSERT_EQ(r.status, 0) << r.err;
        if (fDecompress) {
            EXPECT_EQ(b.ReadFile("/volume1/XetoUpgrade.tar"), "new root");
            EXPECT_FALSE(b.Exists("/volume1/XetoUpgrade.tar.gz"));
        } else {
            EXPECT_FALSE(b.Exists("/volume1/XetoUpgrade.tar"));
            EXPECT_TRUE(b.Exists("/volume1/XetoUpgrade.tar.gz"));
        }
        EXPECT_EQ(b.ReadFile("/volume1/XetoUpgradePackages/pkg1.spk"), "package one\n");
        // The new package must replace the old folder: moving the package folder into an existing
        // folder would leave old.spk or a nested "packages" folder.
        EXPECT_FALSE(b.Exists("/volume1/XetoUpgradePackages/old.spk"));
        EXPECT_FALSE(b.Exists("/volume1/XetoUpgradePackages/packages"));
        EXPECT_EQ(b.ReadFile("/volume1/XetoUpgradeIndexdb.tgz"), "index database\n");
    }
}

// Falling back from a failed statfs to a move must not hide the move's own failure.
TEST_F(Staging, VolumeThatCannotBeQueriedMovesAndAFailedMoveFails) {
    a.AddVolume(kVolume, "16M");
    Archive("root");
    Extras();
    // No such folder on the volume: statfs fails, and so does the move.
    const RunResult r = Stage(0, {100, 1, 1}, kUpd, "/volume1/gone");
    // Status 1 follows from the failed move, not from the failed statfs.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(StagingLog(),
                ElementsAre("staging:N Failed to statfs /volume1/gone [No such file or directory]",
                            "staging:N Move hda1.tgz to XetoUpgrade.tar.gz",
                            "staging:N UPDTExecute(/bin/mv -f '/tmp/upd@te/hda1.tgz' "
                            "'/volume1/gone/XetoUpgrade.tar.gz') fail.",
                            "staging:N Fail to move/extract hda1 and packages!!"));
    // Nothing after the archive ran: no 'C' 70, packages and images untouched.
    EXPECT_FALSE(a.Exists(kProgress));
    // A failed move leaves the source archive and the packages in the update folder.
    EXPECT_TRUE(a.Exists(std::string(kUpd) + "/hda1.tgz"));
    EXPECT_TRUE(a.Exists(std::string(kUpd) + "/packages/pkg1.spk"));
    EXPECT_FALSE(a.Exists(kMountLog));
}

// ---------------------------------------------------------------------------
// The decompression child

struct ChildCase {
    // Same naming rule as DecideCase.
    const char *name;
    // With "", the host's xz does the work and the shell variables below have no effect.
    const char *xz;                     // shim, or "" for the host's xz
    const char *steps;                  // XZ_STEPS
    const char *rc;                     // XZ_RC
    const char *volume;                 // size
    std::vector<std::string> extraLog;  // staging lines between Decompress and Fail
};

void PrintTo(const ChildCase &c, std::ostream *os) {
    *os << c.name;
}

// Logged by the decompression process itself.
const char kXzFailed[] =
    "staging:N UPDTExecute(/usr/bin/xz -cd '/tmp/upd@te/hda1.tgz' > '/volume1/XetoUpgrade.tar') "
    "fail.";

class StagingChildFails : public Staging, public ::testing::WithParamInterface<ChildCase> {};

TEST_P(StagingChildFails, FailsAndRemovesWhatWasStaged) {
    const ChildCase &c = GetParam();
    a.AddVolume(kVolume, c.volume);
    // The shim replaces /usr/bin/xz only inside the sandbox.
    if (*c.xz) a.AddShim("/usr/bin/xz", c.xz);
    a.SetEnv("XZ_STEPS", c.steps);
    // No pause: the failure comes as fast as the shim can write.
    a.SetEnv("XZ_PAUSE", "0");
    a.SetEnv("XZ_RC", c.rc);
    // Noise: xz would write zeros as a sparse file that needs no room.
    Archive(Noise(1024 * 1024));
    Extras();
    // Left over from an earlier run: the clean-up removes them too.
    a.WriteFile("/volume1/XetoUpgrade.tar.gz", "old");
    a.WriteFile("/volume1/XetoUpgradePackages/old.spk", "old");

    // Forced decompression of a 1024 KiB estimate, so every failure happens inside the child and
    // not in the decision.
    const RunResult r = Stage(1, {1024, 0, 0});
    EXPECT_EQ(r.status, 1);
    std::vector<std::string> want = {"staging:N Decompress hda1.tgz to XetoUpgrade.tar"};
    want.insert(want.end(), c.extraLog.begin(), c.extraLog.end());
    want.push_back("staging:N Fail to move/extract hda1 and packages!!");
    std::vector<std::string> log = StagingLog();
    // The child's pid is not known in advance.
    for (std::string &l : log) l = std::regex_replace(l, std::regex("process [0-9]+"), "process P");
    EXPECT_EQ(log, want);
    EXPECT_FALSE(a.Exists("/volume1/XetoUpgrade.tar"));
    EXPECT_FALSE(a.Exists("/volume1/XetoUpgrade.tar.gz"));
    EXPECT_FALSE(a.Exists("/volume1/XetoUpgradePackages"));
    // A failed staging removes only what reached the volume; the source packages stay in the
    // update folder.
    EXPECT_TRUE(a.Exists(std::string(kUpd) + "/packages/pkg1.spk"));
    // No mount call: the backup step is skipped after a failure.
    EXPECT_FALSE(a.Exists(kMountLog));
    // A record, if the child lived long enough for one, is a decompression
    // value, never the 'C' 70 of success.
    if (a.Exists(kProgress)) {
        EXPECT_NE(a.ReadFile(kProgress).substr(0, 5), "C:70:");
    }
}

INSTANTIATE_TEST_SUITE_P(Children, StagingChildFails,
                         ::testing::Values(
                             // The real xz runs out of room on a 64 KiB volume.
                             ChildCase{"VolumeTooSmallForced", "", "", "0", "64k", {kXzFailed}},
                             // The target exists, but xz said it failed.
                             ChildCase{"XzExitsOne", kSteppingXz, "8", "1", "16M", {kXzFailed}},
                             ChildCase{"KilledBySignal",
                                       kKillingXz,
                                       "",
                                       "0",
                                       "16M",
                                       {"staging:N decompression process P ended by signal 9"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// Records every distinct progress record while the staging runs.
class ProgressWatch {
  public:
    // Polls the file every 2 ms on its own thread until Stop; the file may not exist yet, and
    // opening and reading it may race with writes.
    explicit ProgressWatch(std::string path) : path_(std::move(path)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                FILE *f = std::fopen(path_.c_str(), "r");
                if (f != nullptr) {
                    // At most 31 bytes are read into a zeroed buffer, so sscanf always sees a
                    // terminated string.
                    char buf[32] = {};
                    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
                    std::fclose(f);
                    char stage = 0;
                    int value = 0;
                    // Needs both the stage letter and a number; an empty or half-written file is
                    // skipped and the next poll tries again.
                    if (n > 0 && std::sscanf(buf, "%c:%d:", &stage, &value) == 2) {
                        const std::string rec = std::string(1, stage) + std::to_string(value);
                        // Only changes are kept, e.g. "C17", "C35", with no run of repeats, so the
                        // list has one entry per record written.
                        if (seen_.empty() || seen_.back() != rec) seen_.push_back(rec);
                    }
                }
                usleep(2000);
            }
        });
    }
    // seen_ is written only by the thread; reading it after join needs no lock.
    std::vector<std::string> Stop() {
        stop_ = true;
        thread_.join();
        return seen_;
    }

  private:
    std::string path_;
    // Atomic because the constructor's thread reads it while Stop sets it.
    std::atomic<bool> stop_{false};
    std::vector<std::string> seen_;
    std::thread thread_;
};

struct ProgressCase {
    const char *name;
    const char *steps;
    // Estimate passed as the extract size; progress is the target's share of it.
    int64_t expectKiB;
    // Also the exact largest value, since the test requires it to be reached.
    int maxValue;  // largest 'C' value while decompressing
};

void PrintTo(const ProgressCase &c, std::ostream *os) {
    *os << c.name;
}

class StagingProgress : public Staging, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(StagingProgress, ReportsTheTargetsShareOfSeventy) {
    const ProgressCase &c = GetParam();
    a.AddVolume(kVolume, "16M");
    a.AddShim("/usr/bin/xz", kSteppingXz);
    a.SetEnv("XZ_STEPS", c.steps);
    // 1.3 s between steps gives the staging time to write a record for each size before the next
    // step.
    a.SetEnv("XZ_PAUSE", "1.3");
    Archive("root");

    ProgressWatch watch(a.HostPath(kProgress));
    // Forced decompress with only the extract size, so the estimate is exactly expectKiB.
    const RunResult r = Stage(1, {c.expectKiB, 0, 0});
    const std::vector<std::string> seen = watch.Stop();
    ASSERT_EQ(r.status, 0) << r.err;

    // Records only grow while the target grows; every one is a 'C' value.
    ASSERT_FALSE(seen.empty());
    // "between" counts values strictly between 0 and 70, proving that progress was reported
    // mid-run and not only at the end.
    int last = -1, largest = -1, between = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i][0], 'C') << seen[i];
        const int v = std::atoi(seen[i].c_str() + 1);
        EXPECT_GE(v, 0);
        // Values follow written KiB × 70 / estimate, truncated, with no upper clamp: 150 KiB of
        // 100 gives 105.
        EXPECT_LE(v, c.maxValue);
        if (v > 0 && v < 70) ++between;
        largest = std::max(largest, v);
        // The final 'C' 70 may follow a larger value of a target beyond E.
        if (i + 1 < seen.size()) {
            EXPECT_GE(v, last) << seen[i];
        }
        last = v;
    }
    EXPECT_EQ(largest, c.maxValue);
    EXPECT_GE(between, 1);
    // The final record is 'C' 70 whatever the target's size was.
    EXPECT_EQ(seen.back(), "C70");
}

INSTANTIATE_TEST_SUITE_P(Targets, StagingProgress,
                         ::testing::Values(
                             // 25, 50, 75 and 100 KiB of 100: 17, 35, 52, 70.
                             ProgressCase{"GrowsToTheEstimate", "25 25 25 25", 100, 70},
                             // 30 then 150 KiB of 100: 21, then 105.
                             ProgressCase{"GrowsBeyondTheEstimate", "30 120", 100, 105}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Staging, CallerIgnoringSigchldStillGetsTheChildsStatus) {
    a.AddVolume(kVolume, "16M");
    // As the test name states, the caller ignores SIGCHLD. Under POSIX a child of such a process
    // may be reaped with no status left to collect, so success here shows the exit status was
    // still read.
    a.SetEnv("STAGE_IGNORE_SIGCHLD", "1");
    const std::string raw = Noise(64 * 1024);
    Archive(raw);
    const RunResult r = Stage(1, {64, 0, 0});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.ReadFile("/volume1/XetoUpgrade.tar"), raw);
    EXPECT_EQ(a.ReadFile(kProgress), "C:70:      ");
}

// ---------------------------------------------------------------------------
// Group install tools

TEST_F(Staging, GroupInstallTakesTheToolsFromTheArchive) {
    a.AddVolume(kVolume, "16M");
    // The presence of this file selects the group-install path, logged as "Get tools for group
    // install".
    a.WriteFile("/tmp/lock.grinst", "");
    // etc/other is present so the test can prove that only the named tools are extracted.
    TarArchive({"sbin/lvm", "usr/xeto/bin/spacetool", "lib/modules/dm-mod.ko", "etc/other"});
    const RunResult r = Stage(1, {100, 0, 0});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(StagingLog(),
              (std::vector<std::string>{"staging:N Decompress hda1.tgz to XetoUpgrade.tar",
                                        "staging:N Get tools for group install", kBackupDone}));
    EXPECT_EQ(a.ReadFile("/volume1/sbin/lvm"), "tool sbin/lvm\n");
    EXPECT_EQ(a.ReadFile("/volume1/usr/xeto/bin/spacetool"), "tool usr/xeto/bin/spacetool\n");
    EXPECT_EQ(a.ReadFile("/volume1/lib/modules/dm-mod.ko"), "tool lib/modules/dm-mod.ko\n");
    EXPECT_FALSE(a.Exists("/volume1/etc/other"));
    // Extracting the tools leaves the decompressed archive in place.
    EXPECT_TRUE(a.Exists("/volume1/XetoUpgrade.tar"));
}

TEST_F(Staging, GroupInstallWithoutTheModuleStillSucceeds) {
    a.AddVolume(kVolume, "16M");
    a.WriteFile("/tmp/lock.grinst", "");
    // The module is optional: the extraction that names the tools succeeds without it.
    TarArchive({"sbin/lvm", "usr/xeto/bin/spacetool"});
    const RunResult r = Stage(1, {100, 0, 0});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.ReadFile("/volume1/sbin/lvm"), "tool sbin/lvm\n");
    EXPECT_FALSE(a.Exists("/volume1/lib/modules/dm-mod.ko"));
}

TEST_F(Staging, GroupInstallWithoutTheToolsFailsAndCleansUp) {
    a.AddVolume(kVolume, "16M");
    a.WriteFile("/tmp/lock.grinst", "");
    // The tools are missing from the tar, so the extraction fails, the run fails and the staged
    // tar is removed.
    TarArchive({"lib/modules/dm-mod.ko"});
    const RunResult r = Stage(1, {100, 0, 0});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(StagingLog(),
              (std::vector<std::string>{
                  "staging:N Decompress hda1.tgz to XetoUpgrade.tar",
                  "staging:N Get tools for group install",
                  "staging:N UPDTExecute(/bin/tar -xf '/volume1/XetoUpgrade.tar' -C '/volume1' "
                  "sbin/lvm usr/xeto/bin/spacetool) fail.",
                  "staging:N Fail to move/extract hda1 and packages!!"}));
    EXPECT_FALSE(a.Exists("/volume1/XetoUpgrade.tar"));
}

// Paths from outside are data in every command line.
TEST_F(Staging, ShellSyntaxInTheUpdateDirAndVolumeIsData) {
    // Covers a space, ';', '$(...)', both quote kinds and backquotes; ${IFS} stands for a space
    // inside the substitutions. If any of these reached a shell unquoted, touch would create
    // /tmp/pwned.
    const std::string upd = "/tmp/upd @te;$(touch${IFS}/tmp/pwned)'`touch${IFS}/tmp/pwned`\"";
    const std::string vol = "/volume1/v $(x)'";
    a.AddVolume(kVolume, "16M");
    // Created in advance because the volume path is a folder inside the mounted volume.
    a.MakeDir(vol);
    a.WriteFile("/tmp/lock.grinst", "");
    a.MakeDir(upd);
    TarArchive({"sbin/lvm", "usr/xeto/bin/spacetool"}, upd);
    Extras(upd);
    const RunResult r = Stage(1, {100, 0, 0}, upd, vol);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(a.Exists(vol + "/XetoUpgrade.tar"));
    EXPECT_TRUE(a.Exists(vol + "/sbin/lvm"));
    EXPECT_TRUE(a.Exists(vol + "/XetoUpgradePackages/pkg1.spk"));
    EXPECT_TRUE(a.Exists(vol + "/XetoUpgradeIndexdb.tgz"));
    EXPECT_FALSE(a.Exists("/tmp/pwned"));
}

// ---------------------------------------------------------------------------
// Image backup onto the system disk's root partition

struct BackupCase {
    const char *name;
    bool usbBoot;
    // One of the five image file names.
    const char *missing;               // image left out of the package, "" for none
    // "0" lets the backup run; any other code makes mount fail.
    const char *mountRc;               // of the mount shim
    const char *tmpRootSize;           // a small volume as "/tmpRoot", "" for a plain folder
    // A size here replaces zImage with that many bytes of Noise.
    size_t zImageSize;                 // 0: the small default image
    std::vector<std::string> present;  // in "/tmpRoot/.xeto/patch" afterwards
    const char *partial;               // a copy cut short, "" for none
    // Expected log lines after "Move".
    std::vector<std::string> log;      // after the "Move" line
};

void PrintTo(const BackupCase &c, std::ostream *os) {
    *os << c.name;
}

class StagingBackup : public Staging, public ::testing::WithParamInterface<BackupCase> {};

// Zero sizes force a move, so the archive step never depends on the backup.
TEST_P(StagingBackup, CopiesTheImagesAndNeverFails) {
    const BackupCase &c = GetParam();
    a.AddVolume(kVolume, "16M");
    if (*c.tmpRootSize) a.AddVolume("/tmpRoot", c.tmpRootSize);
    // Value "1" selects the five-image set with boot_cksum.xeto; "0" selects four.
    a.SetProc("sys/kernel/xeto_dyn_module", c.usbBoot ? "1\n" : "0\n");
    a.SetEnv("MOUNT_RC", c.mountRc);
    // When mount succeeds the folder is emptied first, so "stale" must be gone; when mount fails
    // it is left alone.
    a.WriteFile("/tmpRoot/.xeto/patch/stale", "from an earlier update");
    if (*c.missing) a.Remove(std::string(kUpd) + "/" + c.missing);
    if (c.zImageSize) a.WriteFile(std::string(kUpd) + "/zImage", Noise(c.zImageSize));
    Archive("root");

    const RunResult r = Stage(0, {0, 0, 0});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want = {"staging:N Bad parameters 0",
                                     "staging:N Move hda1.tgz to XetoUpgrade.tar.gz"};
    want.insert(want.end(), c.log.begin(), c.log.end());
    EXPECT_EQ(StagingLog(), want);
    const bool mounted = std::string(c.mountRc) == "0";
    // Unmounts with -f even after a failed mount, and in every case.
    EXPECT_EQ(a.ReadFile(kMountLog),
              std::string("mount /dev/sda1 /tmpRoot\n") + "umount -f /tmpRoot\n");
    EXPECT_EQ(PatchDirFiles(), mounted ? c.present : std::vector<std::string>{"stale"});
    for (const std::string &f : c.present) {
        // A partial copy is expected to differ, so it is skipped.
        if (f == c.partial) continue;
        EXPECT_EQ(a.ReadFile(std::string(kPatchDir) + "/" + f),
                  a.ReadFile(std::string(kUpd) + "/" + f));
    }
    EXPECT_TRUE(a.Exists("/volume1/XetoUpgrade.tar.gz"));
    // Backup failures never change the status or the final progress record.
    EXPECT_EQ(a.ReadFile(kProgress), "C:70:      ");
}

const char kCopyFail[] =
    "staging:N fail to backup image files. file(rd.bin), to path(/tmpRoot/.xeto/patch), "
    "WEXITSTATUS()=1";
const char kCopyFailZ[] =
    "staging:N fail to backup image files. file(zImage), to path(/tmpRoot/.xeto/patch), "
    "WEXITSTATUS()=1";
const char kBackUpFail[] = "staging:N fail to back up image to /tmpRoot/.xeto/patch";

INSTANTIATE_TEST_SUITE_P(
    Images, StagingBackup,
    ::testing::Values(BackupCase{"JuniorCopiesFour",
                                 false,
                                 "",
                                 "0",
                                 "",
                                 0,
                                 {"VERSION", "rd.bin", "updater", "zImage"},
                                 "",
                                 {kBackupDone}},
                      BackupCase{"BootPartitionCopiesFive",
                                 true,
                                 "",
                                 "0",
                                 "",
                                 0,
                                 {"VERSION", "boot_cksum.xeto", "rd.bin", "updater", "zImage"},
                                 "",
                                 {kBackupDone}},
                      // zImage is copied before the missing rd.bin stops the backup.
                      BackupCase{"MissingImage",
                                 false,
                                 "rd.bin",
                                 "0",
                                 "",
                                 0,
                                 {"zImage"},
                                 "",
                                 {"staging:N can't stat file rd.bin", kCopyFail, kBackUpFail}},
                      BackupCase{"MountFails",
                                 false,
                                 "",
                                 "32",
                                 "",
                                 0,
                                 {},
                                 "",
                                 {"staging:N fail to mount root partition at /tmpRoot"}},
                      // Short of room: logged, tried anyway, and the copy fails.
                      BackupCase{"NotEnoughSpace",
                                 false,
                                 "",
                                 "0",
                                 "64k",
                                 200 * 1024,
                                 {"zImage"},
                                 "zImage",
                                 {"staging:N not enough space.", kCopyFailZ, kBackUpFail}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The list of image files

struct ListCase {
    // The size is the driver's single argument, passed as text; the output is the count, then that
    // many names in fixed order.
    const char *name;
    bool usbBoot;
    const char *size;
    int status;
    const char *out;
    std::vector<std::string> log;
};

void PrintTo(const ListCase &c, std::ostream *os) {
    *os << c.name;
}

class PatchFileList : public Staging, public ::testing::WithParamInterface<ListCase> {};

TEST_P(PatchFileList, ListsTheImagesThatFit) {
    const ListCase &c = GetParam();
    a.SetProc("sys/kernel/xeto_dyn_module", c.usbBoot ? "1\n" : "0\n");
    // "patch-files" mode runs only the list step: no volume, archive or mount.
    const RunResult r = a.Run({kRunner, "patch-files", c.size});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(StagingLog(), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PatchFileList,
    ::testing::Values(ListCase{"Junior", false, "1024", 0, "4 zImage rd.bin updater VERSION\n", {}},
                      ListCase{"BootPartition",
                               true,
                               "1024",
                               0,
                               "5 zImage rd.bin updater VERSION boot_cksum.xeto\n",
                               {}},
                      ListCase{"ExactlyFiveSlots",
                               true,
                               "320",
                               0,
                               "5 zImage rd.bin updater VERSION boot_cksum.xeto\n",
                               {}},
                      ListCase{"TwoSlots", true, "191", 0, "2 zImage rd.bin\n", {}},
                      ListCase{"NoSlot", false, "63", 0, "0\n", {}},
                      ListCase{
                          "ZeroSize", false, "0", 1, "", {"staging:N parameter cannot be NULL"}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xeto::test
