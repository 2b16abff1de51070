// Backup, write, verify and roll-back of the junior platform's flash
// partitions, driven by gPatchInfo (patch_info.h).
//
// The main sequence calls UPDTBackupOldPartition, then UPDTDoPatch, and
// UPDTRollBack when UPDTDoPatch or a later step of the update fails. All
// three take the FIS directory image read before the update (its entries
// hold the old geometry) and its entry count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "updater/flash/mtd.h"

// Folder of the partition backups inside the update directory; one raw copy
// per FIS entry, named "mtd_" and the entry's name.
inline constexpr char kPartitionBackupDir[] = "b@ckup";
inline constexpr char kBackupFilePrefix[] = "mtd_";
inline constexpr size_t kBackupBlockSize = 16384;
inline constexpr size_t kWriteBlockSize = 0x4000;
inline constexpr size_t kVerifyBlockSize = 0x2000;
inline constexpr int kPatchAttempts = 3;

// Copies every partition of the directory into gszUpdateDir/b@ckup (emptied
// and re-created first) with dd. 0, or -1 (logged) at the first failure.
[[nodiscard]] int UPDTBackupOldPartition(const FisEntry *pEntries, int count);

// Writes every row of gPatchInfo marked for writing: re-balances blocks when
// a row's balance is negative, sets the partition's geometry, then up to
// three attempts of unlock, block-wise rewrite (only blocks that differ are
// erased and programmed) and verify, and finally records its FIS entry
// (unless the directory holds it already). Progress 'P' 60..100. 0, or -1 (logged) at the first row
// that cannot be written.
[[nodiscard]] int UPDTDoPatch(const FisEntry *pEntries, int count);

// Restores every row of gPatchInfo marked for writing that this run has
// changed (its geometry set, or its old range erased or written) from its
// backup, with the geometry and directory entry it had before the update;
// rows never reached are left as they are. 0, or -1 (logged) at the first
// failure, leaving later rows as they are.
[[nodiscard]] int UPDTRollBack(const FisEntry *pEntries, int count);

// For a run that takes over from an interrupted one: the copies already in
// gszUpdateDir/b@ckup are this run's backup, and every row marked for
// writing counts as changed (the interrupted run may have reached any).
void UPDTResumeFromBackup(void);
