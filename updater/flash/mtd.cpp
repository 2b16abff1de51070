// Whole-partition operations on MTD character devices and the appliance
// kernel's two flash requests (move/resize a partition, rewrite a FIS entry).
//
// This is the only unit that issues flash ioctls. Every operation opens the
// device itself (close-on-exec, so that no dd started later inherits it),
// acts on the whole partition ({0, size} from MEMGETINFO; only the block-wise
// rewrite erases a region of it, and nothing locks a partition in part),
// closes it and logs one line on failure.
// errno is read right after the failing call, before anything can change it.
#include "updater/flash/mtd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/io.h"
#include "core/raii.h"
#include "updater/flash/flash_log.h"

namespace {

// How an operation opens its device. The read-only operations' lines do not
// name the device; the writing ones' do.
enum class Access { kRead, kWrite };

// The line a refused flash request logs, as the appliance's scrapers know it:
// "[Operation: ]<before><device><after>, errno = N".
struct RefusalLine {
    const char *szOperation;  // null: the line does not name it
    const char *szBefore;
    const char *szAfter;
};

// One whole-partition operation: the argument check, the device opened
// close-on-exec, its MEMGETINFO record when `fInfo`, then `request(fd, info)`.
// Each failure up to the request logs its line under the operation's name
// `szFn` and sets its code; the request reports its own.
template <typename Request>
int on_partition(const char *szFn, int line, bool fArgsOk, const char *szDevice, Access access,
                 bool fInfo, Request &&request) {
    if (!fArgsOk) {
        FLASH_LOG_AS(szFn, line, "parameter error");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    const bool fWrite = access == Access::kWrite;
    xeto::UniqueFd fd(XETO_RETRY_EINTR(::open(szDevice, (fWrite ? O_RDWR : O_RDONLY) | O_CLOEXEC)));
    if (!fd) {
        const int err = errno;
        if (fWrite) {
            FLASH_LOG_AS(szFn, line, "fail to open mtd device %s, errno = %d", szDevice, err);
        } else {
            FLASH_LOG_AS(szFn, line, "fail to open mtd device, errno = %d", err);
        }
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    MtdInfoUser info{};
    if (fInfo && ::ioctl(fd.get(), kMtdMemGetInfo, &info) != 0) {
        const int err = errno;
        if (fWrite) {
            FLASH_LOG_AS(szFn, line, "Could not get MTD device info for %s, errno = %d", szDevice,
                         err);
        } else {
            FLASH_LOG_AS(szFn, line, "fail to get mtd size, errno = %d", err);
        }
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    return request(fd.get(), info);
}

// A flash request on an open device; a refusal logs its line and sets the
// system-call code.
int flash_request(const char *szDevice, int fd, unsigned long code, void *arg,
                  const RefusalLine &refusal) {
    if (::ioctl(fd, code, arg) == 0) return 0;
    const int err = errno;
    const bool fNamed = refusal.szOperation != nullptr;
    FLASH_LOG_RAW("%s%s%s%s%s, errno = %d\n", fNamed ? refusal.szOperation : "", fNamed ? ": " : "",
                  refusal.szBefore, szDevice, refusal.szAfter, err);
    CORA_ERROR_SET(CORA_ERR_SYSCALL);
    return -1;
}

}  // namespace

int XETOMTDGetDeviceInfo(const char *szDevice, void *pInfo, int cbInfo) {
    const bool fArgsOk =
        szDevice != nullptr && pInfo != nullptr && cbInfo >= static_cast<int>(sizeof(MtdInfoUser));
    if (fArgsOk) std::memset(pInfo, 0, static_cast<size_t>(cbInfo));
    return on_partition(__func__, __LINE__, fArgsOk, szDevice, Access::kRead, true,
                        [&](int, const MtdInfoUser &info) {
                            std::memcpy(pInfo, &info, sizeof info);
                            return 0;
                        });
}

int XETOMTDErasePartition(const char *szDevice) {
    return on_partition(__func__, __LINE__, szDevice != nullptr, szDevice, Access::kWrite, true,
                        [&](int fd, const MtdInfoUser &info) {
                            EraseInfoUser region{0, info.size};
                            return flash_request(szDevice, fd, kMtdMemErase, &region,
                                                 {nullptr, "Could not erase MTD device: ", ""});
                        });
}

int XETOMTDEraseBlocks(const char *szDevice, uint32_t ulStart, uint32_t ulLength) {
    return on_partition(__func__, __LINE__, szDevice != nullptr, szDevice, Access::kWrite, false,
                        [&](int fd, const MtdInfoUser &) {
                            EraseInfoUser region{ulStart, ulLength};
                            return flash_request(szDevice, fd, kMtdMemErase, &region,
                                                 {nullptr, "Could not erase MTD device: ", ""});
                        });
}

int XETOMTDILock(const char *szDevice, int fLock) {
    return on_partition(__func__, __LINE__, szDevice != nullptr, szDevice, Access::kWrite, true,
                        [&](int fd, const MtdInfoUser &info) {
                            EraseInfoUser region{0, info.size};
                            return flash_request(
                                szDevice, fd, fLock == 1 ? kMtdMemLock : kMtdMemUnlock, &region,
                                {nullptr, "Could not lock/unlock MTD device: ", ""});
                        });
}

int XETOMTDUnlock(const char *szDevice) {
    return XETOMTDILock(szDevice, 0);
}

int XETOMTDGetPartitionInfo(const char *szDevice, FisEntry *pEntries, int cbBuffer, int *pcbOut) {
    // Counting mode is exactly {null, 0}; a buffer needs a positive size.
    const bool fCopy = pEntries != nullptr;
    const bool fArgsOk = szDevice != nullptr && pcbOut != nullptr && (!fCopy || cbBuffer > 0) &&
                         (fCopy || cbBuffer == 0);
    return on_partition(
        __func__, __LINE__, fArgsOk, szDevice, Access::kRead, false,
        [&, fn = __func__](int fd, const MtdInfoUser &) {
            int count = 0;
            for (;;) {
                FisEntry entry;
                errno = 0;
                if (xeto::ReadFull(fd, &entry, sizeof entry) !=
                    static_cast<ssize_t>(sizeof entry)) {
                    FLASH_LOG_AS(fn, __LINE__, "failed to read from %s(errno = %d)", szDevice,
                                 errno);
                    CORA_ERROR_SET(CORA_ERR_READ);
                    return -1;
                }
                if (FisEntryEndsDirectory(&entry)) break;
                // A directory fills at most its partition; the count cannot
                // overflow before a read fails at the partition's end.
                ++count;
                if (fCopy) {
                    if (static_cast<int64_t>(count) * static_cast<int64_t>(sizeof entry) >
                        cbBuffer) {
                        FLASH_LOG_AS(fn, __LINE__, "not enough memory");
                        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
                        return -1;
                    }
                    std::memcpy(&pEntries[count - 1], &entry, sizeof entry);
                }
            }
            *pcbOut = count * static_cast<int>(sizeof(FisEntry));
            return count;
        });
}

int XETOMTDModifyFISEntry(const char *szDevice, const FisEntryUpdate *pEntry) {
    return on_partition(__func__, __LINE__, szDevice != nullptr && pEntry != nullptr, szDevice,
                        Access::kWrite, false, [&, fn = __func__](int fd, const MtdInfoUser &) {
                            FisEntryUpdate record = *pEntry;
                            return flash_request(
                                szDevice, fd, kMtdSetFisEntry, &record,
                                {fn, "Failed to set the mtd info of ", " by ioctl"});
                        });
}

int XETOMTDModifyPartitionSize(const char *szDevice, uint32_t ulOffset, uint32_t ulSize) {
    return on_partition(__func__, __LINE__, szDevice != nullptr, szDevice, Access::kWrite, false,
                        [&](int fd, const MtdInfoUser &) {
                            PartitionGeometry geometry{ulOffset, ulSize};
                            return flash_request(
                                szDevice, fd, kMtdSetPartitionGeometry, &geometry,
                                {nullptr, "Failed to set the mtd info of ", " by ioctl"});
                        });
}

int XETOMTDDriverBuffer(int fAllocate) {
    const long rc = ::syscall(kMtdDriverBufferSyscall, fAllocate != 0 ? 1L : 0L);
    return rc == 0 ? 0 : -1;
}

FisEntryUpdate XETOMTDMakeFisEntryUpdate(const char *szName, uint32_t ulFlashBase, uint32_t ulSize,
                                         uint32_t ulDataLength) {
    FisEntryUpdate record{};
    if (szName != nullptr) {
        // RedBoot keeps 15 characters and a NUL; byte 15 stays 0.
        const size_t n = strnlen(szName, sizeof record.name - 1);
        std::memcpy(record.name, szName, n);
    }
    record.flash_base = ulFlashBase;
    record.size = ulSize;
    record.data_length = ulDataLength;
    return record;
}

void FisEntryName(const FisEntry *pEntry, char (&szName)[17]) {
    szName[0] = '\0';
    if (pEntry == nullptr) return;
    const size_t n = strnlen(pEntry->name, sizeof pEntry->name);
    std::memcpy(szName, pEntry->name, n);
    szName[n] = '\0';
}
