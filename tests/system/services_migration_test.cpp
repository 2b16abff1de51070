// Migration steps of service configuration files (file sharing, SNMP, NTP,
// crontab, package status), run through the real updater in the sandbox
// (rows of the migration fixture).
#include <sys/time.h>
#include <syslog.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/migration_fixture.h"
#include "support/migration_walk.h"

namespace xeto::test {
namespace {

// Pre-upgrade build written to the version file for the rows of steps that run at every phase.
// NetStarted hard-codes 3800, and the dpkg failure row expects "version: 3800", so those lines
// must change together with this value.
constexpr int kNewest = 3800;
// Event given as .event in the dpkg rows only. They use it because MigrateTruncateDpkgStatus runs
// at the network phase, not at the service phase the other rows walk.
constexpr char kNet[] = "before_network_start";
// Defaults copy of smb.conf. UpdateSmbConfMaxProtocol edits it apart from the live copy: one row
// expects it rewritten while the live copy stays byte for byte, and another expects the live copy
// rewritten while this copy is missing.
constexpr char kSmbDefaults[] = "/usr/xeto/etc.defaults/smb.conf";
constexpr char kSmb[] = "/usr/xeto/etc/smb.conf";
constexpr char kSmbPasswd[] = "/usr/xeto/etc/private/smbpasswd";
constexpr char kSnmpd[] = "/usr/xeto/etc/snmpd.conf";
constexpr char kInfo[] = "/etc/xetoinfo.conf";
constexpr char kNtp[] = "/etc/ntp.conf";
// File pulled in by the includefile line of ntp.conf. In .after, std::nullopt means the file must
// be gone, so the NTP rows that list it expect UpdateNtpConf to delete it.
constexpr char kPool[] = "/etc/ntp.conf.pool";
constexpr char kCrontab[] = "/etc/crontab";
// Expected in .after as "" rather than std::nullopt, so the step must leave an existing, empty
// file and not remove it.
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
     .after = {{"/etc/xetoinfo.conf", "run_ntp_server=\"no\"\n"},
               {kTftpService, kTftpServiceText},
               {kSmbPasswd,
                "# users\n\nadmin:1024:X:A:[U ]:LCT-1:\n  guest:abc:X:\nodd:12x:X:\nempty::X:\n"
                "big:99999999999999999999999:X:\nnocolon\n"},
               {kSnmpd, "rocommunity plov localhost\n"}},
     .status = 255,
     .syslog = ServiceWalk(2198, {{"UpdateSmbPasswdRemoveLowUid", {}}, kSnmpdWrites, kTftpWrites})},
    // A line longer than any password entry: the read fails, the file stays.
    {.name = "smbpasswd_unreadable_kept",
     .before = {{kSmbPasswd, "root:0:X:\n" + std::string(70000, 'x') + "\n"}},
     .version = VersionFile(2198),
     .after = {{"/etc/xetoinfo.conf", "run_ntp_server=\"no\"\n"},
               {kTftpService, kTftpServiceText},
               {kSnmpd, "rocommunity plov localhost\n"}},
     .status = 255,
     .syslog = ServiceWalk(2198, {{"UpdateSmbPasswdRemoveLowUid",
                                   {Err("updater_lib:N read smbpasswd failed (Success) -1"),
                                    Err("libconfigupdate:N failed to exec 2198")}},
                                  kSnmpdWrites,
                                  kTftpWrites})},
};

// Steps that test keys of /etc/xetoinfo.conf log nothing when it exists.
const StepLines kInfoPresent = {
    {"UpdateSnmpdCommunity", {}},
    {"UpdateRecycleBinConf", {}},
    kTftpWrites,
    {"UpdateNtpdToNtpClient",
     {Err("updater_lib:N Failed to get run_ntpd in /etc/xetoinfo.conf. [0x2000 "
          "file_get_key_value:N]")}}};

// UpdateSnmpdCommunity (2532).
const MigrationCase kSnmpdRows[] = {
    {.name = "snmpd_running_keeps_config_and_appends",
     .before = {{kInfo, "runsnmpd=\"YES\"\n"}, {kSnmpd, "syslocation rack\n"}},
     .version = VersionFile(2532),
     .after = {{kTftpService, kTftpServiceText},
               {kSnmpd, "syslocation rack\n\nrocommunity plov localhost\n"},
               {kInfo, "runsnmpd=\"YES\"\nrun_ntp_server=\"no\"\n"}},
     .status = 255,
     .syslog = ServiceWalk(2532, kInfoPresent)},
    {.name = "snmpd_off_holds_only_the_line",
     .before = {{kInfo, "runsnmpd=\"no\"\n"}, {kSnmpd, "syslocation rack\n"}},
     .version = VersionFile(2532),
     .after = {{kTftpService, kTftpServiceText},
               {kSnmpd, "rocommunity plov localhost\n"},
               {kInfo, "runsnmpd=\"no\"\nrun_ntp_server=\"no\"\n"}},
     .status = 255,
     .syslog = ServiceWalk(2532, kInfoPresent)},
};

// UpdateRecycleBinConf (2534): the old switch for all shares becomes the
// switch of each share and of the home service; unavailable shares are
// left out.
StepLines Plus(StepLines a, const StepLines &b) {
    // Entries of b take the place of the same-named step in a, and any others are added. Because a
    // is taken by value, the shared kInfoPresent is never changed. For example, Plus(kInfoPresent,
    // three steps) gives kInfoPresent's entries plus those three.
    for (const auto &[k, v] : b) a[k] = v;
    return a;
}

// Line the updater logs for a share whose path cannot be opened. The sandbox has no volumes, so
// each listed share path yields one such line.
SyslogLine NoFolder(const std::string &path) {
    return Err("updater_lib:N Fail to open folder (" + path + ") (No such file or directory)");
}

// The [gone] share (share_state=3) gets no NoFolder line and no "recycle bin" key in the expected
// smb.conf. The [usb] share's explicit "no" is expected to become "yes".
const MigrationCase kRecycleBinRows[] = {
    {.name = "recycle_bin_switched_on_per_share",
     .before = {{kInfo, "cifs_recycle_bin_enabled=\"yes\"\n"},
                {kSmbDefaults, "[global]\n\tworkgroup=W\n"},
                {kSmb,
                 "[global]\n\tworkgroup=W\n[public]\n\tpath=/volume1/public\n"
                 "[usb]\n\tpath=/volumeUSB1/usbshare\n\trecycle bin=no\n"
                 "[gone]\n\tpath=/volume2/gone\n\tshare_state=3\n"}},
     .version = VersionFile(2534),
     .after = {{kTftpService, kTftpServiceText},
               {kInfo, "enable_homeshare_recyclebin=\"yes\"\nrun_ntp_server=\"no\"\n"},
               {kSmb,
                "[global]\n\tworkgroup=W\n[public]\n\tpath=/volume1/public\n\trecycle bin=yes\n"
                "[usb]\n\tpath=/volumeUSB1/usbshare\n\trecycle bin=yes\n"
                "[gone]\n\tpath=/volume2/gone\n\tshare_state=3\n"}},
     .status = 255,
     .syslog = ServiceWalk(2534, Plus(kInfoPresent, {{"UpdateSmbConfMaxProtocol", {}},
                                                     {"UpdateSmbConfMaxProtocol@boot", {}},
                                                     {"UpdateFolderBackupMetadata",
                                                      {NoFolder("/volume1/public"),
                                                       NoFolder("/volumeUSB1/usbshare")}}}))},
    // Off or absent: the key only goes.
    {.name = "recycle_bin_off_key_removed",
     .before = {{kInfo, "cifs_recycle_bin_enabled=\"no\"\n"},
                {kSmb, "[global]\n\tworkgroup=W\n[public]\n\tpath=/volume1/public\n"}},
     .version = VersionFile(2534),
     .after = {{kTftpService, kTftpServiceText}, {kInfo, "run_ntp_server=\"no\"\n"}},
     .status = 255,
     .syslog = ServiceWalk(
         2534, Plus(kInfoPresent,
                    {{"UpdateSmbConfMaxProtocol", {Err(kNoSmbDefaults), EngineExecFailed(3186)}},
                     {"UpdateSmbConfMaxProtocol@boot",
                      {Err(kNoSmbDefaults),
                       Err("libconfigupdate:N failed to update config for version: %B")}},
                     {"UpdateFolderBackupMetadata", {NoFolder("/volume1/public")}}}))},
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

// Opening line of a network-phase run. It is built here by hand because ServiceWalk only produces
// service-phase walks.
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

// Rows go to the fixture unchanged. Unlike the scheduler rows, they are not wrapped in
// WithQuietInfo, so their expected syslog must list every step's lines.
TEST_P(MigrationTest, Services) {
    RunMigrationCase(GetParam());
}

// MigrationCaseName turns each row's .name into the test name. Names must therefore be unique
// within a suite and use only letters, digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(SmbConf, MigrationTest, ::testing::ValuesIn(kSmbConfRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(SmbPasswd, MigrationTest, ::testing::ValuesIn(kSmbPasswdRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(RecycleBin, MigrationTest, ::testing::ValuesIn(kRecycleBinRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Snmpd, MigrationTest, ::testing::ValuesIn(kSnmpdRows), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Ntp, MigrationTest, ::testing::ValuesIn(kNtpRows), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Crond, MigrationTest, ::testing::ValuesIn(kCrondRows), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Dpkg, MigrationTest, ::testing::ValuesIn(kDpkgRows), MigrationCaseName);

// UpdateZoneInfo with the host's real zone data copied into the appliance.
// The setter also sets the kernel's offset from UTC, which is not private
// to the sandbox: the test makes the first such call itself with offset 0
// (so the kernel never shifts the clock) and puts the old offset back.
class ZoneInfoTest : public ApplianceTest {
  protected:
    // The time-zone calls act on the whole kernel. The order of steps matters: the current zone is
    // saved before the zeroed zone is set, so TearDown can restore it.
    void SetUp() override {
        ApplianceTest::SetUp();
        // A skipped fixture returns before saving or setting the kernel zone, and TearDown checks
        // the same flag so it never restores an unsaved value.
        if (IsSkipped()) return;
        ASSERT_EQ(gettimeofday(&now_, &saved_), 0);
        struct timezone utc = {};
        // settimeofday with a null time changes only the zone. It needs the privilege to set the
        // clock, and without it the assertion stops SetUp before anything is installed.
        ASSERT_EQ(settimeofday(nullptr, &utc), 0);
        a_.InstallUpdater("/usr/local/bin/updater");
        a_.MakeDir("/var/tmp", 01777);
        a_.WriteFile(kPreUpgradeVersionFile, VersionFile(kNewest));
        // Zone bytes come from the host. If the file cannot be opened, nothing is copied and fiji_
        // stays empty, which the next assertion reports.
        std::ifstream fiji("/usr/share/zoneinfo/Pacific/Fiji", std::ios::binary);
        std::ostringstream bytes;
        bytes << fiji.rdbuf();
        fiji_ = bytes.str();
        ASSERT_FALSE(fiji_.empty()) << "the host has no zone data";
        // The only zone file in the sandbox. The tests compare /etc/localtime with fiji_ byte for
        // byte, so any install must copy this file.
        a_.AddShim("/usr/share/zoneinfo/Timezone/Fiji", fiji_, 0644);
        // Maps Fiji to the short zone that the first test expects in /etc/TZ. The second test lays
        // a list without Fiji over this one.
        a_.AddShim("/usr/share/zoneinfo/Timezone/tzlist", "Fiji=\"<+12>-12\"\n", 0644);
    }
    void TearDown() override {
        // Restores the zone saved in SetUp. The result is discarded, since a test teardown has
        // nothing further to do on failure.
        if (!IsSkipped()) (void)settimeofday(nullptr, &saved_);
    }
    // Matches a substring of any line at any level. Use it for lines whose exact text or level is
    // not pinned down.
    bool Logged(const std::string &part) {
        for (const SyslogLine &l : a_.Syslog()) {
            if (l.text.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // Service-start run against the version file written in SetUp. Callers ignore the result and
    // judge only by files and syslog, because a failing step also makes the updater exit non-zero.
    RunResult Run() {
        return a_.Run(
            {"/usr/local/bin/updater", "-c", "before_service_start", "-p", kPreUpgradeVersionFile});
    }

    Appliance a_;
    // Host zone bytes read once in SetUp, used as the expected content of /etc/localtime.
    std::string fiji_;
    struct timeval now_ {};
    // Kernel zone before SetUp changed it, put back in TearDown.
    struct timezone saved_ {};
};

// "Kwajalein" is installed as "Fiji"; the old clock mode (UTC=true) stays.
TEST_F(ZoneInfoTest, ConfiguredZoneInstalledFromZoneData) {
    // Only Fiji's zone data is installed, and the expected clock file and xetoinfo.conf both name
    // Fiji. A configured zone outside the installed data must therefore end up rewritten to Fiji.
    a_.WriteFile("/etc/xetoinfo.conf", "timezone=\"Kwajalein\"\n");
    a_.WriteFile("/etc/sysconfig/clock", "ZONE=Timezone/Kwajalein\nUTC=true\nARC=false\n");
    Run();
    EXPECT_EQ(a_.ReadFile("/etc/localtime"), fiji_);
    EXPECT_EQ(a_.ReadFile("/etc/TZ"), "<+12>-12\n");
    // Only ZONE changes: UTC=true and ARC=false keep their values and order.
    EXPECT_EQ(a_.ReadFile("/etc/sysconfig/clock"), "ZONE=Timezone/Fiji\nUTC=true\nARC=false\n");
    EXPECT_EQ(a_.ReadFile("/etc/xetoinfo.conf"), "timezone=\"Fiji\"\n");
    // The clock file's temporary copy must not be left behind after the rewrite.
    EXPECT_FALSE(a_.Exists("/etc/sysconfig/clock.tmp"));
    const std::vector<SyslogLine> log = a_.Syslog();
    // Unlike Logged, this needs both the LOG_WARNING level and the whole text to match, through
    // SyslogLine equality.
    EXPECT_NE(
        std::find(log.begin(), log.end(), SyslogLine{LOG_WARNING, "update zoneinfo: Kwajalein"}),
        log.end());
    EXPECT_FALSE(Logged("set timezone failed"));
}

// A clock file without UTC reads as local time; a zone missing from the
// list still gets installed, without /etc/TZ.
TEST_F(ZoneInfoTest, LocalClockAndZoneMissingFromTheList) {
    // Laid over the list from SetUp, so Fiji has no short zone. /etc/TZ is then not written, while
    // /etc/localtime still is.
    a_.AddShim("/usr/share/zoneinfo/Timezone/tzlist", "Other=\"X\"\n", 0644);
    a_.WriteFile("/etc/xetoinfo.conf", "timezone=\"Fiji\"\n");
    // With no UTC line, the expected output inserts UTC=false right after ZONE and keeps ARC=false
    // after it.
    a_.WriteFile("/etc/sysconfig/clock", "ZONE=Timezone/Fiji\nARC=false\n");
    Run();
    EXPECT_EQ(a_.ReadFile("/etc/localtime"), fiji_);
    EXPECT_FALSE(a_.Exists("/etc/TZ"));
    EXPECT_EQ(a_.ReadFile("/etc/sysconfig/clock"), "ZONE=Timezone/Fiji\nUTC=false\nARC=false\n");
    // Both reads fail and are logged, yet neither stops the install, since "set timezone failed"
    // must not appear.
    EXPECT_TRUE(Logged("XETOZoneIsDayLightSaving: fail to get UTC"));
    EXPECT_TRUE(Logged("Failed to get the short zone [Fiji]"));
    EXPECT_FALSE(Logged("set timezone failed"));
}

// Zone names that would leave the zone folder or reach a shell are refused
// before anything is written.
TEST_F(ZoneInfoTest, HostileZoneNamesRefusedNothingWritten) {
    // Known clock contents let each pass of the loop check that a refused name leaves the file as
    // it was.
    a_.WriteFile("/etc/sysconfig/clock", "ZONE=Timezone/Fiji\nUTC=false\nARC=false\n");
    // Target of the two path names. Accepting either would copy it into /etc/localtime, which must
    // stay absent.
    a_.WriteFile("/etc/passwd-zone", "root:x:0:0\n");
    // Five names are tried: two paths that escape the zone folder, a quote break, a ".." that
    // leads back to Fiji and is still refused, and a command substitution. The shell names would
    // create /tmp/pwned if run.
    for (const std::string name :
         {"../../../../etc/passwd-zone", "/etc/passwd-zone", "Fiji\"; touch /tmp/pwned; \"",
          "Fiji/../Fiji", "$(touch /tmp/pwned)"}) {
        // Tags each failure with the name under test, since all five share one set of
        // expectations.
        SCOPED_TRACE(name);
        a_.WriteFile("/etc/xetoinfo.conf", "timezone=\"" + name + "\"\n");
        Run();
        // Guards against a pass where the updater ran no step at all, which would leave every file
        // untouched too.
        EXPECT_TRUE(Logged("updater_lib:")) << "no step ran";
        EXPECT_TRUE(Logged("set timezone failed"));
        // Files persist in the appliance between passes, so these checks after each name also
        // cover the names tried before it.
        EXPECT_FALSE(a_.Exists("/etc/localtime"));
        EXPECT_FALSE(a_.Exists("/etc/TZ"));
        EXPECT_FALSE(a_.Exists("/tmp/pwned"));
        EXPECT_EQ(a_.ReadFile("/etc/sysconfig/clock"),
                  "ZONE=Timezone/Fiji\nUTC=false\nARC=false\n");
        // The configured name is left in xetoinfo.conf as written; a refused name is neither
        // cleared nor replaced.
        EXPECT_EQ(a_.ReadFile("/etc/xetoinfo.conf"), "timezone=\"" + name + "\"\n");
    }
}

}  // namespace
}  // namespace xeto::test
