// Migration steps that move, delete and patch files (obsolete files, the CA
// certificate, alternate-port sites, package start scripts, the old mail
// configuration, IPsec, VPN client profiles), run through the real updater
// in the sandbox (rows of the migration fixture).
#include <gtest/gtest.h>

#include "support/migration_fixture.h"
#include "support/migration_walk.h"

namespace xeto::test {
namespace {

// Version the unlink rows start from. It is passed both to VersionFile and to ServiceWalk, so the
// two stay equal. Every row in these tables expects status 255, whether or not a step logged an
// error, so failures show up only in the expected syslog.
constexpr int kNewest = 3800;
// In the failing row this path is made a directory by creating a file under it, which produces
// "errno=Is a directory". The expected error text spells this path out, so changing it means
// changing that Err string too.
constexpr char kManUtil[] = "/usr/xeto/etc/manutil.conf";
constexpr char kPhpIni[] = "/usr/xeto/etc/php.ini";
// Source of the copy in UpdateServerCaCertPath. When /bin/cp is stubbed to exit 1, the file stays
// and its path appears literally in the expected error line and in the recorded call.
constexpr char kOldCa[] = "/usr/xeto/apache/conf/server-ca.crt";
// Copy target, named in the same literal error line, so it must be changed together with that
// string.
constexpr char kNewCa[] = "/usr/xeto/etc/ssl/ssl.intercrt/server-ca.crt";
// The trailing slash is needed because every profile path is built by plain concatenation, for
// example kVpn + "ovpn_1234.conf".
constexpr char kVpn[] = "/usr/xeto/etc/xetovpnclient/openvpn/";
// Plug-in argument the step writes. In "*.conf" profiles it follows "plugin=", replacing the old
// value or being appended when the line is missing (see ovpn_55.conf). In client_o files it
// replaces only the argument of an existing "plugin " line, and a file with no such line is left
// unchanged.
constexpr char kPlugin[] =
    "/lib/openvpn/openvpn-down-root.so /usr/xeto/etc.defaults/xetovpnclient/scripts/ip-down";

// UpdateUnlinkManUtil, UpdateUnlinkOldPHPConf: run at every service phase.
const MigrationCase kUnlinkRows[] = {
    {.name = "obsolete_files_deleted",
     .before = {{kManUtil, "x=1\n"}, {kPhpIni, "[PHP]\n"}},
     .version = VersionFile(kNewest),
     .after = {{kManUtil, std::nullopt}, {kPhpIni, std::nullopt}},
     .status = 255,
     .syslog = ServiceWalk(kNewest)},
    // Already gone: still a success.
    {.name = "obsolete_files_absent",
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = ServiceWalk(kNewest)},
    {.name = "obsolete_file_undeletable_fails",
     .before = {{std::string(kManUtil) + "/keep", "k\n"}, {kPhpIni, "[PHP]\n"}},
     .version = VersionFile(kNewest),
     .after = {{kPhpIni, std::nullopt}},
     .status = 255,
     .syslog = ServiceWalk(kNewest,
                           {{"UpdateUnlinkManUtil",
                             {Err("updater_lib:N Failed to update [/usr/xeto/etc/manutil.conf], "
                                  "errno=Is a directory"),
                              Err("updater_lib:N UpdateUnlinkManUtil, err: -1"),
                              Err("libconfigupdate:N failed to update config for version: %B")}}})},
};

// UpdateServerCaCertPath (2170).
const MigrationCase kServerCaRows[] = {
    {.name = "ca_cert_moved",
     .before = {{kOldCa, "-----BEGIN CERTIFICATE-----\n"}},
     .version = VersionFile(2170),
     .after = {{"/etc/xetoinfo.conf", "run_ntp_server=\"no\"\n"},
               {kTftpService, kTftpServiceText},
               {kOldCa, std::nullopt},
               {kNewCa, "-----BEGIN CERTIFICATE-----\n"},
               {kSnmpdConf, kSnmpdLine}},
     .status = 255,
     .syslog = ServiceWalk(2170, {kSnmpdWrites, kTftpWrites})},
    // The copy fails: the old certificate stays, the step fails.
    {.name = "ca_cert_kept_when_copy_fails",
     .before = {{kOldCa, "-----BEGIN CERTIFICATE-----\n"}},
     .version = VersionFile(2170),
     .after = {{"/etc/xetoinfo.conf", "run_ntp_server=\"no\"\n"},
               {kTftpService, kTftpServiceText},
               {kSnmpdConf, kSnmpdLine}},
     .status = 255,
     .syslog = ServiceWalk(2170, {kSnmpdWrites,
                                  kTftpWrites,
                                  {"UpdateServerCaCertPath",
                                   {Err("updater_lib:N /bin/cp /usr/xeto/apache/conf/server-ca.crt "
                                        "'/usr/xeto/etc/ssl/ssl.intercrt/server-ca.crt' "
                                        "failed.(errno:0/Success)"),
                                    Err("libconfigupdate:N failed to exec 2170")}}}),
     .stubs = {{"/bin/cp", "exit 1\n"}},
     .calls = {{"/bin/cp", kOldCa, kNewCa},
               {"/bin/cp", "/usr/xeto/letterhall/etc/aliases",
                "/usr/xeto/etc/packages/LetterDesk/OldConf/"},
               {"/bin/cp", "/usr/xeto/letterhall/etc/main.cf",
                "/usr/xeto/etc/packages/LetterDesk/OldConf/"},
               {"/bin/cp", "/usr/xeto/letterhall/etc/master.cf",
                "/usr/xeto/etc/packages/LetterDesk/OldConf/"},
               {"/bin/cp", "/usr/xeto/letterhall/etc/dovecot.conf",
                "/usr/xeto/etc/packages/LetterDesk/OldConf/"}}},
};

// UpdateApacheAltPortConf (2177), with the appliance's busybox find and sed.
const MigrationCase kAltPortRows[] = {
    {.name = "alt_port_sites_inherit_rewrite_rules",
     .before = {{"/usr/xeto/etc/sites-available/web.alt_port.conf",
                 "<VirtualHost *:8080>\nRewriteEngine on\n</VirtualHost>\n"},
                // Patched by an earlier run: a second run adds a second line.
                {"/usr/xeto/etc/sites-enabled/dsm.alt_port",
                 "RewriteEngine on\nRewriteOptions Inherit\n"},
                {"/usr/xeto/etc/sites-available/web.conf", "RewriteEngine on\n"}},
     .version = VersionFile(2177),
     .after = {{"/etc/xetoinfo.conf", "run_ntp_server=\"no\"\n"},
               {kTftpService, kTftpServiceText},
               {"/usr/xeto/etc/sites-available/web.alt_port.conf",
                "<VirtualHost *:8080>\nRewriteEngine on\nRewriteOptions "
                "Inherit\n</VirtualHost>\n"},
               {"/usr/xeto/etc/sites-enabled/dsm.alt_port",
                "RewriteEngine on\nRewriteOptions Inherit\nRewriteOptions Inherit\n"},
               {kSnmpdConf, kSnmpdLine}},
     .status = 255,
     .syslog = ServiceWalk(2177, {kSnmpdWrites, kTftpWrites})},
    {.name = "alt_port_find_failure_logged",
     .before = {{"/usr/xeto/etc/sites-enabled/dsm.alt_port", "RewriteEngine on\n"}},
     .version = VersionFile(2177),
     .after = {{"/etc/xetoinfo.conf", "run_ntp_server=\"no\"\n"},
               {kTftpService, kTftpServiceText},
               {kSnmpdConf, kSnmpdLine}},
     .status = 255,
     .syslog = ServiceWalk(2177, {kSnmpdWrites,
                                  kTftpWrites,
                                  {"UpdateApacheAltPortConf",
                                   {Err("updater_lib:N Fail to UpdateApacheAltPortConf")}}}),
     .stubs = {{"/bin/busybox", "exit 1\n"}},
     .calls = {{"/bin/busybox", "find", "/usr/xeto/etc/sites-available",
                "/usr/xeto/etc/sites-enabled", "-type", "f", "-name", "*.alt_port*", "-exec", "sed",
                "-i", "s/RewriteEngine on/RewriteEngine on\\nRewriteOptions Inherit/g", "{}",
                ";"}}},
};

// UpdateRemovePackageRcScripts (2201) fails when it finds no start script
// at all, and deletes the scripts of installed packages. UpdateBackupLetterDeskConf
// (2558) copies what it finds.
const MigrationCase kPackageRows[] = {
    {.name = "no_rc_scripts_fails_letterdesk_copied",
     .before = {{"/usr/xeto/letterhall/etc/aliases", "root: admin\n"},
                {"/usr/xeto/letterhall/etc/main.cf", "myhostname = nas\n"},
                {"/usr/xeto/letterhall/etc/dovecot.conf", "protocols = imap\n"}},
     .version = VersionFile(2201),
     .after = {{"/etc/xetoinfo.conf", "run_ntp_server=\"no\"\n"},
               {"/usr/xeto/etc/packages/LetterDesk/OldConf/aliases", "root: admin\n"},
               {"/usr/xeto/etc/packages/LetterDesk/OldConf/main.cf", "myhostname = nas\n"},
               {"/usr/xeto/etc/packages/LetterDesk/OldConf/dovecot.conf", "protocols = imap\n"},
               {kTftpService, kTftpServiceText}},
     .status = 255,
     .syslog = ServiceWalk(2201, {kTftpWrites})},
    // foo is installed: its script goes; bar is not: its script stays, as
    // does what is no start script.
    {.name = "rc_script_of_installed_package_deleted",
     .before = {{"/usr/local/etc/rc.d/foo.sh", "#!/bin/sh\n"},
                {"/usr/local/etc/rc.d/bar.sh", "#!/bin/sh\n"},
                {"/usr/local/etc/rc.d/foo.conf", "x=1\n"},
                {"/var/packages/foo/INFO", "package=\"foo\"\n"},
                {"/var/packages/bar.sh/INFO", "package=\"bar.sh\"\n"},
                {"/usr/xeto/letterhall/etc/aliases", "root: admin\n"}},
     .version = VersionFile(2201),
     .after = {{"/etc/xetoinfo.conf", "run_ntp_server=\"no\"\n"},
               {"/usr/xeto/etc/packages/LetterDesk/OldConf/aliases", "root: admin\n"},
               {"/usr/local/etc/rc.d/foo.sh", std::nullopt},
               {kTftpService, kTftpServiceText}},
     .status = 255,
     .syslog = ServiceWalk(2201, {kTftpWrites, {"UpdateRemovePackageRcScripts", {}}}),
     .writable = {"/usr/local/etc/rc.d"}},
};

// UpdateTftpFirewallService (3174): its port must not clash with another
// service's on the same protocol; a second run finds its own section.
constexpr char kOtherService[] = "/usr/xeto/etc/services.d/other.sc";
// A range 60:70 on tcp,udp makes the step fail with a port conflict, while 69 on tcp alone does
// not block the write. Rows starting at 3174 expect no kSnmpdWrites, unlike the rows from 2170 and
// 2177. A run where the section already exists still expects kTftpWrites.
const MigrationCase kTftpRows[] = {
    {.name = "tftp_port_conflict_fails",
     .before = {{kOtherService, "[NFS]\n\tdst.ports=\"60:70/tcp,udp\"\n"}},
     .version = VersionFile(3174),
     .status = 255,
     .syslog = ServiceWalk(
         3174, {{"UpdateTftpFirewallService",
                 {Err("fw_service_section_set:N Port conflict with existing ports! (port: "
                      "60:70/tcp,udp)[0x0D00 fw_service_section_set:N]"),
                  Err("updater_lib:N set section fail! (xeto_tftpsys.sc, Address already in use)"),
                  Err("libconfigupdate:N failed to exec 3174")}}})},
    {.name = "tftp_beside_tcp_69_written",
     .before = {{kOtherService, "[TALK]\n\tdst.ports=\"69/tcp\"\n"}},
     .version = VersionFile(3174),
     .after = {{kTftpService, kTftpServiceText}},
     .status = 255,
     .syslog = ServiceWalk(3174, {kTftpWrites})},
    {.name = "tftp_second_run_changes_nothing",
     .before = {{kTftpService, kTftpServiceText}},
     .version = VersionFile(3174),
     .status = 255,
     .syslog = ServiceWalk(3174, {kTftpWrites})},
};

// UpdateIpsecPath (3768): the vendor tree is made on the first run; a
// second run finds the new places and only removes the old ones.
const MigrationCase kIpsecRows[] = {
    {.name = "ipsec_vendor_tree_made",
     .version = VersionFile(3768),
     .status = 255,
     .syslog = ServiceWalk(3768),
     .stubs = {{"/bin/mkdir"}, {"/bin/rm"}, {"/bin/mv"}},
     .calls = {{"/bin/mkdir", "-p", "/usr/xeto/ipsec"}}},
    {.name = "ipsec_second_run_removes_old_places",
     .before = {{"/usr/xeto/ipsec/lib/libcharon.so", "elf"},
                {"/usr/xeto/ipsec/libexec/charon", "elf"}},
     .version = VersionFile(3768),
     .status = 255,
     .syslog = ServiceWalk(3768),
     .stubs = {{"/bin/mkdir"}, {"/bin/rm"}, {"/bin/mv"}},
     .calls = {{"/bin/rm", "-rf", "/usr/local/lib/ipsec"},
               {"/bin/rm", "-rf", "/usr/local/libexec/ipsec"}}},
};

// UpdateOpenvpnClientPlugin (3790).
const MigrationCase kOpenvpnRows[] = {
    {.name = "openvpn_profiles_get_down_root_plugin",
     .before = {{std::string(kVpn) + "ovpn_1234.conf", "remote=vpn.example\nplugin=old\n"},
                {std::string(kVpn) + "ovpn_55.conf", "remote=other\n"},
                {std::string(kVpn) + "client_o1234", "dev tun\nplugin /lib/old.so\nverb 3\n"},
                // No plug-in line: left as it is.
                {std::string(kVpn) + "client_o55", "dev tun\n"},
                // Not a profile: name does not end in ".conf", or a folder.
                {std::string(kVpn) + "ovpn_1234.conf.bak", "plugin=old\n"},
                {std::string(kVpn) + "ovpn_9.conf/client_o9", "plugin x\n"},
                {std::string(kVpn) + "ca.crt", "plugin\n"}},
     .version = VersionFile(3790),
     .after = {{std::string(kVpn) + "ovpn_1234.conf",
                std::string("remote=vpn.example\nplugin=") + kPlugin + "\n"},
               {std::string(kVpn) + "ovpn_55.conf",
                std::string("remote=other\nplugin=") + kPlugin + "\n"},
               {std::string(kVpn) + "client_o1234",
                std::string("dev tun\nplugin ") + kPlugin + "\nverb 3\n"}},
     .status = 255,
     .syslog = ServiceWalk(3790, {{"UpdateOpenvpnClientPlugin", {}}})},
    {.name = "openvpn_folder_missing_is_no_failure",
     .version = VersionFile(3790),
     .status = 255,
     .syslog = ServiceWalk(3790)},
};

// One test body serves every table below. Each row carries its starting files, version, expected
// files, status, syslog, stubs, recorded calls and writable paths.
TEST_P(MigrationTest, Files) {
    // Preparing the sandbox, running the updater and comparing the results all happen inside
    // RunMigrationCase, driven only by the row's data.
    RunMigrationCase(GetParam());
}

// Each table gets its own suite prefix. Whatever MigrationCaseName returns for a row must be
// unique within the suite and made only of letters, digits and underscores, because gtest rejects
// anything else.
INSTANTIATE_TEST_SUITE_P(Unlink, MigrationTest, ::testing::ValuesIn(kUnlinkRows),
                         MigrationCaseName);
// Both rows start at 2170, so the walk also reaches the later snmpd, tftp and LetterDesk steps.
// That is why the cp stub records the letterhall copies even though those source files do not
// exist.
INSTANTIATE_TEST_SUITE_P(ServerCa, MigrationTest, ::testing::ValuesIn(kServerCaRows),
                         MigrationCaseName);
// The sed call adds "RewriteOptions Inherit" after every "RewriteEngine on" in files matching
// *.alt_port*, so a file patched earlier gains a second line. With busybox stubbed to fail, only
// the one generic error is logged.
INSTANTIATE_TEST_SUITE_P(AltPort, MigrationTest, ::testing::ValuesIn(kAltPortRows),
                         MigrationCaseName);
// Only the LetterDesk files that exist are copied, so master.cf is not. Only foo.sh goes:
// /var/packages/foo/INFO exists, but no /var/packages/bar exists for bar.sh, even though
// /var/packages/bar.sh/INFO does. The rc.d folder must be listed as writable for that deletion to
// happen.
INSTANTIATE_TEST_SUITE_P(Packages, MigrationTest, ::testing::ValuesIn(kPackageRows),
                         MigrationCaseName);
// The expected error chain has three lines, from the section writer, the updater library and the
// version runner, in that order.
INSTANTIATE_TEST_SUITE_P(Tftp, MigrationTest, ::testing::ValuesIn(kTftpRows), MigrationCaseName);
// mkdir, rm and mv are stubbed, so these rows check only the recorded calls. Without the vendor
// files only mkdir -p is expected; with them only the two rm -rf calls are.
INSTANTIATE_TEST_SUITE_P(Ipsec, MigrationTest, ::testing::ValuesIn(kIpsecRows), MigrationCaseName);
// A missing profile folder adds nothing to the walk, whereas the first row expects an
// UpdateOpenvpnClientPlugin entry with no errors.
INSTANTIATE_TEST_SUITE_P(Openvpn, MigrationTest, ::testing::ValuesIn(kOpenvpnRows),
                         MigrationCaseName);

}  // namespace
}  // namespace xeto::test
