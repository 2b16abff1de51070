// Block-wise rewrite of a flash partition: each erase block is read and
// compared with what it must hold before anything is done to it, so that a
// NOR erase (half a second per 64 KiB) and a program (almost as long) are
// spent only on blocks whose content changes. The partition ends up exactly
// as an erase of the whole partition followed by a write of the image would
// leave it: the image's bytes, then 0xFF to the partition's end.
//
// The decision for one block (UPDTBlockAction) and the plan for a whole
// partition held in memory (UPDTPlanBlocks, UPDTBlockPlanMicros) are pure, so
// that the package tools can tell ahead of an update which blocks it will
// erase and how long the flash will take, from the same code.
#pragma once

#include <cstddef>
#include <cstdint>

// What one erase block needs to come to its target.
enum BlockAction : uint8_t {
    kBlockKeep = 0,          // it holds the target already
    kBlockErase = 1,         // the target is blank and the block is not
    kBlockProgram = 2,       // the block is blank and the target holds data
    kBlockEraseProgram = 3,  // neither: erase, then program
};

// Counts of a rewrite, planned or done.
struct BlockPlan {
    uint32_t blocks;        // erase blocks compared
    uint32_t erases;        // blocks erased
    uint32_t programs;      // blocks programmed
    uint64_t programBytes;  // bytes programmed (a block's data up to its last non-0xFF byte)
    uint64_t readBytes;     // bytes read: every block compared, and the image read back once
};

// Device time of a typical parallel NOR flash for a 64 KiB erase block:
// erase 0.5 s, program 0.4 s, read at 20 MB/s. Scaled by the erase size.
inline constexpr uint64_t kNorEraseMicrosPer64K = 500000;
inline constexpr uint64_t kNorProgramMicrosPer64K = 400000;
inline constexpr uint64_t kNorReadBytesPerSecond = 20000000;

// The action that turns the erase block pCurrent (cbBlock bytes) into its
// target: the cbTarget bytes of pTarget (cbTarget <= cbBlock), then 0xFF up
// to cbBlock. *pcbProgram (may be null) receives the bytes to program: the
// target up to its last byte that is not 0xFF (0 for kBlockKeep and
// kBlockErase). Null blocks, cbBlock 0 or cbTarget > cbBlock give kBlockKeep
// and 0.
[[nodiscard]] BlockAction UPDTBlockAction(const uint8_t *pCurrent, const uint8_t *pTarget,
                                          size_t cbTarget, size_t cbBlock, size_t *pcbProgram);

// Plans the rewrite of a partition whose cbPartition bytes are pCurrent
// with the image pImage (cbImage bytes), in erase blocks of cbBlock bytes.
// 0 with *pPlan filled; -1 for a null argument, cbBlock 0, a partition that
// is not whole blocks or an image longer than the partition.
[[nodiscard]] int UPDTPlanBlocks(const uint8_t *pCurrent, size_t cbPartition, const uint8_t *pImage,
                                 size_t cbImage, size_t cbBlock, BlockPlan *pPlan);

// Modelled device time of a plan in microseconds (erase blocks of cbBlock
// bytes; the datasheet figures above). 0 for a null plan or cbBlock 0.
[[nodiscard]] uint64_t UPDTBlockPlanMicros(const BlockPlan *pPlan, size_t cbBlock);

// The rewrite itself: brings the MTD device szDevice to szImage followed by
// 0xFF, block by block as UPDTBlockAction decides (erases one block at a
// time, programs in writes of 16 KiB at most). The device is not unlocked
// here. A length other than cbExpected is logged but not an error (the
// read-back decides). *pDone (may be null) counts the blocks done, also on
// failure (the block that failed is not counted), and is logged ("UPDTWriteBlocks: [dev] E of B
// blocks erased, P programmed (N bytes)"). 0; -1 on a bad argument (silently), an open, read or
// write failure or an image longer than the partition (logged); kBlockEraseFailed when an erase was
// refused (logged).
inline constexpr int kBlockEraseFailed = -2;
[[nodiscard]] int UPDTWriteBlocks(const char *szImage, const char *szDevice, int64_t cbExpected,
                                  BlockPlan *pDone);
