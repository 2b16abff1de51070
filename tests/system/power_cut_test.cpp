// Power cuts, kills and concurrent runs during a whole junior update of the
// demo kind: the new kernel grows by two erase blocks and takes them from
// the ramdisk's partition, which moves up (with the package's new ramdisk,
// or rewritten from its saved copy when the package has none).
//
// For a cut after K flash operations the scenario records the state the
// cut left (each image old / new / torn, the FIS directory, the journal,
// "b@ckup", the progress record), powers on, runs the same update again and
// records its outcome. Every case asserts:
//   (a) no run ends 'R' 0 with an image in flash other than the package's;
//   (b) after an interrupted run the next one completes the update or puts
//       the old images back byte for byte;
//   (c) until then the old content of every partition survives, in the
//       flash or in "b@ckup";
//   (d) a second run started beside a running one changes nothing;
//   (e) no file of the volume but the package's staged parts and the
//       update's own files changes.
//
// CI runs a handful of cut points. With XETO_POWERCUT_ALL=1 every K from 0
// to the number of flash operations of the update is run (every Nth with
// XETO_POWERCUT_STRIDE=N), and with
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
    bool withRd;  // the package carries rd.bin
};
constexpr Kind kDemo{"demo", true};
constexpr Kind kNoRd{"no_rd", false};

std::vector<std::pair<std::string, std::string>> PackageOf(const Kind &kind) {
    std::vector<std::pair<std::string, std::string>> images = {{"zImage", DemoZImage()}};
    if (kind.withRd) images.push_back({"rd.bin", DemoRd()});
    return images;
}

// What the ramdisk's partition holds once the update is done.
std::string ExpectedRd(const Kind &kind, const std::string &before) {
    return kind.withRd ? DemoRd() : before.substr(kOldRdBase, kOldRdLength);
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

struct Observation {
    int k = -1;
    std::string cutAt;  // the operation the power failed on
    std::string zImage, rd, fis;
    bool journal = false, backup = false;
    std::string progress;
    int rerunStatus = -1;
    std::string rerunProgress, result;
};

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

    // One cut after `k` flash operations (k < 0: none; with `killAfterMs`
    // the updater is killed that long after its start instead), the state,
    // the re-run and the properties.
    Observation CutAndRerun(const Kind &kind, int k, int killAfterMs = -1) {
        Observation o;
        o.k = killAfterMs >= 0 ? killAfterMs : k;
        FlashScenario s;
        std::vector<std::string> ctl;
        if (k >= 0) ctl.push_back("powercut " + std::to_string(k));
        PrepareJuniorUpdate(s, PackageOf(kind), ctl);
        if (::testing::Test::HasFatalFailure()) return o;
        Appliance &a = s.appliance;
        a.WriteFile("/volume1/share/keep.bin", Pattern(70000, 63));
        const std::map<std::string, std::string> filesBefore = VolumeFiles(a.HostPath("/volume1"));

        const RunResult first = killAfterMs < 0
                                    ? a.Run({kJuniorUpdater})
                                    : a.Run({"/bin/sh", "-c",
                                             std::string(kJuniorUpdater) + " & p=$!; sleep " +
                                                 std::to_string(killAfterMs / 1000.0) +
                                                 "; kill -9 $p; wait $p; echo $? >/tmp/first.rc"});
        if (killAfterMs >= 0) {
            std::string rc = a.ReadFile("/tmp/first.rc");
            if (!rc.empty() && rc.back() == '\n') rc.pop_back();
            o.cutAt = rc == "137" ? "SIGKILL" : "ended first (exit " + rc + ")";
        }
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
        Classify(s, kind, &o);
        o.journal = a.Exists("/volume1/upd@te/update.journal");
        o.backup = a.Exists("/volume1/upd@te/b@ckup");
        o.progress = ParsedProgress(a);
        if (cut != std::string::npos) {
            EXPECT_EQ(first.status, 128 + 9) << first.err;
            ExpectOldContentSurvives(s);  // (c)
        }

        const RunResult second = a.Run({kJuniorUpdater});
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

    // Flash operations of a whole update of `kind`.
    int CountOperations(const Kind &kind) {
        FlashScenario s;
        PrepareJuniorUpdate(s, PackageOf(kind));
        const RunResult r = s.appliance.Run({kJuniorUpdater});
        EXPECT_EQ(r.status, 0) << r.err;
        std::ifstream in(s.flash.MountPath("ctl"));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("flash-ops ", 0) == 0) return std::atoi(line.c_str() + 10);
        }
        ADD_FAILURE() << "no flash-ops in ctl";
        return 0;
    }

    // SIGKILL at `delays` (ms after the start): a spread over the stages.
    void KillStudy(const Kind &kind, const std::vector<int> &delays) {
        std::vector<Observation> rows;
        for (int ms : delays) {
            SCOPED_TRACE(std::string(kind.name) + " killed after " + std::to_string(ms) + " ms");
            rows.push_back(CutAndRerun(kind, -1, ms));
            if (HasFatalFailure()) break;
        }
        if (const char *table = std::getenv("XETO_POWERCUT_TABLE")) {
            WriteTable(table, Kind{"SIGKILL after T ms (K column: T)", kind.withRd}, -1, rows);
        }
    }

    void Study(const Kind &kind, const std::vector<int> &sample) {
        const bool all = std::getenv("XETO_POWERCUT_ALL") != nullptr;
        std::vector<int> ks = sample;
        int n = -1;
        if (all) {
            n = CountOperations(kind);
            ks.clear();
            const char *stride = std::getenv("XETO_POWERCUT_STRIDE");
            const int step = stride != nullptr && std::atoi(stride) > 0 ? std::atoi(stride) : 1;
            for (int k = 0; k < n; k += step) ks.push_back(k);
        }
        std::vector<Observation> rows;
        for (int k : ks) {
            SCOPED_TRACE(std::string(kind.name) + " K=" + std::to_string(k));
            rows.push_back(CutAndRerun(kind, k));
            if (HasFatalFailure()) break;
        }
        if (const char *table = std::getenv("XETO_POWERCUT_TABLE"))
            WriteTable(table, kind, n, rows);
    }

    static void WriteTable(const std::string &path, const Kind &kind, int n,
                           const std::vector<Observation> &rows) {
        std::ofstream out(path, std::ios::app);
        out << "\n### " << kind.name << " (N = " << n << " flash operations)\n\n"
            << "| K | cut on | zImage | rd.gz | FIS | journal | b@ckup | progress | re-run exit "
               "| re-run progress | result |\n"
            << "|---|---|---|---|---|---|---|---|---|---|---|\n";
        for (const Observation &o : rows) {
            out << "| " << o.k << " | " << o.cutAt << " | " << o.zImage << " | " << o.rd << " | "
                << o.fis << " | " << (o.journal ? "yes" : "no") << " | "
                << (o.backup ? "yes" : "no") << " | " << o.progress << " | " << o.rerunStatus
                << " | " << o.rerunProgress << " | " << o.result << " |\n";
        }
    }
};

// Cut points across the update (each block that held data is erased,
// then programmed in 16 KiB writes): the first operation (the kernel's new
// geometry), its first write, a write among its blocks, its directory entry,
// the ramdisk's first block erase, an erase among its blocks, and its
// directory entry last.
TEST_F(PowerCut, DemoUpdateCutAtSampledOperations) {
    Study(kDemo, {0, 3, 70, 162, 165, 250, 423});
}

// The kernel's first block erase, the ramdisk's geometry, an erase among
// the ramdisk's blocks.
TEST_F(PowerCut, UpdateWithoutRamdiskCutAtSampledOperations) {
    Study(kNoRd, {2, 163, 250});
}

// Killed (no power cut: the flash keeps working, the process just ends) at
// points spread over the backup, the kernel, the ramdisk and the staging.
TEST_F(PowerCut, DemoUpdateKilledAtSpreadPoints) {
    // An idle machine runs the whole update in about a quarter of a second.
    std::vector<int> delays = {30, 90, 160};
    if (std::getenv("XETO_POWERCUT_ALL") != nullptr) {
        delays.clear();
        for (int ms = 0; ms <= 400; ms += 10) delays.push_back(ms);
    }
    KillStudy(kDemo, delays);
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
    // No block was erased twice: the refused run wrote nothing.
    std::vector<std::string> erases;
    for (const std::string &op : s.flash.Ops("mtd1"))
        if (op.rfind("erase ", 0) == 0) erases.push_back(op);
    ASSERT_FALSE(erases.empty());
    std::sort(erases.begin(), erases.end());
    EXPECT_EQ(std::adjacent_find(erases.begin(), erases.end()), erases.end())
        << ::testing::PrintToString(erases);
}

}  // namespace
}  // namespace xeto::test
