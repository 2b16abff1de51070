// Fuzzes the reader of the boot checksum file "checksum.xeto".
//
// Input: the first byte's low bit says whether a trailer is required; the
// rest is the checksum file. The walk over the lines runs with a stand-in
// per-file check (size taken from the size word; names starting with "bad"
// fail with 0x2700), so no command is run and no file is examined.
// Properties:
//  - the walk's result and the file lines it hands to the check equal those
//    of a straightforward model of the format (lines as fgets reads them into
//    512 bytes, blank-separated words cut at their limits, the trailer's
//    three 32-bit totals);
//  - every file line's words are non-empty, within their limits and free of
//    blanks, and writing them back as one line parses to the same words.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "updater/boot_cksum_verify.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

using xeto::cksum::FileLine;
using xeto::cksum::LineKind;

struct Words {
    std::string_view rest;
    // The next word of at most `limit` characters; "" when none is left.
    std::string next(size_t limit) {
        size_t i = rest.find_first_not_of(" \t");
        if (i == std::string_view::npos) i = rest.size();
        size_t end = rest.find_first_of(" \t\n", i);
        if (end == std::string_view::npos) end = rest.size();
        end = std::min(end, i + limit);
        std::string w(rest.substr(i, end - i));
        rest.remove_prefix(end);
        return w;
    }
};

int64_t number(const std::string &w) {
    return std::strtoll(w.c_str(), nullptr, 10);
}

struct Model {
    int result = 0;
    std::vector<std::string> checked;
};

Model model(std::string_view text, bool trailerRequired) {
    Model m;
    uint32_t totalSize = 0, totalPosition = 0, totalSample = 0;
    bool verified = false;
    while (!text.empty()) {
        // fgets into 512 bytes: up to 511 characters or through the line feed.
        size_t len = std::min<size_t>(text.size(), 511);
        const size_t nl = text.substr(0, len).find('\n');
        if (nl != std::string_view::npos) len = nl + 1;
        std::string_view line = text.substr(0, len);
        text.remove_prefix(len);
        line = line.substr(0, line.find('\0'));

        if (line.empty() || line[0] == '\n') return m.result = 0x3800, m;
        if (line[0] == '#') {
            Words w{line.substr(1)};
            if (w.next(15) != "Xetocksum") return m.result = 0x3800, m;
            const std::string a = w.next(15), b = w.next(15), c = w.next(15);
            if (a.empty() || b.empty() || c.empty()) return m.result = 0x3800, m;
            const bool equal = number(a) == static_cast<int32_t>(totalSize) &&
                               number(b) == static_cast<int32_t>(totalPosition) &&
                               number(c) == static_cast<int32_t>(totalSample);
            m.result = equal && verified ? 0 : 0x3800;
            return m;
        }
        Words w{line};
        const std::string crc = w.next(15), size = w.next(15), name = w.next(255),
                          position = w.next(15), sample = w.next(15);
        if (crc.empty() || size.empty() || name.empty() || position.empty() || sample.empty()) {
            return m.result = 0x3800, m;
        }
        m.checked.push_back(name);
        if (name.starts_with("bad")) return m.result = 0x2700, m;
        totalPosition += static_cast<uint32_t>(number(position));
        totalSample += static_cast<uint32_t>(number(sample));
        totalSize += static_cast<uint32_t>(number(size));
        verified = true;
    }
    m.result = trailerRequired || !verified ? 0x3800 : 0;
    return m;
}

bool plain_word(const char *w, size_t limit) {
    const size_t n = std::strlen(w);
    return n > 0 && n <= limit && std::strpbrk(w, " \t\n") == nullptr;
}

int check(void *ctx, const FileLine &line, int64_t *size) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(line.name);
    FUZZ_CHECK(plain_word(line.crc, 15) && plain_word(line.size, 15) &&
               plain_word(line.name, 255) && plain_word(line.position, 15) &&
               plain_word(line.sample, 15));
    // Written back as one line, the words read the same.
    const std::string again = std::string(line.crc) + " " + line.size + "\t" + line.name + " " +
                              line.position + " " + line.sample + "\n";
    FileLine reread{};
    xeto::cksum::Trailer trailer{};
    if (line.crc[0] != '#') {
        FUZZ_CHECK(xeto::cksum::ParseLine(again, &reread, &trailer) == LineKind::kFile);
        FUZZ_CHECK(std::strcmp(reread.crc, line.crc) == 0 &&
                   std::strcmp(reread.size, line.size) == 0 &&
                   std::strcmp(reread.name, line.name) == 0 &&
                   std::strcmp(reread.position, line.position) == 0 &&
                   std::strcmp(reread.sample, line.sample) == 0);
    }
    if (std::strncmp(line.name, "bad", 3) == 0) return XETO_CKSUM_ERR_STAT;
    *size = xeto::cksum::WordNumber(line.size);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    const bool trailerRequired = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const std::string file = fuzz::ScratchDir() + "/checksum.xeto";
    fuzz::WriteFile(file, text);

    FILE *f = std::fopen(file.c_str(), "r");
    FUZZ_CHECK(f != nullptr);
    std::vector<std::string> checked;
    const int result = xeto::cksum::Scan(f, trailerRequired ? 1 : 0, check, &checked);
    std::fclose(f);

    const Model want = model(text, trailerRequired);
    FUZZ_CHECK(result == want.result);
    FUZZ_CHECK(checked == want.checked);
    return 0;
}
