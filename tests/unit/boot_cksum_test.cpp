// The boot partition's checksum file: the line parser, the walk over the
// lines with its trailer totals, the four-byte sample, and the whole check
// of a directory of every kind of file against lines written by hand and by
// mkcksum.
//
// The check runs "/usr/bin/cksum -o 3" and writes "/tmp/cksum.tmp", so those
// cases run in a private mount namespace with a private /tmp and the
// appliance's cksum (tools/mkcksum/cksum_shim.sh over the host's).
#include "updater/boot_cksum_verify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/private_mounts.h"

namespace {

namespace fs = std::filesystem;
using xeto::cksum::FileLine;
using xeto::cksum::LineKind;
using xeto::cksum::ParseLine;
using xeto::cksum::Trailer;

// Binary mode and truncation write the bytes exactly, so a rewrite of the same length (as with
// rd.bin later) replaces every byte.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Marked maybe_unused because its only callers are the mkcksum tests, which compile only when
// XETO_MKCKSUM_BIN is defined.
[[maybe_unused]] std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A scratch folder removed at the end of the test.
class ScratchDir {
  public:
    // mkdtemp fills in the XXXXXX in place and creates the folder; if it fails, the path stays
    // empty.
    ScratchDir() {
        char tmpl[] = "/tmp/cksum_test.XXXXXX";
        path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    }
    // Errors go into the error_code, so removing a folder that is already gone, or cleaning up
    // after a failed assertion, does not throw.
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    // Joins one entry name under the folder, e.g. dir / "f" gives the folder path followed by
    // "/f".
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// ---------------------------------------------------------------------------
// Parser

struct ParseCase {
    const char *name;
    std::string line;
    LineKind kind;
    std::vector<std::string> words;  // file: the five words; trailer: the totals
};

// gtest calls this to print a failing parameter, so a case shows up by its name instead of as a
// dump of its bytes.
void PrintTo(const ParseCase &c, std::ostream *os) {
    *os << c.name;
}

class Parse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(Parse, ClassifiesAndSplitsTheLine) {
    const ParseCase &c = GetParam();
    FileLine file{};
    Trailer trailer{};
    // Both out structs start zeroed. Only the one that matches the returned kind is compared, and
    // for kEmpty or kMalformed only the kind is checked.
    ASSERT_EQ(ParseLine(c.line, &file, &trailer), c.kind);
    if (c.kind == LineKind::kFile) {
        EXPECT_EQ(
            (std::vector<std::string>{file.crc, file.size, file.name, file.position, file.sample}),
            c.words);
    } else if (c.kind == LineKind::kTrailer) {
        // The totals are numbers, so they are turned back into decimal strings to compare with the
        // expected words, e.g. "-20" in the Trailer case.
        EXPECT_EQ((std::vector<std::string>{std::to_string(trailer.totalSize),
                                            std::to_string(trailer.totalPosition),
                                            std::to_string(trailer.totalSample)}),
                  c.words);
    }
}

// 300 characters is more than the 255 kept for a name, so the cut spills over into the next two
// words.
const std::string kLongName(300, 'n');

// The cases pin down the word limits. The CRC word keeps 15 characters, so 19 digits give
// "123456789012345" and then "6789" as the size. A 300-character name fills the name, position and
// sample with 255, 15 and 15 characters. StopsAtNul is built with its length, 11, so the NUL stays
// in; the parser sees only "1 2 n". A trailer needs '#' in the first column, the exact tag, a
// blank or tab after it, and three totals.
INSTANTIATE_TEST_SUITE_P(
    Lines, Parse,
    ::testing::Values(
        ParseCase{"Plain", "1 2 zImage 4 5\n", LineKind::kFile, {"1", "2", "zImage", "4", "5"}},
        ParseCase{"NoLineFeed", "1 2 zImage 4 5", LineKind::kFile, {"1", "2", "zImage", "4", "5"}},
        ParseCase{"LeadingBlanksAndTabs",
                  " \t1\t\t2  n\t4 5 \n",
                  LineKind::kFile,
                  {"1", "2", "n", "4", "5"}},
        ParseCase{
            "ExtraWordsIgnored", "1 2 n 4 5 6 7\n", LineKind::kFile, {"1", "2", "n", "4", "5"}},
        // A word beyond its limit is cut; its rest is the next word.
        ParseCase{"LongCrcIsCut",
                  "1234567890123456789 2 n 4\n",
                  LineKind::kFile,
                  {"123456789012345", "6789", "2", "n", "4"}},
        ParseCase{"LongNameIsCut",
                  "1 2 " + kLongName + " 4 5\n",
                  LineKind::kFile,
                  {"1", "2", std::string(255, 'n'), std::string(15, 'n'), std::string(15, 'n')}},
        ParseCase{"StopsAtNul", std::string("1 2 n\0 4 5\n", 11), LineKind::kMalformed, {}},
        ParseCase{"FourWords", "1 2 n 4\n", LineKind::kMalformed, {}},
        ParseCase{"OnlyBlanks", "   \t\n", LineKind::kMalformed, {}},
        ParseCase{"Empty", "", LineKind::kEmpty, {}},
        ParseCase{"LineFeed", "\n", LineKind::kEmpty, {}},
        ParseCase{"Trailer", "# Xetocksum 10 -20 30\n", LineKind::kTrailer, {"10", "-20", "30"}},
        ParseCase{"TrailerNoBlank", "#Xetocksum\t1 2 3", LineKind::kTrailer, {"1", "2", "3"}},
        ParseCase{"TrailerWrongCase", "# XetoCksum 1 2 3\n", LineKind::kMalformed, {}},
        ParseCase{"TrailerTagGlued", "# Xetocksum1 2 3 4\n", LineKind::kMalformed, {}},
        ParseCase{"TrailerTwoTotals", "# Xetocksum 1 2\n", LineKind::kMalformed, {}},
        ParseCase{"Comment", "# made by hand\n", LineKind::kMalformed, {}},
        // '#' counts only in the first column.
        ParseCase{"IndentedHash",
                  " # Xetocksum 1 2 3\n",
                  LineKind::kFile,
                  {"#", "Xetocksum", "1", "2", "3"}}),
    [](const auto &info) { return std::string(info.param.name); });

// Reads an optional sign and the digits that follow it, stopping at the first other character.
// Fifteen digits still come back whole, and a word with no leading digit gives 0.
TEST(WordNumber, ReadsSignAndLeadingDigitsOnly) {
    using xeto::cksum::WordNumber;
    EXPECT_EQ(WordNumber("0"), 0);
    EXPECT_EQ(WordNumber("4294967295"), 4294967295LL);
    EXPECT_EQ(WordNumber("999999999999999"), 999999999999999LL);
    EXPECT_EQ(WordNumber("-12"), -12);
    EXPECT_EQ(WordNumber("+7"), 7);
    // The carriage return ends the number, so a word from a CRLF line still reads 12.
    EXPECT_EQ(WordNumber("12\r"), 12);
    EXPECT_EQ(WordNumber("abc"), 0);
    EXPECT_EQ(WordNumber(""), 0);
}

// ---------------------------------------------------------------------------
// The walk over the lines, with a stand-in for the per-file check that takes
// each line's size word as the file's size and fails for names starting
// with "bad".

int fake_check(void *ctx, const FileLine &line, int64_t *size) {
    // ctx is the vector the test hands to Scan. Each name is recorded before the verdict, so a
    // failing line is the last name in the list.
    static_cast<std::vector<std::string> *>(ctx)->push_back(line.name);
    // Returns before *size is set, so a failing line adds nothing to the totals.
    if (std::string(line.name).starts_with("bad")) return XETO_CKSUM_ERR_STAT;
    *size = xeto::cksum::WordNumber(line.size);
    return 0;
}

struct ScanCase {
    const char *name;
    std::string text;
    // Nonzero makes Scan demand a trailer line. Zero lets a file without one pass, but a trailer
    // that is present is still checked.
    int fTrailer;
    int result;
    std::vector<std::string> checked;  // names handed to the per-file check
};

void PrintTo(const ScanCase &c, std::ostream *os) {
    *os << c.name;
}

class ScanLines : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanLines, GivesTheResultOfTheFirstFailingLine) {
    const ScanCase &c = GetParam();
    std::string text = c.text;
    // fmemopen serves the copy through an ordinary FILE stream. The copy must outlive f, which is
    // closed at the end.
    FILE *f = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(f, nullptr);
    std::vector<std::string> checked;
    EXPECT_EQ(xeto::cksum::Scan(f, c.fTrailer, fake_check, &checked), c.result);
    // The recorded names show how far Scan got: it stops at the first failing line, so no later
    // line is checked.
    EXPECT_EQ(checked, c.checked);
    std::fclose(f);
}

// Two lines: sizes 10 + 20, positions 12 + 25, samples 100 + 200.
#define TWO "a 10 one 12 100\nb 20 two 25 200\n"

// For TWO, sizes 10+20 = 30, positions 12+25 = 37 and samples 100+200 = 300, so "30 37 300"
// matches and a total off by one gives 0x3800. A blank line, a four-word line, an empty file or a
// trailer with no file line before it also gives 0x3800. In OverlongLineSplits the first 511
// characters are "a 10 one 12 100" plus 496 blanks, and "x 5 tail 5 5" is read as a line of its
// own.
INSTANTIATE_TEST_SUITE_P(
    Files, ScanLines,
    ::testing::Values(
        ScanCase{"NoTrailerNotRequired", TWO, 0, 0, {"one", "two"}},
        ScanCase{"NoTrailerButRequired", TWO, 1, 0x3800, {"one", "two"}},
        ScanCase{"Trailer", TWO "# Xetocksum 30 37 300\n", 1, 0, {"one", "two"}},
        ScanCase{"TrailerNotRequired", TWO "# Xetocksum 30 37 300\n", 0, 0, {"one", "two"}},
        ScanCase{"SizeTotalOffByOne", TWO "# Xetocksum 31 37 300\n", 0, 0x3800, {"one", "two"}},
        ScanCase{"PositionTotalOffByOne", TWO "# Xetocksum 30 36 300\n", 0, 0x3800, {"one", "two"}},
        ScanCase{"SampleTotalOffByOne", TWO "# Xetocksum 30 37 301\n", 0, 0x3800, {"one", "two"}},
        ScanCase{"TrailerTotalMissing", TWO "# Xetocksum 30 37\n", 0, 0x3800, {"one", "two"}},
        ScanCase{"BadTag", TWO "# checksum 30 37 300\n", 0, 0x3800, {"one", "two"}},
        // A matching trailer ends the file: nothing after it is read.
        ScanCase{"LinesAfterTrailerIgnored",
                 TWO "# Xetocksum 30 37 300\n\nx 1 bad 1 1\n",
                 1,
                 0,
                 {"one", "two"}},
        ScanCase{"BlankLineFirst", "\n" TWO, 0, 0x3800, {}},
        ScanCase{"BlankLineBetween", "a 10 one 12 100\n\nb 20 two 25 200\n", 0, 0x3800, {"one"}},
        ScanCase{"MissingWord", "a 10 one 12\n", 0, 0x3800, {}},
        ScanCase{"CheckFails", "a 10 bad 12 100\nb 20 two 25 200\n", 0, 0x2700, {"bad"}},
        ScanCase{"EmptyFile", "", 0, 0x3800, {}},
        ScanCase{"OnlyTrailer", "# Xetocksum 0 0 0\n", 0, 0x3800, {}},
        // The totals are 32-bit sums that wrap: 2147483647 + 1 = -2147483648.
        ScanCase{"TotalsWrapAt32Bits",
                 "a 2147483647 one 1 1\nb 1 two 1 1\n# Xetocksum -2147483648 2 2\n",
                 1,
                 0,
                 {"one", "two"}},
        // A line longer than 511 characters is read in two pieces.
        ScanCase{"OverlongLineSplits",
                 "a 10 one 12 100" + std::string(511 - 15, ' ') + "x 5 tail 5 5\n",
                 0,
                 0,
                 {"one", "tail"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The sample

struct SampleCase {
    const char *name;
    std::string bytes;
    int64_t offset;  // position = size + offset
    int result;
    // Expected sum; compared only when result is 0.
    int64_t sample;
};

void PrintTo(const SampleCase &c, std::ostream *os) {
    *os << c.name;
}

class Sample : public ::testing::TestWithParam<SampleCase> {};

TEST_P(Sample, SumsTheFourBytesAtTheOffset) {
    const SampleCase &c = GetParam();
    ScratchDir dir;
    const std::string path = dir / "f";
    write_file(path, c.bytes);
    // Both outputs start at -1, so a call that returns 0 without writing them is caught.
    int64_t sample = -1;
    int64_t size = -1;
    // The position is given relative to the end: "0123456789" with offset 3 gives position 13 and
    // sums bytes 3..6.
    const auto n = static_cast<int64_t>(c.bytes.size());
    ASSERT_EQ(XETOCksumSample(path.c_str(), n + c.offset, &sample, &size), c.result);
    if (c.result == 0) {
        EXPECT_EQ(sample, c.sample);
        EXPECT_EQ(size, n);
    }
}

// "abcd" sums to 394; "\xff\xfe\x80\x01..." checks the bytes count unsigned.
INSTANTIATE_TEST_SUITE_P(
    Files, Sample,
    ::testing::Values(SampleCase{"FourBytesOffset0", "abcd", 0, 0, 394},
                      SampleCase{"FourBytesOffset1MovesTo0", "abcd", 1, 0, 394},
                      SampleCase{"FourBytesOffset2MovesTo0", "abcd", 2, 0, 394},
                      SampleCase{"FourBytesOffset3MovesTo0", "abcd", 3, 0, 394},
                      SampleCase{"FourBytesOffset4MovesTo0", "abcd", 4, 0, 394},
                      SampleCase{"FourBytesOffset5ReadsShort", "abcd", 5, 0x0A00, 0},
                      SampleCase{"FourBytesOffset6ReadsShort", "abcd", 6, 0x0A00, 0},
                      SampleCase{"FourBytesOffset7ReadsShort", "abcd", 7, 0x0A00, 0},
                      SampleCase{"ThreeBytesFourthCountsZero", "abc", 0, 0, 294},
                      SampleCase{"OneByte", "z", 0, 0, 'z'},
                      SampleCase{"HighBytesAreUnsigned", "\xff\xfe\x80\x01xyz", 0, 0, 638},
                      SampleCase{"MiddleOfTheFile", "0123456789", 3, 0, '3' + '4' + '5' + '6'},
                      SampleCase{"LastFourBytes", "0123456789", 6, 0, '6' + '7' + '8' + '9'},
                      SampleCase{"NearTheEndMovesBack4", "0123456789", 8, 0, '4' + '5' + '6' + '7'},
                      SampleCase{"FarBeyondTheEnd", "0123456789", 100, 0x0A00, 0},
                      SampleCase{"PositionOneBelowSize", "abcd", -1, 0x3200, 0},
                      SampleCase{"EmptyFile", "", 0, 0, kCksumSampleEmpty},
                      SampleCase{"EmptyFileAnyPosition", "", -5, 0, kCksumSampleEmpty}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SampleKinds, LinksDevicesAndFifosHaveTheirFixedForms) {
    ScratchDir dir;
    ASSERT_EQ(symlink("0123456789", (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    int64_t sample = -1;
    int64_t size = -1;
    // A link is not followed: its size is the target's length, its sample
    // the offset.
    ASSERT_EQ(XETOCksumSample((dir / "link").c_str(), 10 + 7, &sample, &size), 0);
    // The link's target "0123456789" is 10 characters long, so the size is 10, and position 17
    // leaves 7 as the sample.
    EXPECT_EQ(sample, 7);
    EXPECT_EQ(size, 10);
    // Position 9 is below the size 10 and is refused, as it would be for a regular file.
    EXPECT_EQ(XETOCksumSample((dir / "link").c_str(), 9, &sample, &size), 0x3200);
    // Any position is accepted for a fifo: 123 still gives the fixed fifo sample and size 0.
    ASSERT_EQ(XETOCksumSample((dir / "fifo").c_str(), 123, &sample, &size), 0);
    EXPECT_EQ(sample, kCksumSampleFifo);
    EXPECT_EQ(size, 0);
    ASSERT_EQ(XETOCksumSample("/dev/null", 0, &sample, &size), 0);
    EXPECT_EQ(sample, kCksumSampleCharDevice);
    EXPECT_EQ(size, 0);
    // Making a block device needs privilege, so this part runs only where mknod succeeds.
    if (mknod((dir / "blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
        ASSERT_EQ(XETOCksumSample((dir / "blk").c_str(), 0, &sample, &size), 0);
        EXPECT_EQ(sample, kCksumSampleBlockDevice);
        EXPECT_EQ(size, 0);
    }
    // A path that does not exist gives 0x2700, the same code Verify gives for a listed file that
    // is gone.
    EXPECT_EQ(XETOCksumSample((dir / "missing").c_str(), 0, &sample, &size), 0x2700);
}

TEST(SampleKinds, NegativePositionSamplesSomewhereInsideTheFile) {
    ScratchDir dir;
    // Every four-byte window of this file sums to 4 x 'a'.
    write_file(dir / "f", std::string(64, 'a'));
    // Every call with position -1 must return a full window inside the 64 bytes. With uniform
    // contents, any such window sums to 4 x 97 = 388.
    for (int i = 0; i < 20; ++i) {
        int64_t sample = -1;
        int64_t size = -1;
        ASSERT_EQ(XETOCksumSample((dir / "f").c_str(), -1, &sample, &size), 0);
        EXPECT_EQ(sample, 4 * 'a');
        EXPECT_EQ(size, 64);
    }
}

// ---------------------------------------------------------------------------
// The whole check

TEST(Verify, NeedsADirectoryAndItsChecksumFile) {
    // A null or empty directory name gives 0x3100. An existing folder with no checksum file gives
    // 0x0900.
    EXPECT_EQ(XETOCksumVerify(nullptr, 0), 0x3100);
    EXPECT_EQ(XETOCksumVerify("", 0), 0x3100);
    ScratchDir dir;
    EXPECT_EQ(XETOCksumVerify(dir.path().c_str(), 0), 0x0900);
}

// Runs `body` with a private /tmp and the appliance's cksum in place.
void WithApplianceCksum(const std::function<void()> &body) {
    // Everything inside runs under a private /tmp, so the copies and the check's own file in /tmp
    // stay out of sight of the host.
    xeto::test::InPrivateMounts({"/tmp"}, [&] {
        const std::string host = "/tmp/.host-cksum";
        const std::string shim = "/tmp/.cksum-shim";
        std::error_code ec;
        // The host binary is copied first because the bind mount below hides the original at
        // /usr/bin/cksum.
        fs::copy_file("/usr/bin/cksum", host, ec);
        ASSERT_FALSE(ec) << ec.message();
        fs::copy_file(XETO_SOURCE_DIR "/tools/mkcksum/cksum_shim.sh", shim, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(chmod(host.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shim.c_str(), 0755), 0);
        // From here on, a call to /usr/bin/cksum runs the shim script.
        ASSERT_EQ(mount(shim.c_str(), "/usr/bin/cksum", nullptr, MS_BIND, nullptr), 0);
        // The copy's path is passed through the environment; the overwrite flag 1 replaces any
        // value already set.
        setenv("XETO_HOST_CKSUM", host.c_str(), 1);
        body();
    });
}

// The reason text is dropped; callers skip with their own message.
bool PrivateMounts() {
    std::string why;
    return xeto::test::PrivateMountsAvailable(&why);
}

// One directory holding every kind of entry the check knows.
void MakeFixture(const std::string &dir) {
    // The contents match the line constants below: "abcd" for four and "abc" for three, and the
    // link's target "four" is 4 characters long.
    write_file(dir + "/four", "abcd");
    write_file(dir + "/three", "abc");
    write_file(dir + "/empty", "");
    write_file(dir + "/high", "\xff\xfe\x80\x01");
    ASSERT_EQ(symlink("four", (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // mknod needs privilege, which the callers' private-mount check already requires.
    ASSERT_EQ(mknod((dir + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mknod((dir + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
    // A socket cannot be opened, so cksum fails on it.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The socket file appears under the folder when it is bound. Closing fd leaves the file in
    // place for cksum to fail on.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/sock", dir.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
}

// Lines for the fixture; CRCs are the POSIX cksum of the contents.
const std::string kFour = "1278160200 4 four 4 394\n";
const std::string kThree = "1219131554 3 three 3 294\n";
// The POSIX cksum of no data is 4294967295; the empty file takes the fixed sample 1021.
const std::string kEmpty = "4294967295 0 empty 0 1021\n";
const std::string kHigh = "2958694368 4 high 4 638\n";
// Links, fifos and devices carry CRC 0. The link's position 6 minus its size 4 gives its sample,
// 2.
const std::string kLink = "0 4 link 6 2\n";
// A fifo's position is free (77 here) but still counts toward the position total.
const std::string kFifo = "0 0 fifo 77 1024\n";
const std::string kChr = "0 0 chr 0 1023\n";
const std::string kBlk = "0 0 blk 0 1022\n";
// Concatenated in this order; the samples in the trailer below add up to 5418.
const std::string kAll = kFour + kThree + kEmpty + kHigh + kLink + kFifo + kChr + kBlk;
// Sizes 4+3+0+4+4 = 15, positions 4+3+0+4+6+77 = 94, samples 394+294+1021+638+2+1024+1023+1022.
const std::string kAllTrailer = "# Xetocksum 15 94 5418\n";

struct VerifyCase {
    const char *name;
    std::string text;
    // Nonzero demands a trailer, as in Scan.
    int fTrailer;
    int result;
};

void PrintTo(const VerifyCase &c, std::ostream *os) {
    *os << c.name;
}

class VerifyDir : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyDir, GivesThePartsResultCode) {
    if (!PrivateMounts()) GTEST_SKIP() << "private mounts need root";
    const VerifyCase &c = GetParam();
    WithApplianceCksum([&] {
        ScratchDir dir;
        MakeFixture(dir.path());
        // The checksum file goes in last, beside the fixture, under the name the check opens.
        write_file(dir / kCksumFileName, c.text);
        EXPECT_EQ(XETOCksumVerify(dir.path().c_str(), c.fTrailer), c.result);
    });
}

// A size spelled "04" fails although it reads as 4. Position 8 on the 4-byte file moves back to
// offset 0 and passes, while 9 reads short. A fifo line with a regular file's sample fails. The
// socket makes cksum itself fail, which gives 0x8100. In StopsAtFirstFailure, the missing file
// gives 0x2700 before the later blank line is reached.
INSTANTIATE_TEST_SUITE_P(
    Files, VerifyDir,
    ::testing::Values(
        VerifyCase{"Regular", kFour, 0, 0}, VerifyCase{"ThreeBytes", kThree, 0, 0},
        VerifyCase{"Empty", kEmpty, 0, 0}, VerifyCase{"HighBytes", kHigh, 0, 0},
        VerifyCase{"Symlink", kLink, 0, 0}, VerifyCase{"Fifo", kFifo, 0, 0},
        VerifyCase{"CharDevice", kChr, 0, 0}, VerifyCase{"BlockDevice", kBlk, 0, 0},
        VerifyCase{"AllKinds", kAll, 0, 0},
        VerifyCase{"AllKindsWithTrailer", kAll + kAllTrailer, 1, 0},
        VerifyCase{"TrailerRequiredButMissing", kAll, 1, 0x3800},
        VerifyCase{"TrailerSizeOffByOne", kAll + "# Xetocksum 16 94 5418\n", 0, 0x3800},
        VerifyCase{"TrailerPositionOffByOne", kAll + "# Xetocksum 15 93 5418\n", 0, 0x3800},
        VerifyCase{"TrailerSampleOffByOne", kAll + "# Xetocksum 15 94 5419\n", 0, 0x3800},
        VerifyCase{"BadTrailerTag", kAll + "# Xeto 15 94 5418\n", 0, 0x3800},
        VerifyCase{"LinesAfterTrailerNotRead", kFour + "# Xetocksum 4 4 394\n\ngarbage\n", 1, 0},
        VerifyCase{"OnlyTrailer", "# Xetocksum 0 0 0\n", 0, 0x3800},
        VerifyCase{"EmptyChecksumFile", "", 0, 0x3800},
        VerifyCase{"BlankLine", kFour + "\n" + kThree, 0, 0x3800},
        VerifyCase{"MissingWord", "1278160200 4 four 4\n", 0, 0x3800},
        VerifyCase{"ListedFileMissing", "1 1 gone 1 1\n", 0, 0x2700},
        VerifyCase{"WrongCrc", "1278160201 4 four 4 394\n", 0, 0x3800},
        VerifyCase{"WrongSize", "1278160200 5 four 5 394\n", 0, 0x3800},
        // Equal as numbers, but the size must read as cksum prints it.
        VerifyCase{"SizeSpelledDifferently", "1278160200 04 four 4 394\n", 0, 0x3800},
        VerifyCase{"WrongSample", "1278160200 4 four 4 395\n", 0, 0x3800},
        VerifyCase{"SampleOffset4", "1278160200 4 four 8 394\n", 0, 0},
        VerifyCase{"SampleOffset5ReadsShort", "1278160200 4 four 9 394\n", 0, 0x0A00},
        VerifyCase{"PositionBelowSize", "1278160200 4 four 3 394\n", 0, 0x3200},
        VerifyCase{"LinkSampleWrong", "0 4 link 6 3\n", 0, 0x3800},
        VerifyCase{"FifoWithRegularSample", "0 0 fifo 0 394\n", 0, 0x3800},
        VerifyCase{"CksumFails", "0 0 sock 0 0\n", 0, 0x8100},
        VerifyCase{"StopsAtFirstFailure", kFour + "1 1 gone 1 1\n" + kThree + "\n", 0, 0x2700}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(VerifyNames, ShellSyntaxInANameIsData) {
    if (!PrivateMounts()) GTEST_SKIP() << "private mounts need root";
    WithApplianceCksum([&] {
        ScratchDir dir;
        // No '/' can be part of a name: the commands would run in the cwd.
        const std::string name = "$(touch${IFS}pwned);`touch${IFS}pwned2`'\"";
        write_file(dir / name, "abc");
        write_file(dir / kCksumFileName, "1219131554 3 " + name + " 3 294\n");
        // Inside the folder, any command substitution that did run would create the pwned files
        // where the checks below look for them.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        // The line uses kThree's CRC and sample, since the file holds "abc".
        EXPECT_EQ(XETOCksumVerify(dir.path().c_str(), 0), 0);
        EXPECT_FALSE(fs::exists(dir / "pwned"));
        EXPECT_FALSE(fs::exists(dir / "pwned2"));
        // Returns to "/" before the folder is removed, so the process is not left in a deleted
        // directory.
        ASSERT_EQ(chdir("/"), 0);
    });
}

TEST(VerifyNames, PathTooLongForItsBufferIsRefusedNotCut) {
    if (!PrivateMounts()) GTEST_SKIP() << "private mounts need root";
    WithApplianceCksum([&] {
        ScratchDir dir;
        // dir + "/" + 250 characters exceeds 255; the cut path would name
        // "ab...", which exists and would verify.
        const std::string name(250, 'a');
        // With the 22-character folder path, the file that exists has 255 - 22 - 1 = 232 a's as
        // its name.
        write_file(dir / name.substr(0, 255 - dir.path().size() - 1), "abc");
        write_file(dir / kCksumFileName, "1219131554 3 " + name + " 3 294\n");
        // The full path is 22 + 1 + 250 = 273 characters. The check must refuse it as missing
        // (0x2700) instead of checking the 232-character file.
        EXPECT_EQ(XETOCksumVerify(dir.path().c_str(), 0), 0x2700);
    });
}

// ---------------------------------------------------------------------------
// Files written by mkcksum pass the check, and only while nothing changes.

#ifdef XETO_MKCKSUM_BIN
int RunMkcksum(const std::vector<std::string> &args) {
    std::string cmd = XETO_MKCKSUM_BIN;
    // Each argument is wrapped in single quotes for the shell that std::system runs.
    for (const std::string &a : args) cmd += " '" + a + "'";
    const int status = std::system((cmd + " 2>/dev/null").c_str());
    // Gives the exit code, or -1 when the process did not end normally, e.g. by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Contents whose lengths need one, two and three bytes in the CRC.
void MakeImages(const std::string &dir) {
    // The fixture minus the socket, which cksum cannot read, plus a folder that mkcksum has to
    // skip.
    MakeFixture(dir);
    fs::remove(dir + "/sock");
    fs::create_directory(dir + "/folders-are-skipped");
    std::string big;
    // i * 131 + i / 7, masked to a byte, gives varied, repeatable contents, so one flipped bit
    // changes the CRC.
    for (int i = 0; i < 70000; ++i) big += static_cast<char>((i * 131 + i / 7) & 0xFF);
    write_file(dir + "/zImage", big);
    write_file(dir + "/rd.bin", big.substr(0, 300));
    write_file(dir + "/vendor", big.substr(7, 255));
}

TEST(Mkcksum, WritesWhatTheCheckAccepts) {
    if (!PrivateMounts()) GTEST_SKIP() << "private mounts need root";
    WithApplianceCksum([&] {
        ScratchDir dir;
        MakeImages(dir.path());
        // Given only the folder, mkcksum lists its entries and writes the checksum file there with
        // a trailer.
        ASSERT_EQ(RunMkcksum({dir.path()}), 0);
        const std::string text = read_file(dir / kCksumFileName);
        // These are the lines as mkcksum writes them: the empty file at position 0 with sample
        // 1021, and the fifo at position 0 with 1024.
        EXPECT_THAT(text, ::testing::HasSubstr("4294967295 0 empty 0 1021\n"));
        EXPECT_THAT(text, ::testing::HasSubstr("0 0 fifo 0 1024\n"));
        EXPECT_THAT(text, ::testing::StartsWith("0 0 blk 0 1022\n0 0 chr 0 1023\n"));
        // The regex allows signed totals, since the 32-bit sums can wrap negative.
        EXPECT_THAT(text, ::testing::ContainsRegex("\n# Xetocksum -?[0-9]+ -?[0-9]+ -?[0-9]+\n$"));
        // The file passes both with and without the trailer demanded.
        EXPECT_EQ(XETOCksumVerify(dir.path().c_str(), 1), 0);
        EXPECT_EQ(XETOCksumVerify(dir.path().c_str(), 0), 0);

        // Any changed byte of an image fails the check.
        std::string rd = read_file(dir / "rd.bin");
        // Flipping the low bit of the first byte keeps the size, so the failure comes from the
        // content checks.
        rd[0] ^= 1;
        write_file(dir / "rd.bin", rd);
        EXPECT_EQ(XETOCksumVerify(dir.path().c_str(), 1), 0x3800);
    });
}

TEST(Mkcksum, WithoutTrailerAndForNamedFilesOnly) {
    if (!PrivateMounts()) GTEST_SKIP() << "private mounts need root";
    WithApplianceCksum([&] {
        ScratchDir dir;
        MakeImages(dir.path());
        const std::string out = dir / "other.xeto";
        // -n leaves out the trailer, -o writes the list to another file, and the names after the
        // folder limit it to zImage and link.
        ASSERT_EQ(RunMkcksum({"-n", "-o", out, dir.path(), "zImage", "link"}), 0);
        const std::string text = read_file(out);
        // Two line feeds: one line per named file and no trailer.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
        // The link line ends with size 4 as its position and sample 0.
        EXPECT_THAT(text, ::testing::EndsWith(" link 4 0\n"));
        // Moved to the name the check reads.
        fs::rename(out, dir / kCksumFileName);
        EXPECT_EQ(XETOCksumVerify(dir.path().c_str(), 0), 0);
        // Demanding a trailer fails the file mkcksum wrote without one.
        EXPECT_EQ(XETOCksumVerify(dir.path().c_str(), 1), 0x3800);
    });
}

// Runs without private mounts, since none of these runs is expected to write a checksum file.
TEST(Mkcksum, RefusesWhatALineCannotCarry) {
    ScratchDir dir;
    write_file(dir / "with blank", "x");
    // A blank would split the name into two words of a line, so mkcksum refuses it with exit 1.
    EXPECT_EQ(RunMkcksum({dir.path(), "with blank"}), 1);
    EXPECT_EQ(RunMkcksum({dir.path(), "missing"}), 1);
    // No arguments at all gives status 2, apart from the per-file refusals.
    EXPECT_EQ(RunMkcksum({}), 2);
    // None of the refused runs leaves a checksum file behind.
    EXPECT_FALSE(fs::exists(dir / kCksumFileName));
}
#endif

}  // namespace
