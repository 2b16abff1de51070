// The appliance's time zone: the zone name kept as "timezone" in
// /etc/xetoinfo.conf, the compiled zone copied to /etc/localtime, its short
// text in /etc/TZ and the clock settings in /etc/sysconfig/clock (the lines
// ZONE=Timezone/NAME, UTC=true|false, ARC=false). Zone files come from
// /usr/share/zoneinfo/Timezone/, and the list "tzlist" there maps a zone
// name to its short text as a key-value file.
//
// A zone name is used as a path below the zone folder, so only a plain zone
// name is accepted: letters, digits and "_+-", parts joined by single '/',
// no leading '/', no "." or ".." part, and it must name a regular file that
// lies inside the zone folder (a link out of it is refused).
#pragma once

inline constexpr char kZoneDir[] = "/usr/share/zoneinfo/Timezone/";
inline constexpr char kZoneList[] = "/usr/share/zoneinfo/Timezone/tzlist";
inline constexpr char kZoneLocaltime[] = "/etc/localtime";
inline constexpr char kZoneTzFile[] = "/etc/TZ";
inline constexpr char kZoneClockFile[] = "/etc/sysconfig/clock";
inline constexpr char kZoneClockTmp[] = "/etc/sysconfig/clock.tmp";

// Reads the configured zone name into szZone (cbZone bytes) while holding
// the system configuration lock shared. 0; -1 with the error record: 0x0100
// when the name does not fit (*pcbNeeded, when given, then holds the size
// needed, its NUL included), 0x2000 when no zone is configured, or the
// record of the failed lock or read.
[[nodiscard]] int XETOZoneGet(char *szZone, int cbZone, int *pcbNeeded);

// Reads the clock mode: *pfUtc is 1 when "UTC" of /etc/sysconfig/clock is
// "true" (any case), else 0. 0; -1 (logged, *pfUtc 0) when the key cannot
// be read.
[[nodiscard]] int XETOZoneIsDayLightSaving(int *pfUtc);

// True when szZone is a zone name of the form above (the file is not
// looked at).
[[nodiscard]] bool XETOZoneNameIsPlain(const char *szZone);

// Makes szZone the appliance's zone ("Kwajalein" becomes "Fiji"): copies its
// zone file to /etc/localtime, stores the name, writes /etc/TZ from the zone
// list (a zone missing from the list is only logged), writes the clock file
// with UTC=true when fUtc is 1 and UTC=false otherwise, applies the zone to
// this process and sets the kernel's offset from UTC. All under the system
// configuration lock, held exclusively. 1; -1 (logged) when the lock cannot
// be had, the name is refused, the zone file is missing, the copy fails or
// the clock file cannot be written.
[[nodiscard]] int XETOZoneSet(const char *szZone, int fUtc);
