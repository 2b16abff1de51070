// Base64 encoding, into a caller's buffer or the process-wide static area.
//
// The whole output is zero-filled first, so a text shorter than the buffer
// is NUL-terminated by the fill. A text that would not fit together with its
// NUL is refused rather than cut: a cut Base64 text decodes to different
// bytes, which for a stored password would lock the user out silently.
#include <cstdint>
#include <cstring>

#include "core/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char g_static_area[kBase64StaticSize];

}  // namespace

int XETOEncodingBase64Encode(const void *data, size_t cbData, char *out, size_t cbOut,
                             int fZeroStop) {
    if (data == nullptr || out == nullptr) return 0;
    std::memset(out, 0, cbOut);
    const auto *in = static_cast<const uint8_t *>(data);

    size_t i = 0;
    size_t o = 0;
    while (i < cbData) {
        if (fZeroStop && in[i] == 0) break;
        if (o + 4 + 1 > cbOut) {
            std::memset(out, 0, cbOut);
            return 0;
        }
        const size_t left = cbData - i;
        const uint32_t b0 = in[i];
        const uint32_t b1 = left > 1 ? in[i + 1] : 0;
        const uint32_t b2 = left > 2 ? in[i + 2] : 0;
        out[o++] = kAlphabet[b0 >> 2];
        out[o++] = kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
        out[o++] = left > 1 ? kAlphabet[((b1 & 0x0F) << 2) | (b2 >> 6)] : '=';
        out[o++] = left > 2 ? kAlphabet[b2 & 0x3F] : '=';
        i += left > 3 ? 3 : left;
    }
    return 1;
}

const char *XETOEncodingBase64EncodeStatic(const void *data, size_t cbData, int fZeroStop) {
    if (data == nullptr) return nullptr;
    if (!XETOEncodingBase64Encode(data, cbData, g_static_area, sizeof g_static_area, fZeroStop)) {
        return nullptr;
    }
    return g_static_area;
}

const char *XETOEncodingBase64EncodeStaticAll(const void *data, size_t cbData) {
    return XETOEncodingBase64EncodeStatic(data, cbData, 0);
}

const char *XETOEncodingBase64EncodeStaticToZero(const void *data, size_t cbData) {
    return XETOEncodingBase64EncodeStatic(data, cbData, 1);
}
