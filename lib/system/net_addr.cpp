// IPv4 address and netmask texts (see system/net.h).
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "system/net.h"

namespace {

// Reads up to four dot-separated numbers; *rest points after the last one
// read. Returns how many were read.
int split(const char *text, int parts[4], const char **rest) {
    const char *p = text;
    int found = 0;
    *rest = p;
    while (found < 4) {
        // strtol would take a sign and leading blanks: a part is digits only.
        if (*p < '0' || *p > '9') break;
        char *end = nullptr;
        const long v = std::strtol(p, &end, 0);
        if (end == p || v > 0xFFFF) break;
        parts[found++] = static_cast<int>(v);
        p = end;
        *rest = p;
        if (*p != '.') break;
        ++p;
    }
    return found;
}

// Four numbers and nothing after the fourth.
bool split_exactly(const char *text, int parts[4]) {
    const char *rest = nullptr;
    return split(text, parts, &rest) == 4 && *rest == '\0';
}

}  // namespace

int XETONetAddrSplit(const char *szAddr, int parts[4]) {
    if (szAddr == nullptr || parts == nullptr) return 0;
    const char *rest = nullptr;
    return split(szAddr, parts, &rest);
}

bool XETONetIsValidAddr(const char *szAddr) {
    int p[4];
    if (szAddr == nullptr || !split_exactly(szAddr, p)) return false;
    if (p[0] < 1 || p[0] > 223 || p[0] == 127) return false;
    for (int i = 1; i < 4; ++i) {
        if (p[i] < 0 || p[i] > 255) return false;
    }
    return true;
}

bool XETONetCheckNetmask(char *szMask) {
    int p[4];
    if (szMask == nullptr || !split_exactly(szMask, p)) return false;
    uint32_t mask = 0;
    for (int v : p) {
        if (v < 0 || v > 255) return false;
        mask = (mask << 8) | static_cast<uint32_t>(v);
    }
    // One run of ones from the top: its complement plus one is a power of two.
    const uint32_t inverse = ~mask;
    if (mask == 0 || (inverse & (inverse + 1)) != 0) return false;
    // The normal form is never longer than the text it replaces.
    return xeto::FormatBuf(szMask, std::strlen(szMask) + 1, "%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
}
