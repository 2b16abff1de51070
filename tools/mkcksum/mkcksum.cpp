// mkcksum: writes the "checksum.xeto" of a directory, the file that the
// updater checks the boot partition against after installing new images.
//
//   mkcksum [-n] [-o OUTPUT] DIR [NAME...]
//
// One line per NAME (default: every entry of DIR that is not a folder, in
// name order, except the checksum file itself), then the trailer unless -n
// is given. OUTPUT defaults to DIR/checksum.xeto and is replaced atomically.
// The CRC is the POSIX one that "cksum -o 3" prints; the sample of each file
// is taken with the check's own XETOCksumSample, from the middle of the file,
// so a line written here is exactly what the check expects.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/raii.h"
#include "updater/boot_cksum_verify.h"

namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7;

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

uint32_t crc_step(uint32_t crc, unsigned char b) {
    return (crc << 8) ^ kCrc.v[(crc >> 24) ^ b];
}

// The POSIX cksum of an open file: CRC over the bytes, then over the length
// (least significant byte first, as many bytes as it needs), complemented.
bool posix_cksum(int fd, uint32_t *pCrc, uint64_t *pLen) {
    uint32_t crc = 0;
    uint64_t len = 0;
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = XETO_RETRY_EINTR(read(fd, buf, sizeof buf));
        if (n < 0) return false;
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) crc = crc_step(crc, buf[i]);
        len += static_cast<uint64_t>(n);
    }
    for (uint64_t l = len; l != 0; l >>= 8) crc = crc_step(crc, static_cast<unsigned char>(l));
    *pCrc = ~crc;
    *pLen = len;
    return true;
}

struct Line {
    std::string text;
    int64_t size, position, sample;
};

bool error(const std::string &what) {
    std::fprintf(stderr, "mkcksum: %s\n", what.c_str());
    return false;
}

// A name the line format can carry as one word.
bool valid_name(const std::string &name) {
    return !name.empty() && name.size() <= xeto::cksum::kNameMax &&
           name.find_first_of(" \t\n\r") == std::string::npos;
}

// Offset of the sample: the middle of the file, four bytes inside it.
int64_t sample_offset(int64_t size) {
    return size >= 4 ? (size - 4) / 2 : 0;
}

bool make_line(const std::string &dir, const std::string &name, Line *out) {
    if (!valid_name(name)) return error("cannot list \"" + name + "\": blank, empty or too long");
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return error("cannot stat " + path);
    std::string crc = "0";
    int64_t position = 0;
    if (S_ISLNK(st.st_mode)) {
        position = st.st_size + sample_offset(st.st_size);
    } else if (S_ISREG(st.st_mode)) {
        if (static_cast<uint64_t>(st.st_size) > UINT32_MAX) return error(path + " is too large");
        xeto::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        uint32_t value = 0;
        uint64_t len = 0;
        if (!fd || !posix_cksum(fd.get(), &value, &len)) return error("cannot read " + path);
        if (len != static_cast<uint64_t>(st.st_size)) return error(path + " changed while read");
        crc = std::to_string(value);
        if (st.st_size > 0) position = st.st_size + sample_offset(st.st_size);
    } else if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode)) {
        return error(path + " is neither a file, a link, a device nor a FIFO");
    }
    int64_t sample = 0;
    int64_t size = 0;
    const int rc = XETOCksumSample(path.c_str(), position, &sample, &size);
    if (rc != 0) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(rc));
        return error("cannot sample " + path + ": " + code);
    }
    out->size = size;
    out->position = position;
    out->sample = sample;
    out->text = crc + " " + std::to_string(size) + " " + name + " " + std::to_string(position) +
                " " + std::to_string(sample) + "\n";
    return true;
}

bool list_dir(const std::string &dir, const std::string &skip, std::vector<std::string> *names) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return error("cannot open " + dir);
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == kCksumFileName || name == skip) continue;
        struct stat st;
        if (lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        names->push_back(name);
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

// Reports `what` and gives the tool's failure status.
int die(const std::string &what) {
    error(what);
    return 1;
}

int usage() {
    std::fprintf(stderr, "usage: mkcksum [-n] [-o OUTPUT] DIR [NAME...]\n");
    return 2;
}

int run(int argc, char **argv) {
    bool trailer = true;
    std::string output;
    int opt;
    while ((opt = getopt(argc, argv, "no:")) != -1) {
        if (opt == 'n') {
            trailer = false;
        } else if (opt == 'o') {
            output = optarg;
        } else {
            return usage();
        }
    }
    if (optind >= argc) return usage();
    const std::string dir = argv[optind++];
    if (output.empty()) output = dir + "/" + kCksumFileName;
    const std::string outputBase = output.substr(output.rfind('/') + 1);

    std::vector<std::string> names(argv + optind, argv + argc);
    if (names.empty() && !list_dir(dir, outputBase, &names)) return 1;
    if (names.empty()) return die("nothing to list in " + dir);

    std::string text;
    int32_t totalSize = 0, totalPosition = 0, totalSample = 0;
    for (const std::string &name : names) {
        Line line;
        if (!make_line(dir, name, &line)) return 1;
        text += line.text;
        totalSize = xeto::cksum::AddTotal(totalSize, line.size);
        totalPosition = xeto::cksum::AddTotal(totalPosition, line.position);
        totalSample = xeto::cksum::AddTotal(totalSample, line.sample);
    }
    if (trailer) {
        text += std::string("# ") + kCksumTrailerTag + " " + std::to_string(totalSize) + " " +
                std::to_string(totalPosition) + " " + std::to_string(totalSample) + "\n";
    }

    xeto::TempFile tmp;
    if (!tmp.create(output + ".XXXXXX")) return die("cannot create a file beside " + output);
    if (std::fwrite(text.data(), 1, text.size(), tmp.get()) != text.size() ||
        std::fflush(tmp.get()) != 0 || fsync(fileno(tmp.get())) != 0 ||
        fchmod(fileno(tmp.get()), 0644) != 0 || tmp.close() != 0 ||
        tmp.commit(output.c_str()) != 0) {
        return die("cannot write " + output);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        std::fprintf(stderr, "mkcksum: out of memory\n");
        return 1;
    }
}
