// The single-device flash layout: one device of 967 units that the kernel
// divides into eight partitions, written by position (row k is "/dev/mtdK").
//
// The kernel's table replaces the FIS directory: it gives each partition's
// size and data length, and the device is re-partitioned only as a whole
// (format, then eight unit counts). So when an image outgrows its partition
// the blocks are re-balanced, the device is formatted and re-partitioned,
// and every partition is rewritten, from the package where it carries the
// image and from the saved copy of the old data elsewhere.
//
// Every partition is erased before dd writes it (NOR flash only clears bits,
// so a write over old data would merge the two), and read back against its
// source afterwards: a write the flash took wrongly fails the patch instead
// of leaving a corrupt image behind. A saved copy holds a whole old
// partition; only its data is written back (the data length the kernel
// reported, or further when non-erased bytes lie beyond it), so that it fits
// a partition that gave blocks away and the kernel reports the old data
// length again after a roll-back. Every source is prepared before the device
// is changed, so a missing copy stops the run while the flash is intact.
//
// Names and file names come from the caller's table; they reach the dd
// command lines only as quoted words.
#include "updater/flash/msys.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "core/format.h"
#include "core/io.h"
#include "core/raii.h"
#include "core/shell_quote.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"
#include "updater/common/progress.h"
#include "updater/flash/flash_log.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_adjust.h"
#include "updater/flash/patch_copy.h"
#include "updater/flash/patch_info.h"

namespace {

// Command lines and paths of this unit fit in 256 bytes; longer ones are
// refused, never cut.
constexpr size_t kLineMax = 256;
constexpr uint8_t kErased = 0xFF;

constexpr const char *kDevices[kMSysPartitions] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2",
                                                   "/dev/mtd3", "/dev/mtd4", "/dev/mtd5",
                                                   "/dev/mtd6", "/dev/mtd7"};
// The map that the backup of the partitions goes through; names point into
// the selected layout.
PARTITION_DEVICE gMSysDevices[kMSysPartitions + 1];

// What one partition is written from.
struct Source {
    char path[kLineMax] = "";
    uint64_t length = 0;  // bytes to write
};

xeto::UniqueFd open_fd(const char *szPath, int flags, mode_t mode = 0) {
    return xeto::UniqueFd(XETO_RETRY_EINTR(::open(szPath, flags | O_CLOEXEC, mode)));
}

uint32_t units_for(uint64_t bytes) {
    return static_cast<uint32_t>((bytes + kMSysUnitSize - 1) / kMSysUnitSize);
}

int table_rows() {
    return std::clamp(gUpdateContext.nPatchEntries, 0, kPatchInfoMax);
}

// The eight rows are in place, each with a part and a file.
bool table_ready() {
    if (table_rows() != kMSysPartitions) return false;
    return std::all_of(gPatchInfo, gPatchInfo + kMSysPartitions,
                       [](const PATCHINFO &r) { return r.part != nullptr && r.file != nullptr; });
}

// "<update dir>/<file>" when that is a regular file.
bool package_image(const PATCHINFO &row, Source *pSrc) {
    struct stat st;
    if (!xeto::JoinPath(pSrc->path, gszUpdateDir, row.file) || ::stat(pSrc->path, &st) != 0 ||
        !S_ISREG(st.st_mode)) {
        pSrc->path[0] = '\0';
        return false;
    }
    pSrc->length = static_cast<uint64_t>(st.st_size);
    return true;
}

// "<update dir>/b@ckup/<prefix><name>".
bool backup_path(char (&out)[kLineMax], const char *szPrefix, const char *szName) {
    char dir[kLineMax], file[kLineMax];
    return xeto::JoinPath(dir, gszUpdateDir, kPartitionBackupDir) &&
           xeto::FormatInto(file, "%s%s", szPrefix, szName) && xeto::JoinPath(out, dir, file);
}

// End of the data in a saved partition: its data length, or further when
// non-erased bytes lie beyond it. -1 when it cannot be read.
int64_t saved_data_end(int fd, uint32_t ulDataLength) {
    char buf[16384];
    int64_t at = 0, end = ulDataLength;
    for (;;) {
        const ssize_t n = xeto::ReadFull(fd, buf, sizeof buf);
        if (n < 0) return -1;
        if (n == 0) break;
        for (ssize_t i = n; i > 0; --i) {
            if (static_cast<uint8_t>(buf[i - 1]) != kErased) {
                end = std::max<int64_t>(end, at + i);
                break;
            }
        }
        at += n;
    }
    return std::min(end, at);
}

// The old data of `entry`, from its saved copy, to be written into a
// partition of ulRoom bytes: the saved file itself when its data runs to its
// end, else the data cut to "<update dir>/b@ckup/img_<name>".
bool saved_copy(const FisEntry &entry, uint64_t ulRoom, Source *pSrc) {
    char szName[17], saved[kLineMax];
    FisEntryName(&entry, szName);
    if (!backup_path(saved, kBackupFilePrefix, szName)) {
        FLASH_LOG_FN("backup path too long for [%s]", szName);
        return false;
    }
    xeto::UniqueFd in = open_fd(saved, O_RDONLY);
    struct stat st {};
    const int64_t end =
        in && fstat(in.get(), &st) == 0 ? saved_data_end(in.get(), entry.data_length) : -1;
    if (end < 0) {
        FLASH_LOG_FN("no image and no saved copy of [%s]", szName);
        return false;
    }
    if (static_cast<uint64_t>(end) > ulRoom) {
        FLASH_LOG_FN("saved data of [%s] (%lld bytes) does not fit its partition (%llu bytes)",
                     szName, static_cast<long long>(end), static_cast<unsigned long long>(ulRoom));
        return false;
    }
    pSrc->length = static_cast<uint64_t>(end);
    if (end == st.st_size) {
        std::memcpy(pSrc->path, saved, sizeof saved);
        return true;
    }
    if (!backup_path(pSrc->path, "img_", szName)) {
        FLASH_LOG_FN("backup path too long for [%s]", szName);
        return false;
    }
    xeto::UniqueFd out = open_fd(pSrc->path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    bool ok = out && ::lseek(in.get(), 0, SEEK_SET) == 0;
    char buf[16384];
    for (int64_t left = end; ok && left > 0;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, sizeof buf));
        ok = xeto::ReadFull(in.get(), buf, want) == static_cast<ssize_t>(want) &&
             xeto::WriteFull(out.get(), buf, want);
        left -= static_cast<int64_t>(want);
    }
    if (!ok || out.reset() != 0) {
        FLASH_LOG_FN("cannot cut the saved copy of [%s], errno = %d", szName, errno);
        ::unlink(pSrc->path);
        return false;
    }
    return true;
}

// "/bin/dd if=<source> of=/dev/mtdK bs=16384" into `dd`; false (logged) when
// it does not fit.
bool dd_command(xeto::ShellCommand &dd, int k, const Source &src) {
    dd.Raw("/bin/dd if=").Arg(src.path).Rawf(" of=/dev/mtd%d bs=%u", k, kMSysUnitSize);
    if (!dd.ok()) FLASH_LOG_FN("command too long for [%s]", src.path);
    return dd.ok();
}

// Erases partition k, runs szCmd (the dd of the source) and reads the
// partition back against the source; szOp names the operation in the log.
// 0 or -1 (logged).
int write_partition(const char *szOp, int k, const Source &src, const char *szCmd) {
    const char *szDevice = kDevices[k];
    if (XETOMTDUnlock(szDevice) != 0) {
        FLASH_LOG_RAW("%s: unlock [%s] fail", szOp, szDevice);
        return -1;
    }
    if (XETOMTDErasePartition(szDevice) != 0) {
        FLASH_LOG_RAW("%s: XETOMTDErasePartition() fail", szOp);
        return -1;
    }
    // An empty source leaves the partition erased: nothing to write or compare.
    if (src.length == 0) return 0;
    if (UPDTExecute(szCmd) != 0) return -1;
    if (UPDTVerifyFile(src.path, szDevice, static_cast<int64_t>(src.length), kVerifyBlockSize) !=
        0) {
        FLASH_LOG_RAW("%s: %s does not read back as [%s]", szOp, szDevice, src.path);
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTMSysSelectPatchTable(const MSysLayout *pLayout) {
    if (pLayout == nullptr) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    for (int k = 0; k < kMSysPartitions; ++k) {
        gPatchInfo[k].part = pLayout->part[k];
        gPatchInfo[k].file = pLayout->file[k];
        gMSysDevices[k] = {pLayout->part[k], kDevices[k]};
    }
    gMSysDevices[kMSysPartitions] = {nullptr, nullptr};
    gPartitionDevices = gMSysDevices;
    gUpdateContext.nPatchEntries = kMSysPartitions;
    return kMSysPartitions;
}

int UPDTMSysGetPartitionInfo(FisEntry *pEntries) {
    if (pEntries == nullptr || !table_ready()) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    xeto::UniqueFd fd = open_fd(kMSysDevice, O_RDWR);
    if (!fd) {
        FLASH_LOG_FN("fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    MSysPartitionTable table{};
    if (::ioctl(fd.get(), kMtdMSysReadTable, &table) != 0) {
        FLASH_LOG_FN("fail to get partition information, errno = %d", errno);
        return -1;
    }
    uint32_t base = 0;
    for (int k = 0; k < kMSysPartitions; ++k) {
        FisEntry &e = pEntries[k];
        std::memset(&e, 0, sizeof e);
        std::strncpy(e.name, gPatchInfo[k].part, sizeof e.name - 1);
        e.flash_base = base;
        e.size = table.part[k].size;
        e.data_length = table.part[k].data_length;
        base += e.size;
    }
    return kMSysPartitions;
}

int UPDTMSysInitPatchInfo(const FisEntry *pEntries, int count) {
    if (pEntries == nullptr || count < kMSysPartitions || !table_ready()) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    gEraseBlockSize = kMSysUnitSize;
    const uint32_t eb = kMSysUnitSize;
    FLASH_LOG_RAW("Available flash units = %d blocks, eraseblock = %d bytes",
                  static_cast<int>(kMSysCapacityUnits), static_cast<int>(eb));

    int64_t total = 0;
    for (int j = 0; j < kMSysPartitions; ++j) {
        PATCHINFO &row = gPatchInfo[j];
        const FisEntry &entry = pEntries[j];
        Source image;
        uint64_t length;
        if (package_image(row, &image)) {
            length = image.length;
            row.fneedupdate = 1;
        } else {
            FLASH_LOG_FN("file [%s] not included in the patch package ", row.file);
            length = entry.data_length;
            row.fneedupdate = 0;
        }
        const uint64_t nblock = (length + eb - 1) / eb;
        row.datalen = static_cast<int32_t>(static_cast<uint32_t>(length));
        row.size = entry.size;
        row.balance = static_cast<int32_t>(std::clamp<int64_t>(
            static_cast<int64_t>(entry.size / eb) - static_cast<int64_t>(nblock), INT32_MIN,
            INT32_MAX));
        row.start = entry.flash_base;
        row.adjust = 0;
        total += static_cast<int64_t>(nblock);
        FLASH_LOG_RAW(
            "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] "
            "nblock[%d] balance[%d] fneedupdate[%d]",
            row.part, row.file, static_cast<unsigned>(row.start), static_cast<int>(row.size),
            static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)),
            static_cast<int>(std::min<uint64_t>(nblock, INT32_MAX)), row.balance, row.fneedupdate);
    }
    if (total > static_cast<int64_t>(kMSysCapacityUnits)) {
        FLASH_LOG_FN("the binary size exceeds flash size limit(total = %d blocks)",
                     static_cast<int>(std::min<int64_t>(total, INT32_MAX)));
        return -1;
    }
    return 0;
}

int UPDTMSysFormat(const uint32_t *pulUnitCounts, int n) {
    if (pulUnitCounts == nullptr || n != kMSysPartitions) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    xeto::UniqueFd fd = open_fd(kMSysDevice, O_RDWR);
    if (!fd) {
        FLASH_LOG_FN("failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The capacity travels by value, in the pointer's place.
    if (::ioctl(fd.get(), kMtdMSysFormat, static_cast<unsigned long>(kMSysCapacityUnits)) != 0) {
        FLASH_LOG_FN("failed to format, errno = %d", errno);
        return -1;
    }
    MSysUnitCounts counts;
    std::copy_n(pulUnitCounts, kMSysPartitions, counts.units);
    if (::ioctl(fd.get(), kMtdMSysPartition, &counts) != 0) {
        FLASH_LOG_FN("failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}

int UPDTMSysDoPatch(const FisEntry *pEntries, int count, int *pfRepartitioned) {
    if (pEntries == nullptr || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    if (table_rows() == 0) return 0;
    if (count < kMSysPartitions || pfRepartitioned == nullptr || !table_ready()) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }

    const bool fResize = std::any_of(gPatchInfo, gPatchInfo + kMSysPartitions,
                                     [](const PATCHINFO &r) { return r.balance < 0; });
    if (fResize) {
        FLASH_LOG_FN("NEED RE-PARTITION!!");
        // A group update keeps no saved copies: every partition must come
        // from the package.
        if (gUpdateContext.fGroupUpdate) {
            for (int k = 0; k < kMSysPartitions; ++k) {
                Source image;
                if (!package_image(gPatchInfo[k], &image)) {
                    FLASH_LOG_FN("failed to update. [%s] does not exist", gPatchInfo[k].file);
                    return -1;
                }
            }
        }
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, kMSysPartitions) != 0) {
            FLASH_LOG_FN("fail to resize");
            return -1;
        }
    }

    Source sources[kMSysPartitions];
    for (int k = 0; k < kMSysPartitions; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        if (!fResize && !row.fneedupdate) continue;
        if (!package_image(row, &sources[k]) && !saved_copy(pEntries[k], row.size, &sources[k]))
            return -1;
    }

    if (fResize) {
        uint32_t counts[kMSysPartitions];
        for (int k = 0; k < kMSysPartitions; ++k) counts[k] = units_for(gPatchInfo[k].size);
        // From the format request on, the old partitioning is gone, also when
        // the partition request then fails: the roll-back must lay it out
        // again.
        *pfRepartitioned = 1;
        if (UPDTMSysFormat(counts, kMSysPartitions) != 0) {
            FLASH_LOG_FN("fail to resize");
            return -1;
        }
    }

    for (int k = 0; k < kMSysPartitions; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        const int v = 65 + 5 * k;
        if (*pfRepartitioned == 0 && !row.fneedupdate) {
            FLASH_LOG_RAW("%s: skip updating [%s]", __func__, row.part);
            continue;
        }
        xeto::ShellCommand dd(kLineMax);
        if (!dd_command(dd, k, sources[k])) return -1;
        if (sources[k].length > 0) FLASH_LOG_RAW("szCmd=[%s]", dd.c_str());
        if (write_partition(__func__, k, sources[k], dd.c_str()) != 0) return -1;
        UPDTSetProgress('P', v);
        FLASH_LOG_RAW("%s: Finish updating [%s]", __func__, row.part);
    }
    return 0;
}

int UPDTMSysRollBack(const FisEntry *pEntries, int count, int fRepartitioned) {
    if (pEntries == nullptr || count < kMSysPartitions || !table_ready()) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    Source sources[kMSysPartitions];
    for (int i = 0; i < kMSysPartitions; ++i) {
        if (!saved_copy(pEntries[i], pEntries[i].size, &sources[i])) return -1;
    }
    if (fRepartitioned == 1) {
        uint32_t counts[kMSysPartitions];
        for (int i = 0; i < kMSysPartitions; ++i) counts[i] = units_for(pEntries[i].size);
        if (UPDTMSysFormat(counts, kMSysPartitions) != 0) {
            FLASH_LOG_FN("fail to resize");
            return -1;
        }
    }
    for (int i = 0; i < kMSysPartitions; ++i) {
        xeto::ShellCommand dd(kLineMax);
        if (!dd_command(dd, i, sources[i])) return -1;
        if (sources[i].length > 0) FLASH_LOG_FN("command=[%s]", dd.c_str());
        if (write_partition(__func__, i, sources[i], dd.c_str()) != 0) return -1;
        UPDTSetProgress('P', 65 + 5 * i);
        FLASH_LOG_RAW("%s: Finish updating [%s]", __func__, gPatchInfo[i].part);
    }
    return 0;
}
