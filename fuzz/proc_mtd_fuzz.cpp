// Fuzzes the reader of "/proc/mtd" that the boot-loader update uses to find
// its partition.
//
// Input: the first line is the partition name looked for; the rest is the
// text of /proc/mtd (header line first).
// Properties:
//  - the result is 0 or 1 and never reads outside the text;
//  - a partition found carries exactly the name looked for and a
//    non-empty device name that fits its field;
//  - that partition, written back as the kernel writes a line, is found
//    again with the same device, size and erase size at offset 0.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_util.h"
#include "updater/flash/uboot_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (1 << 16)) return 0;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const size_t eol = input.find('\n');
    if (eol == std::string_view::npos) return 0;
    const std::string wanted(input.substr(0, eol));
    if (wanted.find('\0') != std::string::npos) return 0;
    // A copy of exactly the text's length, so a read past it is caught.
    const std::string text(input.substr(eol + 1));

    ProcMtdEntry entry{};
    uint64_t offset = 0;
    const int rc = XETOProcMtdFind(text.data(), text.size(), wanted.c_str(), &entry, &offset);
    FUZZ_CHECK(rc == 0 || rc == 1);
    if (rc == 0) return 0;

    FUZZ_CHECK(std::strlen(entry.name) < sizeof entry.name);
    FUZZ_CHECK(wanted == entry.name);
    const size_t devLen = strnlen(entry.device, sizeof entry.device);
    FUZZ_CHECK(devLen > 0 && devLen < sizeof entry.device);

    char again[256];
    std::snprintf(again, sizeof again, "dev:    size   erasesize  name\n%s: %08x %08x \"%s\"\n",
                  entry.device, entry.size, entry.erasesize, entry.name);
    ProcMtdEntry second{};
    uint64_t secondOffset = 7;
    FUZZ_CHECK(XETOProcMtdFind(again, std::strlen(again), wanted.c_str(), &second, &secondOffset) ==
               1);
    FUZZ_CHECK(secondOffset == 0);
    FUZZ_CHECK(std::strcmp(second.device, entry.device) == 0);
    FUZZ_CHECK(second.size == entry.size && second.erasesize == entry.erasesize);
    return 0;
}
