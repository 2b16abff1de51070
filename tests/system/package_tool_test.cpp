// The package tool (tools/updpkg) against the updater it makes packages for:
// a package made by `create` passes `check` and updates a simulated
// appliance of each platform; `check` names the file of each defect of a
// table of broken packages; the table `plan` prints from the flash image
// before an update is the FIS directory that the flash simulator dumps after
// it, on the re-balancing example and on the demo package.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "support/host_shell.h"
#include "support/junior_package.h"
#include "support/loop_device.h"
#include "support/shims.h"
#include "updater/flash/patch_info.h"

namespace xeto::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A host folder removed at the end of the test.
class HostDir {
  public:
    HostDir() {
        char tmpl[] = "/tmp/xeto-updpkg-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~HostDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    // Writes `bytes` to `name` and returns its path.
    std::string Write(const std::string &name, const std::string &bytes) const {
        fs::create_directories(fs::path(*this / name).parent_path());
        std::ofstream(*this / name, std::ios::binary) << bytes;
        return *this / name;
    }

  private:
    std::string path_;
};

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One FIS entry as `flashsim dump` prints it, or one row of `plan` (the
// entry the update leaves for that partition): base, size, data length.
using Entries = std::map<std::string, std::string>;

Entries DumpEntries(const std::string &dump) {
    static const std::regex line(
        R"re(^entry (0x[0-9a-f]{8}) (0x[0-9a-f]{8}) datalen=(0x[0-9a-f]{8}) .*"(.*)"$)re");
    Entries out;
    std::istringstream in(dump);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (std::regex_match(text, m, line))
            out[m[4]] = m[1].str() + " " + m[2].str() + " " + m[3].str();
    }
    return out;
}

Entries PlanEntries(const std::string &plan) {
    static const std::regex line(
        R"re(^"([^"]*)" +"[^"]*" +(0x[0-9a-f]{8}) (0x[0-9a-f]{8}) (0x[0-9a-f]{8}) .*)re");
    Entries out;
    std::istringstream in(plan);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (std::regex_match(text, m, line))
            out[m[1]] = m[2].str() + " " + m[3].str() + " " + m[4].str();
    }
    return out;
}

// The action column of `plan` for each partition.
std::map<std::string, std::string> PlanActions(const std::string &plan) {
    static const std::regex line(R"re(^"([^"]*)" +.* [-+][0-9]+  (.*)$)re");
    std::map<std::string, std::string> out;
    std::istringstream in(plan);
    std::string text;
    std::smatch m;
    while (std::getline(in, text)) {
        if (std::regex_match(text, m, line)) out[m[1]] = m[2];
    }
    return out;
}

// ---- check: a table of broken packages ------------------------------------

// A boot-partition package as `create` makes it: a root file system of 5000
// bytes (5 KiB unpacked), three boot images, packages and an index database.
std::string MakeBootPackage(const HostDir &dir) {
    const std::string out = dir / "pkg";
    std::vector<std::string> args = {"create", "--platform", "boot-partition"};
    for (const std::string &arg : PackageVersionArgs("xeto_x1", 3001)) args.push_back(arg);
    args.insert(args.end(),
                {"--image", "zImage=" + dir.Write("in/zImage", Pattern(40000, 1)), "--image",
                 "rd.bin=" + dir.Write("in/rd.bin", Pattern(60000, 2)), "--image",
                 "boot_cksum.xeto=" + dir.Write("in/boot_cksum.xeto", Pattern(900, 3)), "--rootfs",
                 dir.Write("in/rootfs", Pattern(5000, 4)), "--packages",
                 fs::path(dir.Write("in/packages/app.spk", "app")).parent_path().string(),
                 "--indexdb", dir.Write("in/indexdb", "index"), out});
    const UpdpkgResult r = Updpkg(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return out;
}

struct DefectCase {
    const char *name;
    const char *defect;  // shell command run in the package folder
    const char *model;   // --model, or empty
    const char *err;     // everything check prints on stderr
};
void PrintTo(const DefectCase &c, std::ostream *os) {
    *os << c.name;
}

class CheckDefect : public ::testing::TestWithParam<DefectCase> {};

TEST_P(CheckDefect, NamesTheFile) {
    const DefectCase &c = GetParam();
    HostDir dir;
    const std::string pkg = MakeBootPackage(dir);
    const UpdpkgResult good = Updpkg({"check", "--platform", "boot-partition", pkg});
    ASSERT_EQ(good.status, 0) << good.err;
    ASSERT_EQ(good.err, "");

    int status = -1;
    HostShell("cd " + ShellWord(pkg) + " && " + c.defect, &status);
    ASSERT_EQ(status, 0) << c.defect;
    std::vector<std::string> args = {"check", "--platform", "boot-partition"};
    if (*c.model != '\0') args.insert(args.end(), {"--model", c.model});
    args.push_back(pkg);
    const UpdpkgResult r = Updpkg(args);
    EXPECT_EQ(r.status, 1);
    std::string expected = c.err;
    if (const size_t at = expected.find("PKG"); at != std::string::npos) {
        expected.replace(at, 3, pkg);
    }
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Packages, CheckDefect,
    ::testing::Values(
        DefectCase{"MissingImage", "rm rd.bin", "",
                   "updpkg: rd.bin: missing: the boot-partition platform needs it\n"
                   "updpkg: checksum.xeto: the line of rd.bin does not verify (0x2700, file "
                   "missing)\n"},
        DefectCase{"WrongSize", "sed -i 's/^extractsize=.*/extractsize=\"4\"/' VERSION", "",
                   "updpkg: hda1.tgz: unpacks to 5 KiB, but VERSION says extractsize=\"4\"\n"},
        DefectCase{"ChangedImage", "printf x | dd of=zImage bs=1 seek=100 conv=notrunc 2>/dev/null",
                   "",
                   "updpkg: checksum.xeto: the line of zImage does not verify (0x3800, CRC, size "
                   "or sample differs)\n"},
        DefectCase{"BadChecksumLine", "sed -i '2s/^[0-9]* /1 /' checksum.xeto", "",
                   "updpkg: checksum.xeto: the line of rd.bin does not verify (0x3800, CRC, size "
                   "or sample differs)\n"},
        DefectCase{"TruncatedChecksumLine", "sed -i '3s/ [0-9]*$//' checksum.xeto", "",
                   "updpkg: checksum.xeto: a malformed line, or no file line (0x3800, CRC, size "
                   "or sample differs)\n"},
        DefectCase{"UnlistedImage", "sed -i '/ boot_cksum.xeto /d' checksum.xeto", "",
                   "updpkg: checksum.xeto: no line for boot_cksum.xeto\n"},
        DefectCase{"VersionWithoutBuildNumber", "sed -i '/^buildnumber=/d' VERSION", "",
                   "updpkg: VERSION: Fail to read new build number\n"},
        DefectCase{"VersionBuildZero", "sed -i 's/^buildnumber=.*/buildnumber=\"0\"/' VERSION", "",
                   "updpkg: VERSION: bad buildnumber or version of patch in [PKG/VERSION]: 0, 4, "
                   "1\n"},
        DefectCase{"ModelMismatch", "true", "xeto_x2",
                   "updpkg: VERSION: the package is for \"xeto_x1\", the appliance is "
                   "\"xeto_x2\"\n"},
        DefectCase{"ArchiveNotXz", "xz -dc hda1.tgz | gzip -c > x && mv x hda1.tgz", "",
                   "updpkg: hda1.tgz: does not decompress with xz\n"},
        DefectCase{"PackagesUnderstated", "head -c 3000 /dev/zero > packages/big.spk", "",
                   "updpkg: packages: unpacks to 3 KiB, but VERSION says "
                   "packageextractsize=\"1\"\n"},
        DefectCase{"ImageIsALink", "rm zImage && ln -s /etc/passwd zImage", "",
                   "updpkg: zImage: not a regular file: the updater refuses the package\n"
                   "updpkg: checksum.xeto: the line of zImage does not verify (0x3800, CRC, size "
                   "or sample differs)\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(PackageTool, UsageErrorsExitTwoAndHelpExitsZero) {
    HostDir dir;
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{}, 2},
        {{"frobnicate"}, 2},
        {{"check"}, 2},
        {{"check", "--platform", "mips", "x"}, 2},
        {{"plan", dir / "x"}, 2},
        {{"plan", "--flash", "a", "--device", "b", dir / "x"}, 2},
        {{"create", "--image", "kernel=/dev/null", dir / "x"}, 2},
        {{"--help"}, 0},
        {{"check", dir / "nothing"}, 1},
    };
    for (const auto &c : cases) {
        const UpdpkgResult r = Updpkg(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
        if (c.status == 0) {
            EXPECT_THAT(r.out, HasSubstr("usage: updpkg create"));
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_NE(r.err, "");
            EXPECT_EQ(r.out, "");
        }
    }
}

// A description file says the same as the options, with paths relative to
// the file's folder; the tar archive holds the package folder's files.
TEST(PackageTool, DescriptionFileAndTarArchive) {
    HostDir dir;
    dir.Write("rel/zImage.bin", Pattern(3000, 7));
    dir.Write("rel/tree/etc/motd", "hello\n");
    const std::string desc = dir.Write("rel/package.desc",
                                       "# the build 3001 package\n"
                                       "unique=\"xeto_x1\"\nmajor=4\nminor=1\nphase=2\nbuild=3001\n"
                                       "image=zImage=zImage.bin\nrootfs=tree\ntar=pkg.tar\n");
    const UpdpkgResult r = Updpkg({"create", "--description", desc, dir / "pkg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Slurp(dir / "pkg/zImage") == Pattern(3000, 7));
    EXPECT_THAT(Slurp(dir / "pkg/VERSION"),
                HasSubstr("buildnumber=\"3001\"\nextractsize=\"10\"\n"));
    int status = -1;
    EXPECT_EQ(HostShell("xz -dc " + ShellWord(dir / "pkg/hda1.tgz") + " | tar -xOf - ./etc/motd",
                        &status),
              "hello\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(HostShell("tar -tf " + ShellWord(dir / "rel/pkg.tar") + " | sort"),
              "./\n./VERSION\n./hda1.tgz\n./zImage\n");

    const std::string bad = dir.Write("bad.desc", "unique=x\nkernel=zImage\n");
    const UpdpkgResult e = Updpkg({"create", "--description", bad, dir / "pkg2"});
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.err, "updpkg: " + bad + ":2: not an option: kernel=zImage\n");

    // A package the updater would refuse is not left behind.
    const UpdpkgResult zero = Updpkg({"create", "--unique", "x", "--major", "4", "--minor", "1",
                                      "--phase", "2", "--build", "0", dir / "pkg3"});
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err, "updpkg: VERSION: bad buildnumber or version of patch in [" +
                            (dir / "pkg3") + "/VERSION]: 0, 4, 1\n");
    EXPECT_FALSE(fs::exists(dir / "pkg3"));
}

// ---- round trips and plans on the simulated appliance ----------------------

class PackageToolUpdate : public FlashApplianceTest {
  protected:
    // `plan` of the package in the appliance against the flash as it is now
    // (not served yet: the image file is what the simulator saved).
    UpdpkgResult Plan() {
        const std::string image = host_.Write("flash.img", s_.before);
        return Updpkg({"plan", "--flash", image, a_.HostPath(s_.packageDir)});
    }
    // Runs the update and returns the FIS directory the simulator dumps.
    Entries UpdateAndDump() {
        const RunResult r = a_.Run({kJuniorUpdater});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ParsedProgress(a_), "R:0");
        s_.flash.Stop();
        return DumpEntries(s_.flash.Dump());
    }

    HostDir host_;
    FlashScenario s_;
    Appliance &a_ = s_.appliance;
};

// The demo update: the kernel outgrows its partition by two erase blocks,
// which come from the ramdisk's partition; the boot loader in the package
// is the one in flash and is kept.
TEST_F(PackageToolUpdate, DemoPackagePlanIsTheFlashAfterTheUpdate) {
    ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(
        s_,
        {{"zImage", DemoZImage()}, {"rd.bin", DemoRd()}, {"RedBoot.msys", Pattern(200000, 1)}}));
    const UpdpkgResult check = Updpkg({"check", "--model", "xeto_x1", a_.HostPath(s_.packageDir)});
    EXPECT_EQ(check.status, 0) << check.err;

    const UpdpkgResult plan = Plan();
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_THAT(
        PlanActions(plan.out),
        ElementsAre(
            std::pair<const std::string, std::string>("FIS Directory", "keep (not in the package)"),
            std::pair<const std::string, std::string>("RedBoot", "keep (same as in flash)"),
            std::pair<const std::string, std::string>("RedBoot Config",
                                                      "keep (not in the package)"),
            std::pair<const std::string, std::string>("rd.gz", "write, moved, resized"),
            std::pair<const std::string, std::string>("vendor", "keep (not in the package)"),
            std::pair<const std::string, std::string>("zImage", "write, resized")));
    EXPECT_THAT(plan.out,
                HasSubstr("\nimages fit: yes (88 of 128 erase blocks hold new images)\n"));
    EXPECT_THAT(plan.out, ::testing::EndsWith("\nboot loader: keep (same as in flash)\n"));
    const Entries planned = PlanEntries(plan.out);
    EXPECT_EQ(planned.at("zImage"), "0x00040000 0x00220000 0x002186a0");

    // On the appliance, from the directory's device, the same table. An
    // updater's padded copy of the boot loader lies in /tmp: the plan makes
    // its own and leaves that one alone.
    a_.AddBind(UpdpkgPath(), "/opt/updpkg", true);
    a_.WriteFile(kImageBufferTmp, "an updater's copy\n");
    const RunResult device =
        a_.Run({"/opt/updpkg", "plan", "--device", "/dev/mtd5", s_.packageDir});
    EXPECT_EQ(device.status, 0) << device.err;
    EXPECT_EQ(a_.ReadFile(kImageBufferTmp), "an updater's copy\n");
    const auto table = [](const std::string &out) {
        const size_t begin = out.find('\n'), end = out.find("\nblocks");
        return out.substr(begin, end - begin);
    };
    EXPECT_EQ(table(device.out), table(plan.out));
    EXPECT_THAT(device.out, ::testing::StartsWith("platform junior, flash 0x00000000-0x00800000, "
                                                  "erase block 0x00010000 (/dev/mtd5)\n"));
    EXPECT_THAT(device.out, HasSubstr("\nblocks to erase: not known (planned from a device; plan "
                                      "from a flash image to see them)\n"));

    // The blocks plan says the update erases are the ones the simulator
    // counts: the kernel's partition and the ramdisk's.
    EXPECT_EQ(UpdateAndDump(), planned);
    const std::string dump = s_.flash.Dump();
    std::smatch m;
    for (const auto &[part, mtd] :
         {std::pair<std::string, std::string>{"zImage", "mtd1"}, {"rd.gz", "mtd2"}}) {
        const std::regex planned("\nblocks \"" + part + "\" +([0-9]+) erased");
        const std::regex counted("\ntime " + mtd + " erases ([0-9]+) ");
        ASSERT_TRUE(std::regex_search(plan.out, m, planned)) << plan.out;
        const std::string erases = m[1];
        ASSERT_TRUE(std::regex_search(dump, m, counted)) << dump;
        EXPECT_EQ(erases, m[1].str()) << part;
    }
}

// The re-balancing example: RedBoot keeps 2 spare blocks, zImage is one
// block short, rd.gz has 5 to spare. One block moves from rd.gz to zImage;
// RedBoot is written in place, rd.gz moves up and shrinks.
TEST_F(PackageToolUpdate, RebalancingPlanIsTheFlashAfterTheUpdate) {
    constexpr uint32_t kBlock = 0x10000;
    ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(s_, {{"RedBoot.msys", Pattern(2 * kBlock, 21)},
                                                     {"zImage", Pattern(33 * kBlock, 22)},
                                                     {"rd.bin", Pattern(83 * kBlock, 23)}}));
    const UpdpkgResult plan = Plan();
    ASSERT_EQ(plan.status, 0) << plan.err;
    const std::map<std::string, std::string> actions = PlanActions(plan.out);
    EXPECT_EQ(actions.at("RedBoot"), "write");
    EXPECT_EQ(actions.at("zImage"), "write, resized");
    EXPECT_EQ(actions.at("rd.gz"), "write, moved, resized");
    EXPECT_EQ(actions.at("vendor"), "keep (not in the package)");
    EXPECT_THAT(plan.out, HasSubstr("\"RedBoot\"         \"RedBoot.msys\"    0x00000000 0x00040000 "
                                    "0x00020000       2     +0  write\n"));
    EXPECT_THAT(plan.out, HasSubstr("\"zImage\"          \"zImage\"          0x00040000 0x00210000 "
                                    "0x00210000       0     +1  write, resized\n"));
    EXPECT_THAT(plan.out, HasSubstr("\"rd.gz\"           \"rd.bin\"          0x00250000 0x00570000 "
                                    "0x00530000       4     -1  write, moved, resized\n"));
    EXPECT_THAT(plan.out, HasSubstr("\nboot loader: replaced\n"));
    EXPECT_EQ(UpdateAndDump(), PlanEntries(plan.out));
}

// Images that need more blocks than the partitions can give: plan says so
// and exits 1; the flash is not touched by planning.
TEST_F(PackageToolUpdate, PlanOfImagesThatDoNotFit) {
    ASSERT_NO_FATAL_FAILURE(PrepareJuniorUpdate(
        s_, {{"zImage", Pattern(0x600000, 31)}, {"rd.bin", Pattern(0x200000, 32)}}));
    const UpdpkgResult plan = Plan();
    EXPECT_EQ(plan.status, 1);
    EXPECT_THAT(plan.out, HasSubstr("\nimages fit: no\n"));
    EXPECT_EQ(plan.err, "updpkg: " + a_.HostPath(s_.packageDir) +
                            ": the images do not fit the flash: no partition can spare an erase "
                            "block (negative balance)\n");
}

// The boot-partition platform end to end: the package's images replace the
// boot partition's and pass its checksum check, and its different boot
// loader replaces the one in flash.
TEST_F(PackageToolUpdate, BootPartitionPackageUpdatesTheAppliance) {
    // The old boot partition and its checksum file.
    HostDir old;
    std::vector<std::string> names;
    for (const auto &[name, size] : std::vector<std::pair<std::string, size_t>>{
             {"zImage", 30000}, {"rd.bin", 50000}, {"boot_cksum.xeto", 700}}) {
        old.Write(name, Pattern(size, 40 + static_cast<unsigned>(size % 7)));
        names.push_back(name);
    }
    int status = -1;
    HostShell(std::string(XETO_MKCKSUM_BIN) + " -n " + ShellWord(old / ".") + " zImage rd.bin " +
                  "boot_cksum.xeto",
              &status);
    ASSERT_EQ(status, 0);
    LoopDevice disk(8u << 20, true, old / ".");
    if (!disk.ok()) GTEST_SKIP() << disk.why();

    // The new package, made and checked by the tool.
    const std::string pkg = host_ / "pkg";
    const std::string zImage = Pattern(40000, 51), rd = Pattern(60000, 52);
    const std::string loader = Pattern(210000, 53);
    std::vector<std::string> args = {"create", "--platform", "boot-partition"};
    for (const std::string &arg : PackageVersionArgs("xeto_x1_boot", 3798)) args.push_back(arg);
    args.insert(args.end(),
                {"--image", "zImage=" + host_.Write("in/zImage", zImage), "--image",
                 "rd.bin=" + host_.Write("in/rd.bin", rd), "--image",
                 "boot_cksum.xeto=" + host_.Write("in/boot_cksum.xeto", Pattern(900, 54)),
                 "--boot-loader", host_.Write("in/loader", loader), "--rootfs",
                 host_.Write("in/rootfs", kJuniorRootfs), pkg});
    const UpdpkgResult made = Updpkg(args);
    ASSERT_EQ(made.status, 0) << made.err;
    const UpdpkgResult check =
        Updpkg({"check", "--platform", "boot-partition", "--model", "xeto_x1_boot", pkg});
    ASSERT_EQ(check.status, 0) << check.err;

    // The boot loader and its configuration; a FIS directory too, for the plan.
    FlashLayout layout;
    layout.flashSize = 0x60000;
    layout.eraseSize = 0x10000;
    layout.fis = "FIS Directory";
    layout.parts = {{"RedBoot", 0x00000, 0x40000, Pattern(200000, 55), true},
                    {"RedBoot Config", 0x40000, 0x10000, Pattern(100, 56), true},
                    {"FIS Directory", 0x50000, 0x10000, "", true}};
    ASSERT_TRUE(s_.Prepare(layout, PackageFiles(pkg)));
    const UpdpkgResult plan = Updpkg({"plan", "--platform", "boot-partition", "--flash",
                                      host_.Write("flash.img", s_.before), pkg});
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(plan.out, "platform boot-partition (" + (host_ / "flash.img") +
                            ")\nboot images: written to the boot partition as files\n"
                            "boot loader: replaced (210000 bytes into the 0x00040000 bytes at "
                            "0x00000000)\n");
    a_.InstallUpdater(kJuniorUpdater);
    a_.AddNode("/dev/xetoboot2", 'b', disk.major(), disk.minor());
    a_.AddShim("/usr/bin/cksum", Slurp(XETO_SOURCE_DIR "/tools/mkcksum/cksum_shim.sh"));
    a_.AddBind("/usr/bin/cksum", "/opt/cksum", true);
    a_.SetEnv("XETO_HOST_CKSUM", "/opt/cksum");
    a_.AddShim("/sbin/sfdisk", kSfdiskShim);
    a_.AddShim("/bin/get_key_value", kGetKeyValueShim);
    a_.SetProc("sys/kernel/xeto_dyn_module", "1\n");
    a_.SetProc("sys/kernel/xeto_install_flag", "0\n");
    a_.SetProc("cmdline", "console=ttyS0,115200 root=/dev/md0 rw\n");
    a_.MakeDir("/initrd");
    a_.WriteFile("/etc/sfdisk/1", "/dev/hda1 63 2097214 2097152 83 Linux\n");
    a_.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1_boot\"\nsupportraid=\"no\"\n");
    a_.WriteFile(
        "/etc.defaults/VERSION",
        "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\nbuildnumber=\"3790\"\n");

    const RunResult r = a_.Run({kJuniorUpdater});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ParsedProgress(a_), "R:0");
    EXPECT_TRUE(s_.flash.Partition("RedBoot") == Padded(loader, 0x40000));
    EXPECT_TRUE(HostShell("debugfs -R 'cat /zImage' " + ShellWord(disk.image()) + " 2>/dev/null") ==
                zImage);
    EXPECT_TRUE(HostShell("debugfs -R 'cat /rd.bin' " + ShellWord(disk.image()) + " 2>/dev/null") ==
                rd);
    EXPECT_EQ(a_.ReadFile("/volume1/XetoUpgrade.tar"), kJuniorRootfs);
}

}  // namespace
}  // namespace xeto::test
