// IPv4 address texts, the interface filter and the writers of the DHCP
// server and interface files.
#include "system/net.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/error.h"
#include "core/string_util.h"
#include "core/sz_list.h"
#include "system_test_util.h"

namespace {

TEST(NetAddr, SplitCountsTheNumbersRead) {
    struct Case {
        const char *text;
        int count;
        int parts[4];
    };
    const Case cases[] = {
        {"192.168.10.1", 4, {192, 168, 10, 1}},
        {"0x0A.010.0.1", 4, {10, 8, 0, 1}},  // hexadecimal and octal parts
        {"10.1", 2, {10, 1}},
        {"10..1", 1, {10}},
        {"", 0, {}},
        {"a.b.c.d", 0, {}},
        {"-1.2.3.4", 0, {}},
    };
    for (const Case &c : cases) {
        int parts[4] = {};
        ASSERT_EQ(XETONetAddrSplit(c.text, parts), c.count) << c.text;
        // Only the first count parts are compared; the expected arrays hold nothing beyond them.
        for (int i = 0; i < c.count; ++i) EXPECT_EQ(parts[i], c.parts[i]) << c.text;
    }
}

TEST(NetAddr, AddressTest) {
    // A host address needs exactly four parts, each at most 255. The first part must be from 1 to
    // 223 and not 127, which refuses 0.x, loopback and 224 and above. A fifth part or a trailing
    // blank is refused.
    for (const char *good : {"1.0.0.0", "192.168.10.1", "223.255.255.255", "0x0A.0.0.1"}) {
        EXPECT_TRUE(XETONetIsValidAddr(good)) << good;
    }
    for (const char *bad : {"0.1.2.3", "127.0.0.1", "224.0.0.1", "10.256.0.1", "10.0.0",
                            "10.0.0.1.5", "10.0.0.1 ", "", "10.0.0.x"}) {
        EXPECT_FALSE(XETONetIsValidAddr(bad)) << bad;
    }
    EXPECT_FALSE(XETONetIsValidAddr(nullptr));
}

TEST(NetAddr, NetmaskTestNormalises) {
    struct Case {
        const char *text;
        const char *normal;  // null: refused, the text unchanged
    };
    const Case cases[] = {
        {"255.255.255.0", "255.255.255.0"},
        {"255.255.000.0", "255.255.0.0"},
        {"0xff.0xff.0xff.0xfc", "255.255.255.252"},
        {"128.0.0.0", "128.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", nullptr},
        {"255.0.255.0", nullptr},
        {"255.255.255.1", nullptr},
        {"255.255.256.0", nullptr},
        {"255.255.255", nullptr},
    };
    for (const Case &c : cases) {
        // 20 bytes fit the longest case, "0xff.0xff.0xff.0xfc": 19 characters plus the terminator.
        char text[20];
        std::strcpy(text, c.text);
        EXPECT_EQ(XETONetCheckNetmask(text), c.normal != nullptr) << c.text;
        EXPECT_STREQ(text, c.normal != nullptr ? c.normal : c.text);
    }
}

TEST(NetIfFilter, KeepsOnlyPresentInterfacesInOrder) {
    SzList *list = CORASzListAlloc(1024);
    ASSERT_NE(list, nullptr);
    // The empty field between the two commas is kept as its own entry, so the split yields 5
    // names.
    ASSERT_EQ(CORAStrSep("nas9,lo,,lo,nas8", ",", &list), 5);
    // Only names of existing interfaces survive, in their original order and with the duplicate
    // kept. Here only the two "lo" entries remain; the empty name and the nas entries are dropped.
    // A null list gives -1.
    EXPECT_EQ(XETONetIfFilter(list), 2);
    EXPECT_STREQ(CORASzListGet(list, 0), "lo");
    EXPECT_STREQ(CORASzListGet(list, 1), "lo");
    CORASzListFree(list);
    EXPECT_EQ(XETONetIfFilter(nullptr), -1);
}

XetoDhcpServer GuestServer() {
    XetoDhcpServer s{};
    // Becomes the last field of the dhcp-range line: 86400 seconds.
    s.leaseSeconds = 86400;
    std::strcpy(s.szRangeStart, "192.168.11.2");
    std::strcpy(s.szRangeEnd, "192.168.11.254");
    std::strcpy(s.szIfName, "gbr");
    std::strcpy(s.szDns1, "192.168.11.1");
    std::strcpy(s.szNetmask, "255.255.255.0");
    std::strcpy(s.szRouter, "192.168.11.1");
    std::strcpy(s.szTag, "gbr");
    return s;
}

using NetFiles = systest::PrivateMountTest;

TEST_F(NetFiles, DhcpServerFiles) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/etc"}, [] {
        XetoDhcpServer s = GuestServer();
        ASSERT_EQ(XETODhcpServerWrite(&s, 1), 0);
        // Files are named dhcpd-<szIfName>-<szTag>. The .info file holds only the enable switch,
        // and the .conf file holds the interface, the tagged range with netmask and lease, the
        // router and the DNS line.
        EXPECT_EQ(systest::ReadFile("/etc/dhcpd/dhcpd-gbr-gbr.info"), "enable=\"yes\"\n");
        EXPECT_EQ(systest::ReadFile("/etc/dhcpd/dhcpd-gbr-gbr.conf"),
                  "interface=gbr\n"
                  "dhcp-range=set:gbr,192.168.11.2,192.168.11.254,255.255.255.0,86400\n"
                  "dhcp-option=tag:gbr,option:router,192.168.11.1\n"
                  "dhcp-option=tag:gbr,option:dns-server,192.168.11.1\n");
        // Disabled: only the switch changes.
        std::strcpy(s.szDns2, "9.9.9.9");
        // With enable 0 only the .info file is rewritten, so the second DNS server set just before
        // does not reach the .conf file.
        ASSERT_EQ(XETODhcpServerWrite(&s, 0), 0);
        EXPECT_EQ(systest::ReadFile("/etc/dhcpd/dhcpd-gbr-gbr.info"), "enable=\"no\"\n");
        EXPECT_EQ(systest::ReadFile("/etc/dhcpd/dhcpd-gbr-gbr.conf").find("9.9.9.9"),
                  std::string::npos);
        // Optional lines.
        std::strcpy(s.szDomainSearch, "lan");
        ASSERT_EQ(XETODhcpServerWrite(&s, 1), 0);
        const std::string conf = systest::ReadFile("/etc/dhcpd/dhcpd-gbr-gbr.conf");
        EXPECT_NE(conf.find("dhcp-option=tag:gbr,option:domain-search,lan\n"), std::string::npos);
        // A second DNS server is appended to the same option line after a comma, and a domain
        // search adds its own tagged option line.
        EXPECT_NE(conf.find("dhcp-option=tag:gbr,option:dns-server,192.168.11.1,9.9.9.9\n"),
                  std::string::npos);
        // A name that would leave the folder.
        std::strcpy(s.szIfName, "../x");
        // An interface name containing ".." is refused with CORA_ERR_BAD_PARAMETER before any file
        // is written.
        EXPECT_EQ(XETODhcpServerWrite(&s, 1), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
        EXPECT_EQ(XETODhcpServerWrite(nullptr, 1), -1);
    }));
}

TEST_F(NetFiles, BridgeFileByRole) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/etc"}, [] {
        ASSERT_EQ(system("mkdir -p /etc/sysconfig/network-scripts"), 0);
        const std::string path = "/etc/sysconfig/network-scripts/ifcfg-eth1";
        systest::WriteFile(path,
                           "DEVICE=eth1\nTYPE=bridge\nPRIMARY=eth0\nLOCAL_LAN=yes\nMTU=9000\n"
                           "IPADDR=10.0.0.2\nNETMASK=255.0.0.0\n");
        XetoBridgeConf member{XETO_BRIDGE_MEMBER, "eth1", "br0"};
        XetoNetAddrConf dhcp{0, 1, "", ""};
        // DEVICE and MTU are kept, while TYPE, PRIMARY, LOCAL_LAN, IPADDR and NETMASK are dropped.
        // The member role adds BRIDGE=br0 and the addressing record adds BOOTPROTO=dhcp and
        // ONBOOT=yes.
        ASSERT_EQ(XETONetBridgeWrite(&dhcp, &member), 0);
        EXPECT_EQ(systest::ReadFile(path),
                  "DEVICE=eth1\nMTU=9000\nBRIDGE=br0\nBOOTPROTO=dhcp\nONBOOT=yes\n");
        // The previous file was kept aside.
        EXPECT_NE(systest::ReadFile(path + ".saved").find("TYPE=bridge"), std::string::npos);
        // Without an addressing record only the role changes.
        XetoBridgeConf plain{XETO_BRIDGE_NONE, "eth1", ""};
        // With role NONE the BRIDGE line goes away, and with no addressing record the boot lines
        // stay as the previous file had them.
        ASSERT_EQ(XETONetBridgeWrite(nullptr, &plain), 0);
        EXPECT_EQ(systest::ReadFile(path), "DEVICE=eth1\nMTU=9000\nBOOTPROTO=dhcp\nONBOOT=yes\n");
        XetoBridgeConf wrong{7, "eth1", ""};
        EXPECT_EQ(XETONetBridgeWrite(nullptr, &wrong), -1);
        EXPECT_EQ(XETONetBridgeWrite(&dhcp, nullptr), -1);
        XetoBridgeConf escape{XETO_BRIDGE_NONE, "../eth1", ""};
        EXPECT_EQ(XETONetBridgeWrite(nullptr, &escape), -1);
        // An unknown role (7), a missing bridge record and a name containing ".." all fail without
        // touching the file.
        EXPECT_EQ(systest::ReadFile(path), "DEVICE=eth1\nMTU=9000\nBOOTPROTO=dhcp\nONBOOT=yes\n");
    }));
}

}  // namespace
