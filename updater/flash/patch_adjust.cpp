// Re-balancing of erase blocks between flash partitions, for a package whose
// image no longer fits its partition.
//
// Phase 1 works on block counts only: each row short of blocks takes them one
// at a time from the row that has the most to spare. Phase 2 turns the counts
// into geometry: walking the partitions in flash order, every partition from
// the first changed one on is shifted by what the partitions before it gained
// or lost, resized by its own change, and marked for writing, so that a
// partition that only moved is rewritten at its new place. The sum of the
// sizes stays the same. Fixed partitions (configuration, vendor data, the
// directory itself) never give blocks, never move and are never written
// here; the boot loader's partition never gives blocks either.
#include <strings.h>

#include "updater/flash/flash_log.h"
#include "updater/flash/patch_adjust.h"
#include "updater/flash/patch_info.h"

namespace {

// The rows that may give blocks to row `taker`. The boot loader's partition
// never gives: a block taken from it would have it shrunk and rewritten
// although its image did not change, and a boot loader rewritten for nothing
// is a box that may not boot.
bool may_donate(const PATCHINFO &row, int index, int taker) {
    if (index == taker || row.part == nullptr || UPDTIsFixedPartition(row.part)) return false;
    return strcasecmp(row.part, kBootLoaderPart) != 0;
}

}  // namespace

int ErrUPDTAdjustPartitionSize(PATCHINFO *pTable, int count) {
    if (pTable == nullptr || count < 0 || count > kPatchInfoMax) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    const uint32_t eb = gEraseBlockSize;

    for (int i = 0; i < count; ++i) {
        while (pTable[i].balance < 0) {
            int donor = -1;
            for (int k = 0; k < count; ++k) {
                if (!may_donate(pTable[k], k, i)) continue;
                if (donor < 0 || pTable[k].balance > pTable[donor].balance) donor = k;
            }
            if (donor < 0 || pTable[donor].balance <= 0) {
                FLASH_LOG_FN("negative balance");
                return -1;
            }
            --pTable[donor].balance;
            --pTable[donor].adjust;
            ++pTable[i].balance;
            ++pTable[i].adjust;
        }
    }

    int64_t shift = 0;
    for (int k = 0; k < kPatchInfoMax && pTable[k].part != nullptr; ++k) {
        PATCHINFO &row = pTable[k];
        if (UPDTIsFixedPartition(row.part)) continue;
        if (shift == 0 && row.adjust == 0) continue;
        row.fneedupdate = 1;
        row.start = static_cast<uint32_t>(row.start + shift * eb);
        shift += row.adjust;
        row.size = static_cast<uint32_t>(row.size + static_cast<int64_t>(row.adjust) * eb);
    }
    return 0;
}

int UPDTBalancePatchTable(PATCHINFO *pTable, int count) {
    if (pTable == nullptr || count < 0 || count > kPatchInfoMax) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    bool fNeedResize = false;
    for (int k = 0; k < count && pTable[k].part != nullptr; ++k) {
        fNeedResize = fNeedResize || pTable[k].balance < 0;
    }
    return fNeedResize ? ErrUPDTAdjustPartitionSize(pTable, count) : 0;
}
