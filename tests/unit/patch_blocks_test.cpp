// The block decision of the block-wise rewrite and the plan of a whole
// partition: what each erase block needs, and what a plan costs on the
// datasheet's NOR flash.
#include <string>

#include <gtest/gtest.h>

#include "updater/flash/patch_blocks.h"

namespace {

constexpr size_t kBlock = 16;

const uint8_t *Bytes(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

std::string Blank(size_t n) {
    return std::string(n, '\xFF');
}

TEST(BlockAction, DecidesFromCurrentAndTarget) {
    struct Case {
        const char *name;
        std::string current;
        std::string target;  // then 0xFF to the block's end
        BlockAction action;
        size_t program;
    };
    const std::string data = "0123456789abcdef";
    const Case cases[] = {
        {"same data", data, data, kBlockKeep, 0},
        {"same data, target shorter and tail blank", "0123" + Blank(12), "0123", kBlockKeep, 0},
        {"target ends in 0xFF that the block has", "0123" + Blank(12), "0123\xFF\xFF", kBlockKeep,
         0},
        {"blank and blank", Blank(16), "", kBlockKeep, 0},
        {"blank target, data in the block", data, "", kBlockErase, 0},
        {"blank target given as 0xFF bytes", data, Blank(16), kBlockErase, 0},
        {"shorter target, old tail beyond it", data, "0123", kBlockEraseProgram, 4},
        {"blank block takes data", Blank(16), "01234567", kBlockProgram, 8},
        {"program stops at the last data byte", Blank(16), "01\xFF\xFF", kBlockProgram, 2},
        {"one byte differs", data, "0123456789abcdeX", kBlockEraseProgram, 16},
        // Bits that a program could clear still need the erase: the rule
        // is compare, erase unless blank, program.
        {"only bits to clear", std::string(16, '\x0F'), std::string(16, '\x0E'), kBlockEraseProgram,
         16},
    };
    for (const Case &c : cases) {
        size_t program = 99;
        EXPECT_EQ(
            UPDTBlockAction(Bytes(c.current), Bytes(c.target), c.target.size(), kBlock, &program),
            c.action)
            << c.name;
        EXPECT_EQ(program, c.program) << c.name;
    }
}

TEST(BlockAction, RefusesBadArgumentsAsNothingToDo) {
    const std::string block = Blank(16);
    size_t program = 99;
    EXPECT_EQ(UPDTBlockAction(nullptr, Bytes(block), 4, kBlock, &program), kBlockKeep);
    EXPECT_EQ(program, 0u);
    EXPECT_EQ(UPDTBlockAction(Bytes(block), Bytes(block), 17, kBlock, nullptr), kBlockKeep);
    EXPECT_EQ(UPDTBlockAction(Bytes(block), Bytes(block), 0, 0, nullptr), kBlockKeep);
}

TEST(BlockPlan, CountsAWholePartitionAndItsTime) {
    // Four blocks: the first stays, the second changes, the third is blank
    // and takes the image's tail, the fourth held old data beyond the image.
    const std::string a(16, 'a'), b(16, 'b'), c(16, 'c');
    const std::string current = a + b + Blank(16) + c;
    const std::string image = a + c + "tail";
    BlockPlan plan{};
    ASSERT_EQ(
        UPDTPlanBlocks(Bytes(current), current.size(), Bytes(image), image.size(), kBlock, &plan),
        0);
    EXPECT_EQ(plan.blocks, 4u);
    EXPECT_EQ(plan.erases, 2u);    // the changed block and the old tail
    EXPECT_EQ(plan.programs, 2u);  // the changed block and the tail
    EXPECT_EQ(plan.programBytes, 16u + 4u);
    EXPECT_EQ(plan.readBytes, current.size() + image.size());

    // The same image again: nothing to erase or program.
    std::string after = a + c + "tail" + Blank(12) + Blank(16);
    ASSERT_EQ(UPDTPlanBlocks(Bytes(after), after.size(), Bytes(image), image.size(), kBlock, &plan),
              0);
    EXPECT_EQ(plan.erases + plan.programs, 0u);
    EXPECT_EQ(plan.programBytes, 0u);
}

TEST(BlockPlan, TimeFollowsTheDatasheetScaledByTheBlock) {
    // 64 KiB blocks: 0.5 s per erase, 0.4 s per 64 KiB programmed, 20 MB/s.
    BlockPlan plan{32, 3, 2, 65536 + 32768, 2000000};
    EXPECT_EQ(UPDTBlockPlanMicros(&plan, 65536), 3u * 500000 + 600000 + 100000);
    // 16 KiB blocks erase in a quarter of the time; programming and reading
    // go by bytes.
    EXPECT_EQ(UPDTBlockPlanMicros(&plan, 16384), 3u * 125000 + 600000 + 100000);
    EXPECT_EQ(UPDTBlockPlanMicros(nullptr, 65536), 0u);
    EXPECT_EQ(UPDTBlockPlanMicros(&plan, 0), 0u);
}

TEST(BlockPlan, RefusesWhatCannotBeAPartition) {
    const std::string part = Blank(32);
    BlockPlan plan{};
    EXPECT_EQ(UPDTPlanBlocks(Bytes(part), 32, Bytes(part), 33, kBlock, &plan), -1);  // too long
    EXPECT_EQ(UPDTPlanBlocks(Bytes(part), 30, Bytes(part), 10, kBlock, &plan), -1);  // not blocks
    EXPECT_EQ(UPDTPlanBlocks(Bytes(part), 32, Bytes(part), 10, 0, &plan), -1);
    EXPECT_EQ(UPDTPlanBlocks(nullptr, 32, Bytes(part), 10, kBlock, &plan), -1);
    EXPECT_EQ(UPDTPlanBlocks(Bytes(part), 32, Bytes(part), 10, kBlock, nullptr), -1);
}

}  // namespace
