// The block-wise rewrite of the flash image engine in update scenarios: only
// the erase blocks whose content changes are erased and programmed, an
// identical re-run touches nothing and still reads everything back, a
// shorter image blanks the old tail, a partition that moved is written at
// its new place, and a roll-back writes back only what differs.
//
// Every scenario checks the whole flash against what erasing each written
// partition whole and writing its image would have left: the images padded
// with 0xFF over the partitions' new ranges, the directory entries
// rewritten, every other byte as before.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

#ifndef XETO_DRIVER_DIR
#define XETO_DRIVER_DIR ""
#endif

constexpr char kDriver[] = "/volume1/upd@te/flash_driver";
constexpr uint32_t kEb = 0x10000;

// The old images of OldJuniorFlash().
const std::string &OldZImage() {
    static const std::string s = Pattern(1500000, 2);
    return s;
}
const std::string &OldRd() {
    static const std::string s = Pattern(3000000, 3);
    return s;
}

// A partition as the whole-partition algorithm leaves it.
struct Written {
    std::string name;
    uint32_t offset;
    uint32_t size;
    std::string image;
};

std::vector<uint32_t> Range(uint32_t first, uint32_t last) {
    std::vector<uint32_t> v;
    for (uint32_t b = first; b <= last; ++b) v.push_back(b);
    return v;
}

// Erase blocks (of the partition) that the operations erased or wrote.
std::vector<uint32_t> Blocks(const std::vector<std::string> &ops, const std::string &kind) {
    std::set<uint32_t> blocks;
    for (const std::string &op : ops) {
        if (op.rfind(kind + " 0x", 0) != 0 || op.find(" = -") != std::string::npos) continue;
        const uint32_t at =
            static_cast<uint32_t>(std::stoul(op.substr(kind.size() + 1), nullptr, 16));
        blocks.insert(at / kEb);
    }
    return {blocks.begin(), blocks.end()};
}

class BlockRewrite : public FlashApplianceTest {
  protected:
    void Prepare(const std::vector<std::pair<std::string, std::string>> &package,
                 FlashLayout layout = OldJuniorFlash()) {
        ASSERT_TRUE(s_.Prepare(layout, package));
        s_.appliance.AddBind(std::string(XETO_DRIVER_DIR) + "/xeto_flash_driver", kDriver, true);
    }

    RunResult Update(const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv = {kDriver, "update"};
        argv.insert(argv.end(), options.begin(), options.end());
        RunResult r = s_.appliance.Run(argv);
        logs_ = NormalizedSyslog(s_.appliance);
        return r;
    }

    // The operations on `file` after the first `from` of them, from its
    // `nth` geometry request on (1: the write step; 2: the roll-back) up to
    // the next one.
    std::vector<std::string> Step(const std::string &file, int nth, size_t from = 0) const {
        const std::vector<std::string> all = s_.flash.Ops(file);
        std::vector<std::string> ops;
        int geometries = 0;
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].rfind("geometry ", 0) == 0) ++geometries;
            if (geometries == nth) ops.push_back(all[i]);
        }
        return ops;
    }

    // The flash that erasing each partition of `rows` whole and writing its
    // image would leave, with its directory entry rewritten.
    std::string WholePartitionResult(const std::vector<Written> &rows) const {
        std::string out = s_.before;
        uint32_t dir = 0;
        for (const SimPartition &p : s_.tableBefore)
            if (p.name == "FIS Directory") dir = p.offset;
        for (const Written &w : rows) {
            out.replace(w.offset, w.size, Padded(w.image, w.size));
            for (size_t i = 0; i < s_.fisBefore.size(); ++i) {
                if (s_.fisBefore[i].name != w.name) continue;
                const uint32_t words[][2] = {
                    {16, w.offset}, {24, w.size}, {32, static_cast<uint32_t>(w.image.size())}};
                for (const auto &[at, value] : words)
                    std::memcpy(&out[dir + i * 256 + at], &value, sizeof value);
            }
        }
        return out;
    }

    void ExpectWholePartitionResult(const std::vector<Written> &rows) const {
        const std::string want = WholePartitionResult(rows), have = s_.flash.Image();
        ASSERT_EQ(have.size(), want.size());
        size_t first = 0;
        while (first < want.size() && want[first] == have[first]) ++first;
        EXPECT_EQ(first, want.size()) << "first difference at 0x" << std::hex << first;
        for (const Written &w : rows) {
            for (const SimPartition &p : s_.flash.Table()) {
                if (p.name != w.name) continue;
                EXPECT_EQ(p.offset, w.offset) << w.name;
                EXPECT_EQ(p.size, w.size) << w.name;
            }
        }
    }

    FlashScenario s_;
    std::vector<std::string> logs_;
};

// zImage keeps its first ten blocks and ends shorter than the old one; one
// byte of rd.gz changes.
struct PartlySame {
    std::string zImage = OldZImage().substr(0, 10 * kEb) + Pattern(700000, 40);
    std::string rd = OldRd();
    PartlySame() { rd[30 * kEb + 123] ^= 0x5A; }
    std::vector<Written> rows() const {
        return {{"zImage", 0x40000, 0x200000, zImage}, {"rd.gz", 0x240000, 0x580000, rd}};
    }
};

TEST_F(BlockRewrite, OnlyBlocksThatChangeAreErasedAndTheOldTailIsBlanked) {
    const PartlySame p;
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", p.zImage}, {"rd.bin", p.rd}}));
    const RunResult r = Update();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectWholePartitionResult(p.rows());

    // zImage: blocks 0-9 untouched; 10-20 hold new data (20 partly); 21 and
    // 22 held the old image's tail and are only erased.
    const uint32_t lastNew = (p.zImage.size() - 1) / kEb, lastOld = (OldZImage().size() - 1) / kEb;
    ASSERT_EQ(lastNew, 20u);
    ASSERT_EQ(lastOld, 22u);
    const std::vector<std::string> z = Step("mtd1", 1);
    EXPECT_THAT(Blocks(z, "erase"), ElementsAreArray(Range(10, lastOld)));
    EXPECT_THAT(Blocks(z, "write"), ElementsAreArray(Range(10, lastNew)));
    EXPECT_THAT(z, Contains("unlock 0x0 0x200000 = 0"));
    // Each block is read before it is erased.
    EXPECT_LT(std::find(z.begin(), z.end(), "read 0xa0000 65536 = 65536"),
              std::find(z.begin(), z.end(), "erase 0xa0000 0x10000 = 0"));
    // rd.gz: the one block with the changed byte.
    const std::vector<std::string> rd = Step("mtd2", 1);
    EXPECT_THAT(Blocks(rd, "erase"), ElementsAreArray({30u}));
    EXPECT_THAT(Blocks(rd, "write"), ElementsAreArray({30u}));
    EXPECT_THAT(logs_, Contains(HasSubstr("UPDTWriteBlocks: [/dev/mtd1] 13 of 32 blocks erased, "
                                          "11 programmed (")));
    EXPECT_THAT(logs_, Contains(HasSubstr("UPDTWriteBlocks: [/dev/mtd2] 1 of 88 blocks erased, 1 "
                                          "programmed (")));
    char fis[64];
    std::snprintf(fis, sizeof fis, "fis \"zImage\" 0x40000 0x200000 0x%zx = 0", p.zImage.size());
    EXPECT_THAT(s_.flash.Ops("mtd5"), Contains(fis));
}

TEST_F(BlockRewrite, IdenticalRerunErasesNothingAndStillReadsBack) {
    const PartlySame p;
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", p.zImage}, {"rd.bin", p.rd}}));
    ASSERT_EQ(Update().status, 0);
    const size_t before = s_.flash.Ops().size();
    const size_t z = s_.flash.Ops("mtd1").size();

    const RunResult r = Update();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectWholePartitionResult(p.rows());
    const std::vector<std::string> all = s_.flash.Ops();
    for (size_t i = before; i < all.size(); ++i) {
        for (const char *kind : {" erase ", " write ", " fis "})
            EXPECT_THAT(all[i], Not(HasSubstr(kind)));
    }
    for (const char *part : {"zImage", "rd.gz"}) {
        EXPECT_THAT(logs_, Contains(std::string("UPDTDoPatch: Finish updating [") + part + "]"));
        EXPECT_THAT(logs_, Contains(std::string("UPDTDoPatch: directory entry [") + part +
                                    "] holds it already"));
    }
    // The read-back still reads the whole image, twice (after the write and
    // at the end), 8 KiB at a time.
    const std::vector<std::string> rerun = Step("mtd1", 1, z);
    size_t verified = 0;
    for (const std::string &op : rerun) {
        if (op.rfind("read ", 0) == 0 && op.find(" 8192 = ") != std::string::npos) ++verified;
    }
    EXPECT_GE(verified, 2 * (p.zImage.size() / 8192)) << ::testing::PrintToString(rerun);
}

// zImage grows by one block, taken from rd.gz, which moves up by one block
// with the very bytes it held: at its new place every block differs, so all
// of rd.gz is written again, while zImage's unchanged blocks stay.
TEST_F(BlockRewrite, MovedPartitionIsRewrittenAtItsNewPlace) {
    FlashLayout layout = OldJuniorFlash(100000);
    const std::string zImage = OldZImage() + Pattern(32 * kEb + 1000 - OldZImage().size(), 41);
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", zImage}, {"rd.bin", OldRd()}}, layout));
    const RunResult r = Update();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectWholePartitionResult(
        {{"zImage", 0x40000, 0x210000, zImage}, {"rd.gz", 0x250000, 0x570000, OldRd()}});

    const std::vector<std::string> z = Step("mtd1", 1);
    // Block 22 held the old image's end, block 32 the start of the old
    // rd.gz; 23-31 were blank and are only programmed.
    EXPECT_THAT(Blocks(z, "erase"), ElementsAreArray({22u, 32u}));
    EXPECT_THAT(Blocks(z, "write"), ElementsAreArray(Range(22, 32)));
    const std::vector<std::string> rd = Step("mtd2", 1);
    EXPECT_THAT(Blocks(rd, "write"), ElementsAreArray(Range(0, (OldRd().size() - 1) / kEb)));
}

TEST_F(BlockRewrite, RollBackWritesBackOnlyTheBlocksThatDiffer) {
    const PartlySame p;
    ASSERT_NO_FATAL_FAILURE(Prepare({{"zImage", p.zImage}, {"rd.bin", p.rd}}));
    const RunResult r = Update({"--rollback"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    s_.ExpectFlashAsBefore();

    // zImage: 10-20 hold new data and are erased and programmed again; 21
    // and 22 were blanked and only take their old data back.
    const std::vector<std::string> z = Step("mtd1", 2);
    EXPECT_THAT(Blocks(z, "erase"), ElementsAreArray(Range(10, 20)));
    EXPECT_THAT(Blocks(z, "write"), ElementsAreArray(Range(10, 22)));
    const std::vector<std::string> rd = Step("mtd2", 2);
    EXPECT_THAT(Blocks(rd, "erase"), ElementsAreArray({30u}));
    EXPECT_THAT(Blocks(rd, "write"), ElementsAreArray({30u}));
    EXPECT_THAT(Step("mtd0", 2), IsEmpty());
}

}  // namespace
}  // namespace xeto::test
