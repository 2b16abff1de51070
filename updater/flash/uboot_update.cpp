// The boot-loader update of the boot-partition platform: the skip flag on
// the kernel command line, the boot loader's partition found in /proc/mtd,
// the save of the old boot loader to the volume, the write of the new one
// (three attempts of unlock, block-wise rewrite, verify) and the roll-back.
//
// The boot loader is the one thing that a failed update must never leave
// damaged. The roll-back therefore treats the partition as the write left
// it: it compares every block with the saved copy and erases each one that
// differs before writing it back (a NOR write can only clear bits, so
// writing over a partly written block would merge the two), and it reads
// the partition back against the saved copy before it calls the boot loader
// restored.
//
// /proc/mtd is read line by line, so a partition name with blanks before the
// boot loader's line does not throw the reading off.
#include "updater/flash/uboot_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/format.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/shell_quote.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"
#include "updater/common/progress.h"
#include "updater/flash/flash_log.h"
#include "updater/flash/mtd.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_blocks.h"
#include "updater/flash/patch_cksum.h"
#include "updater/flash/patch_copy.h"

namespace {

constexpr size_t kPathMax = 4096;
// /proc/mtd and /proc/cmdline are a few hundred bytes; more is not read.
constexpr size_t kProcTextMax = 65536;
constexpr char kSkipCommand[] = "cat /proc/cmdline | grep skip_uboot_upd";
constexpr char kBackupDirName[] = "xetob@ckup";
constexpr int kAttempts = 3;
constexpr size_t kVerifyBlock = 8192;

constexpr PATCHINFO kUbootTemplate = {kBootLoaderPart, kBootLoaderFile, 0, 0, 0, 0, 0, 0, 1};

// Reads at most kProcTextMax - 1 bytes of `path` into `buf`. False when it
// cannot be opened or read.
bool read_text(const char *path, char (&buf)[kProcTextMax], size_t *pcb) {
    xeto::UniqueFd fd(XETO_RETRY_EINTR(::open(path, O_RDONLY | O_CLOEXEC)));
    if (!fd) return false;
    size_t used = 0;
    while (used < sizeof buf - 1) {
        const ssize_t n = XETO_RETRY_EINTR(::read(fd.get(), buf + used, sizeof buf - 1 - used));
        if (n < 0) return false;
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    buf[used] = '\0';
    *pcb = used;
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string_view next_word(std::string_view *text) {
    size_t b = 0;
    while (b < text->size() && is_blank((*text)[b])) ++b;
    size_t e = b;
    while (e < text->size() && !is_blank((*text)[e])) ++e;
    std::string_view word = text->substr(b, e - b);
    text->remove_prefix(e);
    return word;
}

// A size word of /proc/mtd: one to eight hexadecimal digits.
bool parse_hex(std::string_view word, uint32_t *pValue) {
    if (word.empty() || word.size() > 8) return false;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *pValue, 16);
    return ec == std::errc() && end == word.data() + word.size();
}

int64_t file_size(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool run_dd(const char *szFrom, const char *szTo) {
    xeto::ShellCommand dd("/bin/dd if=");
    dd.Arg(szFrom).Raw(" of=").Arg(szTo);
    return dd.ok() && UPDTExecute(dd.c_str()) == 0;
}

// Puts the saved boot loader back into a partition that may be erased or
// hold part of the new image, and reads it back.
bool roll_back(const char *szDevice, const char *szBackup) {
    const int64_t cb = file_size(szBackup);
    if (cb <= 0) return false;
    if (XETOMTDUnlock(szDevice) != 0) {
        FLASH_LOG_RAW("%s: unlock [%s] fail", __func__, szDevice);
        return false;
    }
    // Only the blocks that differ from the saved copy are written back.
    return UPDTWriteBlocks(szBackup, szDevice, cb, nullptr) == 0 &&
           UPDTVerifyFile(szBackup, szDevice, cb, kVerifyBlock) == 0;
}

}  // namespace

int XETOProcMtdFind(const char *szText, size_t cbText, const char *szName, ProcMtdEntry *pEntry,
                    uint64_t *pulOffset) {
    if (szText == nullptr || szName == nullptr || pEntry == nullptr || pulOffset == nullptr) {
        return -1;
    }
    std::string_view text(szText, cbText);
    // The kernel's text holds no NUL; one ends it, as for the C string it is.
    text = text.substr(0, text.find('\0'));
    const size_t header = text.find('\n');
    if (header == std::string_view::npos) return 0;
    text.remove_prefix(header + 1);

    uint64_t offset = 0;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

        std::string_view device = next_word(&line);
        if (device.empty()) continue;  // a blank line
        std::string_view sizeWord = next_word(&line);
        std::string_view eraseWord = next_word(&line);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
        std::string_view name = line;
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            name = name.substr(1, name.size() - 2);
        }
        ProcMtdEntry entry{};
        if (device.back() == ':') device.remove_suffix(1);
        // A line that cannot be read ends the search, as the end of the file.
        if (device.empty() || device.size() >= sizeof entry.device ||
            !parse_hex(sizeWord, &entry.size) || !parse_hex(eraseWord, &entry.erasesize) ||
            name.empty()) {
            return 0;
        }
        // A name that does not fit the record cannot be the one asked for.
        if (name.size() < sizeof entry.name && name == std::string_view(szName)) {
            std::memcpy(entry.device, device.data(), device.size());
            std::memcpy(entry.name, name.data(), name.size());
            *pEntry = entry;
            *pulOffset = offset;
            return 1;
        }
        offset += entry.size;
    }
    return 0;
}

int XETOUbootSkipRequested(void) {
    char text[kProcTextMax];
    size_t cb = 0;
    if (!read_text(kProcCmdlineFile, text, &cb)) {
        FLASH_LOG_RAW("Cannot execute %s", kSkipCommand);
        return 0;
    }
    return std::string_view(text, cb).find(kSkipUbootFlag) != std::string_view::npos ? 1 : 0;
}

int FillupPatchInfoWithSpecifiedMTD(PATCHINFO *pInfo) {
    if (pInfo == nullptr || pInfo->part == nullptr) {
        XETO_LOG_ERR("%s(%d):Invalid parameters.", __func__, __LINE__);
        return -1;
    }
    char text[kProcTextMax];
    size_t cb = 0;
    ProcMtdEntry entry{};
    uint64_t offset = 0;
    // An unreadable /proc/mtd lists nothing.
    if (!read_text(kProcMtdFile, text, &cb) ||
        XETOProcMtdFind(text, cb, pInfo->part, &entry, &offset) != 1 || offset > UINT32_MAX) {
        XETO_LOG_ERR("%s(%d): %s not found in system MTD devices.", __func__, __LINE__,
                     pInfo->part);
        return -1;
    }
    const uint64_t datalen = pInfo->datalen > 0 ? static_cast<uint64_t>(pInfo->datalen) : 0;
    const uint64_t eb = entry.erasesize;
    const int64_t nblock = eb != 0 ? static_cast<int64_t>((datalen + eb - 1) / eb) : 0;
    const int64_t blocks = eb != 0 ? static_cast<int64_t>(entry.size / eb) : 0;
    pInfo->start = static_cast<uint32_t>(offset);
    pInfo->size = entry.size;
    pInfo->balance = static_cast<int32_t>(blocks - nblock);
    pInfo->adjust = 0;
    pInfo->fneedupdate = 1;
    return 0;
}

int UpdMTDWithSpecifiedPatchInfo(PATCHINFO *pInfo) {
    if (pInfo == nullptr || pInfo->part == nullptr || pInfo->file == nullptr) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    if (!pInfo->fneedupdate) {
        XETO_LOG_ERR("%s(%d): skip updating %s.", __func__, __LINE__, pInfo->part);
        return -1;
    }
    const char *szDevice = SzUPDTGetDeviceByName(pInfo->part);
    if (szDevice == nullptr) {
        FLASH_LOG_FN("fail to get device path");
        return -1;
    }
    char szImage[kPathMax];
    if (!xeto::JoinPath(szImage, gszUpdateDir, pInfo->file)) {
        FLASH_LOG_FN("image path too long [%s/%s]", gszUpdateDir, pInfo->file);
        return -1;
    }
    for (int a = 0; a < kAttempts; ++a) {
        if (XETOMTDUnlock(szDevice) != 0) {
            FLASH_LOG_RAW("%s: unlock [%s] fail", __func__, szDevice);
            continue;
        }
        // Blocks that hold the new boot loader already are neither erased
        // nor programmed; each attempt compares them afresh.
        FLASH_LOG_SRC("Try to Write MTD Partition(%s), [%zd/%d]...", szDevice,
                      static_cast<ssize_t>(a), kAttempts);
        if (UPDTWriteBlocks(szImage, szDevice, pInfo->datalen, nullptr) != 0) continue;
        FLASH_LOG_SRC("Try to Verify MTD Partition(%s), [%zd/%d]...", szDevice,
                      static_cast<ssize_t>(a), kAttempts);
        if (UPDTVerifyFile(szImage, szDevice, pInfo->datalen, kVerifyBlock) != 0) continue;
        FLASH_LOG_RAW("%s: Finish updating [%s]", __func__, pInfo->part);
        return 0;
    }
    FLASH_LOG_SRC("Try to Update [%s] %zd counts failed ...", szDevice,
                  static_cast<ssize_t>(kAttempts));
    return -1;
}

int UpdateUBootWithXetobootPresent(void) {
    PATCHINFO record = kUbootTemplate;
    char szBackup[kPathMax] = "";
    int rc = 0;
    bool fKeepBackup = false;
    const bool group = gUpdateContext.fGroupUpdate != 0;
    const char *szDevice = nullptr;
    struct stat st;

    if (XETOUbootSkipRequested()) {
        XETO_LOG_ERR("%s Flag found, skipping uboot update\n", kSkipUbootFlag);
        goto done;
    }
    if (::stat(record.file, &st) != 0) {
        XETO_LOG_ERR("%s(%d): file [%s] not included in the patch package, skipping uboot update",
                     __func__, __LINE__, record.file);
        goto done;
    }
    record.datalen = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
    if (UPDTCompareWithFlash(&record) <= 0) {
        FLASH_LOG_RAW("Skipping %s due to the checksum matches", record.file);
        goto done;
    }
    if (FillupPatchInfoWithSpecifiedMTD(&record) != 0) {
        FLASH_LOG_FN("Filling up the Patch info failed, skipping uBoot update.");
        goto done;
    }

    if (!xeto::FormatInto(szBackup, "%s/%s/%s", gszVolumePath, kBackupDirName, record.file)) {
        szBackup[0] = '\0';
    }
    szDevice = SzUPDTGetDeviceByName(record.part);
    if (!group) {
        if (szDevice == nullptr || szBackup[0] == '\0' || !run_dd(szDevice, szBackup)) {
            FLASH_LOG_FN("Backup Target MTD failed.");
            if (szBackup[0] != '\0') ::unlink(szBackup);
            XETO_LOG_ERR("failed to Update Uboot in MTD");
            rc = kUbootUpdateError;
            goto done;
        }
    }
    if (UpdMTDWithSpecifiedPatchInfo(&record) == 0) goto done;

    FLASH_LOG_FN("fail to patch new binaries, rolling back!!");
    // A group update saved nothing to put back: the partition is left erased
    // or half written, and the run must not end as a success.
    if (group) {
        XETO_LOG_ERR("failed to Update Uboot in MTD");
        rc = kUbootUpdateError;
        goto done;
    }
    if (!roll_back(szDevice, szBackup)) {
        FLASH_LOG_FN("fail to roll back uboot");
        // The saved copy is now the only one of the old boot loader: it
        // stays, so that it can be written back by hand.
        XETO_LOG_ERR("the old boot loader is kept in %s", szBackup);
        XETO_LOG_ERR("failed to Update Uboot in MTD");
        rc = kUbootUpdateError;
        fKeepBackup = true;
    }

done:
    if (szBackup[0] != '\0' && !fKeepBackup) ::unlink(szBackup);
    UPDTSetProgress('P', 100);
    return rc;
}
