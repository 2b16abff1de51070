// Single schedule lines of the system crontab "/etc/crontab": one line per
// job, found by the command it runs. Read into, and written from, an
// XETOSCHEDULE record; the variants without "NoHup" also tell the cron
// daemon to reread the crontab.
#pragma once

#include <cstdint>

struct XETOSCHEDULE {
    int32_t weekDays;   // bit d for day d (0 Sunday .. 6 Saturday); 127 every day
    int32_t firstHour;  // 0-23
    int32_t hourStep;   // 0-23; 0 once a day
    int32_t lastHour;   // 0-23, not below firstHour
    int32_t minute;     // 0-59
    int32_t runCount;   // runs a day, computed when reading
    char szCommand[1024];
};

inline constexpr char kCrontabFile[] = "/etc/crontab";
inline constexpr char kCrondPidFile[] = "/var/run/crond.pid";

// 1 found and parsed; 0 no line holds the pattern (0x2000); -1.
[[nodiscard]] int XETOScheduleGet(const char *szPattern, XETOSCHEDULE *pSched);
// Parses one crontab schedule line into the record. 1; -1 when malformed.
[[nodiscard]] int XETOScheduleParseLine(const char *szLine, XETOSCHEDULE *pSched);
// Writes the record's line, replacing the first line of its command or
// (fAppend) adding one. 0; -1.
[[nodiscard]] int XETOScheduleSet(const XETOSCHEDULE *pSched, int fAppend);
[[nodiscard]] int XETOScheduleSetNoHup(const XETOSCHEDULE *pSched, int fAppend);
// Removes the first line holding the pattern (none is no failure). 0; -1.
[[nodiscard]] int XETOScheduleRemove(const char *szPattern);
[[nodiscard]] int XETOScheduleRemoveNoHup(const char *szPattern);
// Replaces the first line holding the pattern by szLine, appends szLine
// when there is none, or (szLine null) removes that line; then signals the
// cron daemon when fHup is 1. 0; -1.
[[nodiscard]] int XETOUpdateCrontab(const char *szPattern, const char *szLine, int fHup);

// Tells the cron daemon to reread the crontab: when "/var/run/crond.pid"
// is a regular file, SIGHUP to the process it names, provided that process
// is a running cron daemon. 0 sent or nothing to signal; -1 when the pid
// file is unusable, names another program, or the signal fails.
[[nodiscard]] int XETOCrondHup(void);

// Appends szLine and a line feed at the end of "/etc/crontab" (created when
// missing), through a rewrite beside it. 0; -1.
[[nodiscard]] int XETOCrontabAppendLine(const char *szLine);
