// Adding and removing name-service sources in /etc/nsswitch.conf, on a
// private /etc.
#include "system/nsswitch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/error.h"
#include "support/private_mounts.h"
#include "system_test_util.h"

namespace {

struct Case {
    const char *before;
    const char *db;
    const char *source;
    int enable;
    const char *after;  // the whole file afterwards
};

const Case kCases[] = {
    // Added at the end of the first line of the database only.
    {"passwd: files\ngroup: files\n", "passwd", "ldap", 1, "passwd: files ldap\ngroup: files\n"},
    {"passwd:\n", "passwd", "ldap", 1, "passwd: ldap\n"},
    // Already there as a word: unchanged; a longer word does not count.
    {"passwd: files ldap winbind\n", "passwd", "ldap", 1, "passwd: files ldap winbind\n"},
    {"passwd: files ldapx\n", "passwd", "ldap", 1, "passwd: files ldapx ldap\n"},
    // Removed with its leading blank, wherever it stands.
    {"passwd: files ldap winbind\n", "passwd", "ldap", 0, "passwd: files winbind\n"},
    {"passwd: files winbind\n", "passwd", "winbind", 0, "passwd: files\n"},
    {"passwd:ldap files\n", "passwd", "ldap", 0, "passwd: files\n"},
    {"passwd: files ldapx\n", "passwd", "ldap", 0, "passwd: files ldapx\n"},
    // The database name must begin the line and end at the colon.
    {"shadowx: files\nshadow: files\n", "shadow", "ldap", 1,
     "shadowx: files\nshadow: files ldap\n"},
};

using Nsswitch = systest::PrivateMountTest;

TEST_F(Nsswitch, Table) {
    for (const Case &c : kCases) {
        EXPECT_TRUE(xeto::test::InPrivateMounts(
            {"/etc"},
            [&c] {
                std::ofstream(kNsswitchConf) << c.before;
                EXPECT_EQ(XETONsswitchSetSource(c.db, c.source, c.enable), 0);
                EXPECT_EQ(systest::ReadFile(kNsswitchConf), c.after);
            }))
            << c.before << c.db << " " << c.source << " " << c.enable;
    }
}

TEST_F(Nsswitch, MissingFileIsMadeFromDefaults) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/etc", "/etc.defaults"}, [] {
        std::ofstream(kNsswitchDefaults) << "passwd: files\n";
        ASSERT_EQ(XETONsswitchSetSource("passwd", "winbind", 1), 0);
        EXPECT_EQ(systest::ReadFile(kNsswitchConf), "passwd: files winbind\n");
        EXPECT_EQ(systest::ReadFile(kNsswitchDefaults), "passwd: files\n");
    }));
}

TEST_F(Nsswitch, Failures) {
    EXPECT_TRUE(xeto::test::InPrivateMounts({"/etc", "/etc.defaults"}, [] {
        // Neither the file nor its defaults.
        EXPECT_EQ(XETONsswitchSetSource("passwd", "ldap", 1), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_OPEN);
        std::ofstream(kNsswitchConf) << "passwd: files\n";
        EXPECT_EQ(XETONsswitchSetSource("group", "ldap", 1), -1);
        EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_NOT_FOUND);
        EXPECT_EQ(XETONsswitchSetSource("passwd", "", 1), -1);
        EXPECT_EQ(XETONsswitchSetSource("passwd", "ldap", 2), -1);
        EXPECT_EQ(systest::ReadFile(kNsswitchConf), "passwd: files\n");
    }));
}

}  // namespace
