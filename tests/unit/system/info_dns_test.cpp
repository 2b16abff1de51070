// The locked write of the system configuration file and the static DNS
// server setting, on private /etc and /tmp mounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/error.h"
#include "support/private_mounts.h"
#include "system/info.h"
#include "system/net_dns.h"
#include "system_test_util.h"

namespace {

using InfoDnsTest = systest::PrivateMountTest;

TEST(DnsAddress, Table) {
    struct Case {
        const char *text;
        bool valid;
    };
    const Case cases[] = {
        {"192.168.1.5", true}, {"2001:db8::53", true}, {"::1", true},
        {"", false},           {"dns.example", false}, {"192.168.1", false},
        {"1.2.3.256", false},  {" 1.2.3.4", false},    {"1.2.3.4 ", false},
    };
    // Only IPv4 and IPv6 literals pass. Host names, three-part addresses, octets over 255 and any
    // surrounding blank are refused, and null gives false.
    for (const Case &c : cases) EXPECT_EQ(XETONetIsDnsAddress(c.text), c.valid) << c.text;
    EXPECT_FALSE(XETONetIsDnsAddress(nullptr));
}

TEST_F(InfoDnsTest, InfoKeyWrittenQuotedUnderTheLock) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/etc", "/tmp"}, [] {
        systest::WriteFile(kXetoInfoFile, "a=\"1\"\nconfigured=\"yes\"\n");
        // An existing key is replaced in place and a new one is appended at the end, both quoted.
        // An empty value is written as "" but an empty key is a bad parameter.
        ASSERT_EQ(CORAINFOSetKeyValue("configured", "no"), 0);
        ASSERT_EQ(CORAINFOSetKeyValue("dns_mode", ""), 0);
        EXPECT_EQ(systest::ReadFile(kXetoInfoFile), "a=\"1\"\nconfigured=\"no\"\ndns_mode=\"\"\n");
        EXPECT_EQ(CORAINFOSetKeyValue("", "x"), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
        EXPECT_EQ(CORAINFOSetKeyValue("k", nullptr), -1);
        // The lock table was set up for the write.
        EXPECT_EQ(access("/tmp/lock", F_OK), 0);
    }));
}

TEST_F(InfoDnsTest, StaticServerReplacesTheResolverFile) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/etc", "/tmp"}, [] {
        systest::WriteFile(kResolvConf, "nameserver 10.0.0.1\nsearch lan\n");
        chmod(kResolvConf, 0600);
        // The resolver file is replaced by a single tab-separated nameserver line, and its mode is
        // reset to 0644 even though it was 0600 before.
        ASSERT_EQ(XETONetSetStaticDns("192.168.1.5"), 0);
        EXPECT_EQ(systest::ReadFile(kResolvConf), "nameserver\t192.168.1.5\n");
        struct stat st {};
        ASSERT_EQ(stat(kResolvConf, &st), 0);
        // The mask 07777 keeps the setuid, setgid and sticky bits, so only exactly 0644 passes.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        // The mode is recorded in the system configuration file, which is created here because it
        // did not exist.
        EXPECT_EQ(systest::ReadFile(kXetoInfoFile), "dns_mode=\"static\"\n");
        EXPECT_NE(access(kResolvConfStatic, F_OK), 0);
        EXPECT_NE(access(kResolvConfUpdate, F_OK), 0);
    }));
}

TEST_F(InfoDnsTest, InvalidServerChangesNothing) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/etc", "/tmp"}, [] {
        systest::WriteFile(kResolvConf, "nameserver 10.0.0.1\n");
        for (const char *bad : {"", "10.0.0", "dns.example"}) {
            // A refused address fails with CORA_ERR_BAD_PARAMETER before anything is written: the
            // resolver file keeps its line and the configuration file is never created.
            EXPECT_EQ(XETONetSetStaticDns(bad), -1) << bad;
            EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
        }
        EXPECT_EQ(systest::ReadFile(kResolvConf), "nameserver 10.0.0.1\n");
        EXPECT_NE(access(kXetoInfoFile, F_OK), 0);
    }));
}

// The previous resolver file cannot be set aside: it stays as it was and
// the staging file is gone all the same.
TEST_F(InfoDnsTest, FailedReplacementKeepsTheResolverFile) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/etc", "/tmp"}, [] {
        systest::WriteFile(kResolvConf, "nameserver 10.0.0.1\n");
        // A non-empty folder at the staging path makes the replacement fail.
        ASSERT_EQ(mkdir(kResolvConfUpdate, 0755), 0);
        systest::WriteFile("/etc/resolv.conf.update/x", "");
        EXPECT_EQ(XETONetSetStaticDns("10.0.0.2"), -1);
        EXPECT_EQ(systest::ReadFile(kResolvConf), "nameserver 10.0.0.1\n");
        EXPECT_NE(access(kResolvConfStatic, F_OK), 0);
    }));
}

}  // namespace
