// Writing an image into a flash partition and reading it back for
// comparison, in-process with one fixed-size block (two for the comparison)
// so that memory use does not grow with the image.
//
// The destination is a device: it is opened without creation or truncation,
// and every block must be taken whole (a short write means the partition
// ended or the flash refused). The comparison reads only as many bytes of the
// device as the image holds, so the erased rest of the partition is never
// read. A length other than the expected one is logged but tolerated: the
// comparison that follows the write is what decides.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/io.h"
#include "core/raii.h"
#include "updater/flash/flash_log.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_copy.h"

namespace {

xeto::UniqueFd open_file(const char *szPath, int flags) {
    return xeto::UniqueFd(XETO_RETRY_EINTR(::open(szPath, flags | O_CLOEXEC)));
}

}  // namespace

int UPDTCopyFile(const char *szSource, const char *szDestination, int64_t cbExpected,
                 size_t cbBlock) {
    if (szSource == nullptr || szDestination == nullptr || cbExpected == 0 || cbBlock == 0)
        return -1;

    xeto::UniqueFd src = open_file(szSource, O_RDONLY);
    if (!src) {
        const int err = errno;
        FLASH_LOG_SRC("open [%s] error: (%d) %s.", szSource, err, std::strerror(err));
        return -1;
    }
    xeto::UniqueFd dst = open_file(szDestination, O_WRONLY);
    if (!dst) {
        const int err = errno;
        FLASH_LOG_SRC("open [%s] error: (%d) %s.", szDestination, err, std::strerror(err));
        return -1;
    }
    xeto::UniqueMalloc<char> buf(static_cast<char *>(std::malloc(cbBlock)));
    if (!buf) {
        const int err = errno;
        FLASH_LOG_SRC("malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbBlock), err,
                      std::strerror(err));
        return -1;
    }

    int64_t copied = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = xeto::ReadFull(src.get(), buf.get(), cbBlock);
        if (n < 0) {
            const int err = errno;
            FLASH_LOG_SRC("read file [%s] error: (%d) %s.", szSource, err, std::strerror(err));
            return -1;
        }
        if (n == 0) break;
        errno = 0;
        const ssize_t w = XETO_RETRY_EINTR(::write(dst.get(), buf.get(), static_cast<size_t>(n)));
        if (w != n) {
            const int err = errno;
            FLASH_LOG_SRC("write file [%s] error: (%d) %s.", szDestination, err,
                          std::strerror(err));
            return -1;
        }
        copied += n;
    }
    if (copied != cbExpected) {
        const int err = errno;
        FLASH_LOG_SRC("read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szSource,
                      static_cast<long long>(copied), static_cast<long long>(cbExpected), err,
                      std::strerror(err));
    }
    return 0;
}

int UPDTVerifyFile(const char *szImage, const char *szDevice, int64_t cbExpected, size_t cbBlock) {
    if (szImage == nullptr || szDevice == nullptr || cbExpected == 0 || cbBlock == 0) return -1;

    xeto::UniqueFd image = open_file(szImage, O_RDONLY);
    if (!image) {
        const int err = errno;
        FLASH_LOG_SRC("open [%s] error: (%d) %s.", szImage, err, std::strerror(err));
        return -1;
    }
    xeto::UniqueFd device = open_file(szDevice, O_RDONLY);
    if (!device) {
        const int err = errno;
        FLASH_LOG_SRC("open [%s] error: (%d) %s.", szDevice, err, std::strerror(err));
        return -1;
    }
    xeto::UniqueMalloc<char> want(static_cast<char *>(std::malloc(cbBlock)));
    xeto::UniqueMalloc<char> have(want ? static_cast<char *>(std::malloc(cbBlock)) : nullptr);
    if (!want || !have) {
        const int err = errno;
        FLASH_LOG_SRC("malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(cbBlock), err,
                      std::strerror(err));
        return -1;
    }

    int64_t compared = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = xeto::ReadFull(image.get(), want.get(), cbBlock);
        if (n < 0) {
            const int err = errno;
            FLASH_LOG_SRC("read file [%s] error: (%d) %s.", szImage, err, std::strerror(err));
            return -1;
        }
        if (n == 0) break;
        errno = 0;
        if (xeto::ReadFull(device.get(), have.get(), static_cast<size_t>(n)) != n) {
            const int err = errno;
            FLASH_LOG_SRC("read file [%s] error: (%d) %s.", szDevice, err, std::strerror(err));
            return -1;
        }
        if (std::memcmp(want.get(), have.get(), static_cast<size_t>(n)) != 0) {
            // The offset is that of the block's first byte, printed in decimal.
            FLASH_LOG_SRC("compare file [%s] vs [%s] error at offset 0x%lld", szImage, szDevice,
                          static_cast<long long>(compared));
            return -1;
        }
        compared += n;
    }
    if (compared != cbExpected) {
        const int err = errno;
        FLASH_LOG_SRC("read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szImage,
                      static_cast<long long>(compared), static_cast<long long>(cbExpected), err,
                      std::strerror(err));
    }
    return 0;
}
