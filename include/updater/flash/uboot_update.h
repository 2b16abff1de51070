// The boot-loader update of the boot-partition platform: the package's
// "RedBoot.msys" replaces the boot loader in its MTD partition ("/dev/mtd0")
// after the boot partition has been patched and locked again, unless the
// kernel command line asks to skip it, the package has no boot loader, or
// the one in flash is the same. The old boot loader is saved to the volume
// first and written back when the new one cannot be written and verified.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/flash/patch_info.h"

inline constexpr char kProcMtdFile[] = "/proc/mtd";
inline constexpr char kProcCmdlineFile[] = "/proc/cmdline";
inline constexpr char kSkipUbootFlag[] = "skip_uboot_upd";
// Result of the update when the boot loader may be damaged or unsaved.
inline constexpr int kUbootUpdateError = 21;

// One partition line of "/proc/mtd" ("mtd0: 00040000 00010000 \"RedBoot\"").
struct ProcMtdEntry {
    char device[16];  // "mtd0", without the colon
    uint32_t size;
    uint32_t erasesize;
    char name[32];  // without the quotes
};

// Finds partition szName (compared over at most 32 characters) in the text
// of "/proc/mtd" (header line first; cbText bytes, or up to a NUL). On success fills *pEntry and
// stores in *pulOffset the sum of the sizes of the partitions listed before it, and returns 1; 0
// when it is not there or a line cannot be read before it; -1 for a null argument.
[[nodiscard]] int XETOProcMtdFind(const char *szText, size_t cbText, const char *szName,
                                  ProcMtdEntry *pEntry, uint64_t *pulOffset);

// 1 when the kernel command line carries "skip_uboot_upd", else 0 (also
// when it cannot be read, which is logged).
[[nodiscard]] int XETOUbootSkipRequested(void);

// Completes pInfo (its part and datalen set) from the partition of that
// name in "/proc/mtd": start, size, balance, adjust 0, fneedupdate 1.
// 0, or -1 (logged) when the record has no part or the partition is not
// listed.
[[nodiscard]] int FillupPatchInfoWithSpecifiedMTD(PATCHINFO *pInfo);

// Writes pInfo's image (gszUpdateDir/file) into its partition without
// touching the partition's geometry: up to three attempts of unlock,
// block-wise rewrite (only blocks that differ are erased and programmed) and
// verify. 0, or -1 (logged).
[[nodiscard]] int UpdMTDWithSpecifiedPatchInfo(PATCHINFO *pInfo);

// The whole boot-loader update, run by the update sequence at progress
// 'P' 80 with the update directory as the current directory; reports 'P'
// 100 at the end. 0 when the boot loader was replaced, skipped, or put back
// after a failed write; 21 when the old one could not be saved, or a failed
// write left the partition without it (a group update saves none; a failed
// roll-back keeps the saved copy in gszVolumePath/xetob@ckup and logs where).
[[nodiscard]] int UpdateUBootWithXetobootPresent(void);
