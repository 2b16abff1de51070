// Verification of a directory against its "checksum.xeto" (format in
// updater/boot_cksum_verify.h). After new boot images are installed on the boot
// partition, this is what tells the update whether the boot side will accept
// them: every listed file must still have the CRC and size that cksum
// reports and the four-byte sample its line records.
//
// The walk over the lines (Scan) is kept apart from the per-file work so that
// the parser can be exercised on its own. The per-file work runs the
// appliance's cksum through the shell; file names come from the package, so
// they are quoted, and a path that does not fit its buffer is refused rather
// than cut.
#include "updater/boot_cksum_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <random>

#include "core/format.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/shell_quote.h"
#include "updater/common/execute.h"

namespace {

constexpr size_t kPathMax = 256;     // "%s/%s" paths
constexpr size_t kCommandMax = 513;  // cksum command lines

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool ends_word(char c) {
    return is_blank(c) || c == '\n' || c == '\0';
}

// Reads the next word of at most `limit` characters into `out` (limit + 1
// bytes) after skipping blanks; a longer word is cut and its rest stays for
// the next call. False when no word is left.
bool take_word(std::string_view *in, char *out, size_t limit) {
    size_t i = 0;
    while (i < in->size() && is_blank((*in)[i])) ++i;
    size_t n = 0;
    while (i + n < in->size() && n < limit && !ends_word((*in)[i + n])) ++n;
    std::memcpy(out, in->data() + i, n);
    out[n] = '\0';
    in->remove_prefix(i + n);
    return n > 0;
}

// Sets the error record with the code the check returns.
int fail(int code, int line) {
    CORAErrorSet(code, XETO_UNIT, line);
    return code;
}
#define CKSUM_FAIL(code) fail((code), __LINE__)

// A pseudo-random offset below `size` (> 0) for a negative sample position.
int64_t random_offset(int64_t size) {
    static std::minstd_rand gen(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ getpid()));
    return static_cast<int64_t>(gen() % static_cast<uint64_t>(size));
}

// What a check of one file line works on: the checked directory, and
// whether the cksum answer comes from the appliance's program or is computed
// here (package tools on a host whose cksum knows no "-o").
struct CheckCtx {
    const char *dir;
    bool fInProcess;
};

// Runs the appliance's cksum for `path` into kCksumOutput. 0 or a code.
int cksum_with_program(const char *path, const struct stat &st) {
    xeto::ShellCommand cmd(kCommandMax);
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        cmd.Raw("/bin/echo \"0 0\" > ").Raw(kCksumOutput);
    } else if (S_ISLNK(st.st_mode)) {
        cmd.Rawf("/bin/echo \"0 %lld\" > ", static_cast<long long>(st.st_size)).Raw(kCksumOutput);
    } else {
        cmd.Raw(kCksumProgram).Raw(" -o 3 ").Arg(path).Raw(" > ").Raw(kCksumOutput);
    }
    // The command's answer goes into a file of this run, never through a
    // name planted in /tmp.
    xeto::UniqueFd answer(UPDTCreateFresh(kCksumOutput));
    if (!answer) return CKSUM_FAIL(XETO_CKSUM_ERR_OPEN);
    answer.reset();
    if (!cmd.ok() || UPDTExecute(cmd.c_str()) != 0) return CKSUM_FAIL(XETO_CKSUM_ERR_COMMAND);
    return 0;
}

// The check of one file line against the directory in `ctx` (a CheckCtx).
int check_file(void *ctx, const xeto::cksum::FileLine &line, int64_t *pllSize) {
    const CheckCtx &c = *static_cast<const CheckCtx *>(ctx);
    char path[kPathMax];
    if (!xeto::JoinPath(path, c.dir, line.name)) return CKSUM_FAIL(XETO_CKSUM_ERR_STAT);
    struct stat st;
    if (lstat(path, &st) != 0) return CKSUM_FAIL(XETO_CKSUM_ERR_STAT);

    xeto::cksum::Answer computed{};
    if (c.fInProcess) {
        if (!xeto::cksum::AnswerFor(path, &computed)) return CKSUM_FAIL(XETO_CKSUM_ERR_COMMAND);
    } else {
        const int rc = cksum_with_program(path, st);
        if (rc != 0) return rc;
    }

    int64_t sample = 0;
    int64_t size = 0;
    const int rc = XETOCksumSample(path, xeto::cksum::WordNumber(line.position), &sample, &size);
    if (rc != 0) return rc;
    if (xeto::cksum::WordNumber(line.sample) != sample ||
        xeto::cksum::WordNumber(line.size) != size) {
        return CKSUM_FAIL(XETO_CKSUM_ERR_MISMATCH);
    }
    if (c.fInProcess) {
        if (std::strcmp(computed.crc, line.crc) != 0 ||
            std::strcmp(computed.size, line.size) != 0) {
            return CKSUM_FAIL(XETO_CKSUM_ERR_MISMATCH);
        }
    } else {
        const int cmp = XETOCksumCompare(line.crc, line.size);
        if (cmp != 0) return cmp;
    }
    *pllSize = size;
    return 0;
}

int verify(const char *szDir, int fTrailer, bool fInProcess) {
    if (szDir == nullptr || szDir[0] == '\0') return CKSUM_FAIL(XETO_CKSUM_ERR_NO_DIR);
    char path[kPathMax];
    if (!xeto::JoinPath(path, szDir, kCksumFileName)) return CKSUM_FAIL(XETO_CKSUM_ERR_OPEN);
    xeto::UniqueFile f(std::fopen(path, "r"));
    if (!f) return CKSUM_FAIL(XETO_CKSUM_ERR_OPEN);
    CheckCtx ctx{szDir, fInProcess};
    return xeto::cksum::Scan(f.get(), fTrailer, check_file, &ctx);
}

}  // namespace

namespace xeto::cksum {

int64_t WordNumber(std::string_view word) noexcept {
    size_t i = 0;
    // Like atoi: leading white space is skipped (a word can hold \r, \v, \f).
    while (i < word.size() && std::strchr(" \t\n\v\f\r", word[i]) != nullptr && word[i]) ++i;
    bool negative = false;
    if (i < word.size() && (word[i] == '-' || word[i] == '+')) negative = word[i++] == '-';
    int64_t value = 0;
    // At most 15 characters: never overflows. Longer input is read no further.
    for (size_t digits = 0; i < word.size() && digits < kNumberMax; ++i, ++digits) {
        if (word[i] < '0' || word[i] > '9') break;
        value = value * 10 + (word[i] - '0');
    }
    return negative ? -value : value;
}

LineKind ParseLine(std::string_view line, FileLine *file, Trailer *trailer) noexcept {
    line = line.substr(0, std::min(line.find('\0'), line.size()));
    if (line.empty() || line[0] == '\n') return LineKind::kEmpty;
    if (line[0] == '#') {
        line.remove_prefix(1);
        char word[kNumberMax + 1];
        if (!take_word(&line, word, kNumberMax) || std::strcmp(word, kCksumTrailerTag) != 0) {
            return LineKind::kMalformed;
        }
        int64_t *const totals[] = {&trailer->totalSize, &trailer->totalPosition,
                                   &trailer->totalSample};
        for (int64_t *total : totals) {
            if (!take_word(&line, word, kNumberMax)) return LineKind::kMalformed;
            *total = WordNumber(word);
        }
        return LineKind::kTrailer;
    }
    const bool complete =
        take_word(&line, file->crc, kNumberMax) && take_word(&line, file->size, kNumberMax) &&
        take_word(&line, file->name, kNameMax) && take_word(&line, file->position, kNumberMax) &&
        take_word(&line, file->sample, kNumberMax);
    return complete ? LineKind::kFile : LineKind::kMalformed;
}

int Scan(FILE *f, int fTrailer, FileCheck check, void *ctx) noexcept {
    if (f == nullptr || check == nullptr) return CKSUM_FAIL(XETO_CKSUM_ERR_NO_DIR);
    int32_t totalSize = 0;
    int32_t totalPosition = 0;
    int32_t totalSample = 0;
    bool verified = false;
    char buf[kLineMax + 1];
    // A read error ends the walk like the end of the file.
    while (std::fgets(buf, sizeof buf, f) != nullptr) {
        FileLine line{};
        Trailer trailer{};
        switch (ParseLine(buf, &line, &trailer)) {
            case LineKind::kEmpty:
            case LineKind::kMalformed:
                return CKSUM_FAIL(XETO_CKSUM_ERR_MISMATCH);
            case LineKind::kTrailer:
                if (trailer.totalSize != totalSize || trailer.totalPosition != totalPosition ||
                    trailer.totalSample != totalSample || !verified) {
                    return CKSUM_FAIL(XETO_CKSUM_ERR_MISMATCH);
                }
                // Whatever follows the trailer is not part of the file.
                return 0;
            case LineKind::kFile:
                break;
        }
        totalPosition = AddTotal(totalPosition, WordNumber(line.position));
        int64_t size = 0;
        const int rc = check(ctx, line, &size);
        if (rc != 0) return rc;
        totalSample = AddTotal(totalSample, WordNumber(line.sample));
        totalSize = AddTotal(totalSize, size);
        verified = true;
    }
    if (fTrailer || !verified) return CKSUM_FAIL(XETO_CKSUM_ERR_MISMATCH);
    return 0;
}

}  // namespace xeto::cksum

int XETOCksumVerify(const char *szDir, int fTrailer) {
    return verify(szDir, fTrailer, false);
}

namespace xeto::cksum {

int CheckLineInProcess(const char *szDir, const FileLine &line, int64_t *pllSize) noexcept {
    if (szDir == nullptr || pllSize == nullptr) return CKSUM_FAIL(XETO_CKSUM_ERR_NO_DIR);
    CheckCtx ctx{szDir, true};
    return check_file(&ctx, line, pllSize);
}

}  // namespace xeto::cksum

int XETOCksumSample(const char *szPath, int64_t llPosition, int64_t *pllSample, int64_t *pllSize) {
    CORA_CHECK_ARG(szPath != nullptr && pllSample != nullptr && pllSize != nullptr,
                   XETO_CKSUM_ERR_NO_DIR);
    struct stat st;
    if (lstat(szPath, &st) != 0) return CKSUM_FAIL(XETO_CKSUM_ERR_STAT);
    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
        *pllSample = S_ISBLK(st.st_mode)   ? kCksumSampleBlockDevice
                     : S_ISCHR(st.st_mode) ? kCksumSampleCharDevice
                                           : kCksumSampleFifo;
        *pllSize = 0;
        return 0;
    }
    const int64_t size = static_cast<uint32_t>(static_cast<uint64_t>(st.st_size));
    if (size == 0) {
        *pllSample = kCksumSampleEmpty;
        *pllSize = 0;
        return 0;
    }
    int64_t offset = llPosition < 0 ? random_offset(size) : llPosition - size;
    if (offset < 0) return CKSUM_FAIL(XETO_CKSUM_ERR_POSITION);
    if (S_ISLNK(st.st_mode)) {
        *pllSample = offset;
        *pllSize = size;
        return 0;
    }

    xeto::UniqueFd fd(XETO_RETRY_EINTR(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
    if (!fd) return CKSUM_FAIL(XETO_CKSUM_ERR_OPEN);
    // Keep the four bytes inside the file where possible.
    if (offset + 3 >= size) offset = offset > 3 ? offset - 4 : (size >= 4 ? size - 4 : 0);
    // A 32-bit off_t cannot carry every position a line may hold.
    if (offset > std::numeric_limits<off_t>::max() ||
        lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
        return CKSUM_FAIL(XETO_CKSUM_ERR_SEEK);
    }
    unsigned char bytes[4] = {0, 0, 0, 0};
    const size_t want = size < 4 ? static_cast<size_t>(size) : 4;
    size_t got = 0;
    while (got < want) {
        const ssize_t r = XETO_RETRY_EINTR(read(fd.get(), bytes + got, want - got));
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    if (got < want) return CKSUM_FAIL(XETO_CKSUM_ERR_SHORT_READ);
    *pllSample = int64_t{bytes[0]} + bytes[1] + bytes[2] + bytes[3];
    *pllSize = size;
    return 0;
}

int XETOCksumCompare(const char *szCrc, const char *szSize) {
    CORA_CHECK_ARG(szCrc != nullptr && szSize != nullptr, XETO_CKSUM_ERR_NO_DIR);
    xeto::UniqueFile f(std::fopen(kCksumOutput, "r"));
    if (!f) return CKSUM_FAIL(XETO_CKSUM_ERR_OPEN);
    char buf[xeto::cksum::kLineMax + 1];
    if (std::fgets(buf, sizeof buf, f.get()) == nullptr || buf[0] == '\0') {
        return CKSUM_FAIL(XETO_CKSUM_ERR_MISMATCH);
    }
    std::string_view rest(buf);
    char word[xeto::cksum::kNumberMax + 1];
    take_word(&rest, word, xeto::cksum::kNumberMax);
    if (std::strcmp(word, szCrc) != 0) return CKSUM_FAIL(XETO_CKSUM_ERR_MISMATCH);
    take_word(&rest, word, xeto::cksum::kNumberMax);
    if (std::strcmp(word, szSize) != 0) return CKSUM_FAIL(XETO_CKSUM_ERR_MISMATCH);
    return 0;
}
