// The re-balancing of erase blocks when a new image outgrows its partition.
#pragma once

#include "updater/flash/patch_info.h"

// Moves erase blocks to the rows of pTable whose balance is negative, one at
// a time from the row with the most spare blocks, then turns the counts into
// new starts and sizes and marks every changed or moved row for writing. The
// table ends at its first row with a null part (at most kPatchInfoMax rows).
// 0, or -1 (logged) when no row can spare a block.
[[nodiscard]] int ErrUPDTAdjustPartitionSize(PATCHINFO *pTable, int count);

// The table as the update writes it: re-balanced with
// ErrUPDTAdjustPartitionSize when some row's balance is negative, untouched
// otherwise. 0, or -1 when the re-balancing fails.
[[nodiscard]] int UPDTBalancePatchTable(PATCHINFO *pTable, int count);
