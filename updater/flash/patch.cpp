// Backup, write, verify and roll-back of the junior platform's flash
// partitions.
//
// Before anything is written every partition of the FIS directory is copied
// with dd into "b@ckup" in the update directory. Each partition marked for
// writing then gets its geometry, and up to three attempts of unlock,
// block-wise rewrite and verify (an attempt always starts again from the
// unlock and compares every block afresh: a NOR block half programmed by a
// failed write differs from its target and is erased again), and only a
// verified image is recorded in the FIS directory. The rewrite erases and
// programs only the blocks whose content changes (patch_blocks.h); the
// partition ends as a whole-partition erase and write would leave it.
// Roll-back writes the saved copies back the same way, block by block, with
// the geometry and directory entries read before the update, for every
// marked row whose old place this run changed: also a row the failed write had not reached yet when
// an earlier row grew over its first blocks, and rows that the block re-balancing only moved. A row
// whose old place nothing reached keeps its image: erasing and rewriting it would only risk it.
//
// Table rows and directory entries match without regard to case; whatever
// is named after a partition on the flash side (its saved copy, its
// directory record) takes the directory entry's own spelling.
//
// Partition and directory names come from the flash and the package; they
// reach dd command lines only as quoted words (xeto::ShellCommand), and a
// name must be in the device map before it is used in a path.
#include "updater/flash/patch.h"
#include "updater/flash/patch_copy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/format.h"
#include "core/shell_quote.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"
#include "updater/common/progress.h"
#include "updater/flash/flash_log.h"
#include "updater/flash/patch_adjust.h"
#include "updater/flash/patch_blocks.h"
#include "updater/flash/patch_info.h"

namespace {

// Command lines and paths of this unit fit in 256 bytes; longer ones are
// refused, never cut.
constexpr size_t kLineMax = 256;

// The saved copies in "b@ckup" were made by this run (or by the interrupted
// run it took over): a folder left by an earlier run may hold another
// system's partitions.
bool gfBackupMade = false;

// Rows whose old place in the flash this run has changed: its geometry was
// set, or an erase or write of any row covered part of its old range. Only
// those are rolled back; a row never reached keeps its image and entry. A run
// that resumes an interrupted one cannot know what that one reached, and
// counts every marked row as changed.
bool gfTouched[kPatchInfoMax] = {};
bool gfAllTouched = false;

// Marks row `k` and every marked row whose old range the new range of row
// `k` covers, before that range is erased and written.
void mark_touched(int k, const FisEntry *pEntries, int count, int rows) {
    const uint64_t start = gPatchInfo[k].start;
    const uint64_t end = start + gPatchInfo[k].size;
    gfTouched[k] = true;
    for (int j = 0; j < rows && gPatchInfo[j].part != nullptr; ++j) {
        if (!gPatchInfo[j].fneedupdate) continue;
        const int i = GetIdxByName(gPatchInfo[j].part, pEntries, count);
        if (i < 0) {
            gfTouched[j] = true;  // unknown old place: assume the worst
            continue;
        }
        const uint64_t oldStart = pEntries[i].flash_base;
        const uint64_t oldEnd = oldStart + pEntries[i].size;
        if (oldStart < end && start < oldEnd) gfTouched[j] = true;
    }
}

// "<update dir>/b@ckup/<file>".
bool backup_path(char (&out)[kLineMax], const char *szFile) {
    return xeto::FormatInto(out, "%s/%s/%s", gszUpdateDir, kPartitionBackupDir, szFile);
}

// "<update dir>/b@ckup/mtd_<name>".
bool backup_file(char (&out)[kLineMax], const char *szName) {
    char file[kLineMax];
    return xeto::FormatInto(file, "%s%s", kBackupFilePrefix, szName) && backup_path(out, file);
}

// A partition that the block adjustment moved or resized but whose image the
// package does not carry: its old content, saved by the backup of this run
// before anything was written, is what goes to the new place. The first
// `datalen` bytes of the saved partition (directory spelling `szName`) are
// copied to "<update dir>/b@ckup/img_<name>" (the saved copy may be longer
// than the partition now is). False when this run saved nothing or the copy
// cannot be cut.
bool image_from_backup(char (&out)[kLineMax], const PATCHINFO &row, const char *szName) {
    char saved[kLineMax];
    char file[kLineMax];
    out[0] = '\0';
    if (!gfBackupMade) return false;
    if (!xeto::FormatInto(file, "img_%s", szName) || !backup_file(saved, szName) ||
        !backup_path(out, file)) {
        return false;
    }
    FILE *in = std::fopen(saved, "rb");
    if (in == nullptr) return false;
    FILE *outFile = std::fopen(out, "wb");
    if (outFile == nullptr) {
        std::fclose(in);
        return false;
    }
    char buf[16384];
    int64_t left = row.datalen;
    bool ok = true;
    while (ok && left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
        const size_t got = std::fread(buf, 1, want, in);
        ok = got == want && std::fwrite(buf, 1, got, outFile) == got;
        left -= static_cast<int64_t>(got);
    }
    std::fclose(in);
    ok = std::fclose(outFile) == 0 && ok;
    if (!ok) std::remove(out);
    return ok;
}

int table_rows() {
    return std::clamp(gUpdateContext.nPatchEntries, 0, kPatchInfoMax);
}

// The directory entry's own spelling of the row's partition name, or false
// (logged) when the directory has no such entry.
bool entry_name(const PATCHINFO &row, const FisEntry *pEntries, int count, char (&out)[17]) {
    const int i = GetIdxByName(row.part, pEntries, count);
    if (i < 0) return false;
    FisEntryName(&pEntries[i], out);
    return true;
}

// True when the directory on the flash has the entry of this record's name
// with the record's values already.
bool entry_recorded(const FisEntryUpdate &record) {
    int cb = 0;
    const int n = XETOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cb);
    if (n <= 0) return false;
    std::vector<FisEntry> entries(static_cast<size_t>(n));
    if (XETOMTDGetPartitionInfo(gszDevMtdPartition, entries.data(), n * 256, &cb) != n)
        return false;
    for (const FisEntry &e : entries) {
        if (std::memcmp(e.name, record.name, sizeof record.name) != 0) continue;
        return e.flash_base == record.flash_base && e.size == record.size &&
               e.data_length == record.data_length;
    }
    return false;
}

// Records the entry in the directory. The kernel rewrites the directory's
// erase block for it, so an entry that holds these values already is left
// as it is. False when the request fails.
bool record_entry(const char *szFn, const FisEntryUpdate &record) {
    if (entry_recorded(record)) {
        FLASH_LOG_RAW("%s: directory entry [%s] holds it already", szFn, record.name);
        return true;
    }
    return XETOMTDModifyFISEntry(gszDevMtdPartition, &record) == 0;
}

}  // namespace

int UPDTBackupOldPartition(const FisEntry *pEntries, int count) {
    if (pEntries == nullptr || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    char szBackupDir[kLineMax];
    if (!xeto::JoinPath(szBackupDir, gszUpdateDir, kPartitionBackupDir)) {
        FLASH_LOG_FN("backup path too long [%s/%s]", gszUpdateDir, kPartitionBackupDir);
        return -1;
    }
    xeto::ShellCommand prepare(kLineMax);
    prepare.Raw("/bin/rm -rf ").Arg(szBackupDir).Raw("; /bin/mkdir -p ").Arg(szBackupDir);
    if (!prepare.ok()) {
        FLASH_LOG_FN("command too long for [%s]", szBackupDir);
        return -1;
    }
    FLASH_LOG_RAW("szCmd=[%s]", prepare.c_str());
    gfBackupMade = false;
    gfAllTouched = false;
    std::fill(std::begin(gfTouched), std::end(gfTouched), false);
    if (UPDTExecute(prepare.c_str()) != 0) return -1;

    for (int i = 0; i < count; ++i) {
        char szName[17];
        FisEntryName(&pEntries[i], szName);
        const char *szDevice = SzUPDTGetDeviceByName(szName);
        if (szDevice == nullptr) {
            FLASH_LOG_FN("fail to get device path");
            return -1;
        }
        char szTarget[kLineMax];
        xeto::ShellCommand dd(kLineMax);
        const bool fPath = backup_file(szTarget, szName);
        if (fPath) {
            dd.Raw("/bin/dd if=")
                .Arg(szDevice)
                .Raw(" of=")
                .Arg(szTarget)
                .Rawf(" bs=%zu", kBackupBlockSize);
        }
        if (!fPath || !dd.ok()) {
            FLASH_LOG_FN("command too long for [%s]", szName);
            return -1;
        }
        FLASH_LOG_FN("command=[%s]", dd.c_str());
        if (UPDTExecute(dd.c_str()) != 0) return -1;
        UPDTSetProgress('P', 30 + 5 * i);
    }
    gfBackupMade = true;
    return 0;
}

int UPDTDoPatch(const FisEntry *pEntries, int count) {
    if (pEntries == nullptr || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    const int rows = table_rows();
    if (rows == 0) return 0;

    bool fNeedResize = false;
    for (int k = 0; k < rows; ++k) fNeedResize = fNeedResize || gPatchInfo[k].balance < 0;
    if (fNeedResize) {
        FLASH_LOG_FN("NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, rows) != 0) {
            FLASH_LOG_FN("fail to resize");
            return -1;
        }
    }

    // Every row to write has its device, its directory entry and its image
    // (the package's, or the saved copy of a partition that only moved)
    // before the first write: a row found short after earlier rows have grown
    // over its place would leave a torn partition behind.
    struct Target {
        const char *szDevice;
        char szName[17];
        char szImage[kLineMax];
    };
    Target targets[kPatchInfoMax] = {};
    for (int k = 0; k < rows && gPatchInfo[k].part != nullptr; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        if (!row.fneedupdate) continue;
        Target &t = targets[k];
        t.szDevice = SzUPDTGetDeviceByName(row.part);
        if (t.szDevice == nullptr) {
            FLASH_LOG_FN("fail to get device path");
            return -1;
        }
        if (!entry_name(row, pEntries, count, t.szName)) {
            FLASH_LOG_FN("get idx of partition %d [%s] fail", k, row.part);
            return -1;
        }
        if (row.file == nullptr || !xeto::JoinPath(t.szImage, gszUpdateDir, row.file)) {
            FLASH_LOG_FN("image path too long [%s/%s]", gszUpdateDir,
                         row.file != nullptr ? row.file : "");
            return -1;
        }
        struct stat st;
        if (stat(t.szImage, &st) != 0) {
            // Moved by the block adjustment, not carried by the package.
            if (!image_from_backup(t.szImage, row, t.szName)) {
                FLASH_LOG_FN("no image and no saved copy of [%s]", row.part);
                return -1;
            }
            FLASH_LOG_RAW("%s: rewriting [%s] from its saved copy", __func__, row.part);
        }
    }

    // Every byte is written once and read back once.
    uint64_t total = 0;
    for (int k = 0; k < rows; ++k) {
        if (gPatchInfo[k].fneedupdate && gPatchInfo[k].datalen > 0)
            total += 2 * static_cast<uint64_t>(gPatchInfo[k].datalen);
    }
    uint64_t done = 0;
    gUpdateContext.ullTotalBytes = total;
    gUpdateContext.ullDoneBytes = 0;

    for (int k = 0; k < rows && gPatchInfo[k].part != nullptr; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        if (!row.fneedupdate) {
            FLASH_LOG_RAW("%s: skip updating [%s]", __func__, row.part);
            continue;
        }
        const char *szDevice = targets[k].szDevice;
        const char *szImage = targets[k].szImage;
        mark_touched(k, pEntries, count, rows);
        if (XETOMTDModifyPartitionSize(szDevice, row.start, row.size) != 0) {
            FLASH_LOG_RAW("%s: XETOMTDModifyPartitionSize() fail", __func__);
            return -1;
        }

        bool fDone = false;
        for (int a = 0; a < kPatchAttempts && !fDone; ++a) {
            // A row without bytes to move has nothing to report between rows.
            const uint64_t percent = total == 0 ? 0 : (done * 40) / total;
            UPDTSetProgress('P', static_cast<int32_t>(60 + percent));
            if (XETOMTDUnlock(szDevice) != 0) {
                FLASH_LOG_RAW("%s: unlock [%s] fail", __func__, szDevice);
                continue;
            }
            // Each attempt compares every block again: one that a failed
            // attempt left half written differs and is erased once more.
            FLASH_LOG_SRC("Try to Write MTD Partition(%s), [%zd/%d]...", szDevice,
                          static_cast<ssize_t>(a), kPatchAttempts);
            if (UPDTWriteBlocks(szImage, szDevice, row.datalen, nullptr) != 0) continue;
            FLASH_LOG_SRC("Try to Verify MTD Partition(%s), [%zd/%d]...", szDevice,
                          static_cast<ssize_t>(a), kPatchAttempts);
            if (UPDTVerifyFile(szImage, szDevice, row.datalen, kVerifyBlockSize) != 0) continue;

            // Only a verified image goes into the directory; this is not
            // retried, as a second erase would not make it succeed.
            const FisEntryUpdate record = XETOMTDMakeFisEntryUpdate(
                targets[k].szName, row.start, row.size, static_cast<uint32_t>(row.datalen));
            if (!record_entry(__func__, record)) {
                FLASH_LOG_RAW("%s: XETOMTDModifyFISEntry() fail", __func__);
                return -1;
            }
            FLASH_LOG_RAW("%s: Finish updating [%s]", __func__, row.part);
            fDone = true;
        }
        if (!fDone) {
            FLASH_LOG_SRC("Try to Update [%s] %zd counts failed ...", szDevice,
                          static_cast<ssize_t>(kPatchAttempts));
            return -1;
        }
        if (row.datalen > 0) done += 2 * static_cast<uint64_t>(row.datalen);
        gUpdateContext.ullDoneBytes = done;
    }

    // Every image once more, now that all are written: the erase of a later
    // partition (a directory entry that overlapped it, a block the kernel
    // moved) may have damaged an earlier one after its own read-back.
    for (int k = 0; k < rows && gPatchInfo[k].part != nullptr; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        if (!row.fneedupdate) continue;
        if (UPDTVerifyFile(targets[k].szImage, targets[k].szDevice, row.datalen,
                           kVerifyBlockSize) != 0) {
            FLASH_LOG_RAW("%s: [%s] changed after it was written", __func__, row.part);
            return -1;
        }
    }
    return 0;
}

void UPDTResumeFromBackup(void) {
    gfBackupMade = true;
    gfAllTouched = true;
}

int UPDTRollBack(const FisEntry *pEntries, int count) {
    if (pEntries == nullptr || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    const int rows = table_rows();
    for (int k = 0; k < rows && gPatchInfo[k].part != nullptr; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        if (!row.fneedupdate) {
            FLASH_LOG_RAW("%s: skip recoverying [%s]", __func__, row.part);
            continue;
        }
        if (!gfAllTouched && !gfTouched[k]) {
            FLASH_LOG_RAW("%s: [%s] was not touched", __func__, row.part);
            continue;
        }
        const int i = GetIdxByName(row.part, pEntries, count);
        if (i < 0) {
            FLASH_LOG_FN("get idx of partition %d [%s] fail", k, row.part);
            return -1;
        }
        const FisEntry &entry = pEntries[i];
        char szName[17];
        FisEntryName(&entry, szName);
        const char *szDevice = SzUPDTGetDeviceByName(row.part);
        if (szDevice == nullptr) {
            FLASH_LOG_FN("fail to get device path");
            return -1;
        }
        char szSource[kLineMax];
        if (!backup_file(szSource, szName)) {
            FLASH_LOG_FN("backup path too long for [%s]", szName);
            return -1;
        }

        if (XETOMTDModifyPartitionSize(szDevice, entry.flash_base, entry.size) != 0) {
            FLASH_LOG_RAW("%s: XETOMTDModifyPartitionSize() fail", __func__);
            return -1;
        }
        if (XETOMTDUnlock(szDevice) != 0) {
            FLASH_LOG_RAW("%s: unlock [%s] fail", __func__, szDevice);
            return -1;
        }
        // Only the blocks that differ from the saved copy are written back.
        FLASH_LOG_SRC("restore (%s) from [%s]...", szDevice, szSource);
        if (UPDTWriteBlocks(szSource, szDevice, entry.size, nullptr) != 0) return -1;
        const FisEntryUpdate record =
            XETOMTDMakeFisEntryUpdate(szName, entry.flash_base, entry.size, entry.data_length);
        if (!record_entry(__func__, record)) {
            FLASH_LOG_RAW("%s: XETOMTDModifyFISEntry() fail", __func__);
            return -1;
        }
    }
    return 0;
}
