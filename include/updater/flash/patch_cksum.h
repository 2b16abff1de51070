// Checksums of the flash engine: the cksum program's answer for a file, and
// the comparison that skips writing a boot loader the flash already holds.
#pragma once

#include <cstddef>

#include "updater/flash/patch_info.h"

// Runs "/usr/bin/cksum" on szPath and stores the first two words of its
// answer, the POSIX CRC and the byte count, as text. 0, or -1 (logged) when
// it cannot be run, fails, or a word does not fit its buffer.
[[nodiscard]] int UPDTGetCksum(const char *szPath, char *szCrc, size_t cbCrc, char *szLength,
                               size_t cbLength);

// Compares the boot-loader image pInfo->file (padded with 0xFF to the length
// of "/dev/mtd0") with that partition by their cksum CRCs. Positive: it
// differs, or could not be prepared for the comparison; 0 or negative: the
// write may be skipped.
[[nodiscard]] int UPDTCompareWithFlash(const PATCHINFO *pInfo);
// The same comparison against szPartition, a device or a file holding the
// boot-loader partition's bytes (a plan made from a flash image), with the
// padded copy made as szScratch (the updater's is kImageBufferTmp; a tool
// that may run beside another gives a file of its own).
[[nodiscard]] int UPDTCompareWithPartition(const PATCHINFO *pInfo, const char *szPartition,
                                           const char *szScratch);
