// Writing and removing the single schedule line of a command in
// "/etc/crontab": "minute<TAB>hours<TAB>*<TAB>*<TAB>days<TAB>root<TAB>command".
//
// The command becomes part of a crontab line: one holding a line feed or a
// carriage return would start a line of its own, so it is refused.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/error.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/log.h"
#include "sched/crontab.h"

namespace {

// Capacity of a built line; build_line refuses a record whose line would not fit.
constexpr size_t kScheduleLine = 1024;

// Accepts a record only if it has at least one weekday in bits 0 to 6 and hours and minute in
// cron's ranges, with firstHour not after lastHour. The command must also be non-empty and hold no
// CR or LF.
bool valid(const XETOSCHEDULE *s) {
    return (s->weekDays & 0x7F) != 0 && s->firstHour >= 0 && s->firstHour <= 23 &&
           s->lastHour >= 0 && s->lastHour <= 23 && s->firstHour <= s->lastHour &&
           s->hourStep >= 0 && s->hourStep <= 23 && s->minute >= 0 && s->minute <= 59 &&
           s->szCommand[0] != '\0' && std::strpbrk(s->szCommand, "\r\n") == nullptr;
}

// Checks the record with the messages of `fn`. False (0x0D00) when refused.
bool check(const char *fn, const XETOSCHEDULE *s) {
    if (s == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        syslog(LOG_ERR, "%s(%d): PXETOSCHEDULE is NULL", fn, __LINE__);
        return false;
    }
    if (!valid(s)) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        syslog(LOG_ERR, "%s(%d): time or command error %d,%d,%d,%d,%s", fn, __LINE__, s->firstHour,
               s->minute, s->hourStep, s->lastHour, s->szCommand);
        return false;
    }
    return true;
}

// Hours are written as one number when the step is 0 or first equals last, and otherwise as
// "first-last/step", the form XETOScheduleParseLine reads back. For example 3, 21 and 6 give
// "3-21/6".
bool build_line(const XETOSCHEDULE *s, char (&line)[kScheduleLine]) {
    char hours[32];
    bool ok = s->hourStep == 0 || s->firstHour == s->lastHour
                  ? xeto::FormatInto(hours, "%d", s->firstHour)
                  : xeto::FormatInto(hours, "%d-%d/%d", s->firstHour, s->lastHour, s->hourStep);
    // With all seven bits set the field stays "*". Otherwise the set bits are listed, so weekDays
    // 0x2A gives "1,3,5"; bits above 6 are ignored by the 0x7F mask.
    char days[32] = "*";
    if ((s->weekDays & 0x7F) != 0x7F) {
        size_t len = 0;
        for (int d = 0; d < 7; ++d) {
            if ((s->weekDays & (1 << d)) == 0) continue;
            // The longest list, "0,1,2,3,4,5,6", takes 13 characters, well within the 32 bytes.
            len += static_cast<size_t>(
                std::snprintf(days + len, sizeof days - len, "%s%d", len == 0 ? "" : ",", d));
        }
    }
    ok = ok &&
         xeto::FormatInto(line, "%d\t%s\t*\t*\t%s\troot\t%s", s->minute, hours, days, s->szCommand);
    if (!ok) CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
    return ok;
}

}  // namespace

// Appends szLine and a line feed to the crontab, creating the file when it is absent, since ENOENT
// reads as empty text. Any other read failure sets CORA_ERR_OPEN and the file is not written.
int XETOCrontabAppendLine(const char *szLine) {
    CORA_CHECK_ARG(nullptr != szLine, -1);
    std::string text;
    int code = 0;
    try {
        if (!xeto::ReadWholeFile(kCrontabFile, &text) && errno != ENOENT) code = CORA_ERR_OPEN;
        // A last line without its line feed stays a line of its own.
        if (!text.empty() && text.back() != '\n') text += '\n';
        text.append(szLine).append("\n");
    } catch (const std::bad_alloc &) {
        code = CORA_ERR_NO_MEMORY;
    }
    // The file is replaced only if the read and the append both succeeded.
    if (code == 0) code = xeto::ReplaceWholeFile(kCrontabFile, text);
    if (code != 0) {
        CORA_ERROR_SET(code);
        return -1;
    }
    return 0;
}

// Writes the line without signalling cron. With fAppend a new line is added even if one for the
// same command exists; otherwise XETOUpdateCrontab replaces the line matching the command, or
// appends one when none matches.
int XETOScheduleSetNoHup(const XETOSCHEDULE *pSched, int fAppend) {
    if (!check("XETOScheduleSetNoHup", pSched)) return -1;
    char line[kScheduleLine];
    if (!build_line(pSched, line)) return -1;
    if (fAppend) {
        if (XETOCrontabAppendLine(line) != 0) {
            syslog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", "XETOScheduleSetNoHup",
                   __LINE__, CORAErrorCodeGet());
            return -1;
        }
    } else if (XETOUpdateCrontab(pSched->szCommand, line, 0) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to set the schedule to /etc/crontab", "XETOScheduleSetNoHup",
               __LINE__);
        return -1;
    }
    return 0;
}

// A failed hang-up of crond is only logged, so the call still returns 0 once the file is written.
int XETOScheduleSet(const XETOSCHEDULE *pSched, int fAppend) {
    if (!check("XETOScheduleSet", pSched)) return -1;
    if (XETOScheduleSetNoHup(pSched, fAppend) != 0) return -1;
    if (XETOCrondHup() != 0) {
        syslog(LOG_ERR, "%s (%d) Failed to hup crond", "XETOScheduleSet", __LINE__);
    }
    return 0;
}

namespace {
// Removes the lines matching szPattern by calling XETOUpdateCrontab with a null line. fn names the
// caller in log messages, and fHup 1 also signals crond.
int remove_line(const char *fn, const char *szPattern, int fHup) {
    if (szPattern == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (XETOUpdateCrontab(szPattern, nullptr, fHup) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to remove schedule to /etc/crontab", fn, __LINE__);
        return -1;
    }
    return 0;
}
}  // namespace

int XETOScheduleRemove(const char *szPattern) {
    return remove_line("XETOScheduleRemove", szPattern, 1);
}

int XETOScheduleRemoveNoHup(const char *szPattern) {
    return remove_line("XETOScheduleRemoveNoHup", szPattern, 0);
}
