// Fuzzes the Base64 decoder and encoder that settings files keep binary
// values with.
//
// Input: the first byte chooses the output capacity of the short decode;
// the rest is decoded as text and encoded as data. Properties:
//  - the decoder never writes past its capacity and counts what it wrote;
//    a text it decodes whole is a whole number of padded groups, and the
//    count is three bytes per group less the padding;
//  - what it decodes, encoded again, decodes to the same bytes;
//  - a capacity too short for the text fails, having written a prefix of
//    the same bytes;
//  - every byte string encodes and decodes back to itself; the encoder that
//    stops at a group starting with a zero byte gives a prefix of the full
//    text, and the static-area encoder gives the same text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base64.h"
#include "fuzz_util.h"

namespace {

constexpr size_t kMaxInput = 2048;  // the static area holds the text of 2301 bytes

std::string Encode(const std::string &bytes, int fZeroStop) {
    std::vector<char> out((bytes.size() + 2) / 3 * 4 + 1, 'X');
    FUZZ_CHECK(XETOEncodingBase64Encode(bytes.data(), bytes.size(), out.data(), out.size(),
                                        fZeroStop) == 1);
    // The text and its NUL fill the buffer exactly when nothing stops it.
    if (!fZeroStop) FUZZ_CHECK(out.back() == '\0' && std::strlen(out.data()) + 1 == out.size());
    return out.data();
}

// Decodes text with `cap` bytes of room; the result, the count and the bytes.
struct Decoded {
    int rc;
    std::string bytes;
};

Decoded Decode(const std::string &text, size_t cap) {
    std::vector<uint8_t> out(cap + 16, 0xA5);
    size_t n = cap;
    const int rc = XETOEncodingBase64Decode(text.data(), text.size(), out.data(), &n);
    FUZZ_CHECK(rc == 0 || rc == 1);
    FUZZ_CHECK(n <= cap);
    for (size_t i = cap; i < out.size(); ++i) FUZZ_CHECK(out[i] == 0xA5);
    return {rc, std::string(reinterpret_cast<const char *>(out.data()), n)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    const size_t shortCap = data[0];
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);

    // The input as text.
    const Decoded full = Decode(input, input.size());
    if (full.rc == 1) {
        FUZZ_CHECK(input.size() % 4 == 0);
        size_t pad = 0;
        if (!input.empty() && input.back() == '=') pad = input[input.size() - 2] == '=' ? 2 : 1;
        FUZZ_CHECK(full.bytes.size() == input.size() / 4 * 3 - pad);
        FUZZ_CHECK(Decode(Encode(full.bytes, 0), full.bytes.size()).bytes == full.bytes);
    }
    const Decoded cut = Decode(input, shortCap);
    FUZZ_CHECK(full.bytes.compare(0, cut.bytes.size(), cut.bytes) == 0);
    if (full.rc == 1) FUZZ_CHECK(cut.rc == (shortCap >= full.bytes.size() ? 1 : 0));

    // The input as data.
    const std::string text = Encode(input, 0);
    const Decoded back = Decode(text, input.size());
    FUZZ_CHECK(back.rc == 1 && back.bytes == input);
    const std::string toZero = Encode(input, 1);
    FUZZ_CHECK(text.compare(0, toZero.size(), toZero) == 0);
    const char *area = XETOEncodingBase64EncodeStaticAll(input.data(), input.size());
    FUZZ_CHECK(area != nullptr && text == area);
    area = XETOEncodingBase64EncodeStaticToZero(input.data(), input.size());
    FUZZ_CHECK(area != nullptr && toZero == area);
    return 0;
}
