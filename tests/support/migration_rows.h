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
    return WithAlwaysSteps(lines);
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
