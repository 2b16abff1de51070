// The flash image engine against the flash simulator (its lower layers,
// in-process, are in flash_mtd_test.cpp).
//
// The engine's update steps run inside the appliance sandbox through the
// flash driver (tests/drivers/flash_driver.cpp), which calls them as the
// update sequence does, on a junior flash bound in as
// /dev/mtd0..5: images end up byte-identical in flash, directory entries are
// rewritten, blocks are re-balanced as the layout arithmetic says, an
// unchanged boot loader and an empty package write nothing, and a roll-back
// restores the flash bit for bit. Only the erase blocks whose content
// changes are erased and programmed: an identical re-run touches nothing
// and still reads everything back, a shorter image blanks the old tail, a
// partition that moved is written at its new place, and a roll-back writes
// back only what differs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "support/syslog_capture.h"
#include "updater/flash/mtd.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_copy.h"
#include "updater/flash/patch_info.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

#ifndef XETO_DRIVER_DIR
#define XETO_DRIVER_DIR ""
#endif

constexpr char kPackageDir[] = "/volume1/upd@te";
constexpr char kDriver[] = "/volume1/upd@te/flash_driver";
constexpr uint32_t kEb = 0x10000;

// The flash as it leaves the factory for these scenarios.
FlashLayout OldFlash() {
    return OldJuniorFlash();
}

bool HasLine(const std::string &out, const std::string &line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// Index of the first element of `v` from `from` on that starts with `prefix`.
size_t FindOp(const std::vector<std::string> &v, const std::string &prefix, size_t from = 0) {
    for (size_t i = from; i < v.size(); ++i) {
        if (v[i].rfind(prefix, 0) == 0) return i;
    }
    return v.size();
}

size_t CountOps(const std::vector<std::string> &v, const std::string &prefix) {
    return std::count_if(v.begin(), v.end(),
                         [&](const std::string &s) { return s.rfind(prefix, 0) == 0; });
}

// ---- the update steps in the sandbox ---------------------------------------

class FlashEngine : public FlashApplianceTest {
  protected:
    // The scenario with the driver in the package folder.
    void Prepare(const FlashLayout &layout,
                 const std::vector<std::pair<std::string, std::string>> &package,
                 const std::vector<std::string> &ctl = {}) {
        ASSERT_TRUE(s_.Prepare(layout, package, ctl));
        a_.AddBind(std::string(XETO_DRIVER_DIR) + "/xeto_flash_driver", kDriver, true);
    }

    RunResult Update(const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv = {kDriver, "update"};
        argv.insert(argv.end(), options.begin(), options.end());
        RunResult r = a_.Run(argv);
        logs_ = NormalizedSyslog(a_);
        return r;
    }

    std::string Backup(const std::string &name) {
        return a_.ReadFile(std::string(kPackageDir) + "/b@ckup/mtd_" + name);
    }

    FlashScenario s_;
    SimFlash &flash_ = s_.flash;
    Appliance &a_ = s_.appliance;
    const std::string &before_ = s_.before;
    const std::vector<SimFisEntry> &fisBefore_ = s_.fisBefore;
    const std::vector<SimPartition> &tableBefore_ = s_.tableBefore;
    std::vector<std::string> logs_;
};

TEST_F(FlashEngine, WritesNewImagesByteIdenticalAndRecordsThemInTheDirectory) {
    const std::string zImage = Pattern(1800000, 12), rd = Pattern(4000000, 13);
    ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(), {{"zImage", zImage}, {"rd.bin", rd}}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *line :
         {"select 6", "devmtd /dev/mtd5", "fis 6", "init 0", "backup 0", "patch 0"})
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("rollback")));

    EXPECT_TRUE(flash_.Partition("zImage") == Padded(zImage, 0x200000));
    EXPECT_TRUE(flash_.Partition("rd.gz") == Padded(rd, 0x580000));
    EXPECT_TRUE(flash_.Partition("RedBoot") == Padded(Pattern(200000, 1), 0x40000));
    EXPECT_TRUE(flash_.Image().substr(0x7C0000, 0x30000) == before_.substr(0x7C0000, 0x30000));

    // Only the data lengths of the two written entries changed.
    const std::vector<SimFisEntry> fis = flash_.Fis();
    ASSERT_EQ(fis.size(), 6u);
    for (size_t i = 0; i < fis.size(); ++i) {
        SCOPED_TRACE(fis[i].name);
        EXPECT_EQ(fis[i].flashBase, fisBefore_[i].flashBase);
        EXPECT_EQ(fis[i].size, fisBefore_[i].size);
        if (fis[i].name == "zImage") {
            EXPECT_EQ(fis[i].dataLength, 1800000u);
        } else if (fis[i].name == "rd.gz") {
            EXPECT_EQ(fis[i].dataLength, 4000000u);
        } else {
            EXPECT_EQ(fis[i].raw, fisBefore_[i].raw);
        }
    }

    // Every partition was saved whole before anything was written.
    for (const SimPartition &p : tableBefore_)
        EXPECT_TRUE(Backup(p.name) == before_.substr(p.offset, p.size)) << p.name;

    // Geometry and unlock of the whole partition come before the first
    // block is read, each block is read before it is erased and written,
    // and the entry is rewritten after the read-back. Every block that held
    // old data differs and is erased; the rest were blank.
    const std::vector<std::string> ops = flash_.Ops("mtd1");
    const size_t geometry = FindOp(ops, "geometry 0x40000 0x200000 = 0");
    const size_t unlock = FindOp(ops, "unlock 0x0 0x200000 = 0", geometry);
    const size_t read = FindOp(ops, "read 0x0 65536 = 65536", unlock);
    const size_t erase = FindOp(ops, "erase 0x0 0x10000 = 0", read);
    const size_t write = FindOp(ops, "write 0x0 16384 = 16384", erase);
    EXPECT_LT(write, ops.size()) << ::testing::PrintToString(ops);
    EXPECT_EQ(CountOps(ops, "erase"), (1500000u + kEb - 1) / kEb);
    EXPECT_EQ(CountOps(ops, "write"), (1800000u + 16383) / 16384);
    EXPECT_THAT(flash_.Ops("mtd5"), Contains("fis \"zImage\" 0x40000 0x200000 0x1b7740 = 0"));
    EXPECT_THAT(flash_.Ops("mtd0"), Not(Contains(HasSubstr("erase"))));

    EXPECT_THAT(logs_, Contains("flashsize = 0x00800000, eraseblock = 0x00010000"));
    EXPECT_THAT(logs_, Contains("UPDTInitPatchInfo(N): file [RedBoot.msys] not included in the "
                                "patch package "));
    EXPECT_THAT(logs_, Contains("PATCHINFO: part[RedBoot] file[RedBoot.msys] start = [0x00000000] "
                                "size[0x262144] datalen=[0x00030D40] nblock[0] balance[0] "
                                "fneedupdate[0]"));
    EXPECT_THAT(logs_, Contains("PATCHINFO: part[zImage] file[zImage] start = [0x00040000] "
                                "size[0x2097152] datalen=[0x001B7740] nblock[28] balance[4] "
                                "fneedupdate[1]"));
    EXPECT_THAT(logs_, Contains("UPDTBackupOldPartition(N): command=[/bin/dd if='/dev/mtd4' "
                                "of='/volume1/upd@te/b@ckup/mtd_RedBoot Config' bs=16384]"));
    EXPECT_THAT(logs_, Contains("patch:N(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd2), "
                                "[0/3]..."));
    for (const char *line :
         {"UPDTDoPatch: skip updating [RedBoot]", "UPDTDoPatch: Finish updating [zImage]",
          "UPDTDoPatch: Finish updating [rd.gz]", "UPDTDoPatch: skip updating [vendor]",
          "UPDTDoPatch: skip updating [RedBoot Config]",
          "UPDTDoPatch: skip updating [FIS Directory]"})
        EXPECT_THAT(logs_, Contains(line));
    // 2 x 1800000 of 2 x 5800000 bytes were done when rd.gz started.
    EXPECT_EQ(a_.ReadFile("/tmp/update.progress").substr(0, 5), "P:72:");
}

// Rows RedBoot (kept, 2 spare blocks), zImage (one block short) and rd.gz
// (5 spare): rd.gz gives zImage one block, zImage grows, rd.gz moves up one
// block and shrinks by one, both are written; the rest stays put.
TEST_F(FlashEngine, RebalancesOneBlockFromRdToZImage) {
    FlashLayout layout = OldFlash();
    layout.Find("RedBoot")->image = Pattern(100000, 1);
    const std::string zImage = Pattern(32 * kEb + 1000, 22), rd = Pattern(82 * kEb + 500, 23);
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, {{"zImage", zImage}, {"rd.bin", rd}}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *line : {"row 0 [RedBoot] start=0x00000000 size=0x00040000 datalen=100000 "
                             "balance=2 adjust=0 update=0",
                             "row 1 [zImage] start=0x00040000 size=0x00200000 datalen=2098152 "
                             "balance=-1 adjust=0 update=1",
                             "row 2 [rd.gz] start=0x00240000 size=0x00580000 datalen=5374452 "
                             "balance=5 adjust=0 update=1",
                             "patch 0",
                             "final 0 [RedBoot] start=0x00000000 size=0x00040000 datalen=100000 "
                             "balance=2 adjust=0 update=0",
                             "final 1 [zImage] start=0x00040000 size=0x00210000 datalen=2098152 "
                             "balance=0 adjust=1 update=1",
                             "final 2 [rd.gz] start=0x00250000 size=0x00570000 datalen=5374452 "
                             "balance=4 adjust=-1 update=1",
                             "final 3 [vendor] start=0x007C0000 size=0x00020000 datalen=100000 "
                             "balance=0 adjust=0 update=0"})
        EXPECT_TRUE(HasLine(r.out, line)) << line << "\n" << r.out;
    EXPECT_THAT(logs_, Contains("UPDTDoPatch(N): NEED RESIZE THE PARTITION"));

    const std::vector<SimPartition> table = flash_.Table();
    ASSERT_EQ(table.size(), 6u);
    EXPECT_EQ(table[0].offset, 0u);
    EXPECT_EQ(table[0].size, 0x40000u);
    EXPECT_EQ(table[1].offset, 0x40000u);
    EXPECT_EQ(table[1].size, 0x210000u);
    EXPECT_EQ(table[2].offset, 0x250000u);
    EXPECT_EQ(table[2].size, 0x570000u);
    EXPECT_EQ(table[3].offset, 0x7C0000u);
    EXPECT_TRUE(flash_.Partition("zImage") == Padded(zImage, 0x210000));
    EXPECT_TRUE(flash_.Partition("rd.gz") == Padded(rd, 0x570000));
    EXPECT_TRUE(flash_.Partition("RedBoot") == Padded(Pattern(100000, 1), 0x40000));
    EXPECT_TRUE(flash_.Image().substr(0x7C0000, 0x30000) == before_.substr(0x7C0000, 0x30000));

    const std::vector<SimFisEntry> fis = flash_.Fis();
    ASSERT_EQ(fis.size(), 6u);
    EXPECT_EQ(fis[1].flashBase, 0x40000u);
    EXPECT_EQ(fis[1].size, 0x210000u);
    EXPECT_EQ(fis[1].dataLength, zImage.size());
    EXPECT_EQ(fis[2].flashBase, 0x250000u);
    EXPECT_EQ(fis[2].size, 0x570000u);
    EXPECT_EQ(fis[2].dataLength, rd.size());
    for (size_t i : {0u, 3u, 4u, 5u}) EXPECT_EQ(fis[i].raw, fisBefore_[i].raw) << fis[i].name;
}

TEST_F(FlashEngine, RollBackRestoresMovedPartitionsBitForBit) {
    FlashLayout layout = OldFlash();
    layout.Find("RedBoot")->image = Pattern(100000, 1);
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, {{"zImage", Pattern(32 * kEb + 1000, 22)},
                                             {"rd.bin", Pattern(82 * kEb + 500, 23)}}));
    const RunResult r = Update({"--rollback"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "patch 0")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "rollback 0")) << r.out;
    s_.ExpectFlashAsBefore();
    EXPECT_THAT(logs_, Contains("UPDTRollBack: skip recoverying [RedBoot]"));
    EXPECT_THAT(logs_, Contains("patch:N(UPDTRollBack) restore (/dev/mtd2) from "
                                "[/volume1/upd@te/b@ckup/mtd_rd.gz]..."));
    // Each restored partition gets its old geometry before it is erased.
    const std::vector<std::string> ops = flash_.Ops("mtd2");
    const size_t geometry = FindOp(ops, "geometry 0x240000 0x580000 = 0");
    EXPECT_LT(FindOp(ops, "erase 0x0 0x10000 = 0", geometry), ops.size());
}

// ---- the block-wise rewrite ------------------------------------------------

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

// The block-wise rewrite in update scenarios. Every scenario checks the
// whole flash against what erasing each written partition whole and
// writing its image would have left: the images padded with 0xFF over the
// partitions' new ranges, the directory entries rewritten, every other byte
// as before.
class BlockRewrite : public FlashEngine {
  protected:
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
    ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(), {{"zImage", p.zImage}, {"rd.bin", p.rd}}));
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
    ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(), {{"zImage", p.zImage}, {"rd.bin", p.rd}}));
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
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, {{"zImage", zImage}, {"rd.bin", OldRd()}}));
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
    ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(), {{"zImage", p.zImage}, {"rd.bin", p.rd}}));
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

struct BootLoaderCase {
    const char *name;
    bool same;  // RedBoot.msys equals what the flash holds
};

class FlashBootLoader : public FlashEngine, public ::testing::WithParamInterface<BootLoaderCase> {};

// An unchanged boot loader (same cksum CRC once padded to its partition) is
// left alone; a different one is written. The padded copy never stays.
TEST_P(FlashBootLoader, IsWrittenOnlyWhenItsChecksumDiffers) {
    const std::string redboot = GetParam().same ? Pattern(200000, 1) : Pattern(210000, 31);
    ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(), {{"RedBoot.msys", redboot}}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(flash_.Partition("RedBoot") == Padded(redboot, 0x40000));
    EXPECT_FALSE(a_.Exists("/tmp/imgbuff.tmp"));
    const std::vector<std::string> ops = flash_.Ops("mtd0");
    if (GetParam().same) {
        EXPECT_THAT(logs_, Contains("Skipping RedBoot.msys due to the checksum matches"));
        EXPECT_THAT(logs_, Contains("UPDTDoPatch: skip updating [RedBoot]"));
        EXPECT_EQ(CountOps(ops, "erase") + CountOps(ops, "write"), 0u);
        EXPECT_TRUE(flash_.Image() == before_);
    } else {
        EXPECT_THAT(logs_, Not(Contains("Skipping RedBoot.msys due to the checksum matches")));
        EXPECT_THAT(logs_, Contains("UPDTDoPatch: Finish updating [RedBoot]"));
        // Every block of the old boot loader differs.
        EXPECT_EQ(CountOps(ops, "erase"), (200000u + kEb - 1) / kEb);
        EXPECT_EQ(flash_.Fis()[0].dataLength, 210000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashBootLoader,
                         ::testing::Values(BootLoaderCase{"Same", true},
                                           BootLoaderCase{"Different", false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashEngine, PackageWithoutImagesWritesNothing) {
    ASSERT_NO_FATAL_FAILURE(Prepare(OldFlash(), {}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(HasLine(r.out, "patch 0")) << r.out;
    for (const char *part :
         {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"})
        EXPECT_THAT(logs_, Contains(std::string("UPDTDoPatch: skip updating [") + part + "]"));
    for (const std::string &op : flash_.Ops()) {
        for (const char *kind : {" erase ", " write ", " unlock ", " geometry ", " fis "})
            EXPECT_THAT(op, Not(HasSubstr(kind)));
    }
    EXPECT_TRUE(flash_.Image() == before_);
}

TEST_F(FlashEngine, GroupUpdateSavesAndRollsBack) {
    ASSERT_NO_FATAL_FAILURE(
        Prepare(OldFlash(), {{"zImage", Pattern(1800000, 12)}}, {"fail erase zImage 3"}));
    const RunResult r = Update({"-g"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLine(r.out, "backup 0")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "patch -1")) << r.out;
    EXPECT_TRUE(HasLine(r.out, "rollback 0")) << r.out;
    EXPECT_TRUE(flash_.Image() == before_);
}

// A directory entry that the device map does not know stops the backup
// before anything is written.
TEST_F(FlashEngine, BackupRefusesAPartitionOutsideTheMap) {
    FlashLayout layout = OldFlash();
    layout.Find("rd.gz")->size = 0x570000;
    layout.parts.push_back(FlashPart{"hw_info", 0x7B0000, 0x10000, "", true});
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, {{"zImage", Pattern(1800000, 12)}}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(HasLine(r.out, "backup -1")) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("patch")));
    EXPECT_THAT(logs_, Contains("SzUPDTGetDeviceByName(N): unknown partition name [hw_info]"));
    EXPECT_THAT(logs_, Contains("UPDTBackupOldPartition(N): fail to get device path"));
    EXPECT_TRUE(flash_.Image() == before_);
}

// The boot-loader comparison: cksum's CRC and length of the partition, and
// the padded copy in /tmp, which never follows a name planted there.
TEST_F(FlashEngine, ChecksumOfThePartitionAndAPlantedTemporaryName) {
    ASSERT_NO_FATAL_FAILURE(Prepare(
        OldFlash(), {{"same.msys", Pattern(200000, 1)}, {"other.msys", Pattern(200000, 9)}}));
    a_.WriteFile("/etc/victim", "keep me\n");
    a_.Symlink("/etc/victim", "/tmp/imgbuff.tmp");
    const std::string dump = flash_.Dump();
    const size_t mtd0 = dump.find("\nmtd0 ");
    ASSERT_NE(mtd0, std::string::npos) << dump;
    const unsigned long crc = std::stoul(dump.substr(dump.find("cksum=", mtd0) + 6));
    ASSERT_NE(crc, 0u);

    RunResult r = a_.Run({kDriver, "cksum", "/dev/mtd0"});
    EXPECT_EQ(r.out, "cksum 0 [" + std::to_string(crc) + "] [262144]\n");
    r = a_.Run({kDriver, "cksum", "/nonexistent"});
    EXPECT_EQ(r.out, "cksum -1 [] []\n");
    EXPECT_THAT(NormalizedSyslog(a_), ElementsAre("Fail to get checksum of /nonexistent"));

    r = a_.Run({"/bin/sh", "-c",
                "cd /volume1/upd@te && ./flash_driver compare same.msys && "
                "./flash_driver compare other.msys"});
    EXPECT_EQ(r.out, "compare 0\ntmp gone\ncompare 1\ntmp gone\n") << r.err;
    EXPECT_EQ(a_.ReadFile("/etc/victim"), "keep me\n");
}

// The engine streams: with a 16 MiB image its peak resident size stays below
// the image's size (it holds one block of the image at a time; about 3 MiB
// in all, 9 MiB with the sanitizers).
TEST_F(FlashEngine, SixteenMiBImageIsStreamed) {
    FlashLayout layout = OldFlash();
    layout.flashSize = 24u << 20;
    layout.Find("rd.gz")->size = 0x1580000;
    for (const char *name : {"vendor", "RedBoot Config", "FIS Directory"})
        layout.Find(name)->offset += 0x1000000;
    const std::string rd = Pattern(16u << 20, 61);
    s_.volumeSize = "96M";
    ASSERT_NO_FATAL_FAILURE(Prepare(layout, {{"rd.bin", rd}}));
    const RunResult r = Update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(flash_.Partition("rd.gz").substr(0, rd.size() + 1) == rd + "\xFF");
    const size_t at = r.out.find("maxrss ");
    ASSERT_NE(at, std::string::npos) << r.out;
    // Below the image's own size, sanitizer runtimes included.
    EXPECT_LT(std::stol(r.out.substr(at + 7)), 16 * 1024) << "KiB";
}

// Both answers of the kernel's driver-buffer call reach the caller with
// their errno; the call is the product's own syscall(405).
struct Sys405Case {
    const char *name;
    const char *mode;
    const char *out;
};

class FlashSys405 : public ApplianceTest, public ::testing::WithParamInterface<Sys405Case> {};

TEST_P(FlashSys405, DriverBufferReportsTheKernelsAnswer) {
    Appliance a;
    a.AddBind(std::string(XETO_DRIVER_DIR) + "/xeto_flash_driver", "/flash_driver", true);
    a.SetSys405(GetParam().mode);
    for (const char *arg : {"1", "0"}) {
        const RunResult r = a.Run({"/flash_driver", "sys405", arg});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, GetParam().out) << arg;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FlashSys405,
                         ::testing::Values(Sys405Case{"Enosys", "enosys", "-1 38\n"},
                                           Sys405Case{"Ok", "ok", "0 0\n"},
                                           Sys405Case{"NoMemory", "errno:12", "-1 12\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xeto::test
