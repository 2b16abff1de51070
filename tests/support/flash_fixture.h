// A simulated flash for scenarios: the flash simulator formats a flash image
// from a layout (partitions, their initial images, lock state, the FIS
// directory), serves it from a temporary folder, and its partitions are bound
// into an appliance as /dev/mtd0 ... /dev/mtdN (and its table as /proc/mtd).
// Tests set faults through the control file, read the trace, and compare the
// flash bytes before and after a run.
//
//   SimFlash flash;
//   FlashLayout layout = JuniorLayout();
//   layout.Find("zImage")->image = Pattern(1500000, 1);
//   ASSERT_TRUE(flash.Format(layout));
//   ASSERT_TRUE(flash.Serve({"fail erase zImage 1"}));
//   Appliance a;  flash.BindInto(a);  ... a.Run(...) ...
//   EXPECT_EQ(flash.Partition("zImage").substr(0, 1500000), Pattern(1500000, 1));
//   EXPECT_NE(flash.Trace().find("mtd1 erase"), std::string::npos);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/appliance.h"

namespace xeto::test {

// One partition of a layout: a kernel partition with a FIS directory entry.
struct FlashPart {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    std::string image;  // initial content (bytes), empty for an erased partition
    bool locked = true;
};

struct FlashLayout {
    uint32_t flashSize = 0;
    uint32_t eraseSize = 0;
    uint32_t units = 0;  // single-device capacity in erase blocks; 0: not that variant
    std::string fis;     // name of the partition that holds the FIS directory
    std::vector<FlashPart> parts;

    FlashPart *Find(const std::string &name);
};

// The junior platform's flash: 8 MiB in 64 KiB blocks; RedBoot 256 KiB,
// zImage 2 MiB, rd.gz 5.5 MiB, vendor 128 KiB, RedBoot Config and the FIS
// Directory 64 KiB each, in that order, all locked and erased.
FlashLayout JuniorLayout();

// The junior layout holding old images (patterns 1 to 5) of these lengths in
// RedBoot, zImage and rd.gz; vendor 100000 and RedBoot Config 4096 bytes.
FlashLayout OldJuniorFlash(size_t redboot = 200000, size_t zImage = 1500000, size_t rd = 3000000);

// The single-device flash: 16 MiB in 16 KiB units, 967 of them shared by
// eight unlocked, erased partitions laid out from 0 with these unit counts
// (default: RedBoot 16, zImage 160, rd.gz 640, vendor 8, RedBoot Config 4,
// FIS Directory 4, hw_info 4, reserved 127).
FlashLayout SingleLayout(const std::vector<uint32_t> &units = {16, 160, 640, 8, 4, 4, 4, 127});

// `image` at the start of a partition of `size` bytes, the rest erased.
std::string Padded(const std::string &image, size_t size);

// `n` bytes of a repeatable pattern that differs with `seed` and has no
// runs of 0xFF.
std::string Pattern(size_t n, unsigned seed);

// Geometry of a partition in the kernel's table as the simulator keeps it.
struct SimPartition {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    std::string lock;  // "locked", "unlocked" or "partly"
    uint32_t dataLength = 0;
};

// One entry of the FIS directory as stored in the flash.
struct SimFisEntry {
    std::string name;
    uint32_t flashBase = 0;
    uint32_t size = 0;
    uint32_t dataLength = 0;
    std::string raw;  // the 256 bytes
};

class SimFlash {
  public:
    SimFlash();
    ~SimFlash();  // stops serving and removes the folder
    SimFlash(const SimFlash &) = delete;
    SimFlash &operator=(const SimFlash &) = delete;

    // True when the simulator is built and FUSE can be mounted here (root,
    // /dev/fuse); otherwise `why` holds one line for GTEST_SKIP.
    static bool Available(std::string *why);

    // Creates the flash image (images written in, FIS directory filled).
    bool Format(const FlashLayout &layout);
    // Mounts and serves it, applying `ctl` lines before the first request; the
    // trace is mirrored to a host file that outlives the mount.
    bool Serve(const std::vector<std::string> &ctl = {});
    // Unmounts and waits until the simulator has saved its table and ended.
    void Stop();

    // Host path of a file of the mount ("mtd2", "ctl", "trace", "proc_mtd").
    std::string MountPath(const std::string &file) const;
    // Binds every partition at /dev/mtdN and the table at /proc/mtd.
    void BindInto(Appliance &a) const;

    // Applies a line of the control language; false when refused.
    bool Ctl(const std::string &line) const;
    // Every operation so far, one line each ("SEQ PID mtd1 erase 0x0 0x200000 = 0").
    std::string Trace() const;
    // The operation parts of the trace lines for mtdN (or all with ""):
    // "erase 0x0 0x200000 = 0", "write 0x0 16384 = 16384" ...
    std::vector<std::string> Ops(const std::string &file = "") const;

    // The whole flash, as it is now.
    std::string Image() const;
    // The current bytes of a partition (by its kernel geometry).
    std::string Partition(const std::string &name) const;
    // The kernel's partition table, from the simulator's saved table.
    std::vector<SimPartition> Table() const;
    // The FIS directory entries stored in the flash now.
    std::vector<SimFisEntry> Fis() const;
    // `flashsim dump` of the flash.
    std::string Dump() const;

  private:
    std::string dir_, image_, mnt_, traceFile_, fis_;
    size_t parts_ = 0;
    pid_t pid_ = -1;
};

// A test that needs both the appliance sandbox and the flash simulator;
// skipped with the reason where either cannot run.
class SimFlashTest : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        if (IsSkipped()) return;
        std::string why;
        if (!SimFlash::Available(&why)) GTEST_SKIP() << why;
    }
};

// An update scenario on a simulated flash: an appliance with a data volume
// and a package folder, and the flash formatted, served and bound in. It
// keeps the flash as it was before the run, for the checks afterwards.
//
//   FlashScenario s;
//   ASSERT_TRUE(s.Prepare(JuniorLayout(), {{"zImage", Pattern(1800000, 2)}}));
//   s.appliance.InstallUpdater(s.packageDir + "/updater");
//   ... s.appliance.Run(...) ...
//   s.ExpectFlashAsBefore();
struct FlashScenario {
    std::string volume = "/volume1";
    std::string volumeSize = "64M";
    std::string packageDir = "/volume1/upd@te";

    SimFlash flash;
    Appliance appliance;
    std::string before;                  // the whole flash before the run
    std::vector<SimFisEntry> fisBefore;  // its FIS directory
    std::vector<SimPartition> tableBefore;

    // Formats and serves `layout` (faults `ctl` set from the start), adds the
    // volume, writes `package` (file name -> content) into the package
    // folder and binds the flash in. False (test failures added) on failure.
    bool Prepare(const FlashLayout &layout,
                 const std::vector<std::pair<std::string, std::string>> &package,
                 const std::vector<std::string> &ctl = {});
    // Expects the flash, its FIS directory and the kernel's partition table
    // to be exactly as before the run.
    void ExpectFlashAsBefore() const;
};

// A syslog text with its line numbers replaced: "unit:123 ..." and
// "unit:123(Op) ..." become "unit:N ...", "Op(123): ..." becomes "Op(N): ...";
// a trailing line feed is dropped (the sandbox's capture drops it too).
std::string NormalizeLogLine(const std::string &text);
// The normalised texts of the last run of `a`.
std::vector<std::string> NormalizedSyslog(const Appliance &a);

}  // namespace xeto::test
