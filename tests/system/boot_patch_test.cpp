// The boot-image patch of the boot-partition platform in the appliance
// sandbox: the boot partition is a loop device over a real ext2 image (made
// "/dev/xetoboot2" and mounted by the real unlock), the package lies on a
// tmpfs volume, the checksum files are written by tools/mkcksum and checked
// with the appliance's "cksum -o 3" (tools/mkcksum/cksum_shim.sh over the
// host's cksum).
//
// The driver xeto_boot_driver runs the stage as the update sequence does:
// unlock, init, backup, install (restore when it
// fails), verify (not with -r or in a group update), lock. The boot
// partition's files are read afterwards from the image with debugfs.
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

constexpr char kDriver[] = "/opt/boot_driver";
constexpr char kUpd[] = "/volume1/upd@te";
const std::string kDriverHost = std::string(XETO_DRIVER_DIR) + "/xeto_boot_driver";
// The boot partition's table, in its order.
const std::vector<std::string> kImages = {"zImage", "rd.bin", "vendor", "boot_cksum.xeto"};
// What the table selection logs before the stage starts.
constexpr char kSelected[] = "patch_info:N The XetoBoot partitions exist.";

using Files = std::map<std::string, std::string>;

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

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

// Writes "checksum.xeto" lines (no trailer) for `names` of host folder `dir`.
void MakeCksum(const std::string &dir, const std::vector<std::string> &names) {
    std::string cmd = std::string(XETO_MKCKSUM_BIN) + " -n -o " +
                      ShellWord(dir + "/checksum.xeto") + " " + ShellWord(dir);
    for (const std::string &n : names) cmd += " " + ShellWord(n);
    int status = -1;
    const std::string out = HostShell(cmd + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
}

std::string Version(int build) {
    return "unique=\"xeto_x1\"\nmajorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\n"
           "buildnumber=\"" +
           std::to_string(build) +
           "\"\nextractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n";
}

class BootPatch : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        if (IsSkipped()) return;
        a_.AddBind(kDriverHost, kDriver, true);
        std::ifstream shim(XETO_SOURCE_DIR "/tools/mkcksum/cksum_shim.sh");
        std::ostringstream script;
        script << shim.rdbuf();
        a_.AddShim("/usr/bin/cksum", script.str());
        a_.AddBind("/usr/bin/cksum", "/opt/cksum", true);
        a_.SetEnv("XETO_HOST_CKSUM", "/opt/cksum");
        a_.SetProc("sys/kernel/xeto_dyn_module", "1\n");
        a_.SetProc("sys/kernel/xeto_install_flag", "0\n");
        a_.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1\"\n");
        a_.WriteFile("/etc.defaults/VERSION",
                     "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\n"
                     "buildnumber=\"3000\"\n");
        a_.AddVolume("/volume1", "32M");
        char tmpl[] = "/tmp/xeto-bootfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        old_ = tmpl;
    }
    void TearDown() override {
        disk_.reset();
        if (!old_.empty()) fs::remove_all(old_);
        ApplianceTest::TearDown();
    }

    // The boot partition before the run: `files` and a checksum file with
    // their lines in table order.
    bool OldBoot(const Files &files) {
        std::vector<std::string> names;
        for (const std::string &image : kImages) {
            const auto it = files.find(image);
            if (it == files.end()) continue;
            std::ofstream(old_ + "/" + image, std::ios::binary) << it->second;
            names.push_back(image);
        }
        MakeCksum(old_, names);
        oldCksum_ = Slurp(old_ + "/checksum.xeto");
        disk_ = std::make_unique<LoopDevice>(8u << 20, true, old_);
        if (!disk_->ok()) return false;
        a_.AddNode("/dev/xetoboot2", 'b', disk_->major(), disk_->minor());
        return true;
    }
    // The package: `files`, its VERSION and a checksum file with the lines of
    // `cksumNames` (default: every image it has).
    void Package(const Files &files, int build = 3001, std::vector<std::string> cksumNames = {}) {
        for (const auto &[name, bytes] : files) a_.WriteFile(std::string(kUpd) + "/" + name, bytes);
        a_.WriteFile(std::string(kUpd) + "/VERSION", Version(build));
        if (cksumNames.empty()) {
            for (const std::string &image : kImages)
                if (files.count(image)) cksumNames.push_back(image);
        }
        MakeCksum(a_.HostPath(kUpd), cksumNames);
        pkgCksum_ = a_.ReadFile(std::string(kUpd) + "/checksum.xeto");
    }
    RunResult Patch(const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv = {kDriver, "-d", kUpd};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.emplace_back("patch");
        const RunResult r = a_.Run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    // The driver's step lines, without the table rows.
    static std::vector<std::string> Steps(const RunResult &r) {
        std::vector<std::string> steps;
        for (const std::string &line : Lines(r.out))
            if (line.rfind("row ", 0) != 0) steps.push_back(line);
        return steps;
    }
    static std::vector<std::string> Rows(const RunResult &r) {
        std::vector<std::string> rows;
        for (const std::string &line : Lines(r.out))
            if (line.rfind("row ", 0) == 0) rows.push_back(line);
        return rows;
    }
    // The regular files on the boot partition now.
    Files Boot() const { return FilesOn(disk_->image()); }
    // The regular files of the ext2 image file `image`.
    static Files FilesOn(const std::string &image) {
        Files files;
        for (const std::string &line :
             Lines(HostShell("debugfs -R 'ls -p /' " + ShellWord(image) + " 2>/dev/null"))) {
            // "/INODE/MODE/UID/GID/NAME/SIZE/"
            std::vector<std::string> f;
            std::istringstream in(line);
            std::string part;
            while (std::getline(in, part, '/')) f.push_back(part);
            if (f.size() < 6 || f[2].rfind("100", 0) != 0) continue;
            files[f[5]] = HostShell("debugfs -R " + ShellWord("cat /" + f[5]) + " " +
                                    ShellWord(image) + " 2>/dev/null");
        }
        return files;
    }
    // Bytes the boot partition allocates to `name`.
    long Allocated(const std::string &name) const {
        const std::string stat = HostShell("debugfs -R " + ShellWord("stat /" + name) + " " +
                                           ShellWord(disk_->image()) + " 2>/dev/null");
        const size_t at = stat.find("Blockcount: ");
        return at == std::string::npos ? -1 : std::stol(stat.substr(at + 12)) * 512;
    }
    static std::string Slurp(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string Saved(const std::string &image) {
        const std::string path = "/volume1/xetob@ckup/" + image;
        return a_.Exists(path) ? a_.ReadFile(path) : "<none>";
    }

    Appliance a_;
    std::unique_ptr<LoopDevice> disk_;
    std::string old_, oldCksum_, pkgCksum_;
};

const Files kOld = {{"zImage", Pattern(30000, 1)},
                    {"rd.bin", Pattern(50000, 2)},
                    {"vendor", Pattern(3, 3)},
                    {"boot_cksum.xeto", Pattern(700, 4)}};
const Files kNew = {{"zImage", Pattern(20000, 11)},
                    {"rd.bin", Pattern(60000, 12)},
                    {"vendor", Pattern(5000, 13)},
                    {"boot_cksum.xeto", Pattern(900, 14)}};

Files Without(Files files, const std::string &name) {
    files.erase(name);
    return files;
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

// ---- the whole update on the boot-partition platform -----------------------
//
// The real updater runs the sequence: analysis, the boot-partition stage
// (lock, images, checksum file, boot loader), staging, configuration and the
// final report. The package carries no boot loader, so the boot-loader
// update skips unless a scenario gives it one.
class BootUpdate : public BootPatch {
  protected:
    void SetUp() override {
        BootPatch::SetUp();
        if (IsSkipped()) return;
        a_.AddShim("/sbin/sfdisk", kSfdiskShim);
        a_.AddShim("/bin/get_key_value", kGetKeyValueShim);
        a_.WriteFile("/etc/sfdisk/1", "/dev/hda1 63 2097214 2097152 83 Linux\n");
        a_.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1\"\nsupportraid=\"no\"\n");
        a_.SetProc("cmdline", "console=ttyS0\n");
        a_.InstallUpdater(std::string(kUpd) + "/updater");
    }
    RunResult Update() {
        RunResult r = a_.Run({std::string(kUpd) + "/updater"});
        logs_ = NormalizedSyslog(a_);
        return r;
    }
    std::string Progress() {
        const std::string raw = a_.ReadFile("/tmp/update.progress");
        char stage = 0;
        int value = 0;
        if (std::sscanf(raw.c_str(), "%c:%d:", &stage, &value) != 2) return "unparsable: " + raw;
        return std::string(1, stage) + ":" + std::to_string(value);
    }
    std::vector<std::string> logs_;
};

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

// ---- updates cut off ------------------------------------------------------

// "cp" that, once "/tmp/cut-install" is there, tears the kernel it is to
// install onto the boot partition (its first 1000 bytes) and kills the
// updater whose process id is in "/tmp/updater.pid", as a kill or a crash
// half-way through the copy would. Every other copy is the host's cp.
constexpr char kCutCp[] =
    "#!/bin/sh\n"
    "if [ -e /tmp/cut-install ] && [ \"$2\" = zImage ] && [ \"$3\" = /tmp/bootmnt ]; then\n"
    "  rm -f /tmp/cut-install\n"
    "  head -c 1000 zImage >/tmp/bootmnt/zImage\n"
    "  kill -9 $(cat /tmp/updater.pid)\n"
    "  exit 1\n"
    "fi\n"
    "exec /opt/cp \"$@\"\n";

class BootUpdateCut : public BootUpdate {
  protected:
    void SetUp() override {
        BootUpdate::SetUp();
        if (IsSkipped()) return;
        a_.AddBind("/usr/bin/cp", "/opt/cp", true);
        a_.AddShim("/bin/cp", kCutCp);
    }
    // The updater, killed as `kill` (shell lines run beside it; $p is its
    // process id) decides; then the state the kill left behind.
    RunResult KilledUpdate(const std::string &kill) {
        const std::string updater = std::string(kUpd) + "/updater";
        RunResult r = a_.Run({"/bin/sh", "-c",
                              updater + " & p=$!\necho $p >/tmp/updater.pid\n" + kill +
                                  "wait $p\necho $? >/tmp/first.rc\n"});
        EXPECT_EQ(r.status, 0) << r.err;
        r.status = std::atoi(a_.ReadFile("/tmp/first.rc").c_str());
        return r;
    }
    // The boot partition before the run, and after the package is installed.
    Files OldSet() const {
        Files old = kOld;
        old["checksum.xeto"] = oldCksum_;
        return old;
    }
    Files InstalledSet() const {
        Files installed = kNew;
        installed["checksum.xeto"] = pkgCksum_;
        return installed;
    }
    // Every old image (and the old checksum file) is on the boot partition
    // or saved in "xetob@ckup".
    void ExpectOldImagesSurvive() {
        const Files boot = Boot();
        for (const auto &[name, bytes] : OldSet()) {
            const auto it = boot.find(name);
            EXPECT_TRUE((it != boot.end() && it->second == bytes) || Saved(name) == bytes)
                << "the old " << name << " survives nowhere";
        }
    }
};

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
    const std::string wait =
        std::string(
            "while :; do s=; read -r s </tmp/update.progress 2>/dev/null; case \"$s\" in ") +
        GetParam().stage +
        ") break ;; esac; kill -0 $p 2>/dev/null || break; done\n"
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
                       updater + " & p=$!\n" +
                           "while :; do s=; read -r s </tmp/update.progress 2>/dev/null; "
                           "case \"$s\" in " +
                           stage +
                           ") break ;; esac; kill -0 $p 2>/dev/null || break; done\n"
                           "kill -9 $p; wait $p; echo $? >/tmp/first.rc\n"
                           "grep -c ' /tmp/bootmnt ' /proc/mounts >/tmp/mounted.after-kill\n" +
                           then});
    }
    static constexpr char kBoot[] = "4f1c2a64-0b7e-4d3c-9a55-1d2b3c4d5e6f\n";
    SimFlash flash_;
};

struct LeftUnlockedCase {
    const char *name;
    const char *stage;  // where the first run is killed (a shell pattern)
};
void PrintTo(const LeftUnlockedCase &c, std::ostream *os) {
    *os << c.name;
}

class BootUpdateLeftUnlockedAt : public BootUpdateLeftUnlocked,
                                 public ::testing::WithParamInterface<LeftUnlockedCase> {};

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
                         ::testing::Values(LeftUnlockedCase{"Backup", "P:[1-3][0-9]:*"},
                                           LeftUnlockedCase{"Install", "P:[4-5][0-9]:*"}),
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
