// The bounded formatter, the path join and the whole-transfer pair: a text
// that does not fit is refused, never cut into a different path; short reads
// and writes on a pipe still move every byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/io.h"

namespace {

TEST(FormatInto, FitsExactlyAndRefusesOneByteMore) {
    char out[6];
    ASSERT_TRUE(xeto::FormatInto(out, "%s%d", "abc", 12));
    EXPECT_STREQ(out, "abc12");
    EXPECT_FALSE(xeto::FormatInto(out, "%s%d", "abc", 123));
    EXPECT_STREQ(out, "abc12");  // a terminated prefix, never a longer text
}

TEST(FormatBuf, RefusesNullAndEmptyBuffers) {
    char out[4] = "xyz";
    EXPECT_FALSE(xeto::FormatBuf(out, 0, "a"));
    EXPECT_STREQ(out, "xyz");
    EXPECT_FALSE(xeto::FormatBuf(nullptr, 4, "a"));
}

struct JoinCase {
    const char *name;
    const char *dir;
    const char *file;
    const char *joined;
};

class JoinPathTable : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinPathTable, JoinsWithOneSlash) {
    const JoinCase &c = GetParam();
    char out[64];
    ASSERT_TRUE(xeto::JoinPath(out, c.dir, c.file));
    EXPECT_STREQ(out, c.joined);
    EXPECT_EQ(xeto::JoinPath(std::string(c.dir), std::string(c.file)), c.joined);
}

INSTANTIATE_TEST_SUITE_P(Cases, JoinPathTable,
                         testing::Values(JoinCase{"plain", "/volume1", "b@ckup", "/volume1/b@ckup"},
                                         JoinCase{"trailing_slash", "/tmp/", "x", "/tmp/x"},
                                         JoinCase{"root", "/", "etc", "/etc"},
                                         JoinCase{"empty_dir", "", "rel", "rel"},
                                         JoinCase{"empty_name", "/a", "", "/a/"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(JoinPath, RefusesWhatDoesNotFitWithNoCut) {
    char out[8];
    EXPECT_TRUE(xeto::JoinPath(out, "/abc", "de"));  // 7 bytes and the end
    EXPECT_FALSE(xeto::JoinPath(out, "/abc", "def"));
    EXPECT_STREQ(out, "");
}

TEST(ReadWriteFull, MovesEveryByteThroughShortTransfers) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Larger than a pipe buffer, so the writer is cut into short writes and
    // the reader sees short reads.
    std::vector<char> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
        EXPECT_TRUE(xeto::WriteFull(fds[1], data.data(), data.size()));
        close(fds[1]);
    });
    std::vector<char> got(data.size() + 10);
    const ssize_t n = xeto::ReadFull(fds[0], got.data(), got.size());
    writer.join();
    close(fds[0]);
    ASSERT_EQ(n, static_cast<ssize_t>(data.size()));  // short only at the end
    EXPECT_EQ(std::memcmp(got.data(), data.data(), data.size()), 0);
}

TEST(ReadWriteFull, ReportErrors) {
    char buf[4];
    EXPECT_EQ(xeto::ReadFull(-1, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_FALSE(xeto::WriteFull(-1, buf, sizeof buf));
    EXPECT_EQ(errno, EBADF);
    const int ro = open("/dev/null", O_RDONLY);
    ASSERT_GE(ro, 0);
    EXPECT_FALSE(xeto::WriteFull(ro, buf, sizeof buf));
    close(ro);
}

}  // namespace
