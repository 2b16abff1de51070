// Zone names the time-zone setter accepts, and the port list texts of the
// firewall service descriptions.
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"
#include "system/firewall.h"
#include "system/zone.h"

// Accepted names are slash-separated segments of letters, digits, underscores, "+" and "-".
// Refused are empty names, absolute paths, ".." or "." segments, trailing or doubled slashes,
// quotes, shell characters, spaces and line feeds.
TEST(ZoneName, OnlyPlainNamesBelowTheZoneFolder) {
    struct Case {
        const char *name;
        bool plain;
    };
    for (const Case c :
         {Case{"Fiji", true}, Case{"America/Argentina/Buenos_Aires", true}, Case{"Etc/GMT+5", true},
          Case{"Etc/GMT-14", true}, Case{"", false}, Case{"/etc/passwd", false},
          Case{"../../etc/passwd", false}, Case{"Fiji/../Fiji", false}, Case{"Fiji/", false},
          Case{"A//B", false}, Case{"Fiji\"; reboot; \"", false}, Case{"$(id)", false},
          Case{"Fi ji", false}, Case{"Fiji\n", false}, Case{".", false}}) {
        EXPECT_EQ(XETOZoneNameIsPlain(c.name), c.plain) << c.name;
    }
    EXPECT_FALSE(XETOZoneNameIsPlain(nullptr));
    // A 300-character name is refused even though each character is allowed.
    EXPECT_FALSE(XETOZoneNameIsPlain(std::string(300, 'A').c_str()));
}

namespace {

// The list is freed whatever the result, so callers set their pointer back to nullptr before
// building the next list.
std::string text_of(XETO_FW_PORT *list, int cb = 64) {
    char buf[2048] = "";
    const int rc = XETOFwPortListText(list, buf, cb);
    XETOFwPortListFree(list);
    return rc == 0 ? buf : "error";
}

}  // namespace

TEST(FirewallPorts, ListText) {
    XETO_FW_PORT *list = nullptr;
    const XETO_FW_PORT tftp = {1, 0, FW_PROTO_UDP, 69, 0, nullptr};
    ASSERT_EQ(XETOFwPortAppend(&tftp, &list), 0);
    EXPECT_EQ(text_of(list), "69/udp");

    list = nullptr;
    // With the second field set, the fourth and fifth values form a range written low:high. Here
    // 5001 and 5000 become "5000:5001".
    const XETO_FW_PORT range = {1, 1, FW_PROTO_TCP | FW_PROTO_UDP, 5001, 5000, nullptr};
    const XETO_FW_PORT web = {1, 0, FW_PROTO_TCP | FW_PROTO_UDP, 80, 0, nullptr};
    ASSERT_EQ(XETOFwPortAppend(&range, &list), 0);
    ASSERT_EQ(XETOFwPortAppend(&web, &list), 0);
    // Entries sharing one protocol set are joined by commas, and the set is written once at the
    // end.
    EXPECT_EQ(text_of(list), "5000:5001,80/tcp,udp");

    // Mixed protocols in one list, and a text that does not fit.
    list = nullptr;
    const XETO_FW_PORT tcp = {1, 0, FW_PROTO_TCP, 22, 0, nullptr};
    ASSERT_EQ(XETOFwPortAppend(&tftp, &list), 0);
    ASSERT_EQ(XETOFwPortAppend(&tcp, &list), 0);
    // A list mixing UDP and TCP entries cannot be expressed as one text and is refused with
    // CORA_ERR_BAD_PARAMETER.
    EXPECT_EQ(text_of(list), "error");
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    list = nullptr;
    ASSERT_EQ(XETOFwPortAppend(&tftp, &list), 0);
    // "69/udp" needs 7 bytes with its terminator, so a 6-byte buffer gives
    // CORA_ERR_BUFFER_TOO_SMALL.
    EXPECT_EQ(text_of(list, 6), "error");
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BUFFER_TOO_SMALL);
}

TEST(FirewallPorts, OutOfRangeRecordsRefused) {
    XETO_FW_PORT *list = nullptr;
    // The refused records are: first or second field 2, protocol 0 or 4, port 0, and range start
    // 65536.
    for (const XETO_FW_PORT bad :
         {XETO_FW_PORT{2, 0, 1, 69, 0, nullptr}, XETO_FW_PORT{1, 2, 1, 69, 0, nullptr},
          XETO_FW_PORT{1, 0, 0, 69, 0, nullptr}, XETO_FW_PORT{1, 0, 4, 69, 0, nullptr},
          XETO_FW_PORT{1, 0, 1, 0, 0, nullptr}, XETO_FW_PORT{1, 1, 1, 69, 65536, nullptr}}) {
        EXPECT_EQ(XETOFwPortAppend(&bad, &list), -1);
    }
    // A refused record is never appended, so the list stays empty.
    EXPECT_EQ(list, nullptr);
}

TEST(FirewallPorts, TextParsedBack) {
    struct Case {
        const char *text;
        int count;
    };
    for (const Case c :
         {Case{"69/udp", 1}, Case{"5000:5001,80/tcp,udp", 2}, Case{"", -1}, Case{"69", -1},
          Case{"69/icmp", -1}, Case{"0/tcp", -1}, Case{"70000/tcp", -1}, Case{"1:/tcp", -1},
          Case{",/tcp", -1}, Case{"80/tcp,", -1}}) {
        XETO_FW_PORT *list = nullptr;
        // The return value is the entry count, with -1 on any malformed text. Accepted texts must
        // format back identically.
        EXPECT_EQ(XETOFwPortTextParse(c.text, &list), c.count) << c.text;
        if (c.count > 0) {
            EXPECT_EQ(text_of(list, 2048), c.text);
        } else {
            EXPECT_EQ(list, nullptr);
        }
    }
}
