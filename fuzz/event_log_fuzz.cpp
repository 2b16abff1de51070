// Fuzzes the binary ring-log reader and the record renderer.
//
// Input: a ring log file, read through the conversion into an in-memory
// text log with a small message catalogue. Properties:
//  - the walk ends: a record takes at least 2 bytes and the walk passes over
//    the file at most twice, so it reads at most as many records as the
//    file has bytes;
//  - no more lines than records, and exactly one line end per line written
//    when the records' texts hold none;
//  - converting the same file again gives the same text.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "updater/migration/event_log.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

const std::string &CatalogueFile() {
    static const std::string path = [] {
        const std::string p = fuzz::ScratchDir() + "/events";
        fuzz::WriteFile(p,
                        "[11100000]\n\t11100001=User [@1] from [@2]\n\t11100002=@3@4@5@\n"
                        "\t11100003=\n[0]\n\t0=zero @1\n\t1=one\n");
        return p;
    }();
    return path;
}

std::string Convert(const std::string &file, xeto::eventlog::ConvertResult *r) {
    xeto::eventlog::Catalogue catalogue(CatalogueFile().c_str());
    FILE *in = std::fopen(file.c_str(), "r");
    FUZZ_CHECK(in != nullptr);
    char *text = nullptr;
    size_t cbText = 0;
    FILE *out = open_memstream(&text, &cbText);
    FUZZ_CHECK(out != nullptr);
    *r = xeto::eventlog::ConvertRingLog(in, out, &catalogue);
    std::fclose(in);
    FUZZ_CHECK(std::fclose(out) == 0);
    std::string result(text, cbText);
    std::free(text);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string file = fuzz::ScratchDir() + "/ring.log";
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    fuzz::WriteFile(file, bytes);

    xeto::eventlog::ConvertResult r;
    const std::string text = Convert(file, &r);
    FUZZ_CHECK(!r.writeFailed);
    FUZZ_CHECK(r.lines <= r.records);
    const uint64_t area =
        size > xeto::eventlog::kFileHeaderSize ? size - xeto::eventlog::kFileHeaderSize : 0;
    FUZZ_CHECK(r.records * 2 <= 2 * area + 2 * xeto::eventlog::kFileHeaderSize);
    if (bytes.find('\n') == std::string::npos) {
        uint64_t ends = 0;
        for (char ch : text) ends += ch == '\n';
        FUZZ_CHECK(ends == r.lines);
    }
    xeto::eventlog::ConvertResult again;
    FUZZ_CHECK(Convert(file, &again) == text);
    FUZZ_CHECK(again.records == r.records && again.lines == r.lines);
    return 0;
}
