// Hostile and careless input, run for real inside the appliance sandbox:
// links, FIFOs, folders and device nodes planted in "/tmp", in the update
// directory and under the staged names on the volume, endless or huge files
// read as settings, and stray words on the command line. Every row ends in a
// refusal with its message or in a sound result, and every row compares the
// whole fixture root outside the update directory (and the files a row is
// allowed to write) before and after the run.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/host_shell.h"
#include "support/shims.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

constexpr char kUpdater[] = "/volume1/upd@te/updater";
constexpr char kUpd[] = "/volume1/upd@te";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kPasswd[] = "/etc/passwd";
constexpr char kShadow[] = "/etc/shadow";
constexpr char kStageDriver[] = "/opt/stage_rootfs";
constexpr char kStageUpd[] = "/tmp/upd@te";

const std::string kDriver = std::string(XETO_DRIVER_DIR) + "/xeto_stage_rootfs";

// Files every run writes by design.
const std::vector<std::string> kRunFiles = {kProgress, kMessage, "/var/log/xetoupdate.log"};

// What lies at each path below `root` (links never followed): the file type,
// the mode, and the content of a regular file or the target of a link.
std::map<std::string, std::string> Snapshot(const std::string &root,
                                            const std::vector<std::string> &skip) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string inside = "/" + it->path().lexically_relative(root).string();
        bool skipped = false;
        for (const std::string &s : skip) {
            skipped = skipped || inside == s || inside.starts_with(s + "/");
        }
        if (skipped) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            what += std::to_string(std::hash<std::string>{}(content.str()));
        } else if (S_ISLNK(st.st_mode)) {
            what += fs::read_symlink(it->path()).string();
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            what += std::to_string(st.st_rdev);
        }
        out[inside] = what;
    }
    return out;
}

bool IsRegular(const Appliance &a, const std::string &path) {
    struct stat st;
    return lstat(a.HostPath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void MakeFifo(Appliance &a, const std::string &path) {
    a.Remove(path);
    ASSERT_EQ(mkfifo(a.HostPath(path).c_str(), 0644), 0) << path;
}

void PlantLink(Appliance &a, const std::string &target, const std::string &path) {
    a.Remove(path);
    a.Symlink(target, path);
}

struct Hostile {
    const char *name;
    std::function<void(Appliance &)> plant;
    std::vector<std::string> argv;
    int status;
    const char *progress;                  // final progress record
    std::string log;                       // a syslog text that must appear, "" for none
    std::optional<std::string> message;    // "extramsg" of the message file; none: no file
    std::vector<std::string> writes = {};  // further paths the run may change
    std::function<void(const Appliance &)> check = {};
};

void PrintTo(const Hostile &c, std::ostream *os) {
    *os << c.name;
}

class HostileInput : public ApplianceTest, public ::testing::WithParamInterface<Hostile> {
  protected:
    // A package that passes the analysis and stops at the flash stage, which
    // has no flash here (18).
    void SetUp() override {
        ApplianceTest::SetUp();
        if (IsSkipped()) return;
        a.AddShim("/sbin/sfdisk", kSfdiskShim);
        a.AddShim("/bin/get_key_value", kGetKeyValueShim);
        a.WriteFile("/etc/sfdisk/1", "/dev/hda1 63 2097214 2097152 83 Linux\n");
        a.AddVolume("/volume1", "64M");
        a.WriteFile(kPasswd, "root:x:0:0:root:/root:/bin/sh\n");
        a.WriteFile(kShadow, "root:$6$salt$secret:19000:0:99999:7:::\n", 0600);
        a.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1\"\nsupportraid=\"no\"\n");
        a.WriteFile("/etc.defaults/VERSION",
                    "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\n"
                    "buildnumber=\"3000\"\n");
        a.WriteFile(std::string(kUpd) + "/VERSION",
                    "unique=\"xeto_x1\"\nmajorversion=\"4\"\nminorversion=\"1\"\n"
                    "buildphase=\"2\"\nbuildnumber=\"3001\"\nextractsize=\"1000\"\n"
                    "packageextractsize=\"100\"\nindexdbextractsize=\"10\"\n");
        for (const char *image : {"RedBoot.msys", "zImage", "rd.bin", "hda1.tgz"}) {
            a.WriteFile(std::string(kUpd) + "/" + image, std::string("image ") + image + "\n");
        }
        a.InstallUpdater(kUpdater);
        // The staging driver, for the rows that stage a root filesystem.
        a.AddBind(kDriver, kStageDriver, true);
    }

    Appliance a;
};

TEST_P(HostileInput, RefusesOrStaysSound) {
    const Hostile &c = GetParam();
    c.plant(a);
    std::vector<std::string> skip = kRunFiles;
    skip.push_back(kUpd);
    skip.insert(skip.end(), c.writes.begin(), c.writes.end());
    const auto before = Snapshot(a.Root(), skip);

    const RunResult r = a.Run(c.argv, std::chrono::seconds(60));

    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(IsRegular(a, kProgress));
    EXPECT_EQ(a.ReadFile(kProgress), c.progress);
    std::vector<std::string> logs;
    for (const auto &l : a.Syslog()) logs.push_back(l.text);
    if (!c.log.empty()) {
        EXPECT_THAT(logs, Contains(HasSubstr(c.log)));
    }
    if (!c.message) {
        EXPECT_FALSE(a.Exists(kMessage) && IsRegular(a, kMessage));
    } else {
        EXPECT_TRUE(IsRegular(a, kMessage));
        EXPECT_EQ(a.ReadFile(kMessage), "extramsg=\"" + *c.message + "\"\n");
    }
    // Nothing else changed; the planted targets above all.
    EXPECT_EQ(Snapshot(a.Root(), skip), before);
    EXPECT_EQ(a.ReadFile(kPasswd), "root:x:0:0:root:/root:/bin/sh\n");
    EXPECT_EQ(a.ReadFile(kShadow), "root:$6$salt$secret:19000:0:99999:7:::\n");
    if (c.check) c.check(a);
}

const std::vector<std::string> kRun = {kUpdater};
const std::vector<std::string> kHelp = {kUpdater, "-h"};

// The refusal of a package file that is not a regular file.
Hostile NotRegular(const char *name, const char *file,
                   std::function<void(Appliance &, const std::string &)> plant) {
    const std::string path = std::string(kUpd) + "/" + file;
    return Hostile{name,
                   [plant, path](Appliance &a) { plant(a, path); },
                   kRun,
                   7,
                   "A:-7:      ",
                   "package file " + path + " is not a regular file",
                   std::string("Invalid update package: ") + file + " is not a regular file."};
}

void LinkToShadow(Appliance &a, const std::string &path) {
    PlantLink(a, kShadow, path);
}
void Fifo(Appliance &a, const std::string &path) {
    MakeFifo(a, path);
}
void Folder(Appliance &a, const std::string &path) {
    a.Remove(path);
    a.WriteFile(path + "/inner", "x\n");
}
void BlockDevice(Appliance &a, const std::string &path) {
    a.Remove(path);
    ASSERT_EQ(mknod(a.HostPath(path).c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
}
void Dangling(Appliance &a, const std::string &path) {
    PlantLink(a, "/nowhere/at/all", path);
}

// hda1.tgz of the staging rows: xz of a small text, made with the host's xz,
// in the update directory `dir`.
void StageFixture(Appliance &a, const std::string &dir = kStageUpd) {
    a.AddShim("/bin/mount", "#!/bin/sh\nexit 0\n");
    a.AddShim("/bin/umount", "#!/bin/sh\nexit 0\n");
    a.MakeDir("/tmpRoot");
    for (const char *image : {"zImage", "rd.bin", "updater", "VERSION", "boot_cksum.xeto"}) {
        a.WriteFile(dir + "/" + image, std::string("image ") + image + "\n");
    }
    a.WriteFile("/tmp/raw", "root filesystem\n");
    int status = -1;
    HostShell("xz -c " + ShellWord(a.HostPath("/tmp/raw")) + " > " +
                  ShellWord(a.HostPath(dir + "/hda1.tgz")),
              &status);
    ASSERT_EQ(status, 0);
    a.Remove("/tmp/raw");
}

const std::vector<std::string> kStageDecompress = {kStageDriver, "stage", "1",       "1",
                                                   "0",          "0",     kStageUpd, "/volume1"};

// Folder names that a shell would take for commands, quotes and separators.
// Each command would leave a file in "/tmp", outside every skipped path.
const std::string kOddWords = "q'd\"$(touch /tmp/ran1)`touch /tmp/ran2`;touch /tmp/ran3;\n|&";
// An update directory of such names holding the fixture's package, and a
// staging volume (it must fit the 31 characters of a volume path).
const std::string kOddUpd = "/volume1/" + kOddWords;
const std::string kOddTop = "/volume1/q'd\"$(touch ";
const std::string kOddVolume = "/volume1/'`touch /tmp/v`$(id)";
const std::string kStagedPackagesPath = "/volume1/XetoUpgradePackages";

void OddPackage(Appliance &a) {
    for (const char *file : {"VERSION", "RedBoot.msys", "zImage", "rd.bin", "hda1.tgz"}) {
        a.WriteFile(kOddUpd + "/" + file, a.ReadFile(std::string(kUpd) + "/" + file));
    }
    a.InstallUpdater(kOddUpd + "/updater");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostileInput,
    ::testing::Values(
        // The progress and message files in "/tmp" are never written through.
        Hostile{"ProgressLinkToPasswd", [](Appliance &a) { PlantLink(a, kPasswd, kProgress); },
                kHelp, 0, "A:0:      ", "", std::nullopt},
        Hostile{"ProgressFifo", [](Appliance &a) { MakeFifo(a, kProgress); }, kHelp, 0,
                "A:0:      ", "", std::nullopt},
        Hostile{"ProgressFolder", [](Appliance &a) { a.MakeDir(kProgress); }, kHelp, 0,
                "A:0:      ", "", std::nullopt},
        Hostile{"MessageLinkToShadow",
                [](Appliance &a) {
                    PlantLink(a, kShadow, kMessage);
                    PlantLink(a, kShadow, std::string(kUpd) + "/zImage");
                },
                kRun, 7, "A:-7:      ", "",
                "Invalid update package: zImage is not a regular file."},
        // A stray word is no request for a system update.
        Hostile{"StrayArgument",
                [](Appliance &) {},
                {kUpdater, "before_service_start"},
                255,
                "A:0:      ",
                "updater: invalid option [?]",
                std::nullopt},
        Hostile{"StrayArgumentAfterOptions",
                [](Appliance &) {},
                {kUpdater, "-v", "/volume1", "now"},
                255,
                "A:0:      ",
                "updater: invalid option [?]",
                std::nullopt},
        // Package files that are not regular files refuse the update before
        // anything is written.
        NotRegular("ZImageLinkToShadow", "zImage", LinkToShadow),
        NotRegular("ZImageDanglingLink", "zImage", Dangling),
        NotRegular("ZImageFolder", "zImage", Folder),
        NotRegular("ZImageBlockDevice", "zImage", BlockDevice),
        NotRegular("RdBinFifo", "rd.bin", Fifo), NotRegular("RedBootFifo", "RedBoot.msys", Fifo),
        NotRegular("ArchiveFifo", "hda1.tgz", Fifo),
        NotRegular("IndexdbLinkToShadow", "indexdb.tgz", LinkToShadow),
        NotRegular("ChecksumLinkToShadow", "checksum.xeto", LinkToShadow),
        NotRegular("VersionFolder", "VERSION", Folder),
        NotRegular("VersionLinkToShadow", "VERSION", LinkToShadow),
        // A FIFO under the message file's name is replaced by the message; a
        // folder with something in it is left alone and the run still ends
        // with its own result.
        Hostile{"MessageFifo",
                [](Appliance &a) {
                    MakeFifo(a, kMessage);
                    PlantLink(a, kShadow, std::string(kUpd) + "/zImage");
                },
                kRun, 7, "A:-7:      ", "",
                "Invalid update package: zImage is not a regular file."},
        Hostile{"MessageFolderNotEmpty",
                [](Appliance &a) {
                    a.WriteFile(std::string(kMessage) + "/inner", "kept\n");
                    PlantLink(a, kShadow, std::string(kUpd) + "/zImage");
                },
                kRun,
                7,
                "A:-7:      ",
                "cannot write the message file /tmp/update.message",
                std::nullopt,
                {},
                [](const Appliance &a) {
                    EXPECT_EQ(a.ReadFile(std::string(kMessage) + "/inner"), "kept\n");
                }},
        // Quotes, command substitutions, separators and line feeds in the
        // update directory's name never run anything.
        Hostile{"UpdateDirShellWords",
                OddPackage,
                {kOddUpd + "/updater"},
                18,
                "P:-18:      ",
                "fail to get partition info",
                std::nullopt,
                {kOddTop}},
        // An empty image is a regular file: the run goes on to the flash.
        Hostile{"ZImageEmpty", [](Appliance &a) { a.WriteFile(std::string(kUpd) + "/zImage", ""); },
                kRun, 18, "P:-18:      ", "fail to get partition info", std::nullopt},
        // Broken VERSION files are refused: missing, or without a readable
        // model name.
        Hostile{"VersionMissing", [](Appliance &a) { a.Remove(std::string(kUpd) + "/VERSION"); },
                kRun, 7, "A:-7:      ", "", std::nullopt},
        Hostile{"VersionBinary",
                [](Appliance &a) {
                    a.WriteFile(std::string(kUpd) + "/VERSION", std::string("\x7f\0\x01\xff", 4));
                },
                kRun, 9, "A:-9:      ", "", std::nullopt},
        Hostile{"VersionHugeLine",
                [](Appliance &a) {
                    a.WriteFile(std::string(kUpd) + "/VERSION",
                                "unique=\"" + std::string(30u << 20, 'x') + "\"\n");
                },
                kRun, 9, "A:-9:      ", "", std::nullopt},
        // Endless or huge version files of the configuration migration fail
        // the read instead of filling the memory.
        Hostile{"MigrationVersionDevZero",
                [](Appliance &) {},
                {kUpdater, "-c", "before_service_start", "-p", "/dev/zero"},
                255,
                "A:0:      ",
                "failed to get buildnumber from /dev/zero",
                std::nullopt},
        Hostile{"MigrationVersionHugeLine",
                [](Appliance &a) {
                    a.WriteFile("/tmp/V", "buildnumber=\"" + std::string(1u << 20, '1') + "\"\n");
                },
                {kUpdater, "-c", "before_service_start", "-p", "/tmp/V"},
                255,
                "A:0:      ",
                "failed to get buildnumber from /tmp/V",
                std::nullopt},
        // A staged name planted as a link is replaced, never written through.
        Hostile{"StagedTarLinkToShadow",
                [](Appliance &a) {
                    StageFixture(a);
                    PlantLink(a, kShadow, "/volume1/XetoUpgrade.tar");
                },
                kStageDecompress,
                0,
                "C:70:      ",
                "",
                std::nullopt,
                {kStageUpd, "/volume1/XetoUpgrade.tar", "/tmpRoot"},
                [](const Appliance &a) {
                    EXPECT_TRUE(IsRegular(a, "/volume1/XetoUpgrade.tar"));
                    EXPECT_EQ(a.ReadFile("/volume1/XetoUpgrade.tar"), "root filesystem\n");
                }},
        // The same names in the update directory and the volume of staging.
        Hostile{"StagingShellWords",
                [](Appliance &a) {
                    StageFixture(a, kOddUpd);
                    a.MakeDir(kOddVolume);
                },
                {kStageDriver, "stage", "1", "1", "0", "0", kOddUpd, kOddVolume},
                0,
                "C:70:      ",
                "",
                std::nullopt,
                {kOddTop, "/tmpRoot", kOddVolume + "/XetoUpgrade.tar"},
                [](const Appliance &a) {
                    EXPECT_EQ(a.ReadFile(kOddVolume + "/XetoUpgrade.tar"), "root filesystem\n");
                }},
        // A packages folder that is a link to /etc is moved as the link;
        // nothing under /etc is touched.
        Hostile{"PackagesLinkToEtc",
                [](Appliance &a) {
                    StageFixture(a);
                    a.Symlink("/etc", std::string(kStageUpd) + "/packages");
                },
                kStageDecompress,
                0,
                "C:70:      ",
                "",
                std::nullopt,
                {kStageUpd, "/volume1/XetoUpgrade.tar", "/tmpRoot", kStagedPackagesPath},
                [](const Appliance &a) {
                    struct stat st;
                    ASSERT_EQ(lstat(a.HostPath(kStagedPackagesPath).c_str(), &st), 0);
                    EXPECT_TRUE(S_ISLNK(st.st_mode));
                    EXPECT_EQ(std::filesystem::read_symlink(a.HostPath(kStagedPackagesPath)),
                              "/etc");
                }},
        // A staged packages link to /etc left by an earlier run is removed,
        // never followed, by the clean-up of a staging that fails.
        Hostile{"StagedPackagesLinkToEtcCleanedUp",
                [](Appliance &a) {
                    StageFixture(a);
                    a.WriteFile(std::string(kStageUpd) + "/hda1.tgz", "not an xz stream\n");
                    a.Symlink("/etc", kStagedPackagesPath);
                },
                kStageDecompress,
                1,
                "C:0:      ",
                "Fail to move/extract hda1 and packages!!",
                std::nullopt,
                {kStageUpd, "/volume1/XetoUpgrade.tar", "/tmpRoot", kStagedPackagesPath},
                [](const Appliance &a) {
                    EXPECT_FALSE(a.Exists(kStagedPackagesPath));
                    EXPECT_FALSE(a.Exists("/volume1/XetoUpgrade.tar"));
                }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xeto::test
