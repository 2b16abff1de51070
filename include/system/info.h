// The system configuration file "/etc/xetoinfo.conf" as the appliance's
// programs change it: one key at a time, under the file's lock, so that no
// other program's read-modify-write of the file interleaves.
#pragma once

inline constexpr char kXetoInfoFile[] = "/etc/xetoinfo.conf";

// Sets `szKey` to `szValue` (line format key="value") in /etc/xetoinfo.conf
// while holding the system configuration lock (bit 0x800, exclusive, tried
// for 5 seconds). 0; -1 with 0x0D00 for a missing argument, or with the
// record of the failed lock, write or release.
[[nodiscard]] int CORAINFOSetKeyValue(const char *szKey, const char *szValue);
