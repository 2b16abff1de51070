// The boot-image patch of the boot-partition platform in the appliance
// sandbox (fixtures in support/boot_fixture.h): the stage alone, run by the
// driver xeto_boot_driver as the update sequence does (unlock, init,
// backup, install (restore when it fails), verify (not with -r or in a
// group update), lock), then the whole update through the real updater.
// Interrupted updates are in boot_interrupted_test.cpp.
//
// XETOBootReplaceLine, which works on plain files, is tested in-process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/boot_fixture.h"
#include "support/flash_fixture.h"
#include "support/host_shell.h"
#include "support/loop_device.h"
#include "support/shims.h"
#include "support/syslog_capture.h"
#include "updater/boot_patch.h"

namespace xeto::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;

// What the table selection logs before the stage starts.
constexpr char kSelected[] = "patch_info:N The XetoBoot partitions exist.";

std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The lines of a checksum file that name `image`, as "grep -i" finds them.
std::string LinesNaming(const std::string &cksum, const std::string &image) {
    std::string out;
    for (const std::string &line : Lines(cksum)) {
        if (Lower(line).find(Lower(image)) != std::string::npos) out += line + "\n";
    }
    return out;
}

// A complete install: the package's images and exactly its lines for them
// (table order, no trailer) on the boot partition, the old images saved.
TEST_F(BootPatch, InstallsAndVerifiesTheImages) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    const RunResult r = Patch();
    EXPECT_THAT(Steps(r),
                ElementsAre("unlock 0", "init 0", "backup 0", "install 0", "verify 0", "lock 0"));
    // datalen: the space the file takes on the volume (whole 4 KiB pages).
    EXPECT_THAT(Rows(r), ElementsAre("row 0 zImage update=1 datalen=20480",
                                     "row 1 rd.bin update=1 datalen=61440",
                                     "row 2 vendor update=1 datalen=8192",
                                     "row 3 boot_cksum.xeto update=1 datalen=4096"));
    Files expected = kNew;
    expected["checksum.xeto"] = "";
    for (const std::string &image : kImages)
        expected["checksum.xeto"] += LinesNaming(pkgCksum_, image);
    EXPECT_EQ(Boot(), expected);
    for (const std::string &image : kImages) EXPECT_EQ(Saved(image), kOld.at(image)) << image;
    EXPECT_THAT(NormalizedSyslog(a_), ElementsAre(kSelected));
}

// "vendor" is optional: without it the other three are installed, the
// boot partition's vendor and its line stay out of the new checksum file.
TEST_F(BootPatch, PackageWithoutVendorKeepsTheOldOne) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(Without(kNew, "vendor"));
    const RunResult r = Patch();
    EXPECT_THAT(Steps(r),
                ElementsAre("unlock 0", "init 0", "backup 0", "install 0", "verify 0", "lock 0"));
    EXPECT_THAT(Rows(r),
                Contains("row 2 vendor update=0 datalen=" + std::to_string(Allocated("vendor"))));
    const Files boot = Boot();
    EXPECT_EQ(boot.at("vendor"), kOld.at("vendor"));
    EXPECT_EQ(boot.at("zImage"), kNew.at("zImage"));
    EXPECT_EQ(boot.at("checksum.xeto"), LinesNaming(pkgCksum_, "zImage") +
                                            LinesNaming(pkgCksum_, "rd.bin") +
                                            LinesNaming(pkgCksum_, "boot_cksum.xeto"));
    EXPECT_EQ(Saved("vendor"), "<none>");
}

TEST_F(BootPatch, MissingRamdiskStopsBeforeAnythingIsCopied) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(Without(kNew, "rd.bin"));
    const RunResult r = Patch();
    EXPECT_THAT(Steps(r), ElementsAre("unlock 0", "init -1", "lock 0"));
    EXPECT_THAT(NormalizedSyslog(a_),
                ElementsAre(kSelected, "boot_patch:N Lake of rd.bin for upgrade"));
    Files old = kOld;
    old["checksum.xeto"] = oldCksum_;
    EXPECT_EQ(Boot(), old);
    EXPECT_FALSE(a_.Exists("/volume1/xetob@ckup"));
}

// The package's checksum file lacks the last image's line: the images
// installed before are put back from the backup, and the vendor image, new
// on this boot partition, is deleted again. The checksum file was never
// replaced.
TEST_F(BootPatch, InstallFailureRestoresTheOldImages) {
    if (!OldBoot(Without(kOld, "vendor"))) GTEST_SKIP() << disk_->why();
    Package(kNew, 3001, {"zImage", "rd.bin", "vendor"});
    const RunResult r = Patch();
    EXPECT_THAT(Steps(r),
                ElementsAre("unlock 0", "init 0", "backup 0", "install -1", "restore 0", "lock 0"));
    EXPECT_THAT(NormalizedSyslog(a_),
                Contains("boot_patch:N Fail to get checksum. [/bin/grep -i 'boot_cksum.xeto' "
                         "'checksum.xeto' >> /tmp/checksum.xeto.tmp]"));
    Files old = Without(kOld, "vendor");
    old["checksum.xeto"] = oldCksum_;
    EXPECT_EQ(Boot(), old);
}

// A copy that fails half-way (the boot partition is full) is restored too.
TEST_F(BootPatch, FullBootPartitionIsRestored) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Files big = kNew;
    big["rd.bin"] = Pattern(9u << 20, 12);  // more than the 8 MiB partition holds
    Package(big);
    const RunResult r = Patch();
    EXPECT_THAT(Steps(r),
                ElementsAre("unlock 0", "init 0", "backup 0", "install -1", "restore 0", "lock 0"));
    EXPECT_THAT(NormalizedSyslog(a_), Contains("boot_patch:N fail to install patch."));
    Files old = kOld;
    old["checksum.xeto"] = oldCksum_;
    EXPECT_EQ(Boot(), old);
}

// The installed zImage does not match its line: verification fails and the
// stage leaves the new images (the update sequence's roll-back, below,
// restores them).
TEST_F(BootPatch, VerificationFailureKeepsTheNewImages) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    // The line of another zImage of the same length.
    const std::string other = old_ + "/other";
    fs::create_directories(other);
    std::ofstream(other + "/zImage", std::ios::binary) << Pattern(20000, 99);
    MakeCksum(other, {"zImage"});
    const std::string cksum = Slurp(other + "/checksum.xeto") + LinesNaming(pkgCksum_, "rd.bin") +
                              LinesNaming(pkgCksum_, "vendor") +
                              LinesNaming(pkgCksum_, "boot_cksum.xeto");
    a_.WriteFile(std::string(kUpd) + "/checksum.xeto", cksum);
    const RunResult r = Patch();
    EXPECT_THAT(Steps(r),
                ElementsAre("unlock 0", "init 0", "backup 0", "install 0", "verify -1", "lock 0"));
    EXPECT_THAT(NormalizedSyslog(a_),
                ElementsAre(kSelected, "XETOBootVerifyPatch(N): fail to copy checksum file."));
    Files expected = kNew;
    expected["checksum.xeto"] = cksum;
    EXPECT_EQ(Boot(), expected);
}

// Links planted under the names of the temporary files in /tmp are not
// followed: the files the links point to are never created, and the install
// and its verification work on files of their own.
TEST_F(BootPatch, PlantedLinksInTmpAreNotFollowed) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    a_.Symlink("/etc/planted-rebuild", "/tmp/checksum.xeto.tmp");
    a_.Symlink("/etc/planted-answer", "/tmp/cksum.tmp");
    const RunResult r = Patch();
    EXPECT_THAT(Steps(r),
                ElementsAre("unlock 0", "init 0", "backup 0", "install 0", "verify 0", "lock 0"));
    EXPECT_FALSE(a_.Exists("/etc/planted-rebuild"));
    EXPECT_FALSE(a_.Exists("/etc/planted-answer"));
    EXPECT_EQ(Boot().at("checksum.xeto"), pkgCksum_);
}

struct RunRCase {
    const char *name;
    int packageBuild;  // the system is build 3000
    bool linesReplaced;
};
void PrintTo(const RunRCase &c, std::ostream *os) {
    *os << c.name;
}

class RunR : public BootPatch, public ::testing::WithParamInterface<RunRCase> {};

// -r: the images are installed; with equal builds only the installed images'
// lines change in the boot partition's checksum file (each moves to the
// end), with different builds the file is left alone. No verification.
TEST_P(RunR, ChecksumLinesReplacedInPlaceOrLeftAlone) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(Without(kNew, "vendor"), GetParam().packageBuild);
    const RunResult r = Patch({"-r"});
    EXPECT_THAT(Steps(r), ElementsAre("unlock 0", "init 0", "backup 0", "install 0", "lock 0"));
    const std::string expected =
        GetParam().linesReplaced
            ? LinesNaming(oldCksum_, "vendor") + LinesNaming(pkgCksum_, "zImage") +
                  LinesNaming(pkgCksum_, "rd.bin") + LinesNaming(pkgCksum_, "boot_cksum.xeto")
            : oldCksum_;
    const Files boot = Boot();
    EXPECT_EQ(boot.at("checksum.xeto"), expected);
    EXPECT_EQ(boot.at("zImage"), kNew.at("zImage"));
    EXPECT_EQ(boot.at("vendor"), kOld.at("vendor"));
    EXPECT_THAT(NormalizedSyslog(a_), ElementsAre(kSelected));
}

INSTANTIATE_TEST_SUITE_P(Builds, RunR,
                         ::testing::Values(RunRCase{"Equal", 3000, true},
                                           RunRCase{"Different", 3001, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A group update saves the images like any other. When its install fails,
// the old images come back from its own copies (not from a copy an earlier
// run left in xetob@ckup), and the vendor image, new here, goes again.
TEST_F(BootPatch, GroupUpdateFailureRestoresFromItsOwnCopies) {
    if (!OldBoot(Without(kOld, "vendor"))) GTEST_SKIP() << disk_->why();
    Package(kNew, 3001, {"zImage", "rd.bin", "vendor"});
    a_.WriteFile("/volume1/xetob@ckup/zImage", "from an earlier run\n");
    const RunResult r = Patch({"-g"});
    EXPECT_THAT(Steps(r),
                ElementsAre("unlock 0", "init 0", "backup 0", "install -1", "restore 0", "lock 0"));
    Files old = Without(kOld, "vendor");
    old["checksum.xeto"] = oldCksum_;
    EXPECT_EQ(Boot(), old);
}

// ---------------------------------------------------------------------------
// XETOBootReplaceLine on plain files

struct ReplaceCase {
    const char *name;
    const char *source;
    const char *dest;  // null: no destination file
    const char *pattern;
    int rc;
    const char *after;  // the destination afterwards
    const char *log;    // the one log line ({S} and {D} stand for the paths), or ""
};
void PrintTo(const ReplaceCase &c, std::ostream *os) {
    *os << c.name;
}

class ReplaceLine : public ::testing::TestWithParam<ReplaceCase> {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xeto-replace-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ClearSyslog();
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_P(ReplaceLine, Cases) {
    const ReplaceCase &c = GetParam();
    const std::string src = dir_ + "/src", dst = dir_ + "/dst";
    std::ofstream(src) << c.source;
    if (c.dest != nullptr) std::ofstream(dst) << c.dest;
    EXPECT_EQ(XETOBootReplaceLine(src.c_str(), dst.c_str(), c.pattern), c.rc);
    if (c.dest != nullptr) {
        std::ifstream in(dst);
        std::ostringstream s;
        s << in.rdbuf();
        EXPECT_EQ(s.str(), c.after);
    }
    std::string log = c.log;
    for (const auto &[mark, path] :
         {std::pair<std::string, std::string>{"{S}", src}, {"{D}", dst}}) {
        const size_t at = log.find(mark);
        if (at != std::string::npos) log.replace(at, mark.size(), path);
    }
    if (log.empty()) {
        EXPECT_THAT(CapturedSyslogTexts(), IsEmpty());
    } else {
        EXPECT_THAT(CapturedSyslogTexts(), ElementsAre(log));
    }
    // Only the two files remain: the temporary file is gone on every path.
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, c.dest != nullptr ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceLine,
    ::testing::Values(
        ReplaceCase{"OneLineMovesToTheEnd", "1 2 zImage 3 4\n", "a\n9 9 zImage 9 9\nb\n", "zImage",
                    0, "a\nb\n1 2 zImage 3 4\n", ""},
        ReplaceCase{"EveryMatchGoesFirstSourceMatchComes", "x\n1 zImage first\n2 zImage second\n",
                    "zImage a\nkeep\nold zImage\n", "zImage", 0, "keep\n1 zImage first\n", ""},
        ReplaceCase{"CaseCounts", "1 zimage\n2 zImage\n", "ZIMAGE\nzImage\n", "zImage", 0,
                    "ZIMAGE\n2 zImage\n", ""},
        ReplaceCase{"UnterminatedLinesStayLines", "1 zImage", "a\nb", "zImage", 0,
                    "a\nb\n1 zImage\n", ""},
        ReplaceCase{"PatternAbsentFromSource", "1 rd.bin\n", "zImage\n", "zImage", -1, "zImage\n",
                    "boot_patch:N Pattern [zImage] doesn't present in [{S}]"},
        ReplaceCase{"NoDestination", "1 zImage\n", nullptr, "zImage", -1, "",
                    "boot_patch:N Failed to open {D} [No such file or directory]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReplaceLineArgs, NullIsRefused) {
    ClearSyslog();
    EXPECT_EQ(XETOBootReplaceLine(nullptr, "/tmp/x", "p"), -1);
    EXPECT_EQ(XETOBootReplaceLine("/tmp/x", nullptr, "p"), -1);
    EXPECT_EQ(XETOBootReplaceLine("/tmp/x", "/tmp/y", nullptr), -1);
    EXPECT_THAT(CapturedSyslogTexts(),
                ElementsAre("boot_patch:N Bad parameter", "boot_patch:N Bad parameter",
                            "boot_patch:N Bad parameter"));
}

TEST_F(BootUpdate, InstallsTheImagesAndFinishes) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Progress(), "R:0");
    Files expected = kNew;
    expected["checksum.xeto"] = pkgCksum_;
    EXPECT_EQ(Boot(), expected);
    EXPECT_EQ(Saved("zImage"), kOld.at("zImage"));
    EXPECT_THAT(logs_,
                Contains("system_update:N Congratulation!! The update has been completed!!"));
    // The boot partition was locked again: no install in progress is left.
    EXPECT_EQ(a_.ReadFile("/proc/sys/kernel/xeto_install_flag"), "0\n");
}

TEST_F(BootUpdate, MissingRamdiskEndsBeforeAnythingIsWritten) {
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(Without(kNew, "rd.bin"));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 19) << r.err;
    EXPECT_EQ(Progress(), "P:-19");
    EXPECT_THAT(logs_, Contains("boot_patch:N Lake of rd.bin for upgrade"));
    EXPECT_THAT(logs_, Contains("boot_stage:N fail to initialize patch info"));
    Files old = kOld;
    old["checksum.xeto"] = oldCksum_;
    EXPECT_EQ(Boot(), old);
}

// Installed images that do not match the package's checksum file, or a
// staging that fails after them: the run rolls back. Under the boot-partition
// lock the images and the checksum file this run saved go back, the restored
// set verifies, and the partition is locked again; the run ends with the
// stage's code.
struct BootRollBackCase {
    const char *name;
    bool badCksum;  // the package's line for zImage is another image's
    bool badXz;     // xz fails while staging (-x)
    int status;
    const char *progress;
    const char *log;
};
void PrintTo(const BootRollBackCase &c, std::ostream *os) {
    *os << c.name;
}

class BootUpdateRollBack : public BootUpdate,
                           public ::testing::WithParamInterface<BootRollBackCase> {};

TEST_P(BootUpdateRollBack, RestoresTheOldImagesAndChecksumFile) {
    const BootRollBackCase &c = GetParam();
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    Package(kNew);
    if (c.badCksum) {
        const std::string other = old_ + "/other";
        fs::create_directories(other);
        std::ofstream(other + "/zImage", std::ios::binary) << Pattern(20000, 99);
        MakeCksum(other, {"zImage"});
        a_.WriteFile(std::string(kUpd) + "/checksum.xeto",
                     Slurp(other + "/checksum.xeto") + LinesNaming(pkgCksum_, "rd.bin") +
                         LinesNaming(pkgCksum_, "vendor") +
                         LinesNaming(pkgCksum_, "boot_cksum.xeto"));
    }
    if (c.badXz) {
        a_.WriteFile(std::string(kUpd) + "/hda1.tgz", "archive");
        a_.AddShim("/usr/bin/xz", "#!/bin/sh\necho partial\nexit 1\n");
    }
    const RunResult r = c.badXz ? a_.Run({std::string(kUpd) + "/updater", "-x"}) : Update();
    if (c.badXz) logs_ = NormalizedSyslog(a_);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Progress(), c.progress);
    EXPECT_THAT(logs_, Contains(c.log));
    EXPECT_THAT(logs_, Not(Contains(::testing::HasSubstr("roll back boot partition"))));
    EXPECT_THAT(logs_, Not(Contains(::testing::HasSubstr("Restore ["))));
    EXPECT_THAT(logs_,
                Not(Contains("system_update:N Congratulation!! The update has been completed!!")));
    Files old = kOld;
    old["checksum.xeto"] = oldCksum_;
    EXPECT_EQ(Boot(), old);
    EXPECT_EQ(a_.ReadFile("/proc/sys/kernel/xeto_install_flag"), "0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootUpdateRollBack,
    ::testing::Values(BootRollBackCase{"ImagesDoNotVerify", true, false, 21, "P:-21",
                                       "boot_stage:N failed to verify images"},
                      BootRollBackCase{"StagingFails", false, true, 26, "C:-26",
                                       "staging:N Fail to move/extract hda1 and packages!!"}),
    [](const auto &info) { return std::string(info.param.name); });

// The boot loader in the simulated "/dev/mtd0": replaced when the package's
// differs; when every write fails and so does the roll-back, the run still
// stages and configures, says "Congratulation!!", and ends finished with
// code 21. Writes that fail three times but roll back leave the result alone.
struct LoaderCase {
    const char *name;
    std::vector<std::string> ctl;
    int status;
    const char *progress;
    char holds;  // what "/dev/mtd0" holds afterwards: 'n'ew, 'o'ld, or '-' neither
};

class BootUpdateLoader : public BootUpdate, public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(BootUpdateLoader, BootLoaderOutcomeDecidesTheResult) {
    const LoaderCase &c = GetParam();
    std::string why;
    if (!SimFlash::Available(&why)) GTEST_SKIP() << why;
    if (!OldBoot(kOld)) GTEST_SKIP() << disk_->why();
    const std::string oldLoader = Pattern(200000, 40), newLoader = Pattern(210000, 41);
    FlashLayout layout;
    layout.flashSize = 0x50000;
    layout.eraseSize = 0x10000;
    layout.parts = {{"RedBoot", 0x00000, 0x40000, oldLoader, true},
                    {"RedBoot Config", 0x40000, 0x10000, Pattern(100, 42), true}};
    SimFlash flash;
    ASSERT_TRUE(flash.Format(layout));
    ASSERT_TRUE(flash.Serve(c.ctl));
    flash.BindInto(a_);
    Files pkg = kNew;
    pkg["RedBoot.msys"] = newLoader;
    Package(pkg);
    const RunResult r = Update();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(Progress(), c.progress);
    const std::string loader = flash.Partition("RedBoot");
    const bool isNew = loader.substr(0, newLoader.size()) == newLoader;
    const bool isOld = loader.substr(0, oldLoader.size()) == oldLoader;
    EXPECT_EQ(isNew, c.holds == 'n');
    EXPECT_EQ(isOld, c.holds == 'o');
    EXPECT_THAT(logs_,
                Contains("system_update:N Congratulation!! The update has been completed!!"));
    Files installed = kNew;
    installed["checksum.xeto"] = pkgCksum_;
    EXPECT_EQ(Boot(), installed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootUpdateLoader,
    ::testing::Values(LoaderCase{"Replaced", {}, 0, "R:0", 'n'},
                      LoaderCase{"WritesFailRolledBack", {"fail write mtd0 3"}, 0, "R:0", 'o'},
                      LoaderCase{"RollBackFails", {"fail write mtd0 4"}, 21, "R:-21", '-'}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xeto::test
