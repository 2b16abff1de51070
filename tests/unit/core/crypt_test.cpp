// Password scrambling and the stored password form: the tables' structure,
// scrambling as its own inverse, the size rules, and a pinned stored form.
#include "core/crypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/error.h"
#include "support/syslog_capture.h"

namespace {

class Crypt : public testing::Test {
  protected:
    // Each test starts with an empty error record and no captured log lines, which the later
    // checks of code 0 and of exactly one logged line rely on.
    void SetUp() override {
        CORAErrorCodeSet(0);
        xeto::test::ClearSyslog();
    }
    // The one line logged since SetUp matches "crypt_str_crypt FUNC(LINE): TEXT".
    void ExpectScramblerLog(const char *func, const char *text) {
        // The number between the first parentheses is cut out and put back into the expected text,
        // so the check holds whatever line the scrambler logs from, as long as it is positive;
        // clearing afterwards lets the next call be checked alone.
        const auto &lines = xeto::test::CapturedSyslog();
        ASSERT_EQ(lines.size(), 1u);
        const std::string &got = lines[0].text;
        const size_t open = got.find('(');
        const std::string line = got.substr(open + 1, got.find(')') - open - 1);
        EXPECT_EQ(got, std::string("crypt_str_crypt ") + func + "(" + line + "): " + text);
        EXPECT_GT(std::atoi(line.c_str()), 0);
        xeto::test::ClearSyslog();
    }
};

std::string scramble(const std::string &data) {
    // The output has exactly the input's size as capacity; the call must return 0 and report the
    // same size back.
    std::string out(data.size(), '\0');
    size_t size = out.size();
    EXPECT_EQ(XETOBufCrypt(data.data(), data.size(), out.data(), &size), 0);
    EXPECT_EQ(size, data.size());
    return out;
}

TEST_F(Crypt, TablesHaveTheStructureTheScramblerNeeds) {
    xeto::CryptTables tb;
    ASSERT_TRUE(xeto::CryptBuildTables(&tb));
    std::vector<int> seen(256, 0);
    // Counts how often each output value occurs: a permutation hits every value exactly once, so
    // all 256 counters must be 1.
    for (int i = 0; i < 256; ++i) ++seen[tb.t1[i]];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), 256) << "T1 is not a permutation";
    int identity = 0;
    for (int i = 0; i < 256; ++i) {
        // T2 must pair each value with a different one that maps back to it, and T3 must invert
        // T1; fewer than 16 values of T1 may map to themselves.
        EXPECT_NE(tb.t2[i], i) << "T2 has a fixed point at " << i;
        EXPECT_EQ(tb.t2[tb.t2[i]], i) << "T2 is not its own inverse at " << i;
        EXPECT_EQ(tb.t3[tb.t1[i]], i) << "T3 does not undo T1 at " << i;
        identity += tb.t1[i] == i;
    }
    EXPECT_LT(identity, 16) << "T1 barely shuffled";

    // Rebuilt identically on every call.
    xeto::CryptTables again;
    ASSERT_TRUE(xeto::CryptBuildTables(&again));
    // A second build compares equal byte for byte, so building is deterministic; a null
    // destination is refused.
    EXPECT_EQ(std::memcmp(&tb, &again, sizeof tb), 0);
    EXPECT_FALSE(xeto::CryptBuildTables(nullptr));
}

TEST_F(Crypt, StoredFormIsTheSameOnEveryBuild) {
    // Stored passwords are read back by later builds and by the other
    // architecture: the tables, and so these texts, must never change.
    char out[64];
    ASSERT_NE(CORACryptSzEncrypt("password", out, sizeof out), nullptr);
    // The pinned text and the pinned scrambled bytes belong together: 8 scrambled bytes make 3
    // groups, 12 characters with one pad, the stored form's length.
    EXPECT_STREQ(out, "6Gb+31ZMczM=");
    EXPECT_EQ(scramble("password"), "\xe8\x66\xfe\xdf\x56\x4c\x73\x33");
}

TEST_F(Crypt, ScramblingTwiceGivesBackTheInput) {
    std::mt19937 rng(77);
    // Lengths below, at and past 256 and one past 65536, filled with random bytes from a fixed
    // seed.
    for (size_t len : {0u, 1u, 255u, 256u, 257u, 300u, 1000u, 70000u}) {
        SCOPED_TRACE(len);
        std::string data(len, '\0');
        for (char &c : data) c = static_cast<char>(rng() & 0xFF);
        const std::string once = scramble(data);
        // From 8 bytes up the output must differ from the input; for 0 bytes it cannot.
        if (len >= 8) {
            EXPECT_NE(once, data);
        }
        EXPECT_EQ(scramble(once), data);
    }
    // The position matters: one byte value scrambles differently along a
    // buffer, across both counters.
    const std::string same(600, 'a');
    const std::string s = scramble(same);
    // A run of one repeated byte must not scramble to a repeated byte, and its first 256 scrambled
    // bytes must differ from the next 256.
    EXPECT_NE(s[0], s[1]);
    EXPECT_NE(s.substr(0, 256), s.substr(256, 256));
}

TEST_F(Crypt, BufCryptInPlaceAndZeroFill) {
    unsigned char buf[16];
    std::memset(buf, 0xAA, sizeof buf);
    std::memcpy(buf, "secret", 6);
    size_t size = sizeof buf;
    // Input and output are the same buffer, with capacity 16 for 6 bytes of data.
    ASSERT_EQ(XETOBufCrypt(buf, 6, buf, &size), 0);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), scramble("secret"));
    // Bytes past the data but within the capacity come back zero, though they held 0xAA.
    for (size_t i = 6; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0) << i;
    size = 6;
    // With size reset to the data length, scrambling again in place restores the text.
    ASSERT_EQ(XETOBufCrypt(buf, 6, buf, &size), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 6), "secret");
}

TEST_F(Crypt, BufCryptFailures) {
    char out[4];
    size_t size = sizeof out;
    // Each failure returns -1 and writes exactly one log line, but leaves the error record at the
    // 0 from SetUp.
    EXPECT_EQ(XETOBufCrypt(nullptr, 1, out, &size), -1);
    ExpectScramblerLog("XETOBufCrypt", "wrong parameters");
    EXPECT_EQ(XETOBufCrypt("a", 1, nullptr, &size), -1);
    ExpectScramblerLog("XETOBufCrypt", "wrong parameters");
    EXPECT_EQ(XETOBufCrypt("a", 1, out, nullptr), -1);
    ExpectScramblerLog("XETOBufCrypt", "wrong parameters");
    size = 4;
    // Five bytes into a capacity of 4 is refused rather than cut.
    EXPECT_EQ(XETOBufCrypt("abcde", 5, out, &size), -1);
    ExpectScramblerLog("XETOBufCrypt", "iLen is not enough!!");
    EXPECT_EQ(CORAErrorCodeGet(), 0);
}

TEST_F(Crypt, StrCryptNeedsRoomForMoreThanTheText) {
    char out[8];
    // The capacity must exceed the text length to hold the terminator: 4 for abcd fails, 5
    // succeeds.
    EXPECT_EQ(XETOStrCrypt("abcd", out, 4), -1);
    ExpectScramblerLog("XETOStrCrypt", "iLen is not enough!!");
    EXPECT_EQ(XETOStrCrypt(nullptr, out, 8), -1);
    ExpectScramblerLog("XETOStrCrypt", "wrong parameters");

    std::memset(out, '#', sizeof out);
    // Four scrambled bytes and a NUL are written; the guard at index 5 shows nothing beyond the
    // capacity is touched.
    ASSERT_EQ(XETOStrCrypt("abcd", out, 5), 0);
    EXPECT_EQ(std::string(out, 4), scramble("abcd"));
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], '#');  // nothing past the size
    EXPECT_EQ(CORAErrorCodeGet(), 0);
}

TEST_F(Crypt, StoredFormRoundTripsAndChecksTheSize) {
    const std::string plain(128, 'p');
    char out[200];
    std::memset(out, '#', sizeof out);
    // 128 bytes make 43 groups, 172 characters, so 172 bytes of room lack space for the NUL: the
    // call returns null, records code 0x0100 under crypt_sz_crypt and writes nothing; 173 is
    // enough.
    EXPECT_EQ(CORACryptSzEncrypt(plain.c_str(), out, 172), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0100);
    EXPECT_STREQ(CORAErrorFileGet(), "crypt_sz_crypt");
    EXPECT_EQ(out[0], '#');  // untouched

    ASSERT_EQ(CORACryptSzEncrypt(plain.c_str(), out, 173), out);
    EXPECT_EQ(std::strlen(out), 172u);

    for (const std::string &pw : {std::string("x"), std::string("pa ss'w\"ord$"), plain,
                                  std::string("\xc3\xa4\xc3\xb6\xc3\xbc")}) {
        SCOPED_TRACE(pw);
        // Each stored form is base64 of the scrambled password with no terminator: decoding gives
        // back exactly the password's length, and scrambling again restores it.
        ASSERT_EQ(CORACryptSzEncrypt(pw.c_str(), out, sizeof out), out);
        std::string bytes(pw.size() + 1, '\0');
        size_t size = bytes.size();
        ASSERT_EQ(XETOEncodingBase64Decode(out, std::strlen(out), bytes.data(), &size), 1);
        ASSERT_EQ(size, pw.size());
        bytes.resize(size);
        EXPECT_EQ(scramble(bytes), pw);
    }

    // An empty password fits a capacity of 1 and stores an empty text.
    ASSERT_EQ(CORACryptSzEncrypt("", out, 1), out);
    EXPECT_STREQ(out, "");
}

TEST_F(Crypt, StoredFormRefusesNullArguments) {
    char out[8];
    // A null password sets code 0x0D00 and logs one line naming the failed condition; a null
    // output logs its own condition.
    EXPECT_EQ(CORACryptSzEncrypt(nullptr, out, sizeof out), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
    EXPECT_EQ(xeto::test::CapturedSyslogTexts(),
              std::vector<std::string>{
                  "crypt_sz_crypt:N Invaild Argument (((void *)0) != szPlain)=[0]\n"});
    xeto::test::ClearSyslog();
    EXPECT_EQ(CORACryptSzEncrypt("a", nullptr, 8), nullptr);
    EXPECT_EQ(
        xeto::test::CapturedSyslogTexts(),
        std::vector<std::string>{"crypt_sz_crypt:N Invaild Argument (NULL != szEncrypted)=[0]\n"});
}

}  // namespace
