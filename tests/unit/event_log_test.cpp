// The event-log conversion where the sandbox rows cannot reach: a text log
// that cannot be written whole (a full disk) keeps the binary log.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/event_log_builder.h"
#include "support/private_mounts.h"
#include "updater/migration/event_log.h"
#include "updater/migration/steps.h"

namespace xeto::test {
namespace {

// Catalogue path that UpdateConvertLogs reads event texts from; it is written inside the private
// mount of /usr/xeto.
constexpr char kCatalogue[] = "/usr/xeto/xetosdk/texts/enu/events";

// A login record dt seconds after 1600000000; with TZ set to UTC the first one renders as
// 2020/09/13 12:26:40 in the text log.
EventRecord Login(int32_t dt) {
    return {.time = 1600000000 + dt,
            .text2 = "SYSTEM",
            .id = 0x11100001,
            .args = {"admin", "10.0.0.2", "", ""}};
}

void Write(const std::string &path, const std::string &bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before it is read.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Read(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// /dev/full opens for writing but fails every write for lack of space, so the conversion reads the
// header and then hits a write failure.
TEST(EventLog, FailedWriteIsReported) {
    char path[] = "/tmp/event_log_test.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Write(path, LinearLog({Login(0), Login(1)}));
    FILE *in = std::fopen(path, "r");
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(in, nullptr);
    ASSERT_NE(full, nullptr);
    // Unbuffered, so the first write reaches /dev/full at once and fails inside ConvertRingLog
    // instead of at fclose.
    setvbuf(full, nullptr, _IONBF, 0);
    const std::string catalogue = std::string(path) + ".events";
    Write(catalogue, "[11100000]\n\t11100001=User @1\n");
    eventlog::Catalogue cat(catalogue.c_str());
    const eventlog::ConvertResult r = eventlog::ConvertRingLog(in, full, &cat);
    EXPECT_TRUE(r.headerRead);
    EXPECT_TRUE(r.writeFailed);
    // No lines are counted, since the first line already failed to be written.
    EXPECT_EQ(r.lines, 0u);
    std::fclose(in);
    std::fclose(full);
    unlink(path);
    unlink(catalogue.c_str());
}

// The text log's disk fills up: the binary log stays as it was and no
// partial text log is left behind; a log that fits is still converted.
TEST(EventLog, FullDiskKeepsTheBinaryLog) {
    std::string why;
    // Mounting tmpfs and writing under /var/log and /usr/xeto need the private mounts, so the test
    // is skipped where they cannot be made.
    if (!PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    EXPECT_TRUE(InPrivateMounts({"/var/log", "/usr/xeto"}, [] {
        // UTC makes the rendered time in the expected text line independent of the host's zone.
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_EQ(mkdir("/var/log/xetolog", 0700), 0);
        // An 8 KiB tmpfs is too small for the text of 2000 records but holds the single record of
        // the connection log.
        ASSERT_EQ(mount("tmpfs", "/var/log/xetolog", "tmpfs", 0, "size=8k"), 0);
        ASSERT_EQ(system("mkdir -p /usr/xeto/xetosdk/texts/enu"), 0);
        Write(kCatalogue, "[11100000]\n\t11100001=User [@1] logged in from [@2]\n");
        std::vector<EventRecord> many;
        for (int i = 0; i < 2000; ++i) many.push_back(Login(i));
        const std::string big = LinearLog(many);
        Write("/var/log/xetosys.log", big);
        Write("/var/log/xetoconn.log", LinearLog({Login(0)}));

        // The conversion still reports 0 although the large log could not be converted.
        EXPECT_EQ(UpdateConvertLogs(), 0);
        // The binary system log is left byte for byte, no partial text log remains, and the
        // connection log, converted whole, has its binary file removed.
        EXPECT_EQ(Read("/var/log/xetosys.log"), big);
        EXPECT_NE(access("/var/log/xetolog/xetosys.log", F_OK), 0);
        EXPECT_NE(access("/var/log/xetoconn.log", F_OK), 0);
        EXPECT_EQ(Read("/var/log/xetolog/xetoconn.log"),
                  "info\t2020/09/13 12:26:40\tSYSTEM:\tUser [admin] logged in from [10.0.0.2]\n");
    }));
}

}  // namespace
}  // namespace xeto::test
