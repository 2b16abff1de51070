// Reading the single schedule line of a command from "/etc/crontab" into
// an XETOSCHEDULE record.
//
// Every field is scanned with a width limit; a field longer than its
// buffer makes the line malformed instead of running over it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/log.h"
#include "sched/crontab.h"

namespace {

// Capacity of the buffer that XETOScheduleGet hands to CORAFileGetLine for the matched line.
constexpr size_t kCrontabLine = 1024;

// True for the characters that can follow a field that %s stopped on: the string end or
// whitespace. Any other character at a recorded end offset means %19s ran out of width inside the
// field.
bool ends_field(char c) {
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Parses a "minute, hours, *, *, days, root, command" line into *pSched. It returns 1 on success
// and -1 with CORA_ERR_BAD_FORMAT otherwise; *pSched is changed only on success, because the
// record is built in a local first.
int XETOScheduleParseLine(const char *szLine, XETOSCHEDULE *pSched) {
    if (szLine == nullptr || pSched == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    int minute = 0;
    char hours[20] = "";
    char days[20] = "";
    char command[1024] = "";
    // Both %n offsets are set whenever n reaches 4. %n does not count toward n, and the command is
    // the fourth counted field.
    int endHours = -1;
    int endDays = -1;
    // Example: "0\t3-21/6\t*\t*\t1,3,5\troot\t/bin/x" gives minute 0, hours "3-21/6", days "1,3,5"
    // and command "/bin/x", with n = 4.
    const int n = std::sscanf(szLine, "%d\t%19s%n\t*\t*\t%19s%n\troot\t%1023s", &minute, hours,
                              &endHours, days, &endDays, command);
    // Four fields or the line is malformed: with the week-day field empty
    // the scan would take "root" for it.
    if (n < 4 || hours[0] == '\0' || days[0] == '\0') {
        syslog(LOG_ERR, "%s(%d): wday or hours field from /etc/crontab is empty ",
               "XETOScheduleGet", __LINE__);
        CORA_ERROR_SET(CORA_ERR_BAD_FORMAT);
        return -1;
    }
    // Example: an hours field of 25 characters fills hours with 19 of them, and szLine[endHours]
    // is still a field character, so the line is refused.
    if (!ends_field(szLine[endHours]) || !ends_field(szLine[endDays])) {
        syslog(LOG_ERR, "%s(%d): field too long in /etc/crontab line: %s", "XETOScheduleGet",
               __LINE__, szLine);
        CORA_ERROR_SET(CORA_ERR_BAD_FORMAT);
        return -1;
    }
    // Zero-initialised, so weekDays starts with no day set before bits are ORed in.
    XETOSCHEDULE s{};
    s.minute = minute;
    std::snprintf(s.szCommand, sizeof s.szCommand, "%s", command);
    if (std::strcmp(days, "*") == 0) {
        // "*" means all seven days, bits 0 to 6.
        s.weekDays = 127;
    } else {
        char *save = nullptr;
        for (char *p = strtok_r(days, ",", &save); p != nullptr;
             p = strtok_r(nullptr, ",", &save)) {
            const long d = std::strtol(p, nullptr, 10);
            // Each comma-separated entry is read as a decimal number. Entries 0 to 6 set bit 1<<d,
            // 7 is skipped without a message, and any other value is logged and skipped.
            if (d >= 0 && d <= 6) {
                s.weekDays |= 1 << d;
            } else if (d != 7) {
                syslog(LOG_ERR, "%s(%d): wday field exceeded. : %d", "XETOScheduleGet", __LINE__,
                       static_cast<int>(d));
            }
        }
    }
    // A range needs both "-" and "/" in the form first-last/step; "3-21/6" gives firstHour 3,
    // lastHour 21 and hourStep 6.
    if (std::strchr(hours, '-') != nullptr && std::strchr(hours, '/') != nullptr) {
        if (std::sscanf(hours, "%d-%d/%d", &s.firstHour, &s.lastHour, &s.hourStep) != 3) {
            syslog(LOG_ERR, "%s(%d): hour field format error. : %s", "XETOScheduleGet", __LINE__,
                   hours);
            CORA_ERROR_SET(CORA_ERR_BAD_FORMAT);
            return -1;
        }
    } else if (std::strlen(hours) > 2) {
        // Otherwise only a single hour of one or two characters is accepted, so "3-21" without a
        // step lands here and is refused.
        syslog(LOG_ERR, "%s(%d): hour field format error. : %s", "XETOScheduleGet", __LINE__,
               hours);
        CORA_ERROR_SET(CORA_ERR_BAD_FORMAT);
        return -1;
    } else {
        s.firstHour = s.lastHour = std::atoi(hours);
        s.hourStep = 0;
    }
    if (s.firstHour < 0 || s.firstHour > 23 || s.lastHour < 0 || s.lastHour > 23 ||
        s.hourStep < 0 || s.hourStep > 23) {
        syslog(LOG_ERR, "%s(%d): hour field exceeded. : ", "XETOScheduleGet", __LINE__);
        CORA_ERROR_SET(CORA_ERR_BAD_FORMAT);
        return -1;
    }
    // Example: 3-21/6 gives (21-3)/6+1 = 4 runs, at 3, 9, 15 and 21.
    s.runCount = s.hourStep > 0 ? (s.lastHour - s.firstHour) / s.hourStep + 1 : 1;
    *pSched = s;
    return 1;
}

// Parses the line that CORAFileGetLine returns for szPattern. It returns 1 when parsed, 0 with
// CORA_ERR_NOT_FOUND when nothing matches, and -1 on a read or format failure.
int XETOScheduleGet(const char *szPattern, XETOSCHEDULE *pSched) {
    if (szPattern == nullptr || pSched == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    char line[kCrontabLine];
    const int rc = CORAFileGetLine(kCrontabFile, szPattern, line, sizeof line, 0);
    if (rc < 0) {
        syslog(LOG_ERR, "%s(%d): fail to get schedule line from /etc/crontab", "XETOScheduleGet",
               __LINE__);
        return -1;
    }
    // Not found is 0 rather than -1, so callers can tell an absent schedule from a broken one.
    if (rc == 0) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return 0;
    }
    return XETOScheduleParseLine(line, pSched);
}
