// Capacity and partition queries at the appliance's real paths: a fixture
// partition table behind /sbin/sfdisk, the defaults configuration behind
// /bin/get_key_value, tmpfs data volumes of a chosen size, a loop device as
// the RAID system partition, and an ext2 image as the system disk's root
// partition for the -d run mode.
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
using xeto::test::Appliance;
using xeto::test::ApplianceTest;
using xeto::test::kGetKeyValueShim;
using xeto::test::kSfdiskShim;
using xeto::test::LoopDevice;

// Path inside the appliance where SetUp writes the probe binary and where Probe runs it from.
constexpr char kProbe[] = "/usr/local/sbin/capacity_probe";

// Reads the whole host file as raw bytes; a file that cannot be opened yields an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Capacity : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        // A skipped base setup leaves no appliance to prepare, so the shims and probe are not
        // installed.
        if (IsSkipped()) return;
        a_.AddShim("/sbin/sfdisk", kSfdiskShim);
        a_.AddShim("/bin/get_key_value", kGetKeyValueShim);
        a_.WriteFile(kProbe, slurp(std::string(XETO_DRIVER_DIR) + "/xeto_capacity_probe"), 0755);
        // Every test starts with supportraid="no"; a test that calls Raid(true) overwrites the
        // whole defaults file.
        Raid(false);
    }
    void Raid(bool yes) {
        a_.WriteFile(
            "/etc.defaults/xetoinfo.conf",
            std::string("unique=\"xeto_x1\"\nsupportraid=\"") + (yes ? "yes" : "no") + "\"\n");
    }
    // Writes the fixture line for partition n; a partition with no file has no line at all.
    void Partition(int n, const std::string &line) {
        a_.WriteFile("/etc/sfdisk/" + std::to_string(n), line);
    }
    // Runs the probe inside the appliance with the given arguments. EXPECT rather than ASSERT lets
    // the output still be compared after a bad status. Trailing newlines are stripped so tests
    // compare bare values.
    std::string Probe(const std::vector<std::string> &args) {
        std::vector<std::string> argv{kProbe};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = a_.Run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::vector<std::string> Logs() {
        std::vector<std::string> out;
        for (const auto &l : a_.Syslog()) out.push_back(l.text);
        return out;
    }
    Appliance a_;
};

// name becomes the test suffix, line is the fixture line, and expected is the probe output, either
// "size start type" or "-1".
struct LineCase {
    const char *name;
    const char *line;
    const char *expected;
};

class PartitionLine : public Capacity, public ::testing::WithParamInterface<LineCase> {};

TEST_P(PartitionLine, ParsesStartSizeAndType) {
    Partition(1, GetParam().line);
    EXPECT_EQ(Probe({"partition", "1", "/dev/hda"}), GetParam().expected);
}

// The output order is size, start, type: "63 530144 530082 83" gives "530082 63 83". The Tabs case
// shows that a "*" after the type is accepted. A line that ends at the type, or has fewer fields,
// gives -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionLine,
    ::testing::Values(LineCase{"Typical", "/dev/hda1          63   530144   530082  83  Linux\n",
                               "530082 63 83"},
                      LineCase{"Tabs", "/dev/hda1\t2048\t4095\t2048\tfd\t*\n", "2048 2048 fd"},
                      LineCase{"TypeIsLastField", "/dev/hda1 63 530144 530082 83\n", "-1"},
                      LineCase{"TooFewFields", "/dev/hda1 63 530144\n", "-1"},
                      LineCase{"NoLine", "", "-1"}),
    [](const auto &info) { return std::string(info.param.name); });

// The small first partition (530082 sectors) counts as 361431 KiB here, because the third
// partition starts at sector 1333332.
TEST_F(Capacity, OldSmallSystemPartitionCountsWithItsGrownCapacity) {
    Partition(1, "/dev/hda1 63 530144 530082 83 Linux\n");
    Partition(3, "/dev/hda3 1333332 9999999 8666668 83 Linux\n");
    // The probe adds 10240 KiB to the request: 351191 + 10240 = 361431 just fits, and one more KiB
    // fails.
    EXPECT_EQ(Probe({"sufficient", std::to_string(361431 - 10240)}), "1");
    EXPECT_EQ(Probe({"sufficient", std::to_string(361431 - 10240 + 1)}), "0");
    EXPECT_THAT(Logs(),
                Contains(HasSubstr("System Partition is not sufficient. (361431 < 361432)")));
}

// The third partition starts one sector earlier than in the test above, so no growth is assumed.
TEST_F(Capacity, DataPartitionTooCloseKeepsTheOldSize) {
    Partition(1, "/dev/hda1 63 530144 530082 83 Linux\n");
    Partition(3, "/dev/hda3 1333331 9999999 8666669 83 Linux\n");
    // 530082 sectors are 265041 KiB.
    EXPECT_EQ(Probe({"sufficient", std::to_string(265041 - 10240)}), "1");
    EXPECT_THAT(Logs(), Contains(HasSubstr("System Partition is not resizeable. (1333331)")));
    EXPECT_EQ(Probe({"sufficient", std::to_string(265041 - 10240 + 1)}), "0");
}

// No Partition call is made, so partition 1 has no line, and the probe answers 0 rather than
// guessing.
TEST_F(Capacity, UnreadablePartitionTableRefuses) {
    EXPECT_EQ(Probe({"sufficient", "1"}), "0");
    EXPECT_THAT(Logs(), Contains(HasSubstr("RCPartitionConfigs(/dev/hda1) failed")));
}

TEST_F(Capacity, RaidSystemPartitionIsMeasuredOnTheDevice) {
    // 2 GiB is 2097152 KiB, the capacity the probe must read from the device itself.
    LoopDevice md0(2ull << 30);  // 2 GiB, sparse
    if (!md0.ok()) GTEST_SKIP() << md0.why();
    Raid(true);
    // The appliance's /dev/md0 points at the loop device through its major and minor numbers.
    a_.AddNode("/dev/md0", 'b', md0.major(), md0.minor());
    EXPECT_EQ(Probe({"raid"}), "1");
    EXPECT_EQ(Probe({"sufficient", std::to_string(2097152 - 10240)}), "1");
    EXPECT_EQ(Probe({"sufficient", std::to_string(2097152 - 10240 + 1)}), "0");
    EXPECT_THAT(Logs(),
                Contains(HasSubstr("System Partition is not sufficient. (2097152 < 2097153)")));
}

// The volume must hold more than twice the package: 2 × 4095 = 8190 < 8192 passes, while 2 × 4096
// = 8192 fails.
TEST_F(Capacity, VolumeNeedsMoreThanTwiceThePackages) {
    a_.AddVolume("/volume1", "8M");  // 8192 KiB free
    EXPECT_EQ(Probe({"package", "4095"}), "0");
    EXPECT_EQ(Probe({"package", "4096"}), "-1");
    // 8192 KiB is shown as 9.00 MB and, in the next test, 6000 KiB as 6.00 MB, one more than the
    // whole megabytes of twice the size.
    EXPECT_EQ(a_.ReadFile("/tmp/update.message"),
              "extramsg=\"Insufficient capacity for update. Please make sure the volume has at "
              "least 9.00 MB available.\"\n");
}

TEST_F(Capacity, MessageNamesWholeMegabytes) {
    a_.AddVolume("/volume1", "4M");
    EXPECT_EQ(Probe({"package", "3000"}), "-1");
    EXPECT_EQ(a_.ReadFile("/tmp/update.message"),
              "extramsg=\"Insufficient capacity for update. Please make sure the volume has at "
              "least 6.00 MB available.\"\n");
    EXPECT_THAT(Logs(), Contains(HasSubstr("[CheckPackageSize] Find [1] internal volume, external "
                                           "volume count= [0]")))
        << ::testing::PrintToString(Logs());
}

// Neither /volumeUSB1 nor /volumeSATA counts as internal, so even a 100000 KiB package gives 0 and
// leaves no message file.
TEST_F(Capacity, OnlyExternalVolumesGiveNoVerdict) {
    a_.AddVolume("/volumeUSB1", "1M");
    a_.AddVolume("/volumeSATA", "1M");
    EXPECT_EQ(Probe({"package", "100000"}), "0");
    EXPECT_FALSE(a_.Exists("/tmp/update.message"));
}

// /volume1 alone is too small (1024 < 8000), but /volume2 has 16384 KiB, which is enough.
TEST_F(Capacity, AnyRoomyInternalVolumeIsEnough) {
    a_.AddVolume("/volume1", "1M");
    a_.AddVolume("/volume2", "16M");
    EXPECT_EQ(Probe({"package", "4000"}), "0");
}

// devpath follows supportraid: /dev/sda1 without RAID and /dev/md0 with it.
TEST_F(Capacity, RootDeviceFollowsTheRaidSetting) {
    EXPECT_EQ(Probe({"devpath"}), "/dev/sda1");
    Raid(true);
    EXPECT_EQ(Probe({"devpath"}), "/dev/md0");
}

// -d: the system on the disk, mounted at /tmpRoot from /dev/sda1.
class DiskCheck : public Capacity {
  protected:
    // Writes a package VERSION with the given build number and installs the updater under
    // /volume1/upd@te.
    void Package(const std::string &build) {
        a_.WriteFile(
            "/volume1/upd@te/VERSION",
            "unique=\"xeto_x1\"\nmajorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\n"
            "buildnumber=\"" +
                build +
                "\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
                "indexdbextractsize=\"1\"\n");
        a_.InstallUpdater("/volume1/upd@te/updater");
        a_.Remove("/initrd");  // a network install
    }
    // Builds an 8 MiB loop disk from contents and exposes it as /dev/sda1. It returns false so the
    // caller can skip with disk_->why().
    bool Disk(const std::string &contents) {
        // disk_ keeps the loop device alive until the fixture is destroyed, so it stays attached
        // through Run.
        disk_ = std::make_unique<LoopDevice>(8u << 20, true, contents);
        if (!disk_->ok()) return false;
        a_.AddNode("/dev/sda1", 'b', disk_->major(), disk_->minor());
        a_.MakeDir("/tmpRoot");
        return true;
    }
    // Runs the check and records the mount table right after it, inside
    // the appliance: /tmpRoot must be unmounted on every path.
    int Run() {
        a_.AddVolume("/volume1", "16M");
        // The shell keeps the updater's exit code in rc, snapshots /proc/mounts, then exits with
        // rc, so the returned status is the updater's own.
        const auto r = a_.Run({"/bin/sh", "-c",
                               "/volume1/upd@te/updater -d /volume1/upd@te; rc=$?; "
                               "cat /proc/mounts > /tmp/mounts-after; exit $rc"});
        EXPECT_THAT(a_.ReadFile("/tmp/mounts-after"),
                    ::testing::Not(HasSubstr("/dev/sda1 /tmpRoot")))
            << r.err << ::testing::PrintToString(Logs());
        return r.status;
    }
    // A host folder with the system files of a disk holding build `build`.
    std::string SystemTree(const std::string &build) {
        // Host-side folder that holds the disk's system files; tree_ remembers it for TearDown.
        char tmpl[] = "/tmp/xeto-disk-XXXXXX";
        tree_ = mkdtemp(tmpl);
        std::filesystem::create_directories(tree_ + "/etc.defaults");
        std::ofstream(tree_ + "/etc.defaults/xetoinfo.conf") << "unique=\"xeto_x1\"\n";
        std::ofstream(tree_ + "/etc.defaults/VERSION")
            << "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\nbuildnumber=\"" << build
            << "\"\n";
        return tree_;
    }
    // The host folder is removed before the base teardown; tree_ is empty when SystemTree was
    // never called.
    void TearDown() override {
        if (!tree_.empty()) std::filesystem::remove_all(tree_);
        Capacity::TearDown();
    }
    // Host path of the system tree, or empty.
    std::string tree_;
    // Loop device that backs /dev/sda1 in the appliance.
    std::unique_ptr<LoopDevice> disk_;
};

// With /initrd present the install is not a network one. The mount shim logs each call and fails,
// so the absence of /tmp/mount-calls proves that no mount was tried.
TEST_F(DiskCheck, OutsideANetworkInstallMountsNothing) {
    Package("3000");
    a_.MakeDir("/initrd");
    a_.AddShim("/bin/mount", "#!/bin/sh\necho \"$@\" >> /tmp/mount-calls\nexit 1\n");
    const auto r = a_.Run({"/volume1/upd@te/updater", "-d", "/volume1/upd@te"});
    EXPECT_EQ(r.status, 255);
    EXPECT_FALSE(a_.Exists("/tmp/mount-calls"));
    EXPECT_THAT(Logs(), Contains(HasSubstr("Bad parameters: is network install: 0")));
}

// An empty disk has no system to compare against, and the check passes with 0.
TEST_F(DiskCheck, DiskWithoutSystemPasses) {
    Package("3000");
    if (!Disk("")) GTEST_SKIP() << disk_->why();
    EXPECT_EQ(Run(), 0);
}

// diskBuild is the build number on the disk and packageBuild the one in the package; status is the
// expected exit code.
struct DiskCase {
    const char *name;
    const char *diskBuild;
    const char *packageBuild;
    int status;
};

class DiskVersions : public DiskCheck, public ::testing::WithParamInterface<DiskCase> {};

// A package of the same or a newer build passes with 0, while a disk newer than the package gives
// 10.
TEST_P(DiskVersions, PackageMayNotBeOlder) {
    Package(GetParam().packageBuild);
    if (!Disk(SystemTree(GetParam().diskBuild))) GTEST_SKIP() << disk_->why();
    EXPECT_EQ(Run(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskVersions,
                         ::testing::Values(DiskCase{"Older", "2999", "3000", 0},
                                           DiskCase{"Equal", "3000", "3000", 0},
                                           DiskCase{"Newer", "3001", "3000", 10}),
                         [](const auto &info) { return std::string(info.param.name); });

// The VERSION file is overwritten without any version fields, so the package version cannot be
// read, which gives code 7.
TEST_F(DiskCheck, BrokenPackageVersionIsCodeSeven) {
    Package("3000");
    a_.WriteFile("/volume1/upd@te/VERSION", "unique=\"xeto_x1\"\n");
    if (!Disk(SystemTree("2000"))) GTEST_SKIP() << disk_->why();
    EXPECT_EQ(Run(), 7);
}

// /tmpRoot exists but Disk is never called, so mounting /dev/sda1 fails and gives code 5.
TEST_F(DiskCheck, UnmountableDiskIsCodeFive) {
    Package("3000");
    a_.MakeDir("/tmpRoot");  // no /dev/sda1 at all
    EXPECT_EQ(Run(), 5);
    EXPECT_THAT(Logs(), Contains(HasSubstr("fail to mount root partition at /tmpRoot")));
}

}  // namespace
