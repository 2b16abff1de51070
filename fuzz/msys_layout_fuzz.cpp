// Fuzzes the reader of the single-device flash's layout table.
//
// Input: the layout file. Properties:
//  - the reader answers 0 or -1; -1 comes with a reason that ends inside its
//    buffer, also in a buffer too short for it, where the answer is the same;
//  - a table read has eight rows whose names hold 1 to 15 characters, no
//    '/' and no control character, and differ ignoring case, and whose image
//    files are non-empty and end inside their field;
//  - the table written back with every word quoted reads back the same.
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "updater/flash/msys.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

// `word` in double quotes, with '"' and '\' escaped.
std::string Quoted(const char *word) {
    std::string out = "\"";
    for (const char *c = word; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') out += '\\';
        out += *c;
    }
    return out + "\"";
}

void CheckLayout(const MSysLayout &l) {
    for (int k = 0; k < kMSysPartitions; ++k) {
        const size_t len = strnlen(l.part[k], sizeof l.part[k]);
        FUZZ_CHECK(len >= 1 && len < sizeof l.part[k]);
        for (size_t i = 0; i < len; ++i) {
            const unsigned char c = static_cast<unsigned char>(l.part[k][i]);
            FUZZ_CHECK(c >= 0x20 && c != 0x7F && c != '/');
        }
        for (int j = 0; j < k; ++j) FUZZ_CHECK(strcasecmp(l.part[j], l.part[k]) != 0);
        const size_t fileLen = strnlen(l.file[k], sizeof l.file[k]);
        FUZZ_CHECK(fileLen >= 1 && fileLen < sizeof l.file[k]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string path = fuzz::ScratchDir() + "/layout";
    fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char *>(data), size));

    MSysLayout layout;
    char why[256];
    const int rc = UPDTMSysReadLayout(path.c_str(), &layout, why, sizeof why);
    FUZZ_CHECK(rc == 0 || rc == -1);
    MSysLayout other;
    char shortWhy[6];
    std::memset(shortWhy, 'X', sizeof shortWhy);
    FUZZ_CHECK(UPDTMSysReadLayout(path.c_str(), &other, shortWhy, sizeof shortWhy) == rc);
    FUZZ_CHECK(strnlen(shortWhy, sizeof shortWhy) < sizeof shortWhy);
    if (rc != 0) {
        FUZZ_CHECK(why[0] != '\0' && strnlen(why, sizeof why) < sizeof why);
        return 0;
    }
    CheckLayout(layout);

    std::string text = "# written back\n";
    for (int k = 0; k < kMSysPartitions; ++k) {
        text += Quoted(layout.part[k]) + "\t" + Quoted(layout.file[k]) + "\n";
    }
    fuzz::WriteFile(path, text);
    MSysLayout again;
    FUZZ_CHECK(UPDTMSysReadLayout(path.c_str(), &again, why, sizeof why) == 0);
    for (int k = 0; k < kMSysPartitions; ++k) {
        FUZZ_CHECK(std::strcmp(again.part[k], layout.part[k]) == 0);
        FUZZ_CHECK(std::strcmp(again.file[k], layout.file[k]) == 0);
    }
    return 0;
}
