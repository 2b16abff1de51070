// Migration steps of single system configuration keys, run through the
// real updater in the sandbox (rows of the migration fixture).
#include <gtest/gtest.h>

#include "support/migration_fixture.h"
#include "support/migration_walk.h"

namespace xeto::test {
namespace {

constexpr char kInfo[] = "/etc/xetoinfo.conf";
constexpr char kDefaults[] = "/etc.defaults/xetoinfo.conf";
// Emptied at every network phase; present on every appliance.
constexpr char kDpkgStatus[] = "/var/lib/dpkg/status";

// A build newer than every row of the version table: only the build-0 rows
// of both tables run.
constexpr int kNewest = 3800;

SyslogLine Started(const char *event) {
    return Err(
        "libconfigupdate:N Original info before upgrade, zpxversion: 3800, "
        "smallfixnumber: -1, event: " +
        std::string(event));
}

constexpr char kNet[] = "before_network_start";
constexpr char kSvc[] = "before_service_start";

SyslogLine MaxLanPort(const char *outcome) {
    return Err(std::string("updater_lib:N [MigrateCheckInfoMaxLanPort] ") + outcome + " !");
}

const SyslogLine kBootStepFailed =
    Err("libconfigupdate:N failed to update config for version: 3800");

// MigrateCheckInfoMaxLanPort: the defaults' "maxlanport" into the system
// configuration, at every network phase.
const MigrationCase kMaxLanPortRows[] = {
    {.name = "maxlanport_replaced_from_defaults",
     .before = {{kDpkgStatus, ""},
                {kInfo, "maxlanport=\"1\"\nconfigured=\"yes\"\n"},
                {kDefaults, "support_pci_wifi=\"no\"\nmaxlanport=\"4\"\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .after = {{kInfo, "maxlanport=\"4\"\nconfigured=\"yes\"\n"}},
     .syslog = {Started(kNet), MaxLanPort("Success")}},
    {.name = "maxlanport_appended",
     .before = {{kDpkgStatus, ""}, {kInfo, "configured=\"yes\"\n"}, {kDefaults, "maxlanport=4\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .after = {{kInfo, "configured=\"yes\"\nmaxlanport=\"4\"\n"}},
     .syslog = {Started(kNet), MaxLanPort("Success")}},
    {.name = "maxlanport_empty_in_defaults_is_copied",
     .before = {{kDpkgStatus, ""}, {kInfo, "maxlanport=\"2\"\n"}, {kDefaults, "maxlanport=\"\"\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .after = {{kInfo, "maxlanport=\"\"\n"}},
     .syslog = {Started(kNet), MaxLanPort("Success")}},
    {.name = "maxlanport_creates_a_missing_system_file",
     .before = {{kDpkgStatus, ""}, {kDefaults, "maxlanport=\"4\"\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .after = {{kInfo, "maxlanport=\"4\"\n"}},
     .syslog = {Started(kNet), MaxLanPort("Success")}},
    {.name = "maxlanport_absent_from_defaults_fails",
     .before = {{kDpkgStatus, ""},
                {kInfo, "maxlanport=\"2\"\n"},
                {kDefaults, "support_pci_wifi=\"no\"\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = {Started(kNet),
                Err("updater_lib:N [MigrateCheckInfoMaxLanPort] failed to get maxlanport from "
                    "/etc.defaults/xetoinfo.conf errno=[0x2000 file_get_key_value:N]"),
                MaxLanPort("Failed"), kBootStepFailed}},
    {.name = "maxlanport_defaults_missing_fails",
     .before = {{kDpkgStatus, ""}, {kInfo, "maxlanport=\"2\"\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = {Started(kNet),
                Err("updater_lib:N [MigrateCheckInfoMaxLanPort] failed to get maxlanport from "
                    "/etc.defaults/xetoinfo.conf errno=[0x0900 file_get_key_value:N]"),
                MaxLanPort("Failed"), kBootStepFailed}},
    // Binary, half-written defaults: no complete "maxlanport" line, nothing
    // is written.
    {.name = "maxlanport_malformed_defaults_fails",
     .before = {{kDpkgStatus, ""},
                {kInfo, "maxlanport=\"2\"\n"},
                {kDefaults, std::string("\x7f"
                                        "ELF\x01\x00\xff\xfe maxlanport",
                                        19)}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = {Started(kNet),
                Err("updater_lib:N [MigrateCheckInfoMaxLanPort] failed to get maxlanport from "
                    "/etc.defaults/xetoinfo.conf errno=[0x2000 file_get_key_value:N]"),
                MaxLanPort("Failed"), kBootStepFailed}},
    // A value that does not fit the step's buffer is refused, not cut.
    {.name = "maxlanport_too_long_fails",
     .before = {{kDpkgStatus, ""},
                {kInfo, "maxlanport=\"2\"\n"},
                {kDefaults, "maxlanport=\"" + std::string(40, '9') + "\"\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = {Started(kNet),
                Err("updater_lib:N [MigrateCheckInfoMaxLanPort] failed to get maxlanport from "
                    "/etc.defaults/xetoinfo.conf errno=[0x0100 file_get_key_value:N]"),
                MaxLanPort("Failed"), kBootStepFailed}},
};

// MigrateRemoveSataDeepSleep: the deep-sleep keys go where the defaults do
// not define them, at every service phase.
const MigrationCase kSataDeepSleepRows[] = {
    {.name = "deep_sleep_keys_removed",
     .before = {{kInfo,
                 "sata_deep_sleep_en=\"yes\"\nconfigured=\"yes\"\nsatadeepsleeptimer=\"20\"\n"},
                {kDefaults, "maxlanport=\"4\"\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .after = {{kInfo, "configured=\"yes\"\n"}},
     .status = 255,
     .syslog = ServiceWalk(kNewest)},
    {.name = "deep_sleep_kept_when_defaults_define_it",
     .before = {{kInfo, "sata_deep_sleep_en=\"yes\"\nsatadeepsleeptimer=\"20\"\n"},
                {kDefaults, "sata_deep_sleep_en=\"no\"\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = ServiceWalk(kNewest)},
    {.name = "deep_sleep_kept_when_defaults_missing",
     .before = {{kInfo, "sata_deep_sleep_en=\"yes\"\nsatadeepsleeptimer=\"20\"\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = ServiceWalk(kNewest)},
    // Defined but too long for the step's 8-byte buffer: a read error, which
    // keeps the settings.
    {.name = "deep_sleep_kept_when_defaults_unreadable",
     .before = {{kInfo, "sata_deep_sleep_en=\"yes\"\n"},
                {kDefaults, "sata_deep_sleep_en=\"yes-please\"\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = ServiceWalk(kNewest)},
    {.name = "deep_sleep_absent_changes_nothing",
     .before = {{kInfo, "configured=\"yes\"\n"}, {kDefaults, "maxlanport=\"4\"\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = ServiceWalk(kNewest)},
};

constexpr char kNfs[] = "/etc/nfs/xeto_nfs_conf";

// UpdateNfsv4Enable (row 3792): an unquoted nfsv4_enable=yes only where the
// key is absent; a second run finds it and changes nothing more.
const MigrationCase kNfsv4Rows[] = {
    {.name = "nfsv4_added_when_absent",
     .before = {{kNfs, "nfs_enable=\"yes\"\n"}},
     .event = kSvc,
     .version = VersionFile(3792),
     .after = {{kNfs, "nfs_enable=\"yes\"\nnfsv4_enable=yes\n"}},
     .status = 255,
     .syslog = ServiceWalk(3792)},
    {.name = "nfsv4_present_value_kept",
     .before = {{kNfs, "nfsv4_enable=no\nnfs_enable=\"yes\"\n"}},
     .event = kSvc,
     .version = VersionFile(3792),
     .status = 255,
     .syslog = ServiceWalk(3792)},
    // Longer than three characters: a read error, so the value stays.
    {.name = "nfsv4_unreadable_value_kept",
     .before = {{kNfs, "nfsv4_enable=\"true\"\n"}},
     .event = kSvc,
     .version = VersionFile(3790),
     .status = 255,
     .syslog = ServiceWalk(3790)},
    {.name = "nfsv4_no_file_none_made",
     .before = {{kInfo, "configured=\"yes\"\n"}},
     .event = kSvc,
     .version = VersionFile(3792),
     .status = 255,
     .syslog = ServiceWalk(3792)},
    // A newer pre-upgrade build does not run the row.
    {.name = "nfsv4_not_run_after_3792",
     .before = {{kNfs, "nfs_enable=\"yes\"\n"}},
     .event = kSvc,
     .version = VersionFile(3793),
     .status = 255,
     .syslog = ServiceWalk(3793)},
};

TEST_P(MigrationTest, SystemKeys) {
    RunMigrationCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(MaxLanPort, MigrationTest, ::testing::ValuesIn(kMaxLanPortRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Nfsv4, MigrationTest, ::testing::ValuesIn(kNfsv4Rows), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(SataDeepSleep, MigrationTest, ::testing::ValuesIn(kSataDeepSleepRows),
                         MigrationCaseName);

}  // namespace
}  // namespace xeto::test
