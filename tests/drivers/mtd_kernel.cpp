// Test driver of the flash engine's MTD operations, run the same way against
// two kernels: the Linux MTD driver (mtdram, partitioned like the junior
// flash) in a virtual machine, and the flash simulator in the appliance
// sandbox answering as that stock kernel does (no lock bits, none of the
// appliance's own requests). Each operation is the product's own call
// (mtd.h, patch_copy.h, patch.h) or, for the kernel's answers to odd
// requests, one raw request with the product's request numbers; the driver
// checks every result itself and prints one line per operation:
//
//   op NAME: ok DETAILS        or        op NAME: FAIL DETAILS
//     log: TEXT                (the engine's log lines of that operation)
//
// and at the end "mtd-kernel: all N operations as expected" (exit 0) or
// "mtd-kernel: N of M operations not as expected" (exit 1).
//
//   mtd_kernel run       the operations, on /dev/mtd0 ... /dev/mtd5
//   mtd_kernel partition MASTER
//                        adds the six junior partitions to the MTD device
//                        MASTER with BLKPG (the virtual machine's setup)
//
// The stock kernel refuses the requests that the appliance kernel answers
// (MEMUNLOCK: EOPNOTSUPP; geometry and FIS entry: ENOTTY). After the
// operations that show those refusals, a stand-in takes their place so that
// the write with its three attempts and the roll-back run through on the
// real driver: an unlock refused with EOPNOTSUPP counts as done (the device
// has no lock bits), a geometry request is accepted only for the place the
// partition already has, and a FIS entry request is recorded for the checks.
// A forced mismatch flips one byte of a chosen write on its way to the
// device, so that only the read-back can notice it.
#include <fcntl.h>
#include <linux/blkpg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/io.h"
#include "updater/common/context.h"
#include "updater/flash/mtd.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_copy.h"
#include "updater/flash/patch_info.h"

extern "C" {
int __real_ioctl(int fd, unsigned long request, ...);
int __wrap_ioctl(int fd, unsigned long request, ...);
ssize_t __real_write(int fd, const void *buf, size_t n);
ssize_t __wrap_write(int fd, const void *buf, size_t n);
}

namespace {

constexpr uint32_t kEraseSize = 0x10000;

struct Part {
    const char *name;
    const char *device;
    uint32_t offset;
    uint32_t size;
};

// The junior flash: 8 MiB in 64 KiB blocks.
constexpr Part kParts[] = {
    {"RedBoot", "/dev/mtd0", 0x000000, 0x040000},
    {"zImage", "/dev/mtd1", 0x040000, 0x200000},
    {"rd.gz", "/dev/mtd2", 0x240000, 0x580000},
    {"vendor", "/dev/mtd3", 0x7C0000, 0x020000},
    {"RedBoot Config", "/dev/mtd4", 0x7E0000, 0x010000},
    {"FIS Directory", "/dev/mtd5", 0x7F0000, 0x010000},
};
constexpr int kPartCount = 6;
constexpr int kZImage = 1;
constexpr int kFis = 5;

// ---- the stand-in and the forced mismatch (test only) ----

bool gStandIn = false;
int gStandInUnlocks = 0;
std::vector<FisEntryUpdate> gFisRequests;

struct Flip {
    int part = -1;
    uint32_t offset = 0;
    int count = 0;  // writes still to corrupt
} gFlip;

// Index of the partition that fd is open on, or -1.
int part_of(int fd) {
    struct stat a;
    if (fstat(fd, &a) != 0) return -1;
    for (int k = 0; k < kPartCount; ++k) {
        struct stat b;
        if (stat(kParts[k].device, &b) != 0) continue;
        const bool same = S_ISCHR(a.st_mode) ? a.st_rdev == b.st_rdev
                                             : a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        if (same) return k;
    }
    return -1;
}

int stand_in(int fd, unsigned long request, void *arg, int err) {
    if ((request == kMtdMemUnlock || request == kMtdMemLock) && err == EOPNOTSUPP) {
        ++gStandInUnlocks;
        return 0;
    }
    if (request == kMtdSetPartitionGeometry && err == ENOTTY) {
        PartitionGeometry g;
        std::memcpy(&g, arg, sizeof g);
        const int k = part_of(fd);
        if (k >= 0 && g.offset == kParts[k].offset && g.size == kParts[k].size) return 0;
        errno = EINVAL;
        return -1;
    }
    if (request == kMtdSetFisEntry && err == ENOTTY) {
        FisEntryUpdate u;
        std::memcpy(&u, arg, sizeof u);
        gFisRequests.push_back(u);
        return 0;
    }
    errno = err;
    return -1;
}

}  // namespace

int __wrap_ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const int rc = __real_ioctl(fd, request, arg);
    if (rc == 0 || !gStandIn) return rc;
    return stand_in(fd, request, arg, errno);
}

ssize_t __wrap_write(int fd, const void *buf, size_t n) {
    if (gFlip.count > 0 && n > 0 && part_of(fd) == gFlip.part) {
        const off_t pos = lseek(fd, 0, SEEK_CUR);
        if (pos >= 0 && static_cast<uint64_t>(pos) <= gFlip.offset &&
            gFlip.offset < static_cast<uint64_t>(pos) + n) {
            std::vector<char> copy(static_cast<const char *>(buf),
                                   static_cast<const char *>(buf) + n);
            copy[gFlip.offset - static_cast<uint64_t>(pos)] ^= 0x01;
            --gFlip.count;
            return __real_write(fd, copy.data(), n);
        }
    }
    return __real_write(fd, buf, n);
}

namespace {

// ---- results and the engine's log lines ----

int gOps = 0;
int gBad = 0;
int gLogFd = -1;  // stderr, where syslog(LOG_PERROR) copies each line
off_t gLogSeen = 0;

std::string new_log() {
    std::string text;
    const off_t end = lseek(gLogFd, 0, SEEK_END);
    if (end > gLogSeen) {
        text.resize(static_cast<size_t>(end - gLogSeen));
        if (pread(gLogFd, text.data(), text.size(), gLogSeen) != static_cast<ssize_t>(text.size()))
            text.clear();
        gLogSeen = end;
    }
    return text;
}

// Reports one operation: `ok` and every expected log text present.
void report(const char *name, bool ok, const std::string &details,
            const std::vector<std::string> &logs = {}) {
    const std::string log = new_log();
    std::string missing;
    for (const std::string &want : logs) {
        if (log.find(want) == std::string::npos) missing += " [missing log: " + want + "]";
    }
    ok = ok && missing.empty();
    ++gOps;
    if (!ok) ++gBad;
    std::printf("op %s: %s %s%s\n", name, ok ? "ok" : "FAIL", details.c_str(), missing.c_str());
    size_t start = 0;
    while (start < log.size()) {
        size_t nl = log.find('\n', start);
        if (nl == std::string::npos) nl = log.size();
        if (nl > start) std::printf("  log: %s\n", log.substr(start, nl - start).c_str());
        start = nl + 1;
    }
    std::fflush(stdout);
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// ---- plain device access for the checks ----

std::string read_part(int k, uint32_t len) {
    std::string data(len, '\0');
    const int fd = open(kParts[k].device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = xeto::ReadFull(fd, data.data(), len);
    close(fd);
    if (n < 0) return {};
    data.resize(static_cast<size_t>(n));
    return data;
}

bool write_part(int k, uint32_t off, const std::string &data) {
    const int fd = open(kParts[k].device, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = pwrite(fd, data.data(), data.size(), off) == static_cast<ssize_t>(data.size());
    close(fd);
    return ok;
}

bool all_ff(const std::string &s, size_t from, size_t len) {
    if (s.size() < from + len) return false;
    for (size_t i = from; i < from + len; ++i)
        if (static_cast<uint8_t>(s[i]) != 0xFF) return false;
    return true;
}

// Bytes that differ with `seed` and hold no 0xFF.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = 0x9E3779B9u * (seed + 1);
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        s[i] = static_cast<char>((x >> 24) % 255);
    }
    return s;
}

bool write_file(const std::string &path, const std::string &data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = xeto::WriteFull(fd, data.data(), data.size());
    return close(fd) == 0 && ok;
}

std::string read_file(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    close(fd);
    return data;
}

// errno of one raw request on partition k (0 on success).
int raw_request(int k, int flags, unsigned long request, void *arg) {
    const int fd = open(kParts[k].device, flags | O_CLOEXEC);
    if (fd < 0) return -1000 - errno;
    errno = 0;
    const int rc = ioctl(fd, request, arg);
    const int err = rc == 0 ? 0 : errno;
    close(fd);
    return err;
}

int raw_erase(int k, int flags, uint32_t start, uint32_t len) {
    EraseInfoUser r{start, len};
    return raw_request(k, flags, kMtdMemErase, &r);
}

const char *err_name(int err) {
    switch (err) {
        case 0:
            return "0";
        case EINVAL:
            return "EINVAL";
        case EPERM:
            return "EPERM";
        case ENOTTY:
            return "ENOTTY";
        case EOPNOTSUPP:
            return "EOPNOTSUPP";
        case ENOSPC:
            return "ENOSPC";
        case EROFS:
            return "EROFS";
        case ENOSYS:
            return "ENOSYS";
        default:
            return "other";
    }
}

// The FIS directory of the layout, in RedBoot's 256-byte entries.
std::string fis_directory() {
    std::string dir;
    for (const Part &p : kParts) {
        FisEntry e;
        std::memset(&e, 0, sizeof e);
        std::strncpy(e.name, p.name, sizeof e.name - 1);
        e.flash_base = p.offset;
        e.size = p.size;
        dir.append(reinterpret_cast<const char *>(&e), sizeof e);
    }
    dir.append(sizeof(FisEntry), '\xFF');
    return dir;
}

// ---- the operations ----

void op_info() {
    std::string details;
    bool ok = true;
    for (int k = 0; k < kPartCount; ++k) {
        MtdInfoUser info;
        const int rc = XETOMTDGetDeviceInfo(kParts[k].device, &info, sizeof info);
        ok = ok && rc == 0 && info.size == kParts[k].size && info.erasesize == kEraseSize &&
             info.writesize == 1;
        details += fmt("%s%s=0x%X/0x%X", k ? " " : "", kParts[k].device + 5,
                       static_cast<unsigned>(info.size), static_cast<unsigned>(info.erasesize));
        // Type and flags belong to the chip (RAM here, NOR on the
        // appliance); the engine reads neither.
        if (k == kPartCount - 1)
            details += fmt(" type=%u flags=0x%X", info.type, static_cast<unsigned>(info.flags));
    }
    report("device-info", ok, details);
}

void op_partition_info(std::vector<FisEntry> *entries) {
    // The directory is laid down with the product's erase and plain writes.
    const bool laid =
        XETOMTDErasePartition(kParts[kFis].device) == 0 && write_part(kFis, 0, fis_directory());
    int cb = 0;
    const int n = XETOMTDGetPartitionInfo(kParts[kFis].device, nullptr, 0, &cb);
    entries->assign(n > 0 ? static_cast<size_t>(n) : 0, FisEntry{});
    int cb2 = 0;
    const int n2 =
        n > 0 ? XETOMTDGetPartitionInfo(kParts[kFis].device, entries->data(), cb, &cb2) : -1;
    bool ok = laid && n == kPartCount && n2 == n && cb == n * 256 && cb2 == cb;
    std::string names;
    for (int i = 0; ok && i < n2; ++i) {
        char name[17];
        FisEntryName(&(*entries)[i], name);
        ok = std::strcmp(name, kParts[i].name) == 0 &&
             (*entries)[i].flash_base == kParts[i].offset && (*entries)[i].size == kParts[i].size;
        names += fmt("%s\"%s\"", i ? "," : "", name);
    }
    report("partition-info", ok, fmt("count=%d bytes=%d entries=%s", n, cb, names.c_str()));
}

void op_erase_partition() {
    const std::string data = pattern(3 * kEraseSize, 1);
    const bool written = XETOMTDErasePartition(kParts[kZImage].device) == 0 &&
                         write_part(kZImage, kParts[kZImage].size - data.size(), data);
    const int rc = XETOMTDErasePartition(kParts[kZImage].device);
    const std::string after = read_part(kZImage, kParts[kZImage].size);
    const bool erased = all_ff(after, 0, kParts[kZImage].size);
    report("erase-partition", written && rc == 0 && erased,
           fmt("rc=%d read-back %s", rc, erased ? "all 0xFF" : "NOT erased"));
}

void op_erase_block() {
    const std::string data = pattern(3 * kEraseSize, 2);
    const bool written = write_part(kZImage, 0, data);
    const int err = raw_erase(kZImage, O_RDWR, kEraseSize, kEraseSize);
    const std::string after = read_part(kZImage, 3 * kEraseSize);
    const bool ok =
        written && err == 0 && after.size() == data.size() &&
        after.compare(0, kEraseSize, data, 0, kEraseSize) == 0 &&
        all_ff(after, kEraseSize, kEraseSize) &&
        after.compare(2 * kEraseSize, kEraseSize, data, 2 * kEraseSize, kEraseSize) == 0;
    report(
        "erase-block", ok,
        fmt("errno=%s block 1 erased, blocks 0 and 2 kept: %s", err_name(err), ok ? "yes" : "no"));
}

// The kernel's answers to erase regions it refuses.
void op_erase_refusals() {
    struct Case {
        const char *what;
        int flags;
        uint32_t start, len;
        int want;
    };
    const uint32_t size = kParts[kZImage].size;
    const Case cases[] = {
        {"unaligned-start", O_RDWR, 0x100, kEraseSize, EINVAL},
        {"unaligned-length", O_RDWR, 0, kEraseSize + 0x100, EINVAL},
        {"past-end", O_RDWR, size - kEraseSize, 2 * kEraseSize, EINVAL},
        {"start-at-end", O_RDWR, size, kEraseSize, EINVAL},
        {"read-only", O_RDONLY, 0, kEraseSize, EPERM},
    };
    for (const Case &c : cases) {
        const int err = raw_erase(kZImage, c.flags, c.start, c.len);
        report((std::string("erase-") + c.what).c_str(), err == c.want,
               fmt("{0x%X, 0x%X} errno=%s want %s", static_cast<unsigned>(c.start),
                   static_cast<unsigned>(c.len), err_name(err), err_name(c.want)));
    }
    // A zero-length region inside the partition, even an unaligned one, is
    // nothing to do; at the end it is still outside.
    const std::string before = read_part(kZImage, kEraseSize);
    int err = raw_erase(kZImage, O_RDWR, 0x100, 0);
    report("erase-zero-length", err == 0 && read_part(kZImage, kEraseSize) == before,
           fmt("{0x100, 0} errno=%s, nothing erased", err_name(err)));
    err = raw_erase(kZImage, O_RDWR, size, 0);
    report("erase-zero-length-at-end", err == EINVAL,
           fmt("{0x%X, 0} errno=%s want EINVAL", static_cast<unsigned>(size), err_name(err)));
}

// Writes and reads at the end of a partition: cut at the end, nothing past it.
void op_partition_end() {
    const int fd = open(kParts[kZImage].device, O_RDWR | O_CLOEXEC);
    const uint32_t size = kParts[kZImage].size;
    const std::string data = pattern(100, 3);
    errno = 0;
    const ssize_t across = pwrite(fd, data.data(), data.size(), size - 50);
    errno = 0;
    const ssize_t at = pwrite(fd, data.data(), data.size(), size);
    const int atErr = errno;
    char buf[100];
    const ssize_t readAcross = pread(fd, buf, sizeof buf, size - 50);
    const ssize_t readAt = pread(fd, buf, sizeof buf, size);
    if (fd >= 0) close(fd);
    report("partition-end",
           across == 50 && at == -1 && atErr == ENOSPC && readAcross == 50 && readAt == 0,
           fmt("write across end=%zd, write at end=%zd errno=%s, read across end=%zd, read at "
               "end=%zd",
               across, at, err_name(atErr), readAcross, readAt));
}

void op_write_verify(const std::string &image, const std::string &path) {
    const bool erased = XETOMTDErasePartition(kParts[kZImage].device) == 0;
    const int w = UPDTCopyFile(path.c_str(), kParts[kZImage].device,
                               static_cast<int64_t>(image.size()), kWriteBlockSize);
    report("write-chunks", erased && w == 0,
           fmt("UPDTCopyFile %zu bytes in 0x%zX chunks rc=%d", image.size(), kWriteBlockSize, w));
    const int v = UPDTVerifyFile(path.c_str(), kParts[kZImage].device,
                                 static_cast<int64_t>(image.size()), kVerifyBlockSize);
    const std::string back = read_part(kZImage, kParts[kZImage].size);
    const bool same = back.compare(0, image.size(), image) == 0 &&
                      all_ff(back, image.size(), kParts[kZImage].size - image.size());
    report(
        "read-back-verify", v == 0 && same,
        fmt("UPDTVerifyFile rc=%d, device holds the image then 0xFF: %s", v, same ? "yes" : "no"));
}

void op_backup(const std::vector<FisEntry> &entries) {
    const int rc = UPDTBackupOldPartition(entries.data(), static_cast<int>(entries.size()));
    bool same = true;
    size_t total = 0;
    for (int k = 0; k < kPartCount; ++k) {
        const std::string saved = read_file(std::string(gszUpdateDir) + "/" + kPartitionBackupDir +
                                            "/" + kBackupFilePrefix + kParts[k].name);
        same = same && saved.size() == kParts[k].size && saved == read_part(k, kParts[k].size);
        total += saved.size();
    }
    report("backup", rc == 0 && same,
           fmt("UPDTBackupOldPartition rc=%d, %zu bytes saved, equal to the devices: %s", rc, total,
               same ? "yes" : "no"));
}

// What the product makes of the stock kernel's refusals.
void op_refusals() {
    const char *dev = kParts[kZImage].device;
    int rc = XETOMTDUnlock(dev);
    report("unlock", rc == -1, fmt("XETOMTDUnlock rc=%d", rc),
           {fmt("Could not lock/unlock MTD device: %s, errno = %d", dev, EOPNOTSUPP)});
    rc = XETOMTDILock(dev, 1);
    report("lock", rc == -1, fmt("XETOMTDILock rc=%d", rc),
           {fmt("Could not lock/unlock MTD device: %s, errno = %d", dev, EOPNOTSUPP)});
    rc = XETOMTDModifyPartitionSize(dev, kParts[kZImage].offset, kParts[kZImage].size);
    report("set-geometry", rc == -1, fmt("XETOMTDModifyPartitionSize rc=%d", rc),
           {fmt("Failed to set the mtd info of %s by ioctl, errno = %d", dev, ENOTTY)});
    const FisEntryUpdate u =
        XETOMTDMakeFisEntryUpdate("zImage", kParts[kZImage].offset, kParts[kZImage].size, 1);
    rc = XETOMTDModifyFISEntry(kParts[kFis].device, &u);
    report("set-fis-entry", rc == -1, fmt("XETOMTDModifyFISEntry rc=%d", rc),
           {fmt("XETOMTDModifyFISEntry: Failed to set the mtd info of %s by ioctl, errno = %d",
                kParts[kFis].device, ENOTTY)});
    // On a descriptor open only for reading: a region request is refused
    // before anything else, a request the kernel does not know stays unknown.
    EraseInfoUser region{0, kParts[kZImage].size};
    int err = raw_request(kZImage, O_RDONLY, kMtdMemUnlock, &region);
    report("unlock-read-only", err == EPERM, fmt("errno=%s want EPERM", err_name(err)));
    PartitionGeometry g{kParts[kZImage].offset, kParts[kZImage].size};
    err = raw_request(kZImage, O_RDONLY, kMtdSetPartitionGeometry, &g);
    report("set-geometry-read-only", err == ENOTTY, fmt("errno=%s want ENOTTY", err_name(err)));
}

// The appliance kernel's driver-buffer call: a kernel without it answers
// ENOSYS, which the callers accept.
void op_driver_buffer() {
    errno = 0;
    const int rc = XETOMTDDriverBuffer(1);
    const int err = rc == 0 ? 0 : errno;
    report("driver-buffer", rc == -1 && err == ENOSYS,
           fmt("XETOMTDDriverBuffer(1) rc=%d errno=%s", rc, err_name(err)));
}

// One row of the patch table: zImage from `file`, `len` bytes.
void set_row(const char *file, size_t len) {
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    gPatchInfo[0] = {"zImage",
                     file,
                     kParts[kZImage].offset,
                     static_cast<int32_t>(len),
                     kParts[kZImage].size,
                     1,
                     0,
                     1,
                     1};
    gUpdateContext.nPatchEntries = 1;
    gPartitionDevices = kJuniorPartitionDevices;
    std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", kParts[kFis].device);
}

void op_patch_stock(const std::vector<FisEntry> &entries, const std::string &old) {
    const int rc = UPDTDoPatch(entries.data(), static_cast<int>(entries.size()));
    const bool kept = read_part(kZImage, static_cast<uint32_t>(old.size())) == old;
    report("patch-stock-kernel", rc == -1 && kept,
           fmt("UPDTDoPatch rc=%d, partition untouched: %s", rc, kept ? "yes" : "no"),
           {"UPDTDoPatch: XETOMTDModifyPartitionSize() fail"});
}

void op_patch_retry(const std::vector<FisEntry> &entries, const std::string &image) {
    gFlip = {kZImage, 0x4003, 1};
    gFisRequests.clear();
    const int rc = UPDTDoPatch(entries.data(), static_cast<int>(entries.size()));
    const std::string back = read_part(kZImage, kParts[kZImage].size);
    const bool same = back.compare(0, image.size(), image) == 0 &&
                      all_ff(back, image.size(), kParts[kZImage].size - image.size());
    const bool fis =
        gFisRequests.size() == 1 && std::strncmp(gFisRequests[0].name, "zImage", 16) == 0 &&
        gFisRequests[0].flash_base == kParts[kZImage].offset &&
        gFisRequests[0].size == kParts[kZImage].size && gFisRequests[0].data_length == image.size();
    report("patch-retry-after-mismatch", rc == 0 && same && fis && gFlip.count == 0,
           fmt("UPDTDoPatch rc=%d, second attempt verified: %s, FIS entry request: %s", rc,
               same ? "yes" : "no", fis ? "zImage" : "wrong"),
           {"compare file [", "vs [/dev/mtd1] error at offset 0x16384",
            "Try to Write MTD Partition(/dev/mtd1), [1/3]...",
            "UPDTDoPatch: Finish updating [zImage]"});
}

void op_rollback(const std::vector<FisEntry> &entries, const std::string &old) {
    gFisRequests.clear();
    const int rc = UPDTRollBack(entries.data(), static_cast<int>(entries.size()));
    const std::string back = read_part(kZImage, kParts[kZImage].size);
    const bool same = back.compare(0, old.size(), old) == 0 &&
                      all_ff(back, old.size(), kParts[kZImage].size - old.size());
    const bool requested = gFisRequests.size() == 1 &&
                           std::strncmp(gFisRequests[0].name, "zImage", 16) == 0 &&
                           gFisRequests[0].flash_base == kParts[kZImage].offset &&
                           gFisRequests[0].size == kParts[kZImage].size &&
                           gFisRequests[0].data_length == entries[kZImage].data_length;
    // The stand-in only records the write's request, so the directory in
    // flash still holds the old entry: the engine need not rewrite it.
    std::vector<FisEntry> now(entries.size());
    int cb = 0;
    const bool held = gFisRequests.empty() &&
                      XETOMTDGetPartitionInfo(kParts[kFis].device, now.data(),
                                              static_cast<int>(now.size() * sizeof(FisEntry)),
                                              &cb) == static_cast<int>(entries.size()) &&
                      std::memcmp(&now[kZImage], &entries[kZImage], sizeof(FisEntry)) == 0;
    report("rollback", rc == 0 && same && (requested || held),
           fmt("UPDTRollBack rc=%d, old image back: %s, FIS entry restored: %s", rc,
               same ? "yes" : "no",
               requested ? "yes"
               : held    ? "held by the directory"
                         : "no"));
}

void op_patch_three_mismatches(const std::vector<FisEntry> &entries) {
    gFlip = {kZImage, 0x4003, 3};
    gFisRequests.clear();
    const int rc = UPDTDoPatch(entries.data(), static_cast<int>(entries.size()));
    report("patch-three-mismatches", rc == -1 && gFlip.count == 0 && gFisRequests.empty(),
           fmt("UPDTDoPatch rc=%d after %d attempts, FIS entry left: %s", rc, 3 - gFlip.count,
               gFisRequests.empty() ? "yes" : "no"),
           {"Try to Write MTD Partition(/dev/mtd1), [2/3]...",
            "Try to Update [/dev/mtd1] 3 counts failed ..."});
    gFlip = {};
}

int run() {
    // The engine's log lines also go to stderr, kept in memory and printed
    // under each operation.
    gLogFd = memfd_create("log", MFD_CLOEXEC);
    if (gLogFd < 0 || dup2(gLogFd, STDERR_FILENO) < 0) {
        std::printf("mtd-kernel: no log capture (errno %d)\n", errno);
        return 1;
    }
    openlog("mtd_kernel", LOG_PERROR, LOG_USER);

    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "/tmp/mtd_kernel");
    mkdir(gszUpdateDir, 0755);
    const std::string image = pattern(1500000, 7);  // not a whole number of chunks
    const std::string old = pattern(1200000, 8);
    const std::string imagePath = std::string(gszUpdateDir) + "/zImage.img";
    const std::string oldPath = std::string(gszUpdateDir) + "/zImage.old";
    if (!write_file(imagePath, image) || !write_file(oldPath, old)) {
        std::printf("mtd-kernel: cannot write the images under %s\n", gszUpdateDir);
        return 1;
    }

    std::vector<FisEntry> entries;
    op_info();
    op_partition_info(&entries);
    if (entries.size() != kPartCount) {
        std::printf("mtd-kernel: no FIS directory, stopping\n");
        return 1;
    }
    op_erase_partition();
    op_erase_block();
    op_erase_refusals();
    op_partition_end();
    // The old image goes in first; it is what the backup saves.
    op_write_verify(old, oldPath);
    op_backup(entries);
    op_refusals();
    op_driver_buffer();
    set_row("zImage.img", image.size());
    op_patch_stock(entries, old);

    gStandIn = true;
    op_patch_retry(entries, image);
    op_rollback(entries, old);
    op_patch_three_mismatches(entries);
    gStandIn = false;
    std::printf("stand-in: %d refused unlocks taken as done\n", gStandInUnlocks);

    if (gBad == 0) {
        std::printf("mtd-kernel: all %d operations as expected\n", gOps);
        return 0;
    }
    std::printf("mtd-kernel: %d of %d operations not as expected\n", gBad, gOps);
    return 1;
}

// Adds the junior partitions to an MTD device that has none.
int partition(const char *master) {
    const int fd = open(master, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::printf("partition: cannot open %s (errno %d)\n", master, errno);
        return 1;
    }
    for (int k = 0; k < kPartCount; ++k) {
        blkpg_partition p{};
        p.start = kParts[k].offset;
        p.length = kParts[k].size;
        p.pno = k + 1;
        std::snprintf(p.devname, sizeof p.devname, "%s", kParts[k].name);
        blkpg_ioctl_arg a{};
        a.op = BLKPG_ADD_PARTITION;
        a.datalen = sizeof p;
        a.data = &p;
        if (ioctl(fd, BLKPG, &a) != 0) {
            std::printf("partition: adding %s failed (errno %d)\n", kParts[k].name, errno);
            close(fd);
            return 1;
        }
    }
    close(fd);
    std::printf("partition: %d partitions added to %s\n", kPartCount, master);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 2 && std::strcmp(argv[1], "run") == 0) return run();
    if (argc == 3 && std::strcmp(argv[1], "partition") == 0) return partition(argv[2]);
    std::fputs("usage: mtd_kernel run | partition MASTER\n", stderr);
    return 2;
}
