// The syslog lines of a whole migration run at the service phase, for rows
// of the migration fixture: a pre-upgrade build runs every step that runs
// always plus every numbered step of its build and later, so a row expects
// the lines of many steps besides the one it is about.
//
//   .syslog = ServiceWalk(3768, {{"UpdateIpsecPath", {Err("updater_lib:N ...")}}}),
//
// gives the start line, then for every step of the two tables that runs at
// "before_service_start" for build 3768, in table order: the engine's
// "update config for version" line (numbered steps), then the step's lines.
// A step's lines are those the row gives for it, else the lines it logs on
// an appliance that holds none of its files (kQuietAppliance), including the
// engine's failure line where the step then fails.
#pragma once

#include <syslog.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "support/migration_fixture.h"

namespace xeto::test {

using StepLines = std::map<std::string, std::vector<SyslogLine>>;

struct WalkRow {
    int build;  // 0: every run of the event
    const char *step;
};

// The rows of both tables whose event is "before_service_start", in order.
inline constexpr WalkRow kServiceVersionRows[] = {
    {0, "UpdateUnlinkManUtil"},
    {0, "UpdateUnlinkOldPHPConf"},
    {0, "UpdateCrondConf"},
    {0, "UpdateZoneInfo"},
    {2170, "UpdateServerCaCertPath"},
    {2173, "UpdateBkpShareToFolder"},
    {2177, "UpdateApacheAltPortConf"},
    {2178, "UpdateEventPassCrypted"},
    {2198, "UpdateSmbPasswdRemoveLowUid"},
    {2201, "UpdateRemovePackageRcScripts"},
    {2205, "UpdateEventPassEncrypt"},
    {2205, "UpdateSmsPassEncrypt"},
    {2520, "UpdateNtpToNtpd"},
    {2532, "UpdateSnmpdCommunity"},
    {2534, "UpdateRecycleBinConf"},
    {2558, "UpdateBackupLetterDeskConf"},
    {2615, "UpdateNtpdToNtpClient"},
    {2615, "UpdateDomainDns"},
    {2636, "UpdateDDNSHeartbeat"},
    {3199, "UpdateNtpConf"},
    {3134, "UpdateSmartTasksToScheduler"},
    {3142, "UpdateGuestNetBridge"},
    {3157, "UpdateNsswitchConf"},
    {3174, "UpdatePoweroffSchedule"},
    {3174, "UpdateTftpFirewallService"},
    {3186, "UpdateSmbConfMaxProtocol"},
    {3187, "UpdateBackupSchedToTask"},
    {3202, "UpdateBackupTaskCommand"},
    {3716, "UpdateConvertLogs"},
    {3736, "UpdateAutoUpdateSchedule"},
    {3744, "UpdateDDNSConfDNSPod"},
    {3763, "UpdateSmsProviderOrange"},
    {3763, "UpdateFolderBackupMetadata"},
    {3767, "UpdateWarningPercent"},
    {3768, "UpdateIpsecPath"},
    {3790, "UpdateOpenvpnClientPlugin"},
    {3792, "UpdateNfsv4Enable"},
    {3798, "UpdateDDNSPassEncrypt"},
};
// The build numbers of the numbered rows among them, in table order.
inline std::vector<int> ServiceRowBuilds() {
    std::vector<int> builds;
    for (const WalkRow &r : kServiceVersionRows) {
        if (r.build != 0) builds.push_back(r.build);
    }
    return builds;
}
// Boot-table steps of the service phase (the empty step logs nothing).
inline constexpr const char *kServiceBootSteps[] = {
    "MigrateRemoveSataDeepSleep", "UpdateSmbConfMaxProtocol@boot", "MigrateCheckRegisterNic"};

inline SyslogLine EngineRan(int build) {
    return Err("libconfigupdate:N update config for version: " + std::to_string(build));
}
// A numbered step that failed.
inline SyslogLine EngineExecFailed(int build) {
    return Err("libconfigupdate:N failed to exec " + std::to_string(build));
}
// A step that runs always and failed, for pre-upgrade build `build`.
inline SyslogLine EngineAlwaysFailed(int build) {
    return Err("libconfigupdate:N failed to update config for version: " + std::to_string(build));
}

inline constexpr char kNoSmbDefaults[] =
    "updater_lib:N CORAFileGetSection(/usr/xeto/etc.defaults/smb.conf, global) fail (No such file "
    "or directory)[0x0900 file_get_section:N]";
inline constexpr char kNoSmbConf[] =
    "updater_lib:N CORAFileGetSection(/usr/xeto/etc/smb.conf, global) fail (No such file or "
    "directory)[0x0900 file_get_section:N]";

// The debug line of a key test of /etc/xetoinfo.conf on an appliance
// without the file.
inline SyslogLine KeyUnread(const std::string &key) {
    return {LOG_DEBUG, "file_get_key_value:N CORAFileGetKeyValue(" + key +
                           ") failed [0x0900 file_get_key_value:N]"};
}

// What the steps log on an appliance without their files. Keys are step
// names; "@boot" names a step's row in the boot table. "%B" in a line stands
// for the pre-upgrade build, "%N" for the step's own row build.
inline const StepLines &QuietApplianceLines() {
    static const StepLines lines = {
        {"UpdateUnlinkManUtil", {Err("updater_lib:N UpdateUnlinkManUtil, err: 0")}},
        {"UpdateUnlinkOldPHPConf", {Err("updater_lib:N UpdateUnlinkOldPHPConf, err: 0")}},
        {"UpdateCrondConf", {Err("updater_lib:N UpdateCrondConf")}},
        {"UpdateZoneInfo",
         {Err("updater_lib:N get timezone failed"),
          Err("libconfigupdate:N failed to update config for version: %B")}},
        {"UpdateSmbPasswdRemoveLowUid", {Err("libconfigupdate:N failed to exec %N")}},
        {"UpdateSnmpdCommunity",
         {KeyUnread("runsnmpd"),
          Err("updater_lib:N fail to open [/usr/xeto/etc/snmpd.conf]! errno=2/No such file or "
              "directory"),
          Err("libconfigupdate:N failed to exec %N")}},
        {"UpdateSmbConfMaxProtocol",
         {Err(kNoSmbDefaults), Err(kNoSmbConf), Err("libconfigupdate:N failed to exec %N")}},
        {"UpdateSmbConfMaxProtocol@boot",
         {Err(kNoSmbDefaults), Err(kNoSmbConf),
          Err("libconfigupdate:N failed to update config for version: %B")}},
        {"UpdateRecycleBinConf", {KeyUnread("cifs_recycle_bin_enabled")}},
        {"UpdateTftpFirewallService",
         {Err("updater_lib:N failed to mkdir /usr/xeto/etc/services.d/"),
          Err("updater_lib:N set section fail! (xeto_tftpsys.sc, No such file or directory)"),
          Err("libconfigupdate:N failed to exec %N")}},
        {"UpdateRemovePackageRcScripts", {Err("libconfigupdate:N failed to exec %N")}},
        {"UpdateOpenvpnClientPlugin",
         {Err("updater_lib:N Fail to open folder (/usr/xeto/etc/xetovpnclient/openvpn) (No such "
              "file or directory)")}},
    };
    return lines;
}

inline std::string ExpandBuilds(std::string text, int pre, int row) {
    for (const auto &[mark, value] : {std::pair<std::string, int>{"%B", pre}, {"%N", row}}) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), std::to_string(value));
        }
    }
    return text;
}

// UpdateSnmpdCommunity where /usr/xeto/etc exists: it writes its line into
// a new /usr/xeto/etc/snmpd.conf.
inline const std::pair<const std::string, std::vector<SyslogLine>> kSnmpdWrites = {
    "UpdateSnmpdCommunity", {KeyUnread("runsnmpd")}};
// UpdateTftpFirewallService where /usr/xeto/etc exists: it logs nothing.
inline const std::pair<const std::string, std::vector<SyslogLine>> kTftpWrites = {
    "UpdateTftpFirewallService", {}};
inline constexpr char kSnmpdConf[] = "/usr/xeto/etc/snmpd.conf";
inline constexpr char kSnmpdLine[] = "rocommunity plov localhost\n";

// UpdateTftpFirewallService where /usr/xeto/etc exists: the TFTP service
// file it writes.
inline constexpr char kTftpService[] = "/usr/xeto/etc/services.d/xeto_tftpsys.sc";
inline constexpr char kTftpServiceText[] =
    "\n[TFTP]\n\ttitle=\"TFTP\"\n\tdst.ports=\"69/udp\"\n"
    "\tdesc_key=\"firewall:firewall_service_desc_tftp\"\n\tport_forward=\"yes\"\n"
    "\ttitle_key=\"firewall:firewall_service_opt_tftp\"\n\tdesc=\"TFTP\"\n";

// What the steps of the other groups log on an appliance without their
// files, as far as the rows of this helper's users meet them.
inline const StepLines &OtherQuietLines() {
    static const StepLines lines = {
        {"UpdateNtpToNtpd",
         {Err("updater_lib:N Failed to get run_ntpdate in /etc/xetoinfo.conf.[0x0900 "
              "file_get_key_value:N]"),
          Err("updater_lib:N updater: UpdateNtpToNtpd, err=0")}},
        {"UpdateNtpdToNtpClient",
         {Err("updater_lib:N Failed to get run_ntpd in /etc/xetoinfo.conf. [0x0900 "
              "file_get_key_value:N]")}},
        {"UpdateGuestNetBridge", {KeyUnread("support_pci_wifi")}},
        {"UpdateWarningPercent",
         {Err("updater_lib:N Failed to get key usb_disk_warning_percent from file "
              "/etc/xetoinfo.conf."),
          Err("libconfigupdate:N failed to exec %N")}},
    };
    return lines;
}

// What the steps log instead on an appliance that holds the factory files
// (MigrationCase::factory): the zone is applied again, the file-sharing
// configuration holds no protocol limit, with /usr/xeto/etc there the
// SNMP and TFTP steps write their files, and key tests of the system
// configuration file, which is there, log nothing.
inline StepLines FactoryLines() {
    return {
        {"UpdateZoneInfo", {{LOG_WARNING, std::string("update zoneinfo: ") + kFactoryZone}}},
        {"UpdateSmbConfMaxProtocol", {}},
        {"UpdateSmbConfMaxProtocol@boot", {}},
        {"UpdateSnmpdCommunity", {}},
        {"UpdateRecycleBinConf", {}},
        kTftpWrites,
    };
}

// Every line of a service-phase run from pre-upgrade build `pre` (after
// the updater's own start line).
inline std::vector<SyslogLine> ServiceWalk(int pre, const StepLines &row = {}) {
    std::vector<SyslogLine> out = {
        Err("libconfigupdate:N Original info before upgrade, zpxversion: " + std::to_string(pre) +
            ", smallfixnumber: -1, event: before_service_start")};
    auto add = [&](const std::string &step, int build) {
        auto it = row.find(step);
        if (it == row.end()) it = QuietApplianceLines().find(step);
        if (it == QuietApplianceLines().end()) it = OtherQuietLines().find(step);
        if (it == OtherQuietLines().end()) return;
        for (const SyslogLine &l : it->second) {
            out.push_back({l.priority, ExpandBuilds(l.text, pre, build)});
        }
    };
    for (const WalkRow &r : kServiceVersionRows) {
        if (r.build == 0) {
            add(r.step, 0);
        } else if (static_cast<unsigned>(r.build) >= static_cast<unsigned>(pre)) {
            out.push_back(EngineRan(r.build));
            add(r.step, r.build);
        }
    }
    for (const char *step : kServiceBootSteps) add(step, 0);
    return out;
}

// `lines` of a service-phase run written by a walk that knows only the
// numbered rows (start line, each "update config for version: N" line and
// what its step logs), with the lines of the steps that run always and of
// the numbered steps of this helper's walk put in (`row` as in ServiceWalk;
// the quiet appliance's lines otherwise). A numbered step's lines follow
// what the walk gave for its row; those of a row's second step, such as
// 3174's, follow the second line of that build.
inline std::vector<SyslogLine> WithAlwaysSteps(const std::vector<SyslogLine> &lines,
                                               const StepLines &row = {}) {
    if (lines.empty()) return lines;
    const std::string startMark = "zpxversion: ";
    const std::string &start = lines.front().text;
    const size_t at = start.find(startMark);
    const int pre = at == std::string::npos ? 0 : std::atoi(start.c_str() + at + startMark.size());
    // The other groups' lines are the caller's to give.
    StepLines own = row;
    for (const auto &[step, lines] : OtherQuietLines())
        own.emplace(step, std::vector<SyslogLine>{});
    const std::vector<SyslogLine> walk = ServiceWalk(pre, own);
    // The walk's lines of each step, keyed by its position among the rows.
    std::vector<SyslogLine> out = {lines.front()};
    size_t w = 1;
    // Build-0 steps: everything of the walk before its first engine line.
    const std::string ran = "libconfigupdate:N update config for version: ";
    while (w < walk.size() && walk[w].text.rfind(ran, 0) != 0) out.push_back(walk[w++]);
    size_t l = 1;
    while (l < lines.size()) {
        // One row: its engine line, the given lines up to the next engine line.
        out.push_back(lines[l++]);
        while (l < lines.size() && lines[l].text.rfind(ran, 0) != 0) out.push_back(lines[l++]);
        // The walk's lines of the same row (this helper's steps only).
        ++w;
        while (w < walk.size() && walk[w].text.rfind(ran, 0) != 0) {
            out.push_back(walk[w++]);
        }
    }
    return out;
}

}  // namespace xeto::test
