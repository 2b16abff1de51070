// Power cuts, kills and concurrent runs during a whole junior update of the
// demo kind: the new kernel grows by two erase blocks and takes them from
// the ramdisk's partition, which moves up (with the package's new ramdisk,
// or rewritten from its saved copy when the package has none). The same
// update as a group update (-g), and one whose ramdisk cannot be written, so
// that the cut lands in its roll-back.
//
// For a cut after K flash operations the scenario records the state the
// cut left (each image old / new / torn, the FIS directory, the journal,
// "b@ckup", the progress record, the updater's lock, the boot partition's
// semaphore and the install counter), powers on, runs the same update again
// and records its outcome. Every case asserts:
//   (a) no run ends 'R' 0 with an image in flash other than the package's;
//   (b) after an interrupted run the next one completes the update or puts
//       the old images back byte for byte;
//   (c) until then the old content of every partition survives, in the
//       flash or in "b@ckup";
//   (d) a second run started beside a running one changes nothing;
//   (e) no file of the volume but the package's staged parts and the
//       update's own files changes;
// and that a dead run leaves no lock, semaphore or install counter held.
//
// CI runs a handful of cut points, picked by what the operation does (the
// kernel's first write, its directory entry, the ramdisk's erase, ...), so
// that they stay in place when the number of operations changes. With
// XETO_POWERCUT_ALL=1 every K from 0 to the number of flash operations of
// the update is run (every Nth with XETO_POWERCUT_STRIDE=N), and with
// XETO_POWERCUT_TABLE=FILE a markdown table of them is written there
// (scripts/powercut-study.sh runs both).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "support/junior_package.h"

namespace xeto::test {
namespace {

constexpr uint32_t kZImageBase = 0x40000;
constexpr uint32_t kOldZImageSize = 0x200000;
constexpr uint32_t kOldRdBase = 0x240000;
constexpr uint32_t kOldRdSize = 0x580000;
constexpr uint32_t kNewRdBase = 0x260000;
constexpr size_t kOldRdLength = 3000000;  // OldJuniorFlash()

struct Kind {
    const char *name;
    bool withRd;                      // the package carries rd.bin
    bool group = false;               // run with -g
    std::vector<std::string> faults;  // armed from the start of the first run
};
const Kind kDemo{"demo", true, false, {}};
const Kind kNoRd{"no_rd", false, false, {}};
const Kind kGroup{"group", true, true, {}};
// The ramdisk cannot be written (all three attempts fail): the update rolls
// back, and the cut lands in the roll-back.
const Kind kRollBack{"rollback", true, false, {"fail write rd.gz 3"}};

std::vector<std::pair<std::string, std::string>> PackageOf(const Kind &kind) {
    std::vector<std::pair<std::string, std::string>> images = {{"zImage", DemoZImage()}};
    if (kind.withRd) images.push_back({"rd.bin", DemoRd()});
    return images;
}

std::string UpdaterCommand(const Kind &kind) {
    return std::string(kJuniorUpdater) + (kind.group ? " -g" : "");
}

std::vector<std::string> UpdaterArgv(const Kind &kind) {
    std::vector<std::string> argv = {kJuniorUpdater};
    if (kind.group) argv.push_back("-g");
    return argv;
}

// What the ramdisk's partition holds once the update is done.
std::string ExpectedRd(const Kind &kind, const std::string &before) {
    return kind.withRd ? DemoRd() : before.substr(kOldRdBase, kOldRdLength);
}

// Shell lines run in the appliance right after the first run ended: the
// state of the updater's lock, of the boot partition's semaphore (its value,
// "none" where the set was never made) and the exit status, in /tmp/first.*.
// The lock reads "freed" when it came free within two seconds: a run killed
// while it started a command leaves that child holding the lock until it
// has become the command (the lock is not inherited past that).
constexpr char kAfterFirst[] =
    "echo $rc >/tmp/first.rc\n"
    "l=/tmp/lock/updater.lock\n"
    "if [ ! -e $l ]; then echo none; elif flock -n $l true; then echo free; "
    "elif flock -w 2 $l true; then echo freed; else echo held; fi >/tmp/first.lock\n"
    "id=$(ipcs -s | awk '$1 == \"0x86526260\" { print $2 }')\n"
    "if [ -z \"$id\" ]; then echo none; else ipcs -s -i $id | awk '$1 == \"0\" { print $2 }'; fi "
    ">/tmp/first.sem\n";

// A loop that waits until the progress record matches the shell pattern
// `stage` (or the run `$p` has ended), then leaves what it saw in
// /tmp/first.seen.
std::string WaitForStage(const std::string &stage) {
    return "while :; do s=; read -r s </tmp/update.progress 2>/dev/null; case \"$s\" in " + stage +
           ") break ;; esac; kill -0 $p 2>/dev/null || break; done\n"
           "echo \"$s\" | cut -d: -f1,2 >/tmp/first.seen\n";
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Every file below `root` (host path) with its content, but the ones an
// update may create, move or remove: the package's staged parts, the
// staged results, and the update's own "b@ckup" and journal.
std::map<std::string, std::string> VolumeFiles(const std::string &root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().string().substr(root.size());
        for (const char *skip : {"/upd@te/b@ckup", "/upd@te/update.journal", "/upd@te/hda1.tgz",
                                 "/upd@te/packages", "/upd@te/indexdb.tgz", "/XetoUpgrade"}) {
            if (rel.rfind(skip, 0) == 0) goto next;
        }
        if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            files[rel].assign(std::istreambuf_iterator<char>(in), {});
        } else {
            files[rel] = "<dir>";
        }
    next:;
    }
    return files;
}

// One flash operation of a whole update, as the simulator traced it:
// "mtd1 write", "mtd5 fis \"zImage\"", ...
struct FlashOp {
    std::string file, op, args, result;
};

// The flash operations (the ones a power cut counts) in the trace.
std::vector<FlashOp> FlashOps(const std::string &trace) {
    std::vector<FlashOp> ops;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string seq, pid;
        FlashOp op;
        words >> seq >> pid >> op.file >> op.op;
        if (op.file.rfind("mtd", 0) != 0) continue;
        bool counted = false;
        for (const char *kind :
             {"write", "erase", "lock", "unlock", "geometry", "fis", "format", "partition"})
            counted = counted || op.op == kind;
        if (!counted) continue;
        std::getline(words, op.args);
        const size_t eq = op.args.rfind(" = ");
        if (eq != std::string::npos) {
            op.result = op.args.substr(eq + 3);
            op.args.erase(eq);
        }
        ops.push_back(op);
    }
    return ops;
}

struct Observation {
    int k = -1;
    std::string cutAt;  // the operation the power failed on, or the stage of a kill
    std::string zImage, rd, fis;
    bool journal = false, backup = false;
    std::string progress, lock, sem, counter;
    std::string firstStatus;
    int rerunStatus = -1;
    std::string rerunProgress, result;
};

// The kernel's blocks were erased once each: a run that was refused wrote
// nothing.
void ExpectNoBlockErasedTwice(const SimFlash &flash) {
    std::vector<std::string> erases;
    for (const std::string &op : flash.Ops("mtd1"))
        if (op.rfind("erase ", 0) == 0) erases.push_back(op);
    ASSERT_FALSE(erases.empty());
    std::sort(erases.begin(), erases.end());
    EXPECT_EQ(std::adjacent_find(erases.begin(), erases.end()), erases.end())
        << ::testing::PrintToString(erases);
}

class PowerCut : public FlashApplianceTest {
  protected:
    // Classifies the images and the directory of the flash now.
    void Classify(const FlashScenario &s, const Kind &kind, Observation *o) const {
        const std::string img = s.flash.Image();
        const std::string &before = s.before;
        if (img.substr(kZImageBase, kOldZImageSize) == before.substr(kZImageBase, kOldZImageSize)) {
            o->zImage = "old";
        } else if (img.substr(kZImageBase, DemoZImage().size()) == DemoZImage()) {
            o->zImage = "new";
        } else {
            o->zImage = "torn";
        }
        const std::string rd = ExpectedRd(kind, before);
        if (img.substr(kOldRdBase, kOldRdSize) == before.substr(kOldRdBase, kOldRdSize)) {
            o->rd = "old";
        } else if (img.substr(kNewRdBase, rd.size()) == rd) {
            o->rd = "new";
        } else {
            o->rd = "torn";
        }
        const std::vector<SimFisEntry> fis = s.flash.Fis();
        bool old = fis.size() == s.fisBefore.size(), fresh = true;
        const SimFisEntry *z = nullptr, *r = nullptr;
        for (size_t i = 0; i < fis.size(); ++i) {
            if (old && fis[i].raw != s.fisBefore[i].raw) old = false;
            if (fis[i].name == "zImage") z = &fis[i];
            if (fis[i].name == "rd.gz") r = &fis[i];
        }
        if (z == nullptr || r == nullptr) {
            o->fis = "broken";
            return;
        }
        fresh = z->flashBase == kZImageBase && z->size == 0x220000 &&
                z->dataLength == DemoZImage().size() && r->flashBase == kNewRdBase &&
                r->size == 0x560000 && r->dataLength == rd.size();
        const bool overlap = z->flashBase + z->size > r->flashBase;
        o->fis = old ? "old" : fresh ? "new" : overlap ? "overlapping" : "mixed";
    }

    // (c): every partition's old content is in the flash at its old place
    // or in the saved copies.
    void ExpectOldContentSurvives(const FlashScenario &s) const {
        const std::string img = s.flash.Image();
        for (const SimFisEntry &e : s.fisBefore) {
            const std::string old = s.before.substr(e.flashBase, e.size);
            if (img.substr(e.flashBase, e.size) == old) continue;
            const std::string saved = "/volume1/upd@te/b@ckup/mtd_" + e.name;
            EXPECT_TRUE(s.appliance.Exists(saved) && s.appliance.ReadFile(saved) == old)
                << "the old " << e.name << " survives nowhere";
        }
    }

    // Prepares the scenario of `kind` (with the cut after `k` operations
    // when k >= 0), the install counter being the simulator's.
    void Prepare(FlashScenario &s, const Kind &kind, int k) {
        std::vector<std::string> ctl = kind.faults;
        if (k >= 0) ctl.push_back("powercut " + std::to_string(k));
        PrepareJuniorUpdate(s, PackageOf(kind), ctl);
        s.appliance.SetProc("sys/kernel/xeto_install_flag", "0\n");
        s.appliance.AddBind(s.flash.MountPath("install_flag"),
                            "/proc/sys/kernel/xeto_install_flag");
    }

    std::string InstallCounter(const FlashScenario &s) const {
        std::ifstream in(s.flash.MountPath("install_flag"));
        std::string value;
        std::getline(in, value);
        return value;
    }

    // One cut after `k` flash operations (k < 0: none; with `killAt`, a shell
    // pattern of the progress record, the updater is killed with SIGKILL as
    // soon as its record matches instead), the state, the re-run and the
    // properties.
    Observation CutAndRerun(const Kind &kind, int k, const std::string &killAt = "") {
        Observation o;
        o.k = k;
        FlashScenario s;
        Prepare(s, kind, k);
        if (::testing::Test::HasFatalFailure()) return o;
        Appliance &a = s.appliance;
        a.WriteFile("/volume1/share/keep.bin", Pattern(70000, 63));
        const std::map<std::string, std::string> filesBefore = VolumeFiles(a.HostPath("/volume1"));
        const std::string counterBefore = InstallCounter(s);

        std::string script;
        if (killAt.empty()) {
            script = UpdaterCommand(kind) + "\nrc=$?\n";
        } else {
            script = UpdaterCommand(kind) + " & p=$!\n" + WaitForStage(killAt) +
                     "kill -9 $p\nwait $p\nrc=$?\n";
        }
        const RunResult first = a.Run({"/bin/sh", "-c", script + kAfterFirst});
        EXPECT_EQ(first.status, 0) << first.err;
        o.firstStatus = Trimmed(a.ReadFile("/tmp/first.rc"));
        o.lock = Trimmed(a.ReadFile("/tmp/first.lock"));
        o.sem = Trimmed(a.ReadFile("/tmp/first.sem"));
        if (!killAt.empty()) o.cutAt = "SIGKILL at " + Trimmed(a.ReadFile("/tmp/first.seen"));
        const std::string trace = s.flash.Trace();
        const size_t cut = trace.find("[power cut]");
        if (cut != std::string::npos) {
            const size_t bol = trace.rfind('\n', cut) + 1;
            std::istringstream words(trace.substr(bol, cut - bol));
            std::string seq, pid, file, op;
            words >> seq >> pid >> file >> op;
            o.cutAt = file + " " + op;
        }
        EXPECT_TRUE(s.flash.Ctl("power on"));
        o.counter = InstallCounter(s);
        Classify(s, kind, &o);
        o.journal = a.Exists("/volume1/upd@te/update.journal");
        o.backup = a.Exists("/volume1/upd@te/b@ckup");
        o.progress = ParsedProgress(a);
        // A dead run holds nothing that would stop the next one.
        EXPECT_NE(o.lock, "held");
        EXPECT_NE(o.sem, "0");
        EXPECT_EQ(o.counter, counterBefore);
        if (cut != std::string::npos) {
            // The updater died on the cut, or the cut killed the dd of its
            // roll-back and the updater said the roll-back failed.
            EXPECT_TRUE(o.firstStatus == "137" || (!kind.faults.empty() && o.firstStatus == "20"))
                << o.firstStatus;
            ExpectOldContentSurvives(s);  // (c)
        } else if (o.firstStatus == "137") {
            ExpectOldContentSurvives(s);  // (c)
        }

        const RunResult second = a.Run(UpdaterArgv(kind));
        o.rerunStatus = second.status;
        o.rerunProgress = ParsedProgress(a);
        Observation after;
        Classify(s, kind, &after);
        const bool isNew = after.zImage == "new" && after.rd == "new" && after.fis == "new";
        const bool isOld = s.flash.Image() == s.before;
        o.result = isNew ? "new" : isOld ? "old" : "BROKEN";
        // (a)
        if (second.status == 0 || o.rerunProgress == "R:0") {
            EXPECT_TRUE(isNew) << "success reported over " << after.zImage << "/" << after.rd << "/"
                               << after.fis;
        }
        // (b)
        EXPECT_TRUE(isNew || isOld)
            << "K=" << k << ": " << after.zImage << "/" << after.rd << "/" << after.fis;
        EXPECT_FALSE(a.Exists("/volume1/upd@te/update.journal"));
        EXPECT_FALSE(a.Exists("/volume1/upd@te/b@ckup"));
        // (e)
        EXPECT_TRUE(VolumeFiles(a.HostPath("/volume1")) == filesBefore);
        return o;
    }

    // The flash operations of a whole run of `kind` (its faults armed).
    std::vector<FlashOp> UpdateOperations(const Kind &kind) {
        FlashScenario s;
        Prepare(s, kind, -1);
        const RunResult r = s.appliance.Run(UpdaterArgv(kind));
        EXPECT_EQ(r.status, kind.faults.empty() ? 0 : 20) << r.err;
        const std::vector<FlashOp> ops = FlashOps(s.flash.Trace());
        std::ifstream in(s.flash.MountPath("ctl"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("flash-ops ", 0) == 0) {
                EXPECT_EQ(static_cast<size_t>(std::atoi(line.c_str() + 10)), ops.size());
                return ops;
            }
        }
        ADD_FAILURE() << "no flash-ops in ctl";
        return ops;
    }

    // SIGKILL as soon as the progress record matches each of `stages`.
    void KillStudy(const Kind &kind, const std::vector<std::string> &stages) {
        std::vector<Observation> rows;
        for (const std::string &stage : stages) {
            SCOPED_TRACE(std::string(kind.name) + " killed at " + stage);
            rows.push_back(CutAndRerun(kind, -1, stage));
            if (HasFatalFailure()) break;
        }
        if (const char *table = std::getenv("XETO_POWERCUT_TABLE")) {
            WriteTable(table, std::string(kind.name) + ", SIGKILL at a stage", -1, rows);
        }
    }

    // Cuts at the points `pick` chooses among the operations of a whole
    // run, or at every K (XETO_POWERCUT_ALL).
    template <typename Pick>
    void Study(const Kind &kind, Pick pick) {
        const std::vector<FlashOp> ops = UpdateOperations(kind);
        if (HasFailure()) return;
        const int n = static_cast<int>(ops.size());
        std::vector<int> ks;
        if (std::getenv("XETO_POWERCUT_ALL") != nullptr) {
            const char *stride = std::getenv("XETO_POWERCUT_STRIDE");
            const int step = stride != nullptr && std::atoi(stride) > 0 ? std::atoi(stride) : 1;
            for (int k = 0; k < n; k += step) ks.push_back(k);
        } else {
            ks = pick(ops);
        }
        std::vector<Observation> rows;
        for (int k : ks) {
            SCOPED_TRACE(std::string(kind.name) + " K=" + std::to_string(k));
            rows.push_back(CutAndRerun(kind, k));
            if (HasFatalFailure()) break;
        }
        if (const char *table = std::getenv("XETO_POWERCUT_TABLE"))
            WriteTable(table, kind.name, n, rows);
    }

    static void WriteTable(const std::string &path, const std::string &title, int n,
                           const std::vector<Observation> &rows) {
        std::ofstream out(path, std::ios::app);
        out << "\n### " << title;
        if (n >= 0) out << " (N = " << n << " flash operations)";
        out << "\n\n| K | cut on | exit | zImage | rd.gz | FIS | journal | b@ckup | progress "
               "| lock | semaphore | install counter | re-run exit | re-run progress | result |\n"
            << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
        for (const Observation &o : rows) {
            out << "| " << (o.k >= 0 ? std::to_string(o.k) : "-") << " | " << o.cutAt << " | "
                << o.firstStatus << " | " << o.zImage << " | " << o.rd << " | " << o.fis << " | "
                << (o.journal ? "yes" : "no") << " | " << (o.backup ? "yes" : "no") << " | "
                << o.progress << " | " << o.lock << " | " << o.sem << " | " << o.counter << " | "
                << o.rerunStatus << " | " << o.rerunProgress << " | " << o.result << " |\n";
        }
    }
};

// Index of the first operation from `from` on that is `op` on `file`
// (with `args` in its arguments); -1 when none.
int Find(const std::vector<FlashOp> &ops, const std::string &file, const std::string &op,
         const std::string &args = "", int from = 0) {
    for (int i = std::max(from, 0); i < static_cast<int>(ops.size()); ++i) {
        if (ops[i].file == file && ops[i].op == op && ops[i].args.find(args) != std::string::npos)
            return i;
    }
    return -1;
}

// Index of the middle one of the operations `op` on `file` from `from` on.
int Middle(const std::vector<FlashOp> &ops, const std::string &file, const std::string &op,
           int from = 0) {
    std::vector<int> all;
    for (int i = std::max(from, 0); i < static_cast<int>(ops.size()); ++i) {
        if (ops[i].file == file && ops[i].op == op) all.push_back(i);
    }
    return all.empty() ? -1 : all[all.size() / 2];
}

// Cut points across an update, by what the operation does: the first
// operation (the kernel's new geometry), the kernel's erase, a write in its
// middle, its directory entry, the ramdisk's geometry, its erase, a write in
// its middle, and the last operation (the ramdisk's directory entry).
std::vector<int> UpdateStages(const std::vector<FlashOp> &ops) {
    const int zFis = Find(ops, "mtd5", "fis", "\"zImage\"");
    std::vector<int> ks = {0,
                           Find(ops, "mtd1", "erase"),
                           Middle(ops, "mtd1", "write"),
                           zFis,
                           Find(ops, "mtd2", "geometry", "", zFis),
                           Find(ops, "mtd2", "erase", "", zFis),
                           Middle(ops, "mtd2", "write", zFis),
                           static_cast<int>(ops.size()) - 1};
    EXPECT_THAT(ks, ::testing::Each(::testing::Ge(0)));
    return ks;
}

TEST_F(PowerCut, DemoUpdateCutAtEachStage) {
    Study(kDemo, UpdateStages);
}

TEST_F(PowerCut, UpdateWithoutRamdiskCutAtEachStage) {
    Study(kNoRd, [](const std::vector<FlashOp> &ops) {
        const int zFis = Find(ops, "mtd5", "fis", "\"zImage\"");
        return std::vector<int>{Find(ops, "mtd1", "erase"), zFis,
                                Middle(ops, "mtd2", "write", zFis)};
    });
}

// A group update saves the partitions and keeps the journal like any
// other: a cut one is finished by the next group update.
TEST_F(PowerCut, GroupUpdateCutAtEachStage) {
    Study(kGroup, UpdateStages);
}

// The ramdisk's writes fail, the roll-back starts after the last of them:
// cuts at its first operation (the kernel's old geometry), in the kernel's
// erase and restore, at its directory entry, in the ramdisk's restore and at
// the roll-back's last operation.
TEST_F(PowerCut, RollBackCutAtEachStage) {
    Study(kRollBack, [](const std::vector<FlashOp> &ops) {
        int start = -1;
        for (int i = 0; i < static_cast<int>(ops.size()); ++i) {
            if (ops[i].result.find("[injected]") != std::string::npos) start = i + 1;
        }
        EXPECT_GT(start, 0) << "no injected failure in the trace";
        const int zFis = Find(ops, "mtd5", "fis", "\"zImage\"", start);
        return std::vector<int>{
            start, Find(ops, "mtd1", "erase", "", start), Middle(ops, "mtd1", "write", start),
            zFis,  Middle(ops, "mtd2", "write", zFis),    static_cast<int>(ops.size()) - 1};
    });
}

// Progress records of the stages (shell patterns): analysis, backup, the
// flash writes and the staging of the root file system.
const std::vector<std::string> kStages = {"A:*", "P:[2-5][0-9]:*", "P:[6-9][0-9]:*", "C:*"};

// Killed (no power cut: the flash keeps working, the process just ends) in
// every stage.
TEST_F(PowerCut, DemoUpdateKilledInEachStage) {
    KillStudy(kDemo, kStages);
}

TEST_F(PowerCut, GroupUpdateKilledInEachStage) {
    // A group update stages nothing.
    KillStudy(kGroup, {"A:*", "P:[2-5][0-9]:*", "P:[6-9][0-9]:*"});
}

// (d) Two updaters started at the same moment: one runs, the other refuses
// at once and changes nothing.
TEST_F(PowerCut, TwoUpdatersStartedAtOnce) {
    FlashScenario s;
    ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(s, PackageOf(kDemo)));
    Appliance &a = s.appliance;
    const std::string u = kJuniorUpdater;
    const RunResult r = a.Run({"/bin/sh", "-c",
                               u + " >/tmp/1.out 2>/tmp/1.err & one=$!; " + u +
                                   " >/tmp/2.out 2>/tmp/2.err & two=$!; " +
                                   "wait $one; echo $? >/tmp/1.rc; wait $two; echo $? >/tmp/2.rc"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string rc1 = a.ReadFile("/tmp/1.rc"), rc2 = a.ReadFile("/tmp/2.rc");
    EXPECT_TRUE((rc1 == "0\n" && rc2 == "27\n") || (rc1 == "27\n" && rc2 == "0\n")) << rc1 << rc2;
    const std::string refusedErr = a.ReadFile(rc1 == "27\n" ? "/tmp/1.err" : "/tmp/2.err");
    EXPECT_THAT(refusedErr, ::testing::HasSubstr("another update or configuration migration"));
    EXPECT_EQ(ParsedProgress(a), "R:0");
    EXPECT_TRUE(s.flash.Partition("zImage") == Padded(DemoZImage(), 0x220000));
    EXPECT_TRUE(s.flash.Partition("rd.gz") == Padded(DemoRd(), 0x560000));
    ExpectNoBlockErasedTwice(s.flash);
}

// (d) A second updater started while the first is in each stage: refused
// at once with the lock's message, and the first ends its update (its
// progress record last) as if it had not been tried.
TEST_F(PowerCut, SecondUpdaterInEachStageChangesNothing) {
    std::vector<Observation> rows;
    for (const std::string &stage : kStages) {
        SCOPED_TRACE("second updater at " + stage);
        FlashScenario s;
        ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(s, PackageOf(kDemo)));
        Appliance &a = s.appliance;
        const std::string script =
            std::string(kJuniorUpdater) + " >/dev/null 2>&1 & p=$!\n" + WaitForStage(stage) +
            kJuniorUpdater +
            " >/tmp/2.out 2>/tmp/2.err\necho $? >/tmp/2.rc\nwait $p\necho $? >/tmp/1.rc\n";
        const RunResult r = a.Run({"/bin/sh", "-c", script});
        ASSERT_EQ(r.status, 0) << r.err;
        Observation o;
        o.cutAt = "second run at " + Trimmed(a.ReadFile("/tmp/first.seen"));
        o.firstStatus = Trimmed(a.ReadFile("/tmp/1.rc"));
        o.rerunStatus = std::atoi(a.ReadFile("/tmp/2.rc").c_str());
        o.rerunProgress = ParsedProgress(a);
        Classify(s, kDemo, &o);
        o.result = o.zImage == "new" && o.rd == "new" && o.fis == "new" ? "new" : "BROKEN";
        rows.push_back(o);

        EXPECT_EQ(o.rerunStatus, 27);
        EXPECT_EQ(a.ReadFile("/tmp/2.err"),
                  "updater: another update or configuration migration is running (it holds "
                  "/tmp/lock/updater.lock); nothing done\n");
        EXPECT_EQ(a.ReadFile("/tmp/2.out"), "");
        EXPECT_EQ(o.firstStatus, "0");
        EXPECT_EQ(o.rerunProgress, "R:0");
        EXPECT_EQ(o.result, "new");
        ExpectNoBlockErasedTwice(s.flash);
    }
    if (const char *table = std::getenv("XETO_POWERCUT_TABLE")) {
        WriteTable(table, "demo, a second updater started in each stage (re-run: the second)", -1,
                   rows);
    }
}

}  // namespace
}  // namespace xeto::test
