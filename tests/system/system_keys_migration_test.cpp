// Migration steps of single system configuration keys, run through the
// real updater in the sandbox (rows of the migration fixture).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "support/migration_fixture.h"
#include "support/migration_rows.h"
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
                MaxLanPort("Failed"), kBootStepFailed, CheckUnread("support_pci_wifi", "0x0900")}},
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

const SyslogLine kNoNtpd = Err(
    "updater_lib:N Failed to get run_ntpd in /etc/xetoinfo.conf. [0x2000 file_get_key_value:N]");
SyslogLine NtpdDone(int err) {
    return Err("updater_lib:N updater: UpdateNtpToNtpd, err=" + std::to_string(err));
}
const std::vector<SyslogLine> kNoWarningKeys = {
    Err("updater_lib:N Failed to get key usb_disk_warning_percent from file /etc/xetoinfo.conf."),
    Err("libconfigupdate:N failed to exec 3767")};

// UpdateNtpToNtpd (row 2520) and UpdateNtpdToNtpClient (row 2615): the time
// switch moves from run_ntpdate over run_ntpd to run_ntp_client, and the
// server switch is added switched off.
// The zone step where the system configuration file cannot be written:
// the zone is applied, its name not stored.
std::vector<SyslogLine> ZoneKeyUnwritable(std::vector<SyslogLine> lines) {
    const SyslogLine applied{LOG_WARNING, std::string("update zoneinfo: ") + kFactoryZone};
    const auto it = std::find(lines.begin(), lines.end(), applied);
    if (it != lines.end()) {
        lines.insert(it + 1, Err("XETOZoneSet(121): set key value failed for timezone [UTC]"));
    }
    return lines;
}

const MigrationCase kNtpRows[] = {
    {.name = "ntpdate_becomes_ntp_client",
     .before = {{kInfo, "run_ntpdate=\"yes\"\nconfigured=\"yes\"\n" + kWarnings}},
     .version = VersionFile(2520),
     .after = {{kInfo, "configured=\"yes\"\n" + kWarningsRotated +
                           "run_ntp_client=\"yes\"\nrun_ntp_server=\"no\"\n"}},
     .syslog = ServiceRunBare(2520, {{2520, {NtpdDone(0)}}})},
    {.name = "ntpd_becomes_ntp_client_in_place",
     .before = {{kInfo, "run_ntpd=\"no\"\nrun_ntp_server=\"yes\"\n" + kWarnings}},
     .version = VersionFile(2615),
     .after = {{kInfo, "run_ntp_server=\"no\"\n" + kWarningsRotated + "run_ntp_client=\"no\"\n"}},
     .syslog = ServiceRunBare(2615)},
    // Without a time switch: both reads are logged, the server switch is
    // still written, and the steps succeed.
    {.name = "ntp_switches_absent",
     .before = {{kInfo, "configured=\"yes\"\n"}},
     .version = VersionFile(2520),
     .after = {{kInfo, "configured=\"yes\"\nrun_ntp_server=\"no\"\n"}},
     .status = 255,
     .syslog = ServiceRunBare(
         2520, {{2520,
                 {Err("updater_lib:N Failed to get run_ntpdate in /etc/xetoinfo.conf.[0x2000 "
                      "file_get_key_value:N]"),
                  NtpdDone(0)}},
                {2615, {kNoNtpd}},
                {3767, kNoWarningKeys}})},
    // A system configuration file with a line too long for any reader
    // (damaged): the switch is read from before it, but the file cannot be
    // rewritten, so run_ntpd stays where it is and the step fails.
    {.name = "ntp_unreadable_system_file",
     .before = {{kInfo, "run_ntpd=\"yes\"\n" + std::string(70000, 'x')}},
     .version = VersionFile(2615),
     .status = 255,
     .syslog = ZoneKeyUnwritable(ServiceRunBare(
         2615,
         {{2615,
           {Err("updater_lib:N Failed to add run_ntp_client in /etc/xetoinfo.conf. [0x0B00 "
                "file_set_key_value:N]"),
            Err("updater_lib:N Failed to add run_ntp_server in /etc/xetoinfo.conf. [0x0B00 "
                "file_set_key_value:N]"),
            Err("libconfigupdate:N failed to exec 2615")}},
          {3157, {CheckUnread("ldapbinded", "0x0A00"), CheckUnread("domainjoined", "0x0A00")}},
          {3767,
           {Err("updater_lib:N Failed to get key usb_disk_warning_percent from file "
                "/etc/xetoinfo.conf."),
            Err("libconfigupdate:N failed to exec 3767")}}}))},
};

// UpdateWarningPercent (row 3767): one rotation per run.
const MigrationCase kWarningRows[] = {
    {.name = "warning_percent_rotated",
     .before = {{kInfo, "configured=\"yes\"\n" + kWarnings}},
     .version = VersionFile(3767),
     .after = {{kInfo, "configured=\"yes\"\n" + kWarningsRotated}},
     .syslog = ServiceRun(3767)},
    // A second run (the same pre-upgrade build at a later phase "all" or a
    // re-run) rotates once more.
    {.name = "warning_percent_rotated_again",
     .before = {{kInfo, kWarningsRotated}},
     .version = VersionFile(3767),
     .after = {{kInfo,
                "usb_disk_warning_percent=\"3\"\nsdcard_warning_percent=\"1\"\n"
                "esata_disk_warning_percent=\"2\"\nusb_partition_warning_percent=\"6\"\n"
                "sdcard_partition_warning_percent=\"4\"\nesata_partition_warning_percent=\"5\"\n"}},
     .syslog = ServiceRun(3767)},
    // One key missing: nothing is rewritten, so no threshold is lost.
    {.name = "warning_percent_key_missing_keeps_all",
     .before = {{kInfo, kWarnings.substr(0, kWarnings.rfind("esata_partition"))}},
     .version = VersionFile(3767),
     .status = 255,
     .syslog = ServiceRun(
         3767, {{3767,
                 {Err("updater_lib:N Failed to get key esata_partition_warning_percent from "
                      "file /etc/xetoinfo.conf."),
                  Err("libconfigupdate:N failed to exec 3767")}}})},
    {.name = "warning_percent_not_run_after_3767",
     .before = {{kInfo, kWarnings}},
     .version = VersionFile(3768),
     .syslog = ServiceRun(3768)},
};

// UpdateDomainDns (row 2615): the stored domain DNS server becomes the
// static resolver setting.
const MigrationCase kDomainDnsRows[] = {
    {.name = "domain_dns_becomes_static_resolver",
     .before = {{kInfo, "domain_dns=\"192.168.1.5\"\nrun_ntp_client=\"yes\"\n" + kWarnings},
                {"/etc/resolv.conf", "nameserver 10.0.0.1\n"}},
     .version = VersionFile(2615),
     .after = {{kInfo, "run_ntp_client=\"yes\"\n" + kWarningsRotated +
                           "run_ntp_server=\"no\"\ndns_mode=\"static\"\n"},
               {"/etc/resolv.conf", "nameserver\t192.168.1.5\n"}},
     .syslog = ServiceRunBare(2615, {{2615, {kNoNtpd}}})},
    {.name = "domain_dns_ipv6_without_resolver_file",
     .before = {{kInfo, "domain_dns=\"2001:db8::53\"\n" + kWarnings}},
     .version = VersionFile(2615),
     .after = {{kInfo, kWarningsRotated + "run_ntp_server=\"no\"\ndns_mode=\"static\"\n"},
               {"/etc/resolv.conf", "nameserver\t2001:db8::53\n"}},
     .syslog = ServiceRunBare(2615, {{2615, {kNoNtpd}}})},
    // The resolver already holds exactly that list: it is not replaced.
    {.name = "domain_dns_resolver_already_current",
     .before = {{kInfo, "domain_dns=\"10.0.0.1\"\n" + kWarnings},
                {"/etc/resolv.conf", "nameserver\t10.0.0.1\n"}},
     .version = VersionFile(2615),
     .after = {{kInfo, kWarningsRotated + "run_ntp_server=\"no\"\ndns_mode=\"static\"\n"}},
     .syslog = ServiceRunBare(2615, {{2615, {kNoNtpd}}})},
    // An empty or invalid value is dropped and changes nothing else.
    {.name = "domain_dns_empty_dropped",
     .before = {{kInfo, "domain_dns=\"\"\n" + kWarnings},
                {"/etc/resolv.conf", "nameserver 10.0.0.1\n"}},
     .version = VersionFile(2615),
     .after = {{kInfo, kWarningsRotated + "run_ntp_server=\"no\"\n"}},
     .status = 255,
     .syslog = ServiceRunBare(
         2615, {{2615, {kNoNtpd}}, {2615, {Err("libconfigupdate:N failed to exec 2615")}}})},
    {.name = "domain_dns_invalid_dropped",
     .before = {{kInfo, "domain_dns=\"dns.example\"\n" + kWarnings}},
     .version = VersionFile(2615),
     .after = {{kInfo, kWarningsRotated + "run_ntp_server=\"no\"\n"}},
     .status = 255,
     .syslog = ServiceRunBare(
         2615, {{2615, {kNoNtpd}}, {2615, {Err("libconfigupdate:N failed to exec 2615")}}})},
    // The resolver cannot be replaced (a folder stands where its previous
    // version would be kept): the setting stays for the next run and the
    // staging file is gone.
    {.name = "domain_dns_kept_when_not_applied",
     .before = {{kInfo, "domain_dns=\"10.0.0.9\"\n" + kWarnings},
                {"/etc/resolv.conf", "nameserver 10.0.0.1\n"},
                {"/etc/resolv.conf.update/keep", "x\n"}},
     .version = VersionFile(2615),
     .after = {{kInfo, "domain_dns=\"10.0.0.9\"\n" + kWarningsRotated +
                           "run_ntp_server=\"no\"\ndns_mode=\"static\"\n"}},
     .status = 255,
     .syslog = ServiceRunBare(2615, {{2615, {kNoNtpd}},
                                     {2615,
                                      {Err("net_dns_static_set:N rename /etc/resolv.conf to "
                                           "/etc/resolv.conf.update failed: Is a directory"),
                                       Err("libconfigupdate:N failed to exec 2615")}}})},
};

// MigrateSetConfigureToNo (boot table, every storage phase): the wizard
// runs again unless an installation marker says it finished.
constexpr char kSpace[] = "before_space_assemble";
const SyslogLine kConfiguredNo =
    Err("updater_lib:N [MigrateSetConfigureToNo] Success to set 'configured' of /etc/xetoinfo.conf "
        "to no");
// Without defaults and file-sharing settings the domain step can tell
// neither whether the model supports domains nor whether it is a member.
const std::vector<SyslogLine> kDomainUnknown = {
    CheckUnread("supportdomain", "0x0900"),
    Err("updater_lib:N Failed to WINIQuery1.[0x2200 file_get_section:N]"),
    CheckUnread("supportdomain", "0x0900"),
    Err("updater_lib:N Failed to WINIQuery1.[0x2200 file_get_section:N]"),
    Err("updater_lib:N [MigrateCheckDomainConf] Skip removing domain config (is_support: 0, "
        "is_enabled: 0)")};
std::vector<SyslogLine> SpaceRun(bool configured) {
    std::vector<SyslogLine> lines{Started(kSpace)};
    if (configured) lines.push_back(kConfiguredNo);
    lines.insert(lines.end(), kDomainUnknown.begin(), kDomainUnknown.end());
    return lines;
}
const MigrationCase kConfigureRows[] = {
    {.name = "configured_set_to_no",
     .before = {{kInfo, "configured=\"yes\"\nmaxlanport=\"2\"\n"}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .after = {{kInfo, "configured=\"no\"\nmaxlanport=\"2\"\n"}},
     .syslog = SpaceRun(true)},
    {.name = "configured_kept_after_grinst",
     .before = {{kInfo, "configured=\"yes\"\n"}, {"/.GRINST_OK", ""}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .syslog = SpaceRun(false)},
    {.name = "configured_kept_after_webinst",
     .before = {{kInfo, "configured=\"yes\"\n"}, {"/.WEBINST_OK", ""}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .syslog = SpaceRun(false)},
    // A folder of the marker's name is no marker.
    {.name = "configured_set_despite_marker_folder",
     .before = {{"/.WEBINST_OK/x", ""}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .after = {{kInfo, "configured=\"no\"\n"}},
     .syslog = SpaceRun(true)},
};

TEST_P(MigrationTest, SystemKeys) {
    RunMigrationCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(MaxLanPort, MigrationTest, ::testing::ValuesIn(kMaxLanPortRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Nfsv4, MigrationTest, ::testing::ValuesIn(kNfsv4Rows), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Ntp, MigrationTest, ::testing::ValuesIn(OnFactory(kNtpRows)),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(WarningPercent, MigrationTest,
                         ::testing::ValuesIn(OnFactory(kWarningRows)), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(DomainDns, MigrationTest, ::testing::ValuesIn(OnFactory(kDomainDnsRows)),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Configure, MigrationTest, ::testing::ValuesIn(kConfigureRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(SataDeepSleep, MigrationTest, ::testing::ValuesIn(kSataDeepSleepRows),
                         MigrationCaseName);

}  // namespace
}  // namespace xeto::test
