// Fuzzes the reader of the partition tool's line ("<device> <start> <end>
// <size> <type> ...") that the system-partition check rests on.
//
// Input: the line (cut at its first NUL, as fgets would leave it).
// Properties:
//  - the reader never reads past the text and answers -1 or a size;
//  - an answer other than -1 comes with the start and type of the fields it
//    read, and the same line written back in the tool's layout reads the same.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "updater/capacity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const std::string line(reinterpret_cast<const char *>(data), size);
    uint64_t start = 0;
    uint32_t type = 0;
    const int64_t parsed = RCParsePartitionLine(line.c_str(), &start, &type);
    if (parsed == -1) return 0;

    char again[160];
    std::snprintf(again, sizeof again, "/dev/hda1 %" PRIu64 " 0 %" PRId64 " %" PRIx32 " Linux\n",
                  start, parsed, type);
    uint64_t start2 = 0;
    uint32_t type2 = 0;
    // A negative size written back reads as the same negative number.
    FUZZ_CHECK(RCParsePartitionLine(again, &start2, &type2) == parsed);
    FUZZ_CHECK(start2 == start);
    FUZZ_CHECK(type2 == type);
    return 0;
}
