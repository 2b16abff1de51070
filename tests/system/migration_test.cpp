// The configuration migration run mode (`updater -c EVENT -p VERSIONFILE`)
// through the table-driven migration fixture: the engine's own behaviour,
// and the fixture's checks of files and stub programs.
#include "support/migration_fixture.h"
#include "support/migration_walk.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace xeto::test {
namespace {

// A small but realistic configuration tree that no engine failure may touch.
const std::map<std::string, std::string> kConfig = {
    {"/etc/xetoinfo.conf", "maxlanport=\"2\"\nrun_ntpdate=\"yes\"\nconfigured=\"yes\"\n"},
    {"/etc.defaults/xetoinfo.conf", "maxlanport=\"2\"\nsupport_pci_wifi=\"no\"\n"},
    {"/etc/nfs/xeto_nfs_conf", "nfsv4_enable=no\n"},
};

const MigrationCase kEngineRows[] = {
    {.name = "unknown_event_runs_nothing",
     .before = kConfig,
     .event = "before_lunch",
     .version = VersionFile(2170),
     .status = 255,
     .syslog = {Err("libconfigupdate:N bad parameters: before_lunch")}},
    // The event is checked before the version file is read.
    {.name = "unknown_event_before_missing_version_file",
     .before = kConfig,
     .event = "Before_service_start",
     .status = 255,
     .syslog = {Err("libconfigupdate:N bad parameters: Before_service_start")}},
    {.name = "version_file_missing",
     .before = kConfig,
     .event = "before_service_start",
     .status = 255,
     .syslog = {Err("libconfigupdate:N failed to get buildnumber from /tmp/pre-upgrade/VERSION")}},
    {.name = "version_file_without_buildnumber",
     .before = kConfig,
     .event = "before_network_start",
     .version = "smallfixnumber=\"2\"\n",
     .status = 255,
     .syslog = {Err("libconfigupdate:N failed to get buildnumber from /tmp/pre-upgrade/VERSION")}},
    {.name = "version_not_a_number",
     .before = kConfig,
     .event = "before_service_start",
     .version = "buildnumber=\"v3800\"\n",
     .status = 255,
     .syslog = {Err("libconfigupdate:N bad original version number: v3800, event: "
                    "before_service_start")}},
    {.name = "version_zero",
     .before = kConfig,
     .event = "all",
     .version = VersionFile(0),
     .status = 255,
     .syslog = {Err("libconfigupdate:N bad original version number: 0, event: all")}},
    // A failing step of the version table (3767: the warning thresholds are
    // missing) fails the run, and the boot table still runs after it: the
    // deep-sleep keys that the defaults do not define are removed.
    {.name = "boot_table_runs_after_version_table_fails",
     .before = {{"/etc/xetoinfo.conf",
                 "sata_deep_sleep_en=\"yes\"\nconfigured=\"yes\"\nsatadeepsleeptimer=\"20\"\n"},
                {"/etc.defaults/xetoinfo.conf", "maxlanport=\"2\"\n"}},
     .event = "before_service_start",
     .version = VersionFile(3767),
     .after = {{"/etc/xetoinfo.conf", "configured=\"yes\"\n"}},
     .status = 255,
     .syslog =
         WithAlwaysSteps({Err("libconfigupdate:N Original info before upgrade, zpxversion: 3767, "
                              "smallfixnumber: -1, event: before_service_start"),
                          Err("libconfigupdate:N update config for version: 3767"),
                          Err("updater_lib:N Failed to get key usb_disk_warning_percent from file "
                              "/etc/xetoinfo.conf."),
                          Err("libconfigupdate:N failed to exec 3767"),
                          Err("libconfigupdate:N update config for version: 3768"),
                          Err("libconfigupdate:N update config for version: 3790"),
                          Err("libconfigupdate:N update config for version: 3792"),
                          Err("libconfigupdate:N update config for version: 3798")})},
    // No row of either table runs at this phase: both tables succeed and no
    // file changes.
    {.name = "kavmd_phase_changes_nothing",
     .before = kConfig,
     .event = "before_kavmd_start",
     .version = VersionFile(2170, 3),
     .syslog = {Err("libconfigupdate:N Original info before upgrade, zpxversion: 2170, "
                    "smallfixnumber: 3, event: before_kavmd_start")}},
};

TEST_P(MigrationTest, Engine) {
    RunMigrationCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Rows, MigrationTest, ::testing::ValuesIn(kEngineRows), MigrationCaseName);

// ---- the fixture's own checks ------------------------------------------------

class MigrationFixture : public ApplianceTest {};

// Stub programs record every call with its arguments, blanks and line feeds
// included, and then do what the row says.
TEST_F(MigrationFixture, StubCallsAreRecordedInOrder) {
    RunMigrationCase({.name = "stubs",
                      .status = 3,
                      .stubs = {{"/bin/hostname"}, {"/sbin/initctl", "exit 3\n"}},
                      .calls = {{"/bin/hostname", "nas 1"},
                                {"/bin/hostname", "a\nb", ""},
                                {"/sbin/initctl", "reload", "syslog-ng"}},
                      .command = {"/bin/sh", "-c",
                                  "/bin/hostname 'nas 1' && hostname 'a\nb' '' && "
                                  "/sbin/initctl reload syslog-ng"}});
}

// A row fails when a file changes, appears or goes without the row naming
// it, and when a named file does not hold the expected text.
const MigrationCase kChangesUnnamedFile = {.name = "changes_unnamed_file",
                                           .before = {{"/etc/a", "1\n"}},
                                           .command = {"/bin/sh", "-c", "echo 2 > /etc/a"}};
const MigrationCase kAddsUnnamedFile = {.name = "adds_unnamed_file",
                                        .command = {"/bin/sh", "-c", "echo x > /etc/new"}};
const MigrationCase kRemovesUnnamedFile = {.name = "removes_unnamed_file",
                                           .before = {{"/etc/a", "1\n"}},
                                           .command = {"/bin/rm", "/etc/a"}};
const MigrationCase kWrongText = {.name = "wrong_text",
                                  .before = {{"/etc/a", "1\n"}},
                                  .after = {{"/etc/a", "3\n"}},
                                  .command = {"/bin/sh", "-c", "echo 2 > /etc/a"}};
const MigrationCase kUnexpectedCall = {
    .name = "unexpected_call", .stubs = {{"/bin/hostname"}}, .command = {"/bin/hostname", "x"}};

TEST_F(MigrationFixture, UndeclaredChangesFailTheRow) {
    EXPECT_NONFATAL_FAILURE(RunMigrationCase(kChangesUnnamedFile),
                            "/etc/a changed but the row does not say so");
    EXPECT_NONFATAL_FAILURE(RunMigrationCase(kAddsUnnamedFile),
                            "/etc/new appeared but the row does not name it");
    EXPECT_NONFATAL_FAILURE(RunMigrationCase(kRemovesUnnamedFile),
                            "/etc/a disappeared but the row does not name it");
    EXPECT_NONFATAL_FAILURE(RunMigrationCase(kWrongText), "in /etc/a");
    EXPECT_NONFATAL_FAILURE(RunMigrationCase(kUnexpectedCall), "stub calls:");
}

}  // namespace
}  // namespace xeto::test
