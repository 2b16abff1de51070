// The package analysis of a system update, run by the real updater in the
// appliance: each refusal's exit status, final progress record, log line and
// user message. A package that passes goes on to the flash stage, which has
// no flash here and ends with "fail to get partition info" (18): proof that
// the analysis let it through.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/loop_device.h"
#include "support/shims.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using xeto::test::Appliance;
using xeto::test::ApplianceTest;
using xeto::test::kGetKeyValueShim;
using xeto::test::kSfdiskShim;
using xeto::test::LoopDevice;

// The updater binary is placed in the update folder, next to the package's VERSION file that
// Prepare writes there.
constexpr char kUpdater[] = "/volume1/upd@te/updater";

// The defaults describe a package one build newer than the system on the same model, which the
// Newer case shows gets past the analysis; each other case changes only the fields it is about.
struct Versions {
    std::string sysMajor = "4", sysMinor = "1", sysBuild = "3000", sysUnique = "xeto_x1";
    std::string pkgMajor = "4", pkgMinor = "1", pkgBuild = "3001", pkgUnique = "xeto_x1";
    // When set, its text stands in for all three default size lines, so a case can drop a key or
    // give other sizes.
    std::string pkgExtra;  // replaces the size lines when set
    // Passed as the mode of the package VERSION file; VersionNotReadableByOwner uses 0200 so the
    // owner cannot read it.
    mode_t pkgMode = 0644;
};

// One row per refusal or pass; name also picks the update-log check in the test body, so renaming
// OtherModel or VolumeTooSmall changes what is expected.
struct Case {
    const char *name;
    Versions v;
    int status;
    const char *stage;    // final progress record
    const char *log;      // a syslog text that must appear
    const char *message;  // the message file's "extramsg", "" for none
};

// A new fixture, and with it a new a_, is made for each row, so no files carry over between cases.
class PackageAnalysis : public ApplianceTest, public ::testing::WithParamInterface<Case> {
  protected:
    // Writes the whole appliance state a case needs; it must be called before a_.Run, since the
    // updater reads all of these files.
    void Prepare(const Versions &v) {
        a_.AddShim("/sbin/sfdisk", kSfdiskShim);
        a_.AddShim("/bin/get_key_value", kGetKeyValueShim);
        // A 1 GiB system partition and a roomy data volume.
        a_.WriteFile("/etc/sfdisk/1", "/dev/hda1 63 2097214 2097152 83 Linux\n");
        // The data volume in which the update folder lives.
        a_.AddVolume("/volume1", "64M");
        a_.WriteFile("/etc.defaults/xetoinfo.conf",
                     "unique=\"" + v.sysUnique + "\"\nsupportraid=\"no\"\n");
        a_.WriteFile("/etc.defaults/VERSION",
                     "majorversion=\"" + v.sysMajor + "\"\nminorversion=\"" + v.sysMinor +
                         "\"\nbuildphase=\"1\"\nbuildnumber=\"" + v.sysBuild + "\"\n");
        // With the default sizes, the package carries extractsize 1000, packageextractsize 100 and
        // indexdbextractsize 10.
        const std::string sizes = v.pkgExtra.empty()
                                      ? "extractsize=\"1000\"\npackageextractsize=\"100\"\n"
                                        "indexdbextractsize=\"10\"\n"
                                      : v.pkgExtra;
        // buildphase 2 here and 1 in the system file give the third figure of the versions checked
        // in the update log, for example 4.1.1.3000 and 4.1.2.3001.
        a_.WriteFile("/volume1/upd@te/VERSION",
                     "unique=\"" + v.pkgUnique + "\"\nmajorversion=\"" + v.pkgMajor +
                         "\"\nminorversion=\"" + v.pkgMinor +
                         "\"\nbuildphase=\"2\"\nbuildnumber=\"" + v.pkgBuild + "\"\n" + sizes,
                     v.pkgMode);
        a_.InstallUpdater(kUpdater);
    }
    // Keeps only the message texts so the matchers can search them as plain strings.
    std::vector<std::string> Logs() const {
        std::vector<std::string> out;
        for (const auto &l : a_.Syslog()) out.push_back(l.text);
        return out;
    }
    Appliance a_;
};

TEST_P(PackageAnalysis, RefusesOrPassesWithItsCode) {
    const Case &c = GetParam();
    Prepare(c.v);
    // The updater runs without arguments, so it takes the package from its own folder.
    const auto r = a_.Run({kUpdater});
    EXPECT_EQ(r.status, c.status) << r.err;
    // The progress file must hold exactly the final record, a letter, the negated status and
    // padding, not merely contain it.
    EXPECT_EQ(a_.ReadFile("/tmp/update.progress"), std::string(c.stage));
    EXPECT_THAT(Logs(), Contains(HasSubstr(c.log)));
    // An empty message means no message file at all, or an empty one; both read as "" below.
    const std::string msg = c.message[0] ? std::string("extramsg=\"") + c.message + "\"\n" : "";
    EXPECT_EQ(a_.Exists("/tmp/update.message") ? a_.ReadFile("/tmp/update.message") : "", msg);
    char failed[64];
    // Every row expects this line, the passing rows too, because they end with status 18 at the
    // flash stage.
    std::snprintf(failed, sizeof failed, "Failed to accomplish the update! (errno = %d)", c.status);
    const std::string updateLog = a_.ReadFile("/var/log/xetoupdate.log");
    EXPECT_THAT(updateLog, HasSubstr(failed));
    // A package that passed the version rules is announced in the update
    // log, also when a later check (model, volume room) refuses it.
    const std::string name = c.name;
    // Only rows that got past the version rules are announced; the expected text assumes system
    // major 4 and takes the minor from the row, for example 4.112.1.3000 for Minor112IsZpx412.
    if (c.status == 18 || name == "OtherModel" || name == "VolumeTooSmall") {
        EXPECT_THAT(updateLog, HasSubstr("\tUpgrade from version 4." + c.v.sysMinor +
                                         ".1.3000 to version 4.1.2.3001\n"));
    } else {
        EXPECT_THAT(updateLog, Not(HasSubstr("Upgrade from version")));
    }
}

// A lambda without captures converts to this function pointer, which is why every row's edit
// captures nothing.
Versions with(void (*edit)(Versions &)) {
    Versions v;
    edit(v);
    return v;
}

// The test names come from Case.name, which the body also compares to choose the update-log check.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageAnalysis,
    ::testing::Values(
        Case{"Newer", Versions{}, 18, "P:-18:      ", "orgBuildNumber = 3000, newBuildNumber=3001",
             ""},
        Case{"SystemMajorOne", with([](Versions &v) { v.sysMajor = "1"; }), 13,
             "A:-13:      ", "orgMajorVersion=1, patch version: 4", ""},
        Case{"PackageMajorOne", with([](Versions &v) { v.pkgMajor = "1"; }), 13,
             "A:-13:      ", "orgMajorVersion=4, patch version: 1", ""},
        Case{"Zpx200", with([](Versions &v) {
                 // The logged orgZPXVersion is the system's major times 100 plus its minor: 2 and
                 // 0 give 200, and 3 and 99 give 399.
                 v.sysMajor = "2";
                 v.sysMinor = "0";
             }),
             20, "A:-20:      ", "orgZPXVersion=200", "Please upgrade to ZPX 2.2 first."},
        Case{"Zpx201", with([](Versions &v) {
                 v.sysMajor = "2";
                 v.sysMinor = "1";
             }),
             20, "A:-20:      ", "orgZPXVersion=201", "Please upgrade to ZPX 4.0 first."},
        Case{"Zpx399", with([](Versions &v) {
                 v.sysMajor = "3";
                 v.sysMinor = "99";
             }),
             20, "A:-20:      ", "orgZPXVersion=399", "Please upgrade to ZPX 4.0 first."},
        Case{"Minor112IsZpx412", with([](Versions &v) { v.sysMinor = "112"; }), 18,
             "P:-18:      ", "orgBuildNumber = 3000, newBuildNumber=3001", ""},
        Case{"EqualBuild", with([](Versions &v) { v.pkgBuild = "3000"; }), 10,
             "A:-10:      ", "orgBuildNumber = 3000, newBuildNumber=3000", ""},
        Case{"OlderBuild", with([](Versions &v) { v.pkgBuild = "2999"; }), 10,
             "A:-10:      ", "orgBuildNumber = 3000, newBuildNumber=2999", ""},
        Case{"OtherModel", with([](Versions &v) { v.pkgUnique = "xeto_x2"; }), 12,
             "A:-12:      ", "Org Unique = [xeto_x1], New Unique=[xeto_x2]", ""},
        Case{"SystemBuildNineChars", with([](Versions &v) { v.sysBuild = "123456789"; }), 6,
             "A:-6:      ", "fail to read buildnumber in ///etc.defaults/VERSION", ""},
        Case{"PackageBuildNineChars", with([](Versions &v) { v.pkgBuild = "123456789"; }), 7,
             "A:-7:      ", "Fail to read new build number", ""},
        Case{"VersionNotReadableByOwner", with([](Versions &v) { v.pkgMode = 0200; }), 7,
             "A:-7:      ", "the file [/volume1/upd@te/VERSION]", ""},
        Case{"NoIndexdbSize", with([](Versions &v) {
                 // The indexdb size key is left out, so reading it fails with status 7.
                 v.pkgExtra = "extractsize=\"1000\"\npackageextractsize=\"100\"\n";
             }),
             7, "A:-7:      ", "Fail to get indexdb size", ""},
        Case{"SystemPartitionTooSmall", with([](Versions &v) {
                 // An extract size large enough that the 1 GiB system partition is refused, with
                 // status 16 and a user message.
                 v.pkgExtra =
                     "extractsize=\"2000000\"\npackageextractsize=\"100\"\n"
                     "indexdbextractsize=\"10\"\n";
             }),
             16, "A:-16:      ", "System Partition is not sufficient. (1048576 < 2010240)",
             "System volume is insufficient to extract upgrade patch, please backup all files and "
             "restore to factory default."},
        Case{"VolumeTooSmall", with([](Versions &v) {
                 // A package size large enough that the 64M data volume is refused, also status
                 // 16, after the version line has been logged.
                 v.pkgExtra =
                     "extractsize=\"1000\"\npackageextractsize=\"40000\"\n"
                     "indexdbextractsize=\"10\"\n";
             }),
             16, "A:-16:      ", "[CheckPackageSize] Find [1] internal volume",
             "Insufficient capacity for update. Please make sure the volume has at least 79.00 MB "
             "available."}),
    [](const auto &info) { return std::string(info.param.name); });

// A network install (no "/initrd"): the running system's minimum version is
// not required, the system disk's root partition is mounted at "/tmpRoot"
// to compare the package with the system on the disk, and unmounted again
// whatever the outcome. A disk that cannot be mounted ends the run with 5;
// a disk without a readable system takes the package.
struct NetworkCase {
    // Fields of one network-install row.
    const char *name;
    bool disk;              // "/dev/sda1" exists
    const char *diskBuild;  // build of the system on it, "" for none
    const char *sysMinor;   // the running system is 3.<minor>: below the minimum
    int status;
    const char *stage;
    const char *log;
};
// Lets GoogleTest print a row by its name.
void PrintTo(const NetworkCase &c, std::ostream *os) {
    *os << c.name;
}

class NetworkAnalysis : public ApplianceTest, public ::testing::WithParamInterface<NetworkCase> {};

TEST_P(NetworkAnalysis, ComparesWithTheSystemOnTheDisk) {
    const NetworkCase &c = GetParam();
    Appliance a;
    a.AddShim("/sbin/sfdisk", kSfdiskShim);
    a.AddShim("/bin/get_key_value", kGetKeyValueShim);
    // The unmount stub only records its arguments, so the test can check that /tmpRoot is
    // released.
    a.AddShim("/bin/umount", "#!/bin/sh\necho \"$*\" >> /tmp/umount.log\n");
    a.WriteFile("/etc/sfdisk/1", "/dev/hda1 63 2097214 2097152 83 Linux\n");
    a.AddVolume("/volume1", "64M");
    // No /initrd, so the updater treats the run as a network install.
    a.Remove("/initrd");
    a.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1\"\nsupportraid=\"no\"\n");
    // A running system of 3.99, which a normal install refuses as in Zpx399; here no row may log
    // orgZPXVersion.
    a.WriteFile("/etc.defaults/VERSION", std::string("majorversion=\"3\"\nminorversion=\"") +
                                             c.sysMinor +
                                             "\"\nbuildphase=\"1\"\nbuildnumber=\"3000\"\n");
    a.WriteFile("/volume1/upd@te/VERSION",
                "unique=\"xeto_x1\"\nmajorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"2\"\n"
                "buildnumber=\"3001\"\nextractsize=\"1000\"\npackageextractsize=\"100\"\n"
                "indexdbextractsize=\"10\"\n");
    a.InstallUpdater(kUpdater);

    // Holds the loop device for the whole run, since /dev/sda1 points at it.
    std::unique_ptr<LoopDevice> disk;
    std::string contents;
    if (c.disk) {
        char tmpl[] = "/tmp/xeto-disk-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        contents = tmpl;
        // An empty diskBuild leaves the image without system files, the case of a disk without a
        // readable system.
        if (c.diskBuild[0] != '\0') {
            std::filesystem::create_directories(contents + "/etc.defaults");
            std::ofstream(contents + "/etc.defaults/xetoinfo.conf") << "unique=\"xeto_x1\"\n";
            std::ofstream(contents + "/etc.defaults/VERSION")
                << "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\nbuildnumber=\""
                << c.diskBuild << "\"\n";
        }
        // A 4 MiB image (4u << 20 is 4194304 bytes) filled from the staged directory.
        disk = std::make_unique<LoopDevice>(4u << 20, true, contents);
        // The staging directory is removed before the updater runs, so it is needed only while the
        // image is built.
        std::filesystem::remove_all(contents);
        // Skips rather than fails where a loop device cannot be set up.
        if (!disk->ok()) GTEST_SKIP() << disk->why();
        // A block node with the loop device's numbers, so the appliance's /dev/sda1 reaches the
        // image.
        a.AddNode("/dev/sda1", 'b', disk->major(), disk->minor());
    }
    const auto r = a.Run({kUpdater});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(a.ReadFile("/tmp/update.progress"), std::string(c.stage));
    std::vector<std::string> logs;
    for (const auto &l : a.Syslog()) logs.push_back(l.text);
    EXPECT_THAT(logs, Contains(HasSubstr(c.log)));
    EXPECT_THAT(logs, Not(Contains(HasSubstr("orgZPXVersion"))));
    // Exactly one forced unmount of /tmpRoot is expected in every row, including NoDiskToMount,
    // where the mount fails.
    EXPECT_EQ(a.ReadFile("/tmp/umount.log"), "-f /tmpRoot\n");
}

// A disk build above the package's (3002 against 3001) is refused with 10; an equal build, or no
// system on the disk, goes on to the flash stage and ends with 18.
INSTANTIATE_TEST_SUITE_P(
    Cases, NetworkAnalysis,
    ::testing::Values(NetworkCase{"NoDiskToMount", false, "", "99", 5,
                                  "A:-5:      ", "fail to mount root partition at /tmpRoot"},
                      NetworkCase{"NewerSystemOnTheDisk", true, "3002", "99", 10,
                                  "A:-10:      ", "orgBuildNumber = 3002, newBuildNumber=3001"},
                      NetworkCase{"SameSystemOnTheDiskIsAllowed", true, "3001", "99", 18,
                                  "P:-18:      ", "orgBuildNumber = 3001, newBuildNumber=3001"},
                      NetworkCase{"NoSystemOnTheDisk", true, "", "99", 18,
                                  "P:-18:      ", "fail to get partition info"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
