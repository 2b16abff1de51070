// Base64: the RFC 4648 vectors both ways, random round trips, the zero-stop
// encoder, refusal instead of cutting, and the strict decoder's stops.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Encodes through a buffer one byte longer than cap whose last byte is a guard, so any write past
// the capacity shows up; the text is read up to the first NUL but never past cap, and the call
// must succeed.
std::string encode(const std::string &data, size_t cap = 256, int zeroStop = 0) {
    std::vector<char> out(cap + 1, '#');  // one guard byte past the capacity
    EXPECT_EQ(XETOEncodingBase64Encode(data.data(), data.size(), out.data(), cap, zeroStop), 1);
    EXPECT_EQ(out[cap], '#') << "wrote past the capacity";
    return std::string(out.data(), strnlen(out.data(), cap));
}

struct Decoded {
    int result;
    std::string bytes;
};

// Passes cap in through size and gets back the count of bytes written, which is reported even when
// the decoder stops, so the stop tables below can check both the result and the partial bytes.
Decoded decode(const std::string &text, size_t cap = 256) {
    std::vector<char> out(cap + 1, '#');
    size_t size = cap;
    const int r = XETOEncodingBase64Decode(text.data(), text.size(), out.data(), &size);
    EXPECT_LE(size, cap);
    EXPECT_EQ(out[cap], '#') << "wrote past the capacity";
    return {r, std::string(out.data(), size)};
}

TEST(Base64, Rfc4648Vectors) {
    const struct {
        const char *data;
        const char *text;
    } rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    // Every row runs both ways; the empty row checks that no data encodes to an empty text and
    // that an empty text decodes with success.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.data);
        EXPECT_EQ(encode(row.data), row.text);
        const Decoded d = decode(row.text);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.bytes, row.data);
    }
}

TEST(Base64, AllByteValuesAndTheWholeAlphabet) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // 256 bytes make 85 full groups and one left-over byte, so 344 characters plus the NUL, which
    // fits 400; decoding then gets exactly 256 bytes of room.
    const std::string text = encode(all, 400);
    EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
    // The final group holds only byte 255, hence the two pads, and the group before it brings in
    // the alphabet's last two characters.
    EXPECT_EQ(text.substr(text.size() - 8), "/P3+/w==");
    const Decoded d = decode(text, 256);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.bytes, all);
}

TEST(Base64, RandomDataRoundTrips) {
    // A fixed seed makes a failing length reproducible.
    std::mt19937 rng(20240229);
    for (size_t len = 0; len <= 300; ++len) {
        std::string data(len, '\0');
        for (char &c : data) c = static_cast<char>(rng() & 0xFF);
        // Exactly the text length plus the NUL: for len 4, 4 * 2 + 1 = 9 for an 8-character text;
        // the size check below shows no extra room is needed, and the decode gets exactly len
        // bytes.
        const size_t cap = 4 * ((len + 2) / 3) + 1;
        const std::string text = encode(data, cap);
        ASSERT_EQ(text.size(), cap - 1) << len;
        const Decoded d = decode(text, len);
        ASSERT_EQ(d.result, 1) << len;
        ASSERT_EQ(d.bytes, data) << len;
    }
}

TEST(Base64, ZeroStopEndsOnlyAtAGroupThatStartsWithZero) {
    const std::string abc0("abc\0", 4);
    // With the zero stop the data is taken in groups of three and encoding ends at the first group
    // whose first byte is zero: abc is encoded, then the group starting with the zero ends it.
    EXPECT_EQ(encode(abc0, 64, 1), "YWJj");
    EXPECT_EQ(encode(abc0, 64, 0), "YWJjAA==");
    // A zero inside a group is data.
    EXPECT_EQ(encode(std::string("a\0b", 3), 64, 1), "YQBi");
    EXPECT_EQ(encode(std::string("ab\0", 3), 64, 1), "YWIA");
    // Here the very first group starts with zero, so nothing is encoded at all.
    EXPECT_EQ(encode(std::string("\0ab", 3), 64, 1), "");
    // A text plus its terminating zero: the zero is encoded exactly when the
    // text's length is not a multiple of three.
    EXPECT_EQ(encode(std::string("abcd\0", 5), 64, 1), "YWJjZAA=");
    EXPECT_EQ(encode(std::string("abcdef\0", 7), 64, 1), "YWJjZGVm");
}

TEST(Base64, EncodingThatDoesNotFitIsRefusedNotCut) {
    char out[9];
    std::memset(out, '#', sizeof out);
    // "YWJjZA==" needs 8 characters and the NUL.
    EXPECT_EQ(XETOEncodingBase64Encode("abcd", 4, out, 9, 0), 1);
    EXPECT_STREQ(out, "YWJjZA==");
    std::memset(out, '#', sizeof out);
    // One short of the 9 bytes: the call refuses with 0 and zeroes all 8 bytes it was given
    // instead of leaving a cut text, while the byte past the capacity stays untouched.
    EXPECT_EQ(XETOEncodingBase64Encode("abcd", 4, out, 8, 0), 0);
    EXPECT_EQ(std::string(out, 8), std::string(8, '\0'));
    EXPECT_EQ(out[8], '#');

    // Empty data: an empty text, the whole output zero.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(XETOEncodingBase64Encode("", 0, out, 9, 0), 1);
    EXPECT_EQ(std::string(out, 9), std::string(9, '\0'));

    // A null data pointer with a nonzero length, or a null output, is refused with 0.
    EXPECT_EQ(XETOEncodingBase64Encode(nullptr, 1, out, 9, 0), 0);
    EXPECT_EQ(XETOEncodingBase64Encode("a", 1, nullptr, 9, 0), 0);
}

TEST(Base64, StaticAreaHoldsUpTo2301Bytes) {
    const std::string fits(2301, 'x');
    // 2301 bytes are 767 full groups, 3068 characters, which the shared area still holds.
    const char *text = XETOEncodingBase64EncodeStatic(fits.data(), fits.size(), 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::strlen(text), 3068u);
    // 2302 bytes need a 768th group and 3072 characters, which the area refuses with a null
    // result, as it does null data.
    const std::string tooLong(2302, 'x');
    EXPECT_EQ(XETOEncodingBase64EncodeStatic(tooLong.data(), tooLong.size(), 0), nullptr);
    EXPECT_EQ(XETOEncodingBase64EncodeStatic(nullptr, 0, 0), nullptr);

    // The area is shared: each call overwrites the last result.
    const char *first = XETOEncodingBase64EncodeStaticAll("ab\0", 3);
    EXPECT_STREQ(first, "YWIA");
    // StaticAll encodes the zero inside the group, while StaticToZero stops at once because its
    // first group starts with zero; both return the same area, so first now reads empty too.
    const char *second = XETOEncodingBase64EncodeStaticToZero("\0ab", 3);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(second, "");
}

TEST(Base64, DecoderStopsAtAnythingButWholePaddedGroups) {
    const struct {
        const char *name;
        std::string text;
        std::string bytes;  // what was written before the stop
    } rows[] = {
        {"two characters unpadded", "Zm", "f"},
        {"three characters unpadded", "Zm8", "fo"},
        {"single trailing character", "Zm9vY", "foo"},
        {"padding before the last group", "Zg==Zg==", "f"},
        {"one pad before the last group", "Zm8=Zm8=", "fo"},
        {"blank", "Zm9v Zg==", "foo"},
        {"line end", "Zm9v\nZg==", "foo"},
        {"url-safe minus", "Zm-v", "f"},
        {"url-safe underscore", "Zm9_", "fo"},
        {"pad then character", "Zg=x", "f"},
        {"pad in first two", "Z===", ""},
        {"three pads", "====", ""},
        {"nul byte", std::string("Zm\0v", 4), "f"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Bytes are written as soon as enough characters arrive, so each row's bytes show how far
        // the decoder got: Zm-v yields f from its first two characters and then stops at the
        // minus.
        const Decoded d = decode(row.text);
        EXPECT_EQ(d.result, 0);
        EXPECT_EQ(d.bytes, row.bytes);
    }
}

TEST(Base64, DecoderStopsWhenTheOutputIsFull) {
    // "Zm9vYmFy" is 6 bytes; one byte short gives 0 with the size full.
    const Decoded d = decode("Zm9vYmFy", 5);
    // Five bytes fill the room and the sixth has nowhere to go: result 0, with size reporting all
    // 5 written.
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(d.bytes, "fooba");
    const Decoded exact = decode("Zm9vYmFy", 6);
    EXPECT_EQ(exact.result, 1);
    EXPECT_EQ(exact.bytes, "foobar");
}

TEST(Base64, DecoderEdgeArguments) {
    // An empty text with no room at all is a success with zero bytes.
    const Decoded empty = decode("", 0);
    EXPECT_EQ(empty.result, 1);
    EXPECT_EQ(empty.bytes, "");

    char out[4];
    size_t size = 4;
    EXPECT_EQ(XETOEncodingBase64Decode(nullptr, 4, out, &size), 0);
    // A null output is refused before size is changed, so it still reads 4.
    EXPECT_EQ(XETOEncodingBase64Decode("Zm9v", 4, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(XETOEncodingBase64Decode("Zm9v", 4, out, nullptr), 0);
}

}  // namespace
