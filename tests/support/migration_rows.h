// Expected syslog lines of migration rows that start the service phase
// from an older build, where every version-table row from that build on
// runs, and the system configuration keys such runs need.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/migration_fixture.h"
#include "support/migration_walk.h"

namespace xeto::test {

// The engine's start line of a service-phase run from `build`.
inline SyslogLine From(int build, const std::string &event = "before_service_start") {
    return Err("libconfigupdate:N Original info before upgrade, zpxversion: " +
               std::to_string(build) + ", smallfixnumber: -1, event: " + event);
}

// The debug line of a key test that could not read its file.
inline SyslogLine CheckUnread(const std::string &key, const std::string &code) {
    return {7, "file_get_key_value:N CORAFileGetKeyValue(" + key + ") failed [" + code +
                   " file_get_key_value:N]"};
}

// The engine's line before a version-table row of build number `row` runs.
inline SyslogLine Ran(int row) {
    return Err("libconfigupdate:N update config for version: " + std::to_string(row));
}

// What single rows log: a build number with a row's lines; two rows of one
// build number take their entries in table order.
using RowLogs = std::vector<std::pair<int, std::vector<SyslogLine>>>;

// The lines of a service-phase run from `build`: the start line, then each
// row's line followed by what that row logs.
inline std::vector<SyslogLine> ServiceRun(int build, const RowLogs &logs = {}) {
    std::vector<SyslogLine> lines{From(build)};
    std::vector<bool> used(logs.size(), false);
    for (const int row : ServiceRowBuilds()) {
        if (row < build) continue;
        lines.push_back(Ran(row));
        for (size_t i = 0; i < logs.size(); ++i) {
            if (used[i] || logs[i].first != row) continue;
            used[i] = true;
            lines.insert(lines.end(), logs[i].second.begin(), logs[i].second.end());
            break;
        }
    }
    return WithAlwaysSteps(lines, FactoryLines());
}

// ServiceRun on an appliance without factory defaults: the guest-network
// row (3142) then cannot read whether the model has a wireless card.
inline std::vector<SyslogLine> ServiceRunBare(int build, RowLogs logs = {}) {
    logs.insert(logs.begin(), {3142, {CheckUnread("support_pci_wifi", "0x0900")}});
    return ServiceRun(build, logs);
}

// The six warning thresholds of /etc/xetoinfo.conf, which every run from a
// build up to 3767 rotates: disks 1 (USB), 2 (SD card), 3 (eSATA),
// partitions 4, 5, 6; and the same after one rotation.
inline const std::string kWarnings =
    "usb_disk_warning_percent=\"1\"\nsdcard_warning_percent=\"2\"\n"
    "esata_disk_warning_percent=\"3\"\nusb_partition_warning_percent=\"4\"\n"
    "sdcard_partition_warning_percent=\"5\"\nesata_partition_warning_percent=\"6\"\n";
inline const std::string kWarningsRotated =
    "usb_disk_warning_percent=\"2\"\nsdcard_warning_percent=\"3\"\n"
    "esata_disk_warning_percent=\"1\"\nusb_partition_warning_percent=\"5\"\n"
    "sdcard_partition_warning_percent=\"6\"\nesata_partition_warning_percent=\"4\"\n";

// A run from an older build touches the system configuration file even in
// rows about other files: the warning thresholds rotate (up to 3767), and the
// time-service rows find no setting (up to 2520 and 2615) and add the NTP
// server switch. An appliance built for such a row holds the thresholds.

// The system configuration file before a run from `build`: the thresholds
// where that run rotates them, then `keys`.
inline std::string InfoBefore(int build, const std::string &keys = "") {
    return build <= 3767 ? kWarnings + keys : keys;
}

// The same file after the run: thresholds rotated, `keys` (as the row's own
// steps left them), then the NTP server switch where the time rows ran.
inline std::string InfoAfter(int build, const std::string &keys = "") {
    std::string s = build <= 3767 ? kWarningsRotated + keys : keys;
    if (build <= 2615) s += "run_ntp_server=\"no\"\n";
    return s;
}

// ServiceRunBare on such an appliance: the time rows log that they found
// no setting; `logs` are the row's own steps' lines.
inline std::vector<SyslogLine> ServiceRunOlder(int build, RowLogs logs = {}) {
    logs.insert(logs.begin(),
                {2615,
                 {Err("updater_lib:N Failed to get run_ntpd in /etc/xetoinfo.conf. [0x2000 "
                      "file_get_key_value:N]")}});
    logs.insert(logs.begin(),
                {2520,
                 {Err("updater_lib:N Failed to get run_ntpdate in /etc/xetoinfo.conf.[0x2000 "
                      "file_get_key_value:N]"),
                  Err("updater_lib:N updater: UpdateNtpToNtpd, err=0")}});
    return ServiceRunBare(build, logs);
}

inline constexpr char kInfoFile[] = "/etc/xetoinfo.conf";

// A row on a factory appliance (MigrationCase::factory): with /usr/xeto/etc
// there, runs from older builds leave the SNMP (up to 2532) and TFTP (up to
// 3174) files the row does not name otherwise.
inline MigrationCase FactoryRow(MigrationCase c) {
    c.factory = true;
    if (!c.version) return c;
    const int build = std::stoi(c.version->substr(std::string("buildnumber=\"").size()));
    if (build <= 2532 && c.after.count(kSnmpdConf) == 0) c.after[kSnmpdConf] = kSnmpdLine;
    if (build <= 3174 && c.after.count(kTftpService) == 0) c.after[kTftpService] = kTftpServiceText;
    return c;
}

template <size_t N>
std::vector<MigrationCase> OnFactory(const MigrationCase (&rows)[N]) {
    std::vector<MigrationCase> out;
    for (const MigrationCase &c : rows) out.push_back(FactoryRow(c));
    return out;
}

// Factory rows as runs from their pre-upgrade builds need them: the system
// configuration file holds the warning thresholds (around the row's own
// keys in it, if any) and comes out as the other rows of the run leave it
// (InfoBefore, InfoAfter).
inline MigrationCase OlderRow(MigrationCase c) {
    c = FactoryRow(c);
    const int build = std::stoi(c.version->substr(std::string("buildnumber=\"").size()));
    if (build <= 3767) {
        const std::string keys = c.before.count(kInfoFile) != 0 ? c.before[kInfoFile] : "";
        const std::string keysAfter =
            c.after.count(kInfoFile) != 0 && c.after[kInfoFile] ? *c.after[kInfoFile] : keys;
        c.before[kInfoFile] = InfoBefore(build, keys);
        c.after[kInfoFile] = InfoAfter(build, keysAfter);
    }
    return c;
}

inline std::vector<MigrationCase> OlderRows(std::vector<MigrationCase> rows) {
    for (MigrationCase &c : rows) c = OlderRow(c);
    return rows;
}

}  // namespace xeto::test
