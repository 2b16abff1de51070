// The boot-partition lock in the appliance sandbox: the boot partition is a
// loop device over a real ext2 image, made "/dev/xetoboot2"; mount(2) of it
// really happens, the System V semaphore is the sandbox's own, and the
// install counter and the platform flag are fixture files in /proc.
//
// The driver xeto_boot_driver (tests/drivers) runs unlock and lock in one
// process and prints, after each, the semaphore's value, the file system
// mounted at /tmp/bootmnt and the install counter.
#include <algorithm>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "support/loop_device.h"

namespace xeto::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr char kDriver[] = "/opt/boot_driver";
const std::string kDriverHost = std::string(XETO_DRIVER_DIR) + "/xeto_boot_driver";

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool KernelOffers(const std::string &fs) {
    std::ifstream in("/proc/filesystems");
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() >= fs.size() && line.compare(line.size() - fs.size(), fs.size(), fs) == 0 &&
            (line.size() == fs.size() || line[line.size() - fs.size() - 1] == '\t'))
            return true;
    }
    return false;
}

class BootLock : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        if (IsSkipped()) return;
        a_.AddBind(kDriverHost, kDriver, true);
        a_.SetProc("sys/kernel/xeto_dyn_module", "1\n");
        a_.SetProc("sys/kernel/xeto_install_flag", "7\n");
    }
    // The boot partition: an ext2 image, or a device holding no file system.
    bool BootDevice(bool ext2) {
        disk_ = std::make_unique<LoopDevice>(4u << 20, ext2);
        if (!disk_->ok()) return false;
        a_.AddNode("/dev/xetoboot2", 'b', disk_->major(), disk_->minor());
        return true;
    }
    RunResult Driver(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {kDriver};
        argv.insert(argv.end(), args.begin(), args.end());
        return a_.Run(argv);
    }
    RunResult Script(const std::string &script) { return a_.Run({"/bin/sh", "-c", script}); }

    Appliance a_;
    std::unique_ptr<LoopDevice> disk_;
};

struct CycleCase {
    const char *name;
    const char *dynModule;      // the platform flag
    bool mountPointExists;      // /tmp/bootmnt before the unlock
    const char *counterLocked;  // the install counter after unlock, after lock
    const char *counterUnlocked;
};
void PrintTo(const CycleCase &c, std::ostream *os) {
    *os << c.name;
}

class LockCycle : public BootLock, public ::testing::WithParamInterface<CycleCase> {};

// Unlock mounts the ext2 partition and holds the semaphore; lock unmounts
// and gives it back. The counter moves only on the boot-partition platform.
TEST_P(LockCycle, UnlockMountsAndHoldsLockReleases) {
    const CycleCase &c = GetParam();
    if (!BootDevice(true)) GTEST_SKIP() << disk_->why();
    a_.SetProc("sys/kernel/xeto_dyn_module", std::string(c.dynModule) + "\n");
    if (c.mountPointExists) a_.MakeDir("/tmp/bootmnt", 0700);
    const RunResult r = Driver({"unlock", "lock"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(
        Lines(r.out),
        ElementsAre("unlock 0", "sem 0", "mount ext2", std::string("counter ") + c.counterUnlocked,
                    "lock 0", "sem 1", "mount none", std::string("counter ") + c.counterLocked));
    EXPECT_THAT(a_.Syslog(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LockCycle,
                         ::testing::Values(CycleCase{"BootPartitionPlatform", "1", false, "0", "1"},
                                           CycleCase{"MountPointThere", "1", true, "0", "1"},
                                           CycleCase{"JuniorLeavesTheCounter", "0", false, "7",
                                                     "7"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A partition that is mounted already: the unlock fails quietly and does not
// keep the semaphore (nor the counter) it took.
TEST_F(BootLock, MountedAlreadyFailsWithoutMessageAndReleases) {
    if (!BootDevice(true)) GTEST_SKIP() << disk_->why();
    const RunResult r =
        Script(std::string(kDriver) + " --tag A unlock && " + kDriver + " --tag B unlock");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(Lines(r.out), ElementsAre("A unlock 0", "A sem 0", "A mount ext2", "A counter 1",
                                          // A has ended: the kernel gave its semaphore back.
                                          "B unlock -1", "B sem 1", "B mount ext2", "B counter 0"));
    EXPECT_THAT(a_.Syslog(), IsEmpty());
}

// Locking never fails, and never gives back a semaphore it does not hold:
// a second lock leaves it at 1, a lock with nothing held does not create it.
// The install counter likewise is lowered only by the lock that follows this
// process's own raise: a lock with nothing held leaves another tool's count.
TEST_F(BootLock, LockNeverFails) {
    if (!BootDevice(true)) GTEST_SKIP() << disk_->why();
    const RunResult r = Script(std::string(kDriver) + " lock && " + kDriver + " unlock lock lock");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(Lines(r.out),
                ElementsAre("lock 0", "sem none", "mount none", "counter 7",  // nothing held
                            "unlock 0", "sem 0", "mount ext2", "counter 1",   //
                            "lock 0", "sem 1", "mount none", "counter 0",     //
                            "lock 0", "sem 1", "mount none", "counter 0"));
    EXPECT_THAT(a_.Syslog(), IsEmpty());
}

// Neither ext2 nor vfat: the second mount's error is reported and the
// semaphore and counter are given back.
TEST_F(BootLock, NoFileSystemFailsAndReleases) {
    if (!BootDevice(false)) GTEST_SKIP() << disk_->why();
    const RunResult r = Driver({"unlock"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(Lines(r.out), ElementsAre("unlock -1", "sem 1", "mount none", "counter 0"));
    // vfat tries the empty device and refuses it; a kernel without vfat
    // does not know the type.
    const int err = KernelOffers("vfat") ? 22 : 19;
    EXPECT_THAT(NormalizedSyslog(a_),
                ElementsAre("XETOBootPartitionSetLock(N): failed to mount boot device "
                            "/dev/xetoboot2 /tmp/bootmnt (errno:" +
                            std::to_string(err) + ")"));
}

TEST_F(BootLock, FatPartitionMountsOnTheSecondTry) {
    if (!KernelOffers("vfat")) GTEST_SKIP() << "this kernel offers no vfat (/proc/filesystems)";
    if (system("command -v mkfs.vfat >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mkfs.vfat is not installed (dosfstools)";
    if (!BootDevice(false)) GTEST_SKIP() << disk_->why();
    ASSERT_EQ(system(("mkfs.vfat " + disk_->device() + " >/dev/null").c_str()), 0);
    const RunResult r = Driver({"unlock", "lock"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(Lines(r.out), ElementsAre("unlock 0", "sem 0", "mount vfat", "counter 1", "lock 0",
                                          "sem 1", "mount none", "counter 0"));
}

// Two tools on one boot partition: the second waits on the semaphore until
// the first has unmounted, then mounts in its turn.
TEST_F(BootLock, SecondLockerWaitsForTheFirst) {
    if (!BootDevice(true)) GTEST_SKIP() << disk_->why();
    const std::string d = std::string(kDriver) + " --log /tmp/order";
    const RunResult r = Script(d +
                               " --tag A hold > /dev/null &\n"
                               "while ! grep -q 'A unlock' /tmp/order 2>/dev/null; do "
                               "sleep 0.05; done\n" +
                               d + " --tag B unlock lock > /dev/null\nwait\n");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> order = Lines(a_.ReadFile("/tmp/order"));
    std::vector<std::string> linesA, linesB;
    for (const std::string &line : order) (line[0] == 'A' ? linesA : linesB).push_back(line);
    EXPECT_THAT(linesA, ElementsAre("A unlock 0", "A waiter 1", "A locking", "A lock 0"));
    EXPECT_THAT(linesB, ElementsAre("B unlock 0", "B sem 0", "B mount ext2", "B counter 1",
                                    "B lock 0", "B sem 1", "B mount none", "B counter 0"));
    // A saw B waiting before it let go; B got the partition only after that.
    const auto at = [&](const std::string &line) {
        return std::find(order.begin(), order.end(), line) - order.begin();
    };
    EXPECT_GT(at("B unlock 0"), at("A locking"));
    EXPECT_THAT(a_.Syslog(), IsEmpty());
}

}  // namespace
}  // namespace xeto::test
