// The update journal (format in the header). Written with the same care as
// any file the next boot depends on: a temporary file beside it, fsync,
// rename, fsync of the folder; the saved partitions it vouches for are
// synced before it.
#include "updater/flash/patch_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/io.h"
#include "core/raii.h"
#include "updater/common/context.h"
#include "updater/flash/flash_log.h"
#include "updater/flash/patch.h"

namespace {

// Must be the journal's first line exactly as written here; parse refuses a text whose first line
// differs in any way.
constexpr char kMagic[] = "xeto-update-journal 1";
constexpr size_t kPathMax = 256;

// Builds "<update dir>/<journal file><suffix>"; the journal and its ".tmp" sibling share the
// folder, which is what lets rename replace the journal in one step.
bool journal_path(char (&out)[kPathMax], const char *suffix) {
    return xeto::FormatInto(out, "%s/%s%s", gszUpdateDir, kJournalFile, suffix);
}

// fsync of a file or folder; a missing one fails.
bool sync_path(const char *path, int flags) {
    xeto::UniqueFd fd(open(path, flags | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

// The clamp keeps a negative entry count at zero and a count above kPatchInfoMax from reaching
// past the end of gPatchInfo.
int rows_in_table() {
    return std::clamp(gUpdateContext.nPatchEntries, 0, kPatchInfoMax);
}

// Base 0 accepts both forms the writer emits: decimal ("1234") and 0x-hex ("0x40000" gives
// 262144). Ten characters is the length of "0xffffffff" or "4294967295".
bool parse_u32(std::string_view s, uint32_t *out) {
    if (s.empty() || s.size() > 10) return false;
    char buf[16];
    std::memcpy(buf, s.data(), s.size());
    buf[s.size()] = '\0';
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(buf, &end, 0);
    // strtoull negates a leading minus instead of failing, so "-4294967295" would come back as 1
    // without the buf[0] check.
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || buf[0] == '-') return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Lowercase only, matching the kHex table the writer uses.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Splits `line` at single blanks into at most `max` words; false when there
// are more.
int split(std::string_view line, std::string_view *words, int max) {
    int n = 0;
    while (!line.empty()) {
        const size_t sp = line.find(' ');
        // The check sits after find, so it fires only when another word is waiting: with max 6, a
        // seventh word gives -1.
        if (n == max) return -1;
        words[n++] = line.substr(0, sp);
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
    }
    return n;
}

// Records must keep the writer's order: the magic line, entries before any row, rows numbered 0,
// 1, 2… with no gap, "stage" at most once, "end" last. Because j is filled in place, it may hold a
// partial journal when false is returned.
bool parse(std::string_view text, UpdateJournal *j) {
    std::memset(j, 0, sizeof *j);
    bool magic = false, stage = false, end = false;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        // A file cut off by an interrupted write lacks its final newline and is refused here.
        if (nl == std::string_view::npos) return false;  // every record ends its line
        const std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        // The test comes after the next line is taken, so any line after "end", even an empty one,
        // fails.
        if (end) return false;  // nothing after "end"
        if (!magic) {
            if (line != kMagic) return false;
            magic = true;
            continue;
        }
        std::string_view w[6];
        const int n = split(line, w, 6);
        // Zero words means an empty line; -1 means more than six words.
        if (n <= 0) return false;
        if (w[0] == "stage" && n == 2 && !stage &&
            (w[1] == kJournalStagePatch || w[1] == kJournalStageRollBack)) {
            std::memcpy(j->stage, w[1].data(), w[1].size());
            stage = true;
        } else if (w[0] == "entry" && n == 2 && w[1].size() == 2 * sizeof(FisEntry) &&
                   j->count < kJournalMaxEntries && j->rows == 0) {
            // The hex is a raw byte image of FisEntry, so it decodes correctly only into the same
            // struct layout that wrote it.
            auto *bytes = reinterpret_cast<unsigned char *>(&j->entries[j->count]);
            for (size_t i = 0; i < sizeof(FisEntry); ++i) {
                const int hi = hex_digit(w[1][2 * i]), lo = hex_digit(w[1][2 * i + 1]);
                if (hi < 0 || lo < 0) return false;
                bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
            }
            ++j->count;
        } else if (w[0] == "row" && n == 6) {
            uint32_t k, start, size, datalen, need;
            // k must equal the count of rows so far, which rejects duplicate, missing or reordered
            // rows. need must be 0 or 1, and datalen must fit int32.
            if (!parse_u32(w[1], &k) || k != static_cast<uint32_t>(j->rows) ||
                j->rows >= kPatchInfoMax || !parse_u32(w[2], &start) || !parse_u32(w[3], &size) ||
                !parse_u32(w[4], &datalen) || datalen > INT32_MAX || !parse_u32(w[5], &need) ||
                need > 1) {
                return false;
            }
            j->plan[j->rows++] = {start, size, static_cast<int32_t>(datalen),
                                  static_cast<int32_t>(need)};
        } else if (w[0] == "end" && n == 1) {
            end = true;
        } else {
            return false;
        }
    }
    // An empty or magic-only text fails here, as does a journal with no entries or no rows.
    return end && stage && j->count > 0 && j->rows > 0;
}

}  // namespace

// Returns 0 once the journal is in place, or -1. A saved partition copy that is missing fails the
// open inside sync_path and stops the write before any journal exists.
int UPDTJournalWrite(const FisEntry *pEntries, int count, const char *szStage) {
    if (pEntries == nullptr || count <= 0 || count > kJournalMaxEntries || szStage == nullptr) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    // The journal vouches for the saved copies: they reach the disk first.
    char saved[kPathMax];
    for (int i = 0; i < count; ++i) {
        char name[17];
        FisEntryName(&pEntries[i], name);
        if (!xeto::FormatInto(saved, "%s/%s/%s%s", gszUpdateDir, kPartitionBackupDir,
                              kBackupFilePrefix, name) ||
            !sync_path(saved, O_RDONLY)) {
            FLASH_LOG_FN("fail to sync the saved copy of [%s], errno = %d", name, errno);
            return -1;
        }
    }
    // The folder's own fsync makes the saved files' directory entries durable, not just their
    // contents.
    if (!xeto::FormatInto(saved, "%s/%s", gszUpdateDir, kPartitionBackupDir) ||
        !sync_path(saved, O_RDONLY | O_DIRECTORY)) {
        FLASH_LOG_FN("fail to sync [%s], errno = %d", saved, errno);
        return -1;
    }

    std::string text;
    try {
        // szStage is not checked here, but parse accepts only kJournalStagePatch or
        // kJournalStageRollBack, so any other stage gives a journal that UPDTJournalRead rejects.
        text.append(kMagic).append("\nstage ").append(szStage).append("\n");
        static constexpr char kHex[] = "0123456789abcdef";
        for (int i = 0; i < count; ++i) {
            const auto *bytes = reinterpret_cast<const unsigned char *>(&pEntries[i]);
            text.append("entry ");
            for (size_t b = 0; b < sizeof(FisEntry); ++b) {
                // High nibble first, the order in which parse combines hi and lo.
                text.push_back(kHex[bytes[b] >> 4]);
                text.push_back(kHex[bytes[b] & 0xF]);
            }
            text.push_back('\n');
        }
        // The rows come from the global gPatchInfo, not from the arguments.
        for (int k = 0; k < rows_in_table(); ++k) {
            const PATCHINFO &row = gPatchInfo[k];
            char line[96];
            // A negative datalen is written as 0. Example: start 0x40000, size 0x20000, datalen
            // 1234, update needed gives "row 0 0x40000 0x20000 1234 1".
            if (!xeto::FormatInto(line, "row %d 0x%" PRIx32 " 0x%" PRIx32 " %" PRId32 " %d\n", k,
                                  row.start, row.size, std::max<int32_t>(row.datalen, 0),
                                  row.fneedupdate ? 1 : 0)) {
                return -1;
            }
            text.append(line);
        }
        text.append("end\n");
    } catch (...) {
        FLASH_LOG_FN("out of memory");
        return -1;
    }

    char path[kPathMax], tmp[kPathMax];
    if (!journal_path(path, "") || !journal_path(tmp, ".tmp")) {
        FLASH_LOG_FN("journal path too long [%s]", gszUpdateDir);
        return -1;
    }
    {
        // O_TRUNC discards a leftover temporary file from an earlier failed run. O_NOFOLLOW
        // refuses a symbolic link at that path.
        xeto::UniqueFd fd(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd || !xeto::WriteFull(fd.get(), text.data(), text.size()) || fsync(fd.get()) != 0) {
            FLASH_LOG_FN("fail to write [%s], errno = %d", tmp, errno);
            unlink(tmp);
            return -1;
        }
    }
    // If rename succeeded but the folder sync failed, the unlink finds nothing, and the new
    // journal stays in place although -1 is returned.
    if (rename(tmp, path) != 0 || !sync_path(gszUpdateDir, O_RDONLY | O_DIRECTORY)) {
        FLASH_LOG_FN("fail to put [%s] in place, errno = %d", path, errno);
        unlink(tmp);
        return -1;
    }
    FLASH_LOG_RAW("%s: journal [%s] written, stage %s", __func__, path, szStage);
    return 0;
}

// Returns 1 with *out filled, 0 when no journal exists, or -1 when it cannot be read or does not
// parse.
int UPDTJournalRead(UpdateJournal *out) {
    if (out == nullptr) return -1;
    char path[kPathMax];
    if (!journal_path(path, "")) return -1;
    xeto::UniqueFd fd(open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return 0;
        FLASH_LOG_FN("fail to open [%s], errno = %d", path, errno);
        return -1;
    }
    struct stat st;
    // Entries, rows and the frame: far below 256 KiB.
    constexpr off_t kMax = 256 * 1024;
    // The size cap bounds the buffer allocated next.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMax) {
        FLASH_LOG_FN("[%s] is not a journal", path);
        return -1;
    }
    std::string text;
    try {
        text.resize(static_cast<size_t>(st.st_size));
    } catch (...) {
        return -1;
    }
    // Fewer bytes than fstat reported, for example a file that shrank in between, counts as a
    // failure.
    if (xeto::ReadFull(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        !parse(text, out)) {
        FLASH_LOG_FN("[%s] cannot be read or is not whole", path);
        return -1;
    }
    return 1;
}

// An already missing journal counts as removed. The folder sync is best effort and its result is
// ignored.
int UPDTJournalRemove(void) {
    char path[kPathMax];
    if (!journal_path(path, "")) return -1;
    if (unlink(path) != 0 && errno != ENOENT) {
        FLASH_LOG_FN("fail to remove [%s], errno = %d", path, errno);
        return -1;
    }
    (void)sync_path(gszUpdateDir, O_RDONLY | O_DIRECTORY);
    return 0;
}

// Applies the same normalisation as the writer (negative datalen becomes 0, fneedupdate becomes 0
// or 1), so a table that was just written compares equal.
bool UPDTJournalSamePlan(const UpdateJournal *pJournal) {
    if (pJournal == nullptr || pJournal->rows != rows_in_table()) return false;
    for (int k = 0; k < pJournal->rows; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        const JournalRow &p = pJournal->plan[k];
        if (p.start != row.start || p.size != row.size ||
            p.datalen != std::max<int32_t>(row.datalen, 0) ||
            p.fneedupdate != (row.fneedupdate ? 1 : 0)) {
            return false;
        }
    }
    return true;
}

// Overwrites only start, size, datalen and fneedupdate of the first min(journal rows, table rows)
// entries. gUpdateContext.nPatchEntries is left unchanged.
void UPDTJournalLoadPlan(const UpdateJournal *pJournal) {
    if (pJournal == nullptr) return;
    for (int k = 0; k < pJournal->rows && k < rows_in_table(); ++k) {
        PATCHINFO &row = gPatchInfo[k];
        const JournalRow &p = pJournal->plan[k];
        row.start = p.start;
        row.size = p.size;
        row.datalen = p.datalen;
        row.fneedupdate = p.fneedupdate;
    }
}
