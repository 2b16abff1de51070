// Tests of UTF-8 upper-casing and the case-insensitive comparison: full case
// mapping (one character to several), the too-small output contract,
// invalid UTF-8, argument checks, and that the comparison agrees with the
// upper-casing on which texts are equal.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/unicode.h"
#include "support/case_name.h"

namespace {

struct UpperCase {
    const char *in;
    const char *out;
};

// Resets the shared error code before each case, so the closing check shows that none of the
// successful calls in the test set it.
class UnicodeUpperTest : public ::testing::TestWithParam<UpperCase> {
  protected:
    void SetUp() override { CORAErrorCodeSet(0); }
};

TEST_P(UnicodeUpperTest, UpperCasesIntoTheBuffer) {
    const UpperCase &c = GetParam();
    // len is the byte length of the expected output without its NUL, and every successful call
    // must return it whatever buffer size it is given.
    const int len = static_cast<int>(std::string(c.out).size());
    // 64 bytes holds every expected output in the table plus its NUL.
    char buf[64];
    EXPECT_EQ(CORAUnicodeUTF8StrUpper(c.in, buf, sizeof buf), len);
    EXPECT_STREQ(buf, c.out);
    // Exactly the length: no room for the NUL, so the output is emptied.
    std::vector<char> exact(len + 1, 'X');
    // Skipped for the empty text, where a size equal to the length would be 0, which is the
    // measuring form checked below with no buffer.
    if (len > 0) {
        // The full length is still returned although nothing fits, so a caller can size a buffer
        // from it; the 'X' filling makes a missing NUL visible.
        EXPECT_EQ(CORAUnicodeUTF8StrUpper(c.in, exact.data(), len), len);
        EXPECT_EQ(exact[0], '\0');
    }
    // len + 1 is the smallest size that holds the whole result, e.g. 11 bytes for "ABC XYZ-09",
    // whose length is 10.
    EXPECT_EQ(CORAUnicodeUTF8StrUpper(c.in, exact.data(), len + 1), len);
    EXPECT_STREQ(exact.data(), c.out);
    // Size 0 with no buffer only measures.
    EXPECT_EQ(CORAUnicodeUTF8StrUpper(c.in, nullptr, 0), len);
    EXPECT_EQ(CORAErrorCodeGet(), 0);
}

// Cases cover plain ASCII, one character becoming several (ß, the ﬁ ligature), both Greek sigmas,
// dotless ı, text with no case at all, and a 4-byte character; each test name is built from the
// input and the index.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnicodeUpperTest,
    ::testing::Values(UpperCase{"", ""}, UpperCase{"abc xyz-09", "ABC XYZ-09"},
                      UpperCase{"Already UPPER", "ALREADY UPPER"},
                      UpperCase{"stra\xc3\x9f"
                                "e",
                                "STRASSE"},                                 // ß -> SS: longer
                      UpperCase{"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89"},  // été
                      UpperCase{"\xef\xac\x81"
                                "le",
                                "FILE"},                                  // ligature ﬁ
                      UpperCase{"\xcf\x83\xcf\x82", "\xce\xa3\xce\xa3"},  // σς -> ΣΣ
                      UpperCase{"\xc4\xb1", "I"},                         // dotless ı
                      UpperCase{"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"},
                      UpperCase{"\xf0\x90\x90\xa8", "\xf0\x90\x90\x80"}),
    [](const auto &info) {
        return xeto::test::CaseName(info.param.in, info.index);
    });  // Deseret, 4 bytes

// name is used as the test case name; text holds the malformed input.
struct InvalidCase {
    const char *name;
    const char *text;
};

class UnicodeInvalidTest : public ::testing::TestWithParam<InvalidCase> {};

// Both functions must report the same error for the same bad bytes, and the comparison must fail
// whichever argument is bad, returning -2, outside its -1, 0, 1 ordering results.
TEST_P(UnicodeInvalidTest, UpperAndCompareFailWithUtf8Error) {
    const InvalidCase &c = GetParam();
    // buf starts filled, but only the return value and the error code are checked, not what is
    // left in it.
    char buf[32] = "keep";
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORAUnicodeUTF8StrUpper(c.text, buf, sizeof buf), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_UTF8);
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORAUnicodeUTF8StrCaseCmp(c.text, "a"), -2);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_UTF8);
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORAUnicodeUTF8StrCaseCmp("a", c.text), -2);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_UTF8);
}

// Each entry breaks UTF-8 in a different way, as its name says: a byte that never starts a
// sequence, a sequence cut off at the end, a continuation with no lead byte, an overlong form, an
// encoded surrogate, a code point past the Unicode range, and a Latin-1 byte.
INSTANTIATE_TEST_SUITE_P(Sequences, UnicodeInvalidTest,
                         ::testing::Values(InvalidCase{"lone_ff", "\xff"},
                                           InvalidCase{"truncated", "ab\xc3"},
                                           InvalidCase{"lone_continuation",
                                                       "\x80"
                                                       "abc"},
                                           InvalidCase{"overlong_slash", "\xc0\xaf"},
                                           InvalidCase{"surrogate", "\xed\xa0\x80"},
                                           InvalidCase{"above_10ffff", "\xf4\x90\x80\x80"},
                                           InvalidCase{"latin1_e_acute", "caf\xe9"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A null input, a negative size and a null buffer with a nonzero size are each refused with -1 and
// CORA_ERR_BAD_PARAMETER; a null buffer is accepted only with size 0, to measure.
TEST(UnicodeTest, UpperRefusesBadArguments) {
    char buf[8];
    struct {
        const char *in;
        char *out;
        int size;
    } cases[] = {{nullptr, buf, 8}, {"a", buf, -1}, {"a", nullptr, 8}};
    for (const auto &c : cases) {
        // Cleared before every case, so each error check reflects only that one call.
        CORAErrorCodeSet(0);
        EXPECT_EQ(CORAUnicodeUTF8StrUpper(c.in, c.out, c.size), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    }
}

// Input and output may be the same buffer for ASCII text; 8 is the length of the 9-byte array
// without its NUL.
TEST(UnicodeTest, UpperInPlaceOfAnAsciiText) {
    char text[] = "run hour";
    EXPECT_EQ(CORAUnicodeUTF8StrUpper(text, text, sizeof text), 8);
    EXPECT_STREQ(text, "RUN HOUR");
}

// result is the expected value of comparing a with b: -1, 0 or 1.
struct CmpCase {
    const char *a;
    const char *b;
    int result;
};

class UnicodeCaseCmpTest : public ::testing::TestWithParam<CmpCase> {};

TEST_P(UnicodeCaseCmpTest, OrdersIgnoringCase) {
    const CmpCase &c = GetParam();
    EXPECT_EQ(CORAUnicodeUTF8StrCaseCmp(c.a, c.b), c.result);
    // Swapping the arguments must negate the result, so the ordering is antisymmetric.
    EXPECT_EQ(CORAUnicodeUTF8StrCaseCmp(c.b, c.a), -c.result);
    // Equal ignoring case exactly when the upper-cased texts are equal.
    char ua[64];
    char ub[64];
    // ASSERT stops the case if upper-casing fails, so the unfilled buffers are never compared.
    ASSERT_GE(CORAUnicodeUTF8StrUpper(c.a, ua, sizeof ua), 0);
    ASSERT_GE(CORAUnicodeUTF8StrUpper(c.b, ub, sizeof ub), 0);
    EXPECT_EQ(std::string(ua) == ub, c.result == 0);
}

// Pairs show that full case mapping is used (ß equals SS), accents and control bytes still count,
// a prefix sorts first, and the order is not by byte value, as with Ä before b.
INSTANTIATE_TEST_SUITE_P(Pairs, UnicodeCaseCmpTest,
                         ::testing::Values(CmpCase{"abc", "ABC", 0}, CmpCase{"", "", 0},
                                           CmpCase{"", "a", -1}, CmpCase{"a", "b", -1},
                                           CmpCase{"B", "a", 1}, CmpCase{"a", "ab", -1},
                                           CmpCase{"stra\xc3\x9f"
                                                   "e",
                                                   "STRASSE", 0},
                                           CmpCase{"\xc3\xa9"
                                                   "cole",
                                                   "\xc3\x89"
                                                   "COLE",
                                                   0},
                                           CmpCase{"ecole",
                                                   "\xc3\xa9"
                                                   "cole",
                                                   -1},                   // accents count
                                           CmpCase{"\xc3\x84", "b", -1},  // Ä before B, not after Z
                                           CmpCase{"\xcf\x83", "\xcf\x82", 0},  // σ, ς: both Σ
                                           CmpCase{"a\x01", "a", 1},            // not ignored
                                           CmpCase{"Volume1", "volume2", -1},
                                           CmpCase{"\xe6\x97\xa5", "\xe6\x9c\xac", -1}),
                         [](const auto &info) {
                             // Test names join both texts with " vs " and add the index.
                             return xeto::test::CaseName(
                                 std::string(info.param.a) + " vs " + info.param.b, info.index);
                         });  // 日 before 本 in root order

TEST(UnicodeTest, CaseCmpRefusesNullArguments) {
    CORAErrorCodeSet(0);
    // -2 marks failure, distinct from every ordering result, and the error code tells a bad
    // parameter from bad UTF-8.
    EXPECT_EQ(CORAUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORAUnicodeUTF8StrCaseCmp("a", nullptr), -2);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
}

TEST(UnicodeTest, LongTextsLeaveTheStackBuffers) {
    std::string lower;
    std::string upper;
    // 500 copies of a two-byte character give texts of 1000 bytes, far longer than any text in the
    // tables above.
    for (int i = 0; i < 500; ++i) {
        lower += "\xc3\xa4";  // ä
        upper += "\xc3\x84";  // Ä
    }
    // Exactly the result size plus one byte for the NUL.
    std::vector<char> buf(upper.size() + 1);
    EXPECT_EQ(CORAUnicodeUTF8StrUpper(lower.c_str(), buf.data(), buf.size()),
              static_cast<int>(upper.size()));
    EXPECT_EQ(std::string(buf.data()), upper);
    EXPECT_EQ(CORAUnicodeUTF8StrCaseCmp(lower.c_str(), upper.c_str()), 0);
    // The appended x makes the upper text longer, so the lower text, equal to its prefix ignoring
    // case, sorts first.
    EXPECT_EQ(CORAUnicodeUTF8StrCaseCmp(lower.c_str(), (upper + "x").c_str()), -1);
}

}  // namespace
