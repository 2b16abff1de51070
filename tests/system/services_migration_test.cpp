// Migration steps of service configuration files (file sharing, SNMP, NTP,
// crontab, package status), run through the real updater in the sandbox
// (rows of the migration fixture).
#include <gtest/gtest.h>

#include "support/migration_fixture.h"
#include "support/migration_walk.h"

namespace xeto::test {
namespace {

constexpr int kNewest = 3800;
constexpr char kNet[] = "before_network_start";
constexpr char kSmbDefaults[] = "/usr/xeto/etc.defaults/smb.conf";
constexpr char kSmb[] = "/usr/xeto/etc/smb.conf";
constexpr char kSmbPasswd[] = "/usr/xeto/etc/private/smbpasswd";
constexpr char kSnmpd[] = "/usr/xeto/etc/snmpd.conf";
constexpr char kInfo[] = "/etc/xetoinfo.conf";
constexpr char kNtp[] = "/etc/ntp.conf";
constexpr char kPool[] = "/etc/ntp.conf.pool";
constexpr char kCrontab[] = "/etc/crontab";
constexpr char kDpkg[] = "/var/lib/dpkg/status";

// UpdateSmbConfMaxProtocol: at every service phase (boot table).
const MigrationCase kSmbConfRows[] = {
    {.name = "smb_max_protocol_removed_whatever_its_value",
     .before = {{kSmbDefaults, "[global]\n\tmax protocol=NT1\n\tworkgroup=WORKGROUP\n"},
                // No cap: not rewritten, spaces and order as they were.
                {kSmb, "[global]\n  workgroup = HOME\n  server string = nas\n[public]\n"}},
     .version = VersionFile(kNewest),
     .after = {{kSmbDefaults, "[global]\n\tworkgroup=WORKGROUP\n"}},
     .status = 255,
     .syslog = ServiceWalk(kNewest, {{"UpdateSmbConfMaxProtocol@boot", {}}})},
    // The live copy is still done when the defaults copy is missing.
    {.name = "smb_defaults_missing_live_done_fails",
     .before = {{kSmb, "[global]\n\tmax protocol=smb2\n[public]\n\tpath=/volume1/public\n"}},
     .version = VersionFile(kNewest),
     .after = {{kSmb, "[global]\n[public]\n\tpath=/volume1/public\n"}},
     .status = 255,
     .syslog = ServiceWalk(
         kNewest,
         {{"UpdateSmbConfMaxProtocol@boot",
           {Err("updater_lib:N CORAFileGetSection(/usr/xeto/etc.defaults/smb.conf, global) fail "
                "(No such file or directory)[0x0900 file_get_section:N]"),
            Err("libconfigupdate:N failed to update config for version: %B")}}})},
    // Binary, without a [global] section: nothing is written.
    {.name = "smb_malformed_conf_fails_unchanged",
     .before = {{kSmbDefaults, "[global]\n\tworkgroup=W\n"},
                {kSmb, std::string("\x7f"
                                   "ELF\x01\x00[glob",
                                   10)}},
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = ServiceWalk(
         kNewest, {{"UpdateSmbConfMaxProtocol@boot",
                    {Err("updater_lib:N CORAFileGetSection(/usr/xeto/etc/smb.conf, global) fail "
                         "(No such file or directory)[0x0900 file_get_key_value:N]"),
                     Err("libconfigupdate:N failed to update config for version: %B")}}})},
};

// UpdateSmbPasswdRemoveLowUid (2198).
const MigrationCase kSmbPasswdRows[] = {
    {.name = "smbpasswd_system_accounts_dropped",
     .before = {{kSmbPasswd,
                 "# users\n\nroot:0:XXXX:AAAA:[U ]:LCT-00000000:\nsvc:1023:X:A:[U ]:LCT-1:\n"
                 "admin:1024:X:A:[U ]:LCT-1:\n  guest:abc:X:\nodd:12x:X:\nempty::X:\n"
                 "big:99999999999999999999999:X:\nnocolon\n"}},
     .version = VersionFile(2198),
     .after = {{kTftpService, kTftpServiceText},
               {kSmbPasswd,
                "# users\n\nadmin:1024:X:A:[U ]:LCT-1:\n  guest:abc:X:\nodd:12x:X:\nempty::X:\n"
                "big:99999999999999999999999:X:\nnocolon\n"},
               {kSnmpd, "rocommunity plov localhost\n"}},
     .status = 255,
     .syslog = ServiceWalk(2198, {{"UpdateSmbPasswdRemoveLowUid", {}}, kSnmpdWrites})},
    // A line longer than any password entry: the read fails, the file stays.
    {.name = "smbpasswd_unreadable_kept",
     .before = {{kSmbPasswd, "root:0:X:\n" + std::string(70000, 'x') + "\n"}},
     .version = VersionFile(2198),
     .after = {{kTftpService, kTftpServiceText}, {kSnmpd, "rocommunity plov localhost\n"}},
     .status = 255,
     .syslog = ServiceWalk(2198, {{"UpdateSmbPasswdRemoveLowUid",
                                   {Err("updater_lib:N read smbpasswd failed (Success) -1"),
                                    Err("libconfigupdate:N failed to exec 2198")}},
                                  kSnmpdWrites})},
};

// Steps that test keys of /etc/xetoinfo.conf log nothing when it exists.
const StepLines kInfoPresent = {{"UpdateSnmpdCommunity", {}}, {"UpdateRecycleBinConf", {}}};

// UpdateSnmpdCommunity (2532).
const MigrationCase kSnmpdRows[] = {
    {.name = "snmpd_running_keeps_config_and_appends",
     .before = {{kInfo, "runsnmpd=\"YES\"\n"}, {kSnmpd, "syslocation rack\n"}},
     .version = VersionFile(2532),
     .after = {{kTftpService, kTftpServiceText},
               {kSnmpd, "syslocation rack\n\nrocommunity plov localhost\n"}},
     .status = 255,
     .syslog = ServiceWalk(2532, kInfoPresent)},
    {.name = "snmpd_off_holds_only_the_line",
     .before = {{kInfo, "runsnmpd=\"no\"\n"}, {kSnmpd, "syslocation rack\n"}},
     .version = VersionFile(2532),
     .after = {{kTftpService, kTftpServiceText}, {kSnmpd, "rocommunity plov localhost\n"}},
     .status = 255,
     .syslog = ServiceWalk(2532, kInfoPresent)},
};

// UpdateNtpConf (3199).
const MigrationCase kNtpRows[] = {
    {.name = "ntp_keeps_the_preferred_server",
     .before = {{kNtp,
                 "logfile /var/log/ntp.log\ndriftfile /etc/ntp.drift\nserver a.pool iburst\n"
                 "fudge 127.127.1.0 stratum 10\nserver b.pool prefer\nrestrict default\n"
                 "includefile /etc/ntp.conf.pool\n"},
                {kPool, "server c.pool\n"},
                {kCrontab, "0 3 * * * root /usr/sbin/ntpdate pool\n1 1 * * * root /bin/true\n"}},
     .version = VersionFile(3199),
     .after = {{kNtp, "restrict default\nserver b.pool prefer\n"},
               {kPool, std::nullopt},
               {kCrontab, "1 1 * * * root /bin/true\n"}},
     .status = 255,
     .syslog = ServiceWalk(3199)},
    // Only the first logfile line goes; a lone server becomes preferred.
    {.name = "ntp_single_server_made_preferred",
     .before = {{kNtp, "logfile a\nlogfile b\nserver x.pool\n"}},
     .version = VersionFile(3199),
     .after = {{kNtp, "logfile b\nserver x.pool prefer\n"}},
     .status = 255,
     .syslog = ServiceWalk(3199)},
    {.name = "ntp_without_servers_uses_local_clock",
     .before = {{kNtp, "restrict default\n"}, {kPool, "server c.pool\n"}},
     .version = VersionFile(3199),
     .after = {{kNtp, "restrict default\nserver 127.127.1.0 prefer\n"}, {kPool, std::nullopt}},
     .status = 255,
     .syslog = ServiceWalk(3199)},
    // The preferred line would not fit its buffer: the servers stay.
    {.name = "ntp_servers_kept_when_no_preferred_line",
     .before = {{kNtp, "server " + std::string(120, 'n') + "\nserver b\n"}},
     .version = VersionFile(3199),
     .status = 255,
     .syslog = ServiceWalk(3199)},
};

// UpdateCrondConf: at every service phase. A crontab it cannot rewrite is
// left whole.
const MigrationCase kCrondRows[] = {
    {.name = "crontab_obsolete_jobs_dropped",
     .before = {{kCrontab,
                 "0 1 * * * root /usr/bin/vacuumdb -a\n#0 2 * * * root vacuumdb\n"
                 "5 * * * * root /bin/rm -f /var/log/*.html\n0 4 * * * root vacuumdb -z\n"
                 "0 5 * * * root /usr/bin/backup\n"}},
     .version = VersionFile(kNewest),
     .after = {{kCrontab, "#0 2 * * * root vacuumdb\n0 5 * * * root /usr/bin/backup\n"}},
     .status = 255,
     .syslog = ServiceWalk(kNewest)},
    {.name = "crontab_unreadable_left_whole",
     .before = {{kCrontab, "0 1 * * * root vacuumdb\n" + std::string(70000, 'c') + "\n"}},
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = ServiceWalk(
         kNewest,
         {{"UpdateCrondConf",
           {Err("updater_lib:N Failed to remove vacuumdb from crontab."),
            Err("updater_lib:N Failed to remove \"rm -f /var/log/\\*.html\" from crontab."),
            Err("updater_lib:N UpdateCrondConf")}}})},
};

SyslogLine NetStarted() {
    return Err(
        "libconfigupdate:N Original info before upgrade, zpxversion: 3800, smallfixnumber: -1, "
        "event: before_network_start");
}

// MigrateTruncateDpkgStatus: at every network phase.
const MigrationCase kDpkgRows[] = {
    {.name = "dpkg_status_emptied",
     .before = {{kDpkg, "Package: old\nStatus: install ok installed\n"},
                {"/etc.defaults/xetoinfo.conf", "maxlanport=\"1\"\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .after = {{kDpkg, ""}, {kInfo, "maxlanport=\"1\"\n"}},
     .syslog = {NetStarted(), Err("updater_lib:N [MigrateCheckInfoMaxLanPort] Success !")}},
    {.name = "dpkg_status_folder_missing_fails",
     .before = {{"/etc.defaults/xetoinfo.conf", "maxlanport=\"1\"\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .after = {{kInfo, "maxlanport=\"1\"\n"}},
     .status = 255,
     .syslog = {NetStarted(), Err("updater_lib:N [MigrateCheckInfoMaxLanPort] Success !"),
                Err("updater_lib:N Failed to truncate the file [/var/lib/dpkg/status] [No such "
                    "file or directory]"),
                Err("libconfigupdate:N failed to update config for version: 3800")}},
};

TEST_P(MigrationTest, Services) {
    RunMigrationCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(SmbConf, MigrationTest, ::testing::ValuesIn(kSmbConfRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(SmbPasswd, MigrationTest, ::testing::ValuesIn(kSmbPasswdRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Snmpd, MigrationTest, ::testing::ValuesIn(kSnmpdRows), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Ntp, MigrationTest, ::testing::ValuesIn(kNtpRows), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Crond, MigrationTest, ::testing::ValuesIn(kCrondRows), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Dpkg, MigrationTest, ::testing::ValuesIn(kDpkgRows), MigrationCaseName);

}  // namespace
}  // namespace xeto::test
