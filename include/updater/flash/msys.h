// The single-device flash layout: every boot image on one device,
// "/dev/mtd0", which the kernel divides into exactly eight partitions
// ("/dev/mtd0" ... "/dev/mtd7"; row k of the table is partition k). The
// device holds 967 units of 16384 bytes. The kernel keeps the partition table
// itself and answers three requests of its own: report the eight partitions,
// format the device, and partition it anew in units.
//
// The order of a run: UPDTMSysSelectPatchTable (the caller's eight rows),
// UPDTMSysGetPartitionInfo, UPDTMSysInitPatchInfo, UPDTBackupOldPartition
// (patch.h; skipped in a group update), UPDTMSysDoPatch, and on its failure
// UPDTMSysRollBack with the re-partitioned flag that UPDTMSysDoPatch left.
// The update sequence of the junior platform has no path into this variant;
// tools/msys-update drives it from a layout table file.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

#include "updater/flash/mtd.h"

inline constexpr int kMSysPartitions = 8;
inline constexpr uint32_t kMSysUnitSize = 16384;
inline constexpr uint32_t kMSysCapacityUnits = 967;
inline constexpr char kMSysDevice[] = "/dev/mtd0";

// One partition of the kernel's table, in device order.
struct MSysTableEntry {
    uint32_t size;         // bytes
    uint32_t data_length;  // bytes of data it holds
};
static_assert(sizeof(MSysTableEntry) == 8);
static_assert(offsetof(MSysTableEntry, data_length) == 4);

// Answer of the read-table request: the eight partitions.
struct MSysPartitionTable {
    MSysTableEntry part[kMSysPartitions];
};
static_assert(sizeof(MSysPartitionTable) == 64);

// Argument of the partition request: units per partition, in device order.
struct MSysUnitCounts {
    uint32_t units[kMSysPartitions];
};
static_assert(sizeof(MSysUnitCounts) == 32);

// The kernel's numbers. The format request carries the capacity in units by
// value; the other two pass a pointer to 32 and 64 bytes under a number that
// encodes 4, as the kernel defines them.
inline constexpr unsigned long kMtdMSysFormat = 0x40044D18;
inline constexpr unsigned long kMtdMSysPartition = 0x40044D19;
inline constexpr unsigned long kMtdMSysReadTable = 0x80044D1A;
static_assert(kMtdMSysFormat == _IOW('M', 0x18, uint32_t));
static_assert(kMtdMSysPartition == _IOW('M', 0x19, uint32_t));
static_assert(kMtdMSysReadTable == _IOR('M', 0x1A, uint32_t));

// A layout table: the eight partition names (at most 15 characters each, the
// kernel's and the backup files' names) and their image files, relative to
// the update directory, in device order.
struct MSysLayout {
    char part[kMSysPartitions][16];
    char file[kMSysPartitions][256];
};

// Reads a layout table file: eight rows "PART FILE" in device order. Words
// are separated by blanks or tabs; a word with blanks is written in double
// quotes (\" and \\ inside); '#' outside quotes starts a comment; blank lines
// are ignored. A name holds 1 to 15 characters, no '/' and no control
// character, and no two names are equal ignoring case. 0, or -1 with one line
// saying why (with the line number) in szWhy (cbWhy bytes).
[[nodiscard]] int UPDTMSysReadLayout(const char *szPath, MSysLayout *pLayout, char *szWhy,
                                     size_t cbWhy);

// Makes the eight rows of pLayout the working table (gPatchInfo, rows in use
// 8) and maps each name to its device "/dev/mtdK" for the backup. The table
// points into pLayout, which must outlive the run. 8, or -1 (logged) for a
// null layout.
[[nodiscard]] int UPDTMSysSelectPatchTable(const MSysLayout *pLayout);

// Fills pEntries (room for eight) from the kernel's table: entry k has the
// name of table row k, the size and data length of partition k, and the sum
// of the sizes before it as its flash_base. 8, or -1 (logged).
[[nodiscard]] int UPDTMSysGetPartitionInfo(FisEntry *pEntries);

// Completes the eight rows from the entries, paired by position, and the
// package in the update directory: a row with its image is written, a row
// without keeps its data. Every row counts toward the capacity with the units
// of its data (new or kept). 0, or -1 (logged) when 968 units or more are
// needed.
[[nodiscard]] int UPDTMSysInitPatchInfo(const FisEntry *pEntries, int count);

// Formats the device and partitions it with the n (= 8) unit counts. 0, or -1
// (logged).
[[nodiscard]] int UPDTMSysFormat(const uint32_t *pulUnitCounts, int n);

// Writes the table. When a row's image outgrows its partition, blocks are
// re-balanced, the device is formatted and re-partitioned (*pfRepartitioned
// becomes 1 as the format is attempted), and then every partition is
// rewritten: from the package where it has the image, else from the saved
// copy of its old data. Otherwise only the rows with an image are written.
// Each partition is erased, written with dd and read back against its source.
// Progress 'P' 65 + 5 k after row k. 0, or -1 (logged) at the first failure.
[[nodiscard]] int UPDTMSysDoPatch(const FisEntry *pEntries, int count, int *pfRepartitioned);

// Puts all eight partitions back from their saved copies; with
// fRepartitioned 1 it first formats the device back to the sizes in
// pEntries. Each partition is erased, written and read back. Progress 'P' 65
// + 5 i. 0, or -1 (logged) at the first failure.
[[nodiscard]] int UPDTMSysRollBack(const FisEntry *pEntries, int count, int fRepartitioned);
