// The update journal: what a run that is cut off (power lost, process
// killed) leaves for the next run, so that it can finish or undo the
// interrupted write of the flash partitions.
//
// The file "update.journal" in the update directory is written (temporary
// file, fsync, rename, fsync of the directory) after the backup of every
// partition into "b@ckup" has been synced and before the first flash
// operation, and again when a roll-back starts. It is removed only when the
// run ends with the update done or the roll-back done. Plain text, one
// record a line, fields separated by one blank:
//
//   xeto-update-journal 1
//   stage patch|rollback          what the run was doing
//   entry HEX                     the 256 bytes of one FIS directory entry
//                                 as found before the update, 512 lower-case
//                                 hex digits; one line per entry, in order
//   row K START SIZE DATALEN NEED the planned table after re-balancing: row
//                                 K of gPatchInfo, start and size in hex
//                                 (0x...), image length and the write flag
//                                 in decimal; one line per row, in order
//   end                           the journal is whole
//
// Anything else (another first line, a missing "end", a malformed record)
// makes the journal unreadable: the run then refuses to touch the flash.
#pragma once

#include <cstdint>

#include "updater/flash/mtd.h"
#include "updater/flash/patch_info.h"

inline constexpr char kJournalFile[] = "update.journal";
inline constexpr char kJournalStagePatch[] = "patch";
inline constexpr char kJournalStageRollBack[] = "rollback";
// A FIS directory is one 64 KiB erase block of 256-byte entries.
inline constexpr int kJournalMaxEntries = 256;

struct JournalRow {
    uint32_t start;
    uint32_t size;
    int32_t datalen;
    int32_t fneedupdate;
};

struct UpdateJournal {
    char stage[16];
    int count;  // entries of the old directory
    FisEntry entries[kJournalMaxEntries];
    int rows;  // rows of the planned table
    JournalRow plan[kPatchInfoMax];
};

// Syncs the saved copy of every entry in gszUpdateDir/b@ckup, then writes
// the journal with the old directory `pEntries`, the plan in gPatchInfo and
// `szStage`, and syncs it. 0, or -1 (logged; no journal is left half
// written).
[[nodiscard]] int UPDTJournalWrite(const FisEntry *pEntries, int count, const char *szStage);

// Reads the journal of gszUpdateDir into `out`. 1 when there is a whole one,
// 0 when there is none, -1 (logged) when it cannot be read or is not whole.
[[nodiscard]] int UPDTJournalRead(UpdateJournal *out);

// Removes the journal and syncs the directory. 0, or -1 (logged).
[[nodiscard]] int UPDTJournalRemove(void);

// True when the rows of gPatchInfo plan what the journal planned.
[[nodiscard]] bool UPDTJournalSamePlan(const UpdateJournal *pJournal);

// Puts the journal's planned geometry back into the rows of gPatchInfo.
void UPDTJournalLoadPlan(const UpdateJournal *pJournal);
