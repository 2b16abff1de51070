// The advanced file-sharing settings and the Windows-domain membership.
#include "system/smb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/error.h"
#include "system_test_util.h"

namespace {

using Smb = systest::PrivateMountTest;

// The value is read from the first [global] section only, with its quotes removed. The rewrite
// touches only that section's lines: each becomes four spaces plus key=value with the spaces
// around "=" dropped, as "wins = no" shows. The [homes] line, the comment lines and the second
// [global] stay as written.
TEST_F(Smb, RegisterNicReadAndWritten) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/usr/xeto"}, [] {
        // The assertion expects the etc folder not to exist yet in the private view, so the test
        // makes it before any config file is read or written there.
        ASSERT_EQ(mkdir("/usr/xeto/etc", 0755), 0);
        SmbInfoAdv info{};
        // No file yet: nothing is set.
        ASSERT_EQ(XETOSmbInfoAdvGet(&info), 0);
        EXPECT_STREQ(info.szRegisterNic, "");
        systest::WriteFile(kSmbInfoConf,
                           "# kept\n[homes]\nregister nic=x\n[global]\nwins = no\n"
                           "register nic = \"eth0,eth1\"\n; note\n[global]\nregister nic=y\n");
        ASSERT_EQ(XETOSmbInfoAdvGet(&info), 0);
        EXPECT_STREQ(info.szRegisterNic, "eth0,eth1");
        std::strcpy(info.szRegisterNic, "eth1");
        ASSERT_EQ(XETOSmbInfoAdvSet(&info, SMB_INFO_GROUP_DOMAIN), 0);
        EXPECT_EQ(systest::ReadFile(kSmbInfoConf),
                  "# kept\n[homes]\nregister nic=x\n[global]\n    wins=no\n"
                  "    register nic=eth1\n; note\n[global]\nregister nic=y\n");
        // A successful rewrite leaves no temporary file behind.
        EXPECT_NE(access(kSmbInfoConfTmp, F_OK), 0);
        // A group other than SMB_INFO_GROUP_DOMAIN is refused with CORA_ERR_BAD_PARAMETER.
        EXPECT_EQ(XETOSmbInfoAdvSet(&info, 1), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    }));
}

// With no [global] section, one is appended. The unterminated last line gets its line feed first,
// so "browseable=no" and "[global]" stay on separate lines.
TEST_F(Smb, RegisterNicAddedToAFileWithoutGlobal) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/usr/xeto"}, [] {
        ASSERT_EQ(mkdir("/usr/xeto/etc", 0755), 0);
        systest::WriteFile(kSmbInfoConf, "[homes]\nbrowseable=no");
        SmbInfoAdv info{};
        std::strcpy(info.szRegisterNic, "eth0");
        ASSERT_EQ(XETOSmbInfoAdvSet(&info, SMB_INFO_GROUP_DOMAIN), 0);
        EXPECT_EQ(systest::ReadFile(kSmbInfoConf),
                  "[homes]\nbrowseable=no\n[global]\n    register nic=eth0\n");
        // A value longer than the record holds is refused, not cut.
        systest::WriteFile(kSmbInfoConf, "[global]\nregister nic=" + std::string(1024, 'e') + "\n");
        // The 1024-byte value is refused with CORA_ERR_BUFFER_TOO_SMALL rather than returned cut
        // short.
        EXPECT_EQ(XETOSmbInfoAdvGet(&info), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BUFFER_TOO_SMALL);
    }));
}

// Lines at the readers' bounds (64 KiB a line, 1023 bytes a header, line
// feeds included): a rewrite that keeps every line within them succeeds; one
// that would write a longer line, or a file whose header is already past
// its bound, is refused and the file stays as it was.
TEST_F(Smb, RegisterNicRewriteKeepsLinesWithinTheReadersBounds) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/usr/xeto"}, [] {
        ASSERT_EQ(mkdir("/usr/xeto/etc", 0755), 0);
        const std::string header = "[" + std::string(1021, 'h') + "]";
        struct Case {
            std::string file;
            int code;  // 0, or the refusal's error code
            std::string after;
        };
        const Case cases[] = {
            // "    k=..." is four bytes wider than "k=...": 65532 bytes fit.
            {"[global]\nk=" + std::string(65525, 'v') + "\n", 0,
             "[global]\n    k=" + std::string(65525, 'v') + "\n    register nic=eth0\n"},
            {"[global]\nk=" + std::string(65531, 'v') + "\n", CORA_ERR_WRITE, ""},
            // The last line needs a line feed before the new section.
            {"[homes]\n" + std::string(65536, '#'), CORA_ERR_WRITE, ""},
            {"[homes]\n" + std::string(65535, '#'), 0,
             "[homes]\n" + std::string(65535, '#') + "\n[global]\n    register nic=eth0\n"},
            // A header of 1023 bytes stays so when nothing follows it.
            {"[global]\n" + header, 0, "[global]\n    register nic=eth0\n" + header},
            {"[homes]\n" + header, CORA_ERR_WRITE, ""},
            {"[global]\n[" + std::string(1030, 'h') + "]\n", CORA_ERR_READ, ""},
        };
        // Each case overwrites the same file. A refused case must leave the bytes unchanged and no
        // temporary file, and a successful one must read back "eth0" through the getter.
        for (const Case &c : cases) {
            systest::WriteFile(kSmbInfoConf, c.file);
            SmbInfoAdv info{};
            std::strcpy(info.szRegisterNic, "eth0");
            if (c.code != 0) {
                // The lines run to 64 KiB, so a failure is labelled with the file size rather than
                // the contents.
                EXPECT_EQ(XETOSmbInfoAdvSet(&info, SMB_INFO_GROUP_DOMAIN), -1) << c.file.size();
                EXPECT_EQ(CORAErrorCodeGet(), c.code) << c.file.size();
                EXPECT_EQ(systest::ReadFile(kSmbInfoConf), c.file) << c.file.size();
                EXPECT_NE(access(kSmbInfoConfTmp, F_OK), 0);
                continue;
            }
            ASSERT_EQ(XETOSmbInfoAdvSet(&info, SMB_INFO_GROUP_DOMAIN), 0) << c.file.size();
            EXPECT_EQ(systest::ReadFile(kSmbInfoConf), c.after) << c.file.size();
            SmbInfoAdv back{};
            ASSERT_EQ(XETOSmbInfoAdvGet(&back), 0) << c.file.size();
            EXPECT_STREQ(back.szRegisterNic, "eth0");
        }
    }));
}

// "security = ADS" in capitals and "domain" both count as joined. ADS reports the realm and domain
// reports the workgroup. "user" is not joined and reports the workgroup, or "" when there is none.
// With no security line, or one only outside [global], the call returns -1.
TEST_F(Smb, DomainQuery) {
    struct Case {
        const char *conf;
        int rc;
        int joined;
        const char *name;
    };
    const Case cases[] = {
        {"[global]\n\tsecurity = ADS\n\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n", 0, 1,
         "CORP.EXAMPLE"},
        {"[global]\n\tsecurity = domain\n\tworkgroup = CORP\n", 0, 1, "CORP"},
        {"[global]\n\tsecurity = user\n\tworkgroup = HOME\n", 0, 0, "HOME"},
        {"[global]\n\tsecurity = user\n", 0, 0, ""},
        {"[global]\n\tworkgroup = HOME\n", -1, 0, ""},
        {"[homes]\n\tsecurity = ads\n", -1, 0, ""},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh private mount, so no config file carries over between cases.
        EXPECT_TRUE(xeto::test::InPrivateMounts({"/usr/xeto"}, [&c] {
            ASSERT_EQ(mkdir("/usr/xeto/etc", 0755), 0);
            systest::WriteFile(kSmbConf, c.conf);
            // Starting from "unset" proves that an empty name was actually written by the call.
            char name[256] = "unset";
            int joined = -1;
            ASSERT_EQ(WINIQuery1(name, sizeof name, &joined), c.rc);
            if (c.rc == 0) {
                EXPECT_EQ(joined, c.joined);
                EXPECT_STREQ(name, c.name);
            }
        })) << c.conf;
    }
}

TEST_F(Smb, LeavingTheDomain) {
    // /etc is private as well because XETOWinDomainStateSet writes /etc/xetoinfo.conf.
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/usr/xeto", "/etc", "/tmp"}, [] {
        ASSERT_EQ(mkdir("/usr/xeto/etc", 0755), 0);
        systest::WriteFile(kSmbConf,
                           "[global]\n\tsecurity = ads\n\trealm = C.EX\n\tworkgroup = C\n"
                           "[share]\n\tpath = /v\n");
        WinJoinReq req{};
        req.fWorkgroup = 1;
        std::strcpy(req.szWorkgroup, "WorkGroup");
        ASSERT_EQ(XETOWinJoin1(&req), 0);
        // Joining a workgroup rewrites [global] to security=user plus the new workgroup, with tabs
        // kept and spaces around "=" dropped. The realm line is removed, and [share] keeps its
        // original spacing.
        EXPECT_EQ(systest::ReadFile(kSmbConf),
                  "[global]\n\tsecurity=user\n\tworkgroup=WorkGroup\n[share]\n\tpath = /v\n");
        int joined = -1;
        // A null name with size 0 is accepted when only the joined flag is wanted.
        ASSERT_EQ(WINIQuery1(nullptr, 0, &joined), 0);
        EXPECT_EQ(joined, 0);
        req.fDomain = 1;
        // Setting fDomain alongside fWorkgroup is refused with CORA_ERR_BAD_PARAMETER.
        EXPECT_EQ(XETOWinJoin1(&req), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);

        ASSERT_EQ(XETOWinDomainStateSet(0), 0);
        EXPECT_EQ(systest::ReadFile("/etc/xetoinfo.conf"), "domainjoined=\"no\"\n");
        // Any nonzero state, 5 here, is written as "yes". The file is replaced by that single line
        // each time.
        ASSERT_EQ(XETOWinDomainStateSet(5), 0);
        EXPECT_EQ(systest::ReadFile("/etc/xetoinfo.conf"), "domainjoined=\"yes\"\n");
    }));
}

}  // namespace
