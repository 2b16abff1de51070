// Fuzzes the IPv4 address and netmask texts of the network settings (the
// address split, the host-address test and the netmask check with its
// rewrite to the normal form).
//
// Input: the text (cut at its first NUL). Properties:
//  - the split finds 0 to 4 numbers, each from 0 to 0xFFFF;
//  - an address taken as valid splits into four numbers in the ranges of a
//    class A-C host address, and its normal form "%d.%d.%d.%d" is valid too
//    and splits into the same numbers;
//  - a refused netmask leaves the text as it was; an accepted one becomes
//    the normal form of its four numbers (never longer than the text),
//    whose bits are one run of ones from the top, and checks again
//    unchanged.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "system/net.h"

namespace {

std::string NormalForm(const int p[4]) {
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 256) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));

    int parts[4] = {-1, -1, -1, -1};
    const int n = XETONetAddrSplit(text.c_str(), parts);
    FUZZ_CHECK(n >= 0 && n <= 4);
    for (int i = 0; i < n; ++i) FUZZ_CHECK(parts[i] >= 0 && parts[i] <= 0xFFFF);

    if (XETONetIsValidAddr(text.c_str())) {
        FUZZ_CHECK(n == 4);
        FUZZ_CHECK(parts[0] >= 1 && parts[0] <= 223 && parts[0] != 127);
        for (int i = 1; i < 4; ++i) FUZZ_CHECK(parts[i] >= 0 && parts[i] <= 255);
        const std::string normal = NormalForm(parts);
        FUZZ_CHECK(XETONetIsValidAddr(normal.c_str()));
        int again[4] = {-1, -1, -1, -1};
        FUZZ_CHECK(XETONetAddrSplit(normal.c_str(), again) == 4);
        FUZZ_CHECK(std::memcmp(again, parts, sizeof parts) == 0);
    }

    std::string mask = text;
    if (!XETONetCheckNetmask(mask.data())) {
        FUZZ_CHECK(mask == text);
        return 0;
    }
    FUZZ_CHECK(n == 4);
    mask.resize(std::strlen(mask.c_str()));
    FUZZ_CHECK(mask == NormalForm(parts));
    FUZZ_CHECK(mask.size() <= text.size());
    uint32_t bits = 0;
    for (const int v : parts) {
        FUZZ_CHECK(v >= 0 && v <= 255);
        bits = (bits << 8) | static_cast<uint32_t>(v);
    }
    FUZZ_CHECK(bits != 0);
    FUZZ_CHECK(((~bits) & ((~bits) + 1)) == 0);
    std::string again = mask;
    FUZZ_CHECK(XETONetCheckNetmask(again.data()));
    FUZZ_CHECK(again == mask);
    return 0;
}
