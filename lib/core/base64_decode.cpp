// Base64 decoding of whole, correctly padded text.
//
// Decoding goes group by group and stops at the first thing that is not a
// proper group: a character outside the alphabet, padding before the last
// group, a group cut short, or a full output. What was decoded before the
// stop is kept and counted, but only a text decoded to its end counts as
// decoded.
#include <cstdint>

#include "core/base64.h"

namespace {

// Value of a Base64 character, -1 for anything else (also '=').
int value_of(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int XETOEncodingBase64Decode(const char *text, size_t cbText, void *out, size_t *pcbOut) {
    if (text == nullptr || out == nullptr || pcbOut == nullptr) return 0;
    auto *dst = static_cast<uint8_t *>(out);
    const size_t cap = *pcbOut;
    size_t o = 0;
    size_t i = 0;

    while (cbText - i >= 2) {
        const size_t left = cbText - i;
        const int c0 = value_of(text[i]);
        const int c1 = value_of(text[i + 1]);
        if (c0 < 0 || c1 < 0 || o >= cap) break;
        dst[o++] = static_cast<uint8_t>((c0 << 2) | (c1 >> 4));
        if (left == 2) break;  // cut short: no padding

        if (text[i + 2] == '=') {
            if (left == 4 && text[i + 3] == '=') i = cbText;
            break;
        }
        const int c2 = value_of(text[i + 2]);
        if (c2 < 0 || o >= cap) break;
        dst[o++] = static_cast<uint8_t>(((c1 & 0x0F) << 4) | (c2 >> 2));
        if (left == 3) break;

        if (text[i + 3] == '=') {
            if (left == 4) i = cbText;
            break;
        }
        const int c3 = value_of(text[i + 3]);
        if (c3 < 0 || o >= cap) break;
        dst[o++] = static_cast<uint8_t>(((c2 & 0x03) << 6) | c3);
        i += 4;
    }
    *pcbOut = o;
    return i == cbText ? 1 : 0;
}
