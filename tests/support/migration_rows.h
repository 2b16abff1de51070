// Expected syslog lines of migration rows that start the service phase
// from an older build, where every version-table row from that build on
// runs, and the system configuration keys such runs need.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/migration_fixture.h"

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

// The service-phase rows of the version table, in table order: a run from
// build B logs "update config for version: N" for each N >= B.
inline constexpr int kServiceRows[] = {2170, 2173, 2177, 2178, 2198, 2201, 2205, 2205, 2520,
                                       2532, 2534, 2558, 2615, 2615, 2636, 3199, 3134, 3142,
                                       3157, 3174, 3174, 3186, 3187, 3202, 3716, 3736, 3744,
                                       3763, 3763, 3767, 3768, 3790, 3792, 3798};

// What single rows log: a build number with a row's lines; two rows of one
// build number take their entries in table order.
using RowLogs = std::vector<std::pair<int, std::vector<SyslogLine>>>;

// The lines of a service-phase run from `build`: the start line, then each
// row's line followed by what that row logs.
inline std::vector<SyslogLine> ServiceRun(int build, const RowLogs &logs = {}) {
    std::vector<SyslogLine> lines{From(build)};
    std::vector<bool> used(logs.size(), false);
    for (const int row : kServiceRows) {
        if (row < build) continue;
        lines.push_back(Ran(row));
        for (size_t i = 0; i < logs.size(); ++i) {
            if (used[i] || logs[i].first != row) continue;
            used[i] = true;
            lines.insert(lines.end(), logs[i].second.begin(), logs[i].second.end());
            break;
        }
    }
    return lines;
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

}  // namespace xeto::test

namespace xeto::test {

// What the steps of the system configuration keys and of the network add to
// a service-phase row written for another group of steps, on an appliance
// that holds neither the keys those steps read nor factory defaults: each
// step logs that it found nothing, the time-server switch is written off,
// and the warning thresholds, absent, fail their row. Rows of other phases,
// and rows whose version file names no build, are returned as they are.
inline MigrationCase WithSystemSteps(MigrationCase c) {
    constexpr char kInfoPath[] = "/etc/xetoinfo.conf";
    if (c.event != "before_service_start" || !c.version) return c;
    const size_t at = c.version->find("buildnumber=\"");
    if (at == std::string::npos) return c;
    const int from = std::atoi(c.version->c_str() + at + 13);
    bool info = c.before.count(kInfoPath) != 0;
    const bool defaults = c.before.count("/etc.defaults/xetoinfo.conf") != 0;
    const std::string infoText = info ? c.before.at(kInfoPath) : "";
    const auto code = [&info] { return std::string(info ? "0x2000" : "0x0900"); };
    std::vector<SyslogLine> lines;
    bool ntpClientDone = false;
    for (const SyslogLine &l : c.syslog) {
        lines.push_back(l);
        const std::string prefix = "libconfigupdate:N update config for version: ";
        if (l.text.rfind(prefix, 0) != 0) continue;
        const int row = std::atoi(l.text.c_str() + prefix.size());
        if (row < from) continue;
        if (row == 2520) {
            lines.push_back(Err("updater_lib:N Failed to get run_ntpdate in /etc/xetoinfo.conf.[" +
                                code() + " file_get_key_value:N]"));
            lines.push_back(Err("updater_lib:N updater: UpdateNtpToNtpd, err=0"));
        } else if (row == 2615 && !ntpClientDone) {
            lines.push_back(Err("updater_lib:N Failed to get run_ntpd in /etc/xetoinfo.conf. [" +
                                code() + " file_get_key_value:N]"));
            ntpClientDone = true;
            info = true;
            auto it = c.after.find(kInfoPath);
            const std::string base = it != c.after.end() && it->second ? *it->second : infoText;
            c.after[kInfoPath] = base + "run_ntp_server=\"no\"\n";
        } else if (row == 3142 && !defaults) {
            lines.push_back(CheckUnread("support_pci_wifi", "0x0900"));
        } else if (row == 3157 && !info) {
            lines.push_back(CheckUnread("ldapbinded", "0x0900"));
            lines.push_back(CheckUnread("domainjoined", "0x0900"));
        } else if (row == 3767 && infoText.find("usb_disk_warning_percent") == std::string::npos) {
            lines.push_back(
                Err("updater_lib:N Failed to get key usb_disk_warning_percent from file "
                    "/etc/xetoinfo.conf."));
            lines.push_back(Err("libconfigupdate:N failed to exec 3767"));
            c.status = 255;
        }
    }
    c.syslog = lines;
    return c;
}

inline std::vector<MigrationCase> WithSystemSteps(const std::vector<MigrationCase> &rows) {
    std::vector<MigrationCase> out;
    for (const MigrationCase &c : rows) out.push_back(WithSystemSteps(c));
    return out;
}

template <size_t N>
std::vector<MigrationCase> WithSystemSteps(const MigrationCase (&rows)[N]) {
    std::vector<MigrationCase> out;
    for (const MigrationCase &c : rows) out.push_back(WithSystemSteps(c));
    return out;
}

}  // namespace xeto::test
