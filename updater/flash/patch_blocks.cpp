// Block-wise rewrite of a flash partition: read each erase block, erase it
// only when it is neither right nor blank, program it only when its target
// holds data.
//
// NOR can only clear bits, so a block that holds anything but its target
// must be erased before it takes new data; a blank block takes it directly.
// Trailing 0xFF bytes of a block's target are not programmed: the block is
// blank there already. A block that a failed attempt left half programmed
// differs from its target and is erased again on the next attempt.
#include "updater/flash/patch_blocks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/io.h"
#include "core/raii.h"
#include "updater/flash/flash_log.h"
#include "updater/flash/mtd.h"
#include "updater/flash/patch.h"

namespace {

bool is_blank(const uint8_t *p, size_t cb) {
    return std::all_of(p, p + cb, [](uint8_t b) { return b == 0xFF; });
}

// Length of `p` up to its last byte that is not 0xFF.
size_t data_length(const uint8_t *p, size_t cb) {
    while (cb > 0 && p[cb - 1] == 0xFF) --cb;
    return cb;
}

void count(BlockPlan *pPlan, BlockAction action, size_t cbProgram) {
    ++pPlan->blocks;
    if (action == kBlockErase || action == kBlockEraseProgram) ++pPlan->erases;
    if (action == kBlockProgram || action == kBlockEraseProgram) {
        ++pPlan->programs;
        pPlan->programBytes += cbProgram;
    }
}

xeto::UniqueFd open_file(const char *szPath, int flags) {
    return xeto::UniqueFd(XETO_RETRY_EINTR(::open(szPath, flags | O_CLOEXEC)));
}

}  // namespace

BlockAction UPDTBlockAction(const uint8_t *pCurrent, const uint8_t *pTarget, size_t cbTarget,
                            size_t cbBlock, size_t *pcbProgram) {
    if (pcbProgram != nullptr) *pcbProgram = 0;
    if (pCurrent == nullptr || (pTarget == nullptr && cbTarget != 0) || cbBlock == 0 ||
        cbTarget > cbBlock) {
        return kBlockKeep;
    }
    const size_t cbData = data_length(pTarget, cbTarget);
    const bool fSame = std::memcmp(pCurrent, pTarget, cbData) == 0 &&
                       is_blank(pCurrent + cbData, cbBlock - cbData);
    if (fSame) return kBlockKeep;
    if (cbData == 0) return kBlockErase;
    if (pcbProgram != nullptr) *pcbProgram = cbData;
    return is_blank(pCurrent, cbBlock) ? kBlockProgram : kBlockEraseProgram;
}

int UPDTPlanBlocks(const uint8_t *pCurrent, size_t cbPartition, const uint8_t *pImage,
                   size_t cbImage, size_t cbBlock, BlockPlan *pPlan) {
    if (pCurrent == nullptr || (pImage == nullptr && cbImage != 0) || pPlan == nullptr ||
        cbBlock == 0 || cbPartition % cbBlock != 0 || cbImage > cbPartition) {
        return -1;
    }
    *pPlan = BlockPlan{};
    for (size_t at = 0; at < cbPartition; at += cbBlock) {
        const size_t cbTarget = at < cbImage ? std::min(cbBlock, cbImage - at) : 0;
        size_t cbProgram = 0;
        const BlockAction action = UPDTBlockAction(pCurrent + at, pImage + (cbTarget ? at : 0),
                                                   cbTarget, cbBlock, &cbProgram);
        count(pPlan, action, cbProgram);
    }
    pPlan->readBytes = cbPartition + cbImage;
    return 0;
}

uint64_t UPDTBlockPlanMicros(const BlockPlan *pPlan, size_t cbBlock) {
    if (pPlan == nullptr || cbBlock == 0) return 0;
    const uint64_t erase = pPlan->erases * kNorEraseMicrosPer64K * cbBlock / 65536;
    const uint64_t program = pPlan->programBytes * kNorProgramMicrosPer64K / 65536;
    const uint64_t read = pPlan->readBytes * 1000000 / kNorReadBytesPerSecond;
    return erase + program + read;
}

int UPDTWriteBlocks(const char *szImage, const char *szDevice, int64_t cbExpected,
                    BlockPlan *pDone) {
    BlockPlan done{};
    if (pDone != nullptr) *pDone = done;
    if (szImage == nullptr || szDevice == nullptr || cbExpected <= 0) return -1;

    MtdInfoUser info{};
    if (XETOMTDGetDeviceInfo(szDevice, &info, sizeof info) != 0) return -1;
    if (info.erasesize == 0 || info.size % info.erasesize != 0) {
        FLASH_LOG_SRC("bad geometry of [%s]: size %u, erase block %u", szDevice, info.size,
                      info.erasesize);
        return -1;
    }
    xeto::UniqueFd image = open_file(szImage, O_RDONLY);
    if (!image) {
        const int err = errno;
        FLASH_LOG_SRC("open [%s] error: (%d) %s.", szImage, err, std::strerror(err));
        return -1;
    }
    xeto::UniqueFd device = open_file(szDevice, O_RDWR);
    if (!device) {
        const int err = errno;
        FLASH_LOG_SRC("open [%s] error: (%d) %s.", szDevice, err, std::strerror(err));
        return -1;
    }
    const size_t cbBlock = info.erasesize;
    std::vector<uint8_t> target(cbBlock), current(cbBlock);

    // Each block: the image's next bytes (0xFF after its end), the device's
    // bytes, the decision, then erase and program as needed.
    int rc = 0;
    int64_t cbImage = 0;
    for (uint32_t at = 0; at < info.size && rc == 0; at += cbBlock) {
        errno = 0;
        const ssize_t n = xeto::ReadFull(image.get(), target.data(), cbBlock);
        if (n < 0) {
            const int err = errno;
            FLASH_LOG_SRC("read file [%s] error: (%d) %s.", szImage, err, std::strerror(err));
            rc = -1;
            break;
        }
        cbImage += n;
        errno = 0;
        if (::lseek(device.get(), at, SEEK_SET) != static_cast<off_t>(at) ||
            xeto::ReadFull(device.get(), current.data(), cbBlock) !=
                static_cast<ssize_t>(cbBlock)) {
            const int err = errno;
            FLASH_LOG_SRC("read file [%s] error: (%d) %s.", szDevice, err, std::strerror(err));
            rc = -1;
            break;
        }
        size_t cbProgram = 0;
        const BlockAction action = UPDTBlockAction(current.data(), target.data(),
                                                   static_cast<size_t>(n), cbBlock, &cbProgram);
        if (action == kBlockErase || action == kBlockEraseProgram) {
            if (XETOMTDEraseBlocks(szDevice, at, static_cast<uint32_t>(cbBlock)) != 0) {
                FLASH_LOG_RAW("%s: XETOMTDEraseBlocks() fail", __func__);
                rc = kBlockEraseFailed;
                break;
            }
        }
        for (size_t off = 0; off < cbProgram && rc == 0; off += kWriteBlockSize) {
            const size_t cb = std::min(kWriteBlockSize, cbProgram - off);
            errno = 0;
            const off_t to = static_cast<off_t>(at + off);
            const ssize_t w = ::lseek(device.get(), to, SEEK_SET) == to
                                  ? XETO_RETRY_EINTR(::write(device.get(), target.data() + off, cb))
                                  : -1;
            if (w != static_cast<ssize_t>(cb)) {
                const int err = errno;
                FLASH_LOG_SRC("write file [%s] error: (%d) %s.", szDevice, err, std::strerror(err));
                rc = -1;
            }
        }
        // A block counts once all it needed is done; the one that failed
        // does not.
        if (rc == 0) count(&done, action, cbProgram);
    }
    done.readBytes = static_cast<uint64_t>(done.blocks) * cbBlock;
    if (rc == 0) {
        // The image must end inside the partition.
        char extra;
        const ssize_t more = xeto::ReadFull(image.get(), &extra, 1);
        if (more != 0) {
            FLASH_LOG_SRC("write file [%s] error: (%d) %s.", szDevice, ENOSPC,
                          std::strerror(ENOSPC));
            rc = -1;
        } else if (cbImage != cbExpected) {
            FLASH_LOG_SRC("read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szImage,
                          static_cast<long long>(cbImage), static_cast<long long>(cbExpected), 0,
                          std::strerror(0));
        }
    }
    FLASH_LOG_RAW("%s: [%s] %u of %u blocks erased, %u programmed (%llu bytes)", __func__, szDevice,
                  done.erases, done.blocks, done.programs,
                  static_cast<unsigned long long>(done.programBytes));
    if (pDone != nullptr) *pDone = done;
    return rc;
}
