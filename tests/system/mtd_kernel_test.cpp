// The MTD driver check (tests/drivers/mtd_kernel.cpp) against the flash
// simulator, set up as the kernel lane's virtual machine is: the junior
// flash unlocked and erased, and a kernel without lock bits (MEMLOCK and
// MEMUNLOCK answer EOPNOTSUPP) and without the appliance's own requests
// (ENOTTY). The kernel lane (scripts/test-kernel.sh) runs the very same
// driver against the Linux MTD driver, so both must answer every operation
// alike.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"

namespace xeto::test {
namespace {

using MtdKernel = SimFlashTest;

TEST_F(MtdKernel, SimulatorAnswersAsTheStockKernelDoes) {
    FlashLayout layout = JuniorLayout();
    for (FlashPart &p : layout.parts) p.locked = false;
    SimFlash flash;
    ASSERT_TRUE(flash.Format(layout));
    ASSERT_TRUE(flash.Serve({"fail unlock * 100000 EOPNOTSUPP", "fail lock * 100000 EOPNOTSUPP",
                             "fail geometry * 100000 ENOTTY", "fail fis * 100000 ENOTTY"}));
    Appliance a;
    flash.BindInto(a);
    a.AddBind(std::string(XETO_DRIVER_DIR) + "/xeto_mtd_kernel", "/mtd_kernel", true);
    const RunResult r = a.Run({"/mtd_kernel", "run"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("mtd-kernel: all "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(": FAIL"), std::string::npos) << r.out;

    // Whole-partition erases: two for the erase check, one before the first
    // write. The engine erases single blocks, and every attempt compares
    // them afresh: block 0, where the flipped byte lands, is erased by both
    // attempts of the write that was retried, by the roll-back, and by the
    // three attempts of the write that never verified.
    int whole = 0, first = 0;
    for (const std::string &op : flash.Ops("mtd1")) {
        whole += op == "erase 0x0 0x200000 = 0";
        first += op == "erase 0x0 0x10000 = 0";
    }
    EXPECT_EQ(whole, 2 + 1);
    EXPECT_EQ(first, 2 + 1 + 3);
}

}  // namespace
}  // namespace xeto::test
