// Whole-partition operations on MTD character devices and the appliance
// kernel's two flash requests (move/resize a partition, rewrite a FIS entry).
//
// This is the only unit that issues flash ioctls. Every operation opens the
// device itself (close-on-exec, so that no dd started later inherits it),
// acts on the whole partition ({0, size} from MEMGETINFO: a partition is
// never erased or locked in part), closes it and logs one line on failure.
// errno is read right after the failing call, before anything can change it.
#include "updater/flash/mtd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/error.h"
#include "core/raii.h"
#include "updater/flash/flash_log.h"

namespace {

constexpr uint8_t kFisEndMarker = 0xFF;

xeto::UniqueFd open_device(const char *szDevice, int flags) {
    return xeto::UniqueFd(XETO_RETRY_EINTR(::open(szDevice, flags | O_CLOEXEC)));
}

int get_info(int fd, MtdInfoUser *pInfo) {
    std::memset(pInfo, 0, sizeof *pInfo);
    return ::ioctl(fd, kMtdMemGetInfo, pInfo);
}

// Reads exactly `cb` bytes unless the device ends or fails first.
ssize_t read_full(int fd, void *pBuf, size_t cb) {
    auto *p = static_cast<char *>(pBuf);
    size_t done = 0;
    while (done < cb) {
        const ssize_t n = XETO_RETRY_EINTR(::read(fd, p + done, cb - done));
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

int XETOMTDGetDeviceInfo(const char *szDevice, void *pInfo, int cbInfo) {
    if (szDevice == nullptr || pInfo == nullptr || cbInfo < static_cast<int>(sizeof(MtdInfoUser))) {
        FLASH_LOG_FN("parameter error");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    std::memset(pInfo, 0, static_cast<size_t>(cbInfo));
    xeto::UniqueFd fd = open_device(szDevice, O_RDONLY);
    if (!fd) {
        FLASH_LOG_FN("fail to open mtd device, errno = %d", errno);
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    MtdInfoUser info;
    if (get_info(fd.get(), &info) != 0) {
        FLASH_LOG_FN("fail to get mtd size, errno = %d", errno);
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    std::memcpy(pInfo, &info, sizeof info);
    return 0;
}

int XETOMTDErasePartition(const char *szDevice) {
    if (szDevice == nullptr) {
        FLASH_LOG_FN("parameter error");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFd fd = open_device(szDevice, O_RDWR);
    if (!fd) {
        FLASH_LOG_FN("fail to open mtd device %s, errno = %d", szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    MtdInfoUser info;
    if (get_info(fd.get(), &info) != 0) {
        FLASH_LOG_FN("Could not get MTD device info for %s, errno = %d", szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    EraseInfoUser region{0, info.size};
    if (::ioctl(fd.get(), kMtdMemErase, &region) != 0) {
        FLASH_LOG_RAW("Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    return 0;
}

int XETOMTDILock(const char *szDevice, int fLock) {
    if (szDevice == nullptr) {
        FLASH_LOG_FN("parameter error");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFd fd = open_device(szDevice, O_RDWR);
    if (!fd) {
        FLASH_LOG_FN("fail to open mtd device %s, errno = %d", szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    MtdInfoUser info;
    if (get_info(fd.get(), &info) != 0) {
        FLASH_LOG_FN("Could not get MTD device info for %s, errno = %d", szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    EraseInfoUser region{0, info.size};
    if (::ioctl(fd.get(), fLock == 1 ? kMtdMemLock : kMtdMemUnlock, &region) != 0) {
        FLASH_LOG_RAW("Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    return 0;
}

int XETOMTDUnlock(const char *szDevice) {
    return XETOMTDILock(szDevice, 0);
}

int XETOMTDGetPartitionInfo(const char *szDevice, FisEntry *pEntries, int cbBuffer, int *pcbOut) {
    // Counting mode is exactly {null, 0}; a buffer needs a positive size.
    const bool fCopy = pEntries != nullptr;
    if (szDevice == nullptr || pcbOut == nullptr || (fCopy && cbBuffer <= 0) ||
        (!fCopy && cbBuffer != 0)) {
        FLASH_LOG_FN("parameter error");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFd fd = open_device(szDevice, O_RDONLY);
    if (!fd) {
        FLASH_LOG_FN("fail to open mtd device, errno = %d", errno);
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    int count = 0;
    for (;;) {
        FisEntry entry;
        errno = 0;
        if (read_full(fd.get(), &entry, sizeof entry) != static_cast<ssize_t>(sizeof entry)) {
            FLASH_LOG_FN("failed to read from %s(errno = %d)", szDevice, errno);
            CORA_ERROR_SET(CORA_ERR_READ);
            return -1;
        }
        if (static_cast<uint8_t>(entry.name[0]) == kFisEndMarker) break;
        // A directory fills at most its partition; the count cannot overflow
        // before a read fails at the partition's end.
        ++count;
        if (fCopy) {
            if (static_cast<int64_t>(count) * static_cast<int64_t>(sizeof entry) > cbBuffer) {
                FLASH_LOG_FN("not enough memory");
                CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
                return -1;
            }
            std::memcpy(&pEntries[count - 1], &entry, sizeof entry);
        }
    }
    *pcbOut = count * static_cast<int>(sizeof(FisEntry));
    return count;
}

int XETOMTDModifyFISEntry(const char *szDevice, const FisEntryUpdate *pEntry) {
    if (szDevice == nullptr || pEntry == nullptr) {
        FLASH_LOG_FN("parameter error");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFd fd = open_device(szDevice, O_RDWR);
    if (!fd) {
        FLASH_LOG_FN("fail to open mtd device %s, errno = %d", szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    FisEntryUpdate record = *pEntry;
    if (::ioctl(fd.get(), kMtdSetFisEntry, &record) != 0) {
        FLASH_LOG_RAW("%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__,
                      szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    return 0;
}

int XETOMTDModifyPartitionSize(const char *szDevice, uint32_t ulOffset, uint32_t ulSize) {
    if (szDevice == nullptr) {
        FLASH_LOG_FN("parameter error");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFd fd = open_device(szDevice, O_RDWR);
    if (!fd) {
        FLASH_LOG_FN("fail to open mtd device %s, errno = %d", szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    PartitionGeometry geometry{ulOffset, ulSize};
    if (::ioctl(fd.get(), kMtdSetPartitionGeometry, &geometry) != 0) {
        FLASH_LOG_RAW("Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    return 0;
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
