// The writing side of "checksum.xeto": the POSIX CRC that the appliance's
// "cksum -o 3" prints, and the lines and trailer the check expects. Package
// tools and test fixtures write checksum files through this unit, so that a
// line written here is, by construction, what XETOCksumVerify accepts: the
// sample of each file is taken with the check's own XETOCksumSample, from the
// middle of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/raii.h"
#include "updater/boot_cksum_verify.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

// The table of the byte-wise CRC, built at compile time. Entry i is i placed in the top byte and
// put through eight shift-and-xor steps with kPolynomial, most significant bit first.
struct CrcTable {
    uint32_t v[256];
    constexpr CrcTable() : v() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 24;
            for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ kPolynomial : c << 1;
            v[i] = c;
        }
    }
};
constexpr CrcTable kCrc;

// Feeds one byte. The top byte of the running CRC, xored with b, picks the table entry, and the
// lower three bytes shift up by eight.
uint32_t crc_step(uint32_t crc, unsigned char b) {
    return (crc << 8) ^ kCrc.v[(crc >> 24) ^ b];
}

// A name the line format can carry as one word.
bool valid_name(const char *name) {
    // The name must stay one word of its line, no longer than the name field that the verify side
    // reads back. A blank, tab, line feed or carriage return would split it.
    const size_t n = std::strlen(name);
    return n != 0 && n <= xeto::cksum::kNameMax && std::strpbrk(name, " \t\n\r") == nullptr;
}

// Offset of the sample: the middle of the file, four bytes inside it.
int64_t sample_offset(int64_t size) {
    // For example, size 10 gives (10 - 4) / 2 = 3, so bytes 3 to 6 are sampled. Any size below 4
    // gives offset 0.
    return size >= 4 ? (size - 4) / 2 : 0;
}

// Always returns false, so a caller can return it directly. The text is cut to fit cbWhy.
bool set_why(char *why, size_t cbWhy, const std::string &text) {
    if (why != nullptr && cbWhy > 0) std::snprintf(why, cbWhy, "%s", text.c_str());
    return false;
}

// The finished line text, plus the three numbers that are added into the trailer totals.
struct Line {
    std::string text;
    int64_t size, position, sample;
};

// The line of `name` in `dir`; false with the reason in `why`.
bool make_line(const std::string &dir, const char *name, Line *out, char *why, size_t cbWhy) {
    if (!valid_name(name)) {
        return set_why(why, cbWhy,
                       std::string("cannot list \"") + name + "\": blank, empty or too long");
    }
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return set_why(why, cbWhy, "cannot stat " + path);
    int64_t position = 0;
    // XETOCksumSample takes the offset as position minus size, so the position stores size plus
    // offset. A 10-byte file gets position 13 and is sampled at offset 3. Empty files, devices and
    // FIFOs keep position 0, and the sampler never reads it for them.
    if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size > 0)) {
        position = st.st_size + sample_offset(st.st_size);
    } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) &&
               !S_ISFIFO(st.st_mode)) {
        return set_why(why, cbWhy, path + " is neither a file, a link, a device nor a FIFO");
    }
    xeto::cksum::Answer answer{};
    // Regular files get their computed CRC. Links and devices get CRC 0 with the link length or 0
    // as the size.
    if (!xeto::cksum::AnswerFor(path.c_str(), &answer)) {
        return set_why(why, cbWhy, "cannot read " + path);
    }
    int64_t sample = 0;
    int64_t size = 0;
    // This is the check's own sampler, so the verify side recomputes the same sample and size from
    // this position.
    const int rc = XETOCksumSample(path.c_str(), position, &sample, &size);
    if (rc != 0) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(rc));
        return set_why(why, cbWhy, "cannot sample " + path + ": " + code);
    }
    out->size = size;
    out->position = position;
    out->sample = sample;
    // The word order is the one ParseLine reads: crc, size, name, position, sample.
    out->text = std::string(answer.crc) + " " + std::to_string(size) + " " + name + " " +
                std::to_string(position) + " " + std::to_string(sample) + "\n";
    return true;
}

}  // namespace

namespace xeto::cksum {

// The CRC covers every byte up to end of file. A read error returns false and leaves both outputs
// unset.
bool PosixCrc(int fd, uint32_t *pCrc, uint64_t *pLength) noexcept {
    uint32_t crc = 0;
    uint64_t len = 0;
    unsigned char buf[16384];
    for (;;) {
        const ssize_t n = XETO_RETRY_EINTR(read(fd, buf, sizeof buf));
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) crc = crc_step(crc, buf[i]);
        len += static_cast<uint64_t>(n);
    }
    // The length follows the data, least significant byte first, until no bits remain. A length of
    // 300 feeds 0x2C and then 0x01; a length of 0 feeds nothing.
    for (uint64_t l = len; l != 0; l >>= 8) crc = crc_step(crc, static_cast<unsigned char>(l));
    *pCrc = ~crc;
    *pLength = len;
    return true;
}

bool AnswerFor(const char *szPath, Answer *out) noexcept {
    if (szPath == nullptr || out == nullptr) return false;
    struct stat st;
    if (lstat(szPath, &st) != 0) return false;
    uint64_t crc = 0;
    uint64_t size = 0;
    if (S_ISLNK(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
    } else if (S_ISREG(st.st_mode)) {
        xeto::UniqueFd fd(XETO_RETRY_EINTR(open(szPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
        uint32_t value = 0;
        if (!fd || !PosixCrc(fd.get(), &value, &size)) return false;
        crc = value;
    } else if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        return false;
    }
    // A size word of more than 15 digits could not be written into a line.
    if (size > 999999999999999ull) return false;
    std::snprintf(out->crc, sizeof out->crc, "%llu", static_cast<unsigned long long>(crc));
    std::snprintf(out->size, sizeof out->size, "%llu", static_cast<unsigned long long>(size));
    return true;
}

bool WriteFile(const char *szDir, const char *szOutput, const char *const *names, size_t count,
               bool fTrailer, char *why, size_t cbWhy) noexcept {
    if (szDir == nullptr || szOutput == nullptr || (names == nullptr && count != 0)) {
        return set_why(why, cbWhy, "bad parameters");
    }
    if (count == 0) return set_why(why, cbWhy, std::string("nothing to list in ") + szDir);
    // Building the strings may throw. The handler turns that into an "out of memory" reason.
    try {
        std::string text;
        // These are 32-bit running totals, kept with AddTotal as Scan keeps them, so the trailer
        // equals what Scan adds up.
        int32_t totalSize = 0, totalPosition = 0, totalSample = 0;
        for (size_t i = 0; i < count; ++i) {
            Line line;
            // make_line has already filled in why. The first bad name stops the run before
            // anything is written.
            if (!make_line(szDir, names[i], &line, why, cbWhy)) return false;
            text += line.text;
            totalSize = AddTotal(totalSize, line.size);
            totalPosition = AddTotal(totalPosition, line.position);
            totalSample = AddTotal(totalSample, line.sample);
        }
        if (fTrailer) {
            // The trailer starts with '#', then the tag, then totals in the order ParseLine fills
            // them: size, position, sample.
            text += std::string("# ") + kCksumTrailerTag + " " + std::to_string(totalSize) + " " +
                    std::to_string(totalPosition) + " " + std::to_string(totalSample) + "\n";
        }
        const std::string output = szOutput;
        xeto::TempFile tmp;
        // The text goes to a temporary file named after the output. It is committed to the output
        // name only after the write, flush, fsync, chmod and close have all succeeded.
        if (!tmp.create(output + ".XXXXXX")) {
            return set_why(why, cbWhy, "cannot create a file beside " + output);
        }
        if (std::fwrite(text.data(), 1, text.size(), tmp.get()) != text.size() ||
            std::fflush(tmp.get()) != 0 || fsync(fileno(tmp.get())) != 0 ||
            fchmod(fileno(tmp.get()), 0644) != 0 || tmp.close() != 0 ||
            tmp.commit(output.c_str()) != 0) {
            return set_why(why, cbWhy, "cannot write " + output);
        }
        return true;
    } catch (...) {
        if (why != nullptr && cbWhy > 0) std::snprintf(why, cbWhy, "out of memory");
        return false;
    }
}

}  // namespace xeto::cksum
