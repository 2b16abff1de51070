// The checksum comparison that keeps an unchanged boot loader from being
// rewritten: the package's boot-loader image, padded with erased bytes (0xFF)
// to the length of the boot-loader partition, against the partition itself,
// both through the POSIX cksum program.
//
// cksum runs from an argument vector (no shell), its answer is read through a
// pipe. The padded copy "/tmp/imgbuff.tmp" is made in-process: /tmp is
// writable by everyone, so a name planted there beforehand (a link to a
// system file) is removed and the copy is created exclusively, without
// following links. It never outlives the comparison. Both sides are
// streamed in small blocks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/io.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"
#include "updater/common/execute.h"
#include "updater/flash/flash_log.h"
#include "updater/flash/patch_cksum.h"
#include "updater/flash/patch_info.h"

namespace {

constexpr size_t kCopyBlock = 65536;
// cksum's answer is one line: CRC, byte count, name.
constexpr size_t kAnswerMax = 4096;

// Runs cksum on szPath; its standard output up to kAnswerMax bytes in `out`.
bool run_cksum(const char *szPath, std::string_view *pAnswer, char (&out)[kAnswerMax]) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    xeto::UniqueFd rd(fds[0]), wr(fds[1]);
    const int pid = CORAProcFork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::dup2(wr.get(), STDOUT_FILENO) < 0) _exit(127);
        char arg0[] = "cksum";
        char *const argv[] = {arg0, const_cast<char *>(szPath), nullptr};
        ::execv(kCksumProgram, argv);
        _exit(127);
    }
    wr.reset();
    const ssize_t n = xeto::ReadFull(rd.get(), out, sizeof out - 1);
    rd.reset();
    const int status = xeto::ProcWaitResult(pid);
    const size_t used = n > 0 ? static_cast<size_t>(n) : 0;
    out[used] = '\0';
    *pAnswer = std::string_view(out, used);
    return status == 0 && n >= 0;
}

// The next blank-separated word of `text`, consumed.
std::string_view next_word(std::string_view *text) {
    size_t b = 0;
    while (b < text->size() && ((*text)[b] == ' ' || (*text)[b] == '\t')) ++b;
    size_t e = b;
    while (e < text->size() && (*text)[e] != ' ' && (*text)[e] != '\t' && (*text)[e] != '\n') ++e;
    std::string_view word = text->substr(b, e - b);
    text->remove_prefix(e);
    return word;
}

bool store_word(std::string_view word, char *out, size_t cb) {
    if (word.empty() || word.size() >= cb) return false;
    std::memcpy(out, word.data(), word.size());
    out[word.size()] = '\0';
    return true;
}

// Copies szFile to the fresh file szCopy and appends cbPad bytes of 0xFF.
// False (nothing left behind by the caller's cleanup) on any failure.
bool make_padded_copy(const char *szFile, const char *szCopy, int64_t cbPad) {
    xeto::UniqueFd src(XETO_RETRY_EINTR(::open(szFile, O_RDONLY | O_CLOEXEC)));
    if (!src) return false;
    xeto::UniqueFd dst(UPDTCreateFresh(szCopy));
    if (!dst) return false;
    xeto::UniqueMalloc<char> buf(static_cast<char *>(std::malloc(kCopyBlock)));
    if (!buf) return false;
    for (;;) {
        const ssize_t n = XETO_RETRY_EINTR(::read(src.get(), buf.get(), kCopyBlock));
        if (n < 0) return false;
        if (n == 0) break;
        if (!xeto::WriteFull(dst.get(), buf.get(), static_cast<size_t>(n))) return false;
    }
    std::memset(buf.get(), 0xFF, kCopyBlock);
    while (cbPad > 0) {
        const size_t n =
            cbPad < static_cast<int64_t>(kCopyBlock) ? static_cast<size_t>(cbPad) : kCopyBlock;
        if (!xeto::WriteFull(dst.get(), buf.get(), n)) return false;
        cbPad -= static_cast<int64_t>(n);
    }
    return dst.reset() == 0;
}

}  // namespace

int UPDTGetCksum(const char *szPath, char *szCrc, size_t cbCrc, char *szLength, size_t cbLength) {
    if (szPath == nullptr || szCrc == nullptr || szLength == nullptr || cbCrc == 0 ||
        cbLength == 0) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    szCrc[0] = '\0';
    szLength[0] = '\0';
    char out[kAnswerMax];
    std::string_view answer;
    const bool ran = run_cksum(szPath, &answer, out);
    const std::string_view crc = next_word(&answer);
    const std::string_view length = next_word(&answer);
    if (!ran || !store_word(crc, szCrc, cbCrc) || !store_word(length, szLength, cbLength)) {
        FLASH_LOG_RAW("Fail to get checksum of %s\n", szPath);
        szCrc[0] = '\0';
        szLength[0] = '\0';
        return -1;
    }
    return 0;
}

int UPDTCompareWithFlash(const PATCHINFO *pInfo) {
    return UPDTCompareWithPartition(pInfo, kBootLoaderDevice, kImageBufferTmp);
}

int UPDTCompareWithPartition(const PATCHINFO *pInfo, const char *szPartition,
                             const char *szScratch) {
    if (pInfo == nullptr || pInfo->file == nullptr || szPartition == nullptr ||
        szScratch == nullptr) {
        FLASH_LOG_AS("UPDTCompareWithFlash", __LINE__, "parameter error");
        return 1;  // nothing proves the image equal: do not skip it
    }
    char crcFlash[kCksumFieldSize], lengthFlash[kCksumFieldSize];
    if (UPDTGetCksum(szPartition, crcFlash, sizeof crcFlash, lengthFlash, sizeof lengthFlash) != 0)
        return -1;

    const int64_t cbPad = std::strtoll(lengthFlash, nullptr, 10) - pInfo->datalen;
    if (!make_padded_copy(pInfo->file, szScratch, cbPad)) {
        // The copy fails as cp would, with its exit status 1.
        XETO_LOG_ERR("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", pInfo->file, 1);
        ::unlink(szScratch);
        return 1;
    }

    char crcImage[kCksumFieldSize], lengthImage[kCksumFieldSize];
    int result = 0;
    if (UPDTGetCksum(szScratch, crcImage, sizeof crcImage, lengthImage, sizeof lengthImage) == 0) {
        result = std::strcmp(crcFlash, crcImage) != 0 ? 1 : 0;
    }
    ::unlink(szScratch);
    return result;
}
