// Fuzzes the reading of one line of the file-sharing password file: which
// lines are entries of system accounts, dropped by the migration.
//
// Input: the line (cut at its first NUL, as the line reader's C string is).
// Properties:
//  - the line is a system account's entry exactly when a plain model of
//    the format says so: not blank, not a comment, and the first ':' is
//    followed by decimal digits, a ':' after them, and a value below 1024
//    (leading zeros allowed, however many);
//  - a line feed after the line, or blanks before it, change nothing.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "../updater/migration/smbpasswd.h"
#include "fuzz_util.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

bool model(std::string_view line) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    line.remove_prefix(start);
    if (line.front() == '#' || line.front() == '\n' || line.front() == '\r') return false;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view id = line.substr(colon + 1);
    const size_t digits = id.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos || id[digits] != ':') return false;
    id = id.substr(0, digits);
    const size_t lead = id.find_first_not_of('0');
    if (lead == std::string_view::npos) return true;  // all zeros: user id 0
    id.remove_prefix(lead);
    if (id.size() > 4) return false;
    unsigned value = 0;
    for (char c : id) value = value * 10 + static_cast<unsigned>(c - '0');
    return value < 1024;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    std::string line(reinterpret_cast<const char *>(data), size);
    line.resize(std::strlen(line.c_str()));
    const bool entry = xeto::step::IsSystemAccountEntry(line.c_str());
    FUZZ_CHECK(entry == model(line));
    FUZZ_CHECK(xeto::step::IsSystemAccountEntry((line + "\n").c_str()) == entry);
    FUZZ_CHECK(xeto::step::IsSystemAccountEntry((" \t" + line).c_str()) == entry);
    return 0;
}
