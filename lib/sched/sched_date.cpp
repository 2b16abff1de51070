// Next trigger time of a task, from its schedule and the local clock.
//
// All comparisons are made on the local wall clock (year, month, day, hour,
// minute) of the current moment; a date that runs past the end of its
// month is normalised through mktime at noon, so a daylight-saving change
// on that day cannot move it to another date. The clock is replaceable so
// that the result can be computed for any moment.
#include <ctime>

#include "core/error.h"
#include "core/format.h"
#include "core/log.h"
#include "sched/sched.h"

namespace {

// Null means time(); XETOSchedClockSet installs a replacement.
time_t (*g_now)(void) = nullptr;

// Local calendar fields taken from struct tm: month 1 to 12, day 1 to 31, wday 0 (Sunday) to 6.
struct Date {
    unsigned year, month, day, wday, hour, min;
};

// Upper bound on how many run hours later_today tries in one day.
constexpr int kMaxRuns = 32;

bool get_today(Date *d) {
    const time_t now = g_now != nullptr ? g_now() : time(nullptr);
    struct tm tm {};
    // A time or localtime failure sets CORA_ERR_CHILD, and the caller returns -1.
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &tm) == nullptr) {
        CORA_ERROR_SET(CORA_ERR_CHILD);
        XETO_LOG_ERR("localtime failed. %m");
        return false;
    }
    *d = Date{static_cast<unsigned>(tm.tm_year + 1900), static_cast<unsigned>(tm.tm_mon + 1),
              static_cast<unsigned>(tm.tm_mday),        static_cast<unsigned>(tm.tm_wday),
              static_cast<unsigned>(tm.tm_hour),        static_cast<unsigned>(tm.tm_min)};
    return true;
}

// <0, 0, >0 as (y1,m1,d1) is before, on or after (y2,m2,d2).
int cmp_date(unsigned y1, unsigned m1, unsigned d1, unsigned y2, unsigned m2, unsigned d2) {
    if (y1 != y2) return y1 < y2 ? -1 : 1;
    if (m1 != m2) return m1 < m2 ? -1 : 1;
    if (d1 != d2) return d1 < d2 ? -1 : 1;
    return 0;
}

// szWeek holds one character per day, starting with Sunday at index 0; a '0' or the string end
// there means no run on that day.
bool runs_today_on_week(const XETO_SCHED_TASK *t, unsigned wday) {
    return wday < 7 && t->szWeek[wday] != '0' && t->szWeek[wday] != '\0';
}

// First run hour of today strictly after now; false when none is left.
bool later_today(const XETO_SCHED_TASK *t, const Date &now, unsigned *hour) {
    // Run hours go runHour, runHour+repeatHour and so on, up to the larger of lastWorkHour and
    // runHour. Example: runHour 8, repeatHour 4, lastWorkHour 20 and now 13:10 skip 8 and 12 as
    // past and return 16.
    const unsigned long last = t->lastWorkHour > t->runHour ? t->lastWorkHour : t->runHour;
    unsigned long h = t->runHour;
    for (int i = 0; i < kMaxRuns && h <= last; ++i) {
        // Within the current hour only a minute strictly after now counts, so a run at exactly the
        // current minute is treated as past.
        if (h > now.hour || (h == now.hour && t->runMin > now.min)) {
            *hour = static_cast<unsigned>(h);
            return true;
        }
        if (t->repeatHour == 0) break;
        h += t->repeatHour;
    }
    return false;
}

// mktime rolls over out-of-range fields: month 4 day 31 becomes month 5 day 1, and month 13
// becomes month 1 of the next year. Year, month and day are then read back from localtime.
bool normalise(Date *d) {
    struct tm tm {};
    tm.tm_year = static_cast<int>(d->year) - 1900;
    tm.tm_mon = static_cast<int>(d->month) - 1;
    tm.tm_mday = static_cast<int>(d->day);
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    const time_t when = mktime(&tm);
    struct tm out {};
    if (when == static_cast<time_t>(-1) || localtime_r(&when, &out) == nullptr) {
        CORA_ERROR_SET(CORA_ERR_CHILD);
        return false;
    }
    d->year = static_cast<unsigned>(out.tm_year + 1900);
    d->month = static_cast<unsigned>(out.tm_mon + 1);
    d->day = static_cast<unsigned>(out.tm_mday);
    return true;
}

// Writes "YYYY-MM-DD HH:MM" into szNextTriggerTime; the text is kept only if it fits.
bool print(XETO_SCHED_TASK *t, unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi) {
    if (!xeto::FormatInto(t->szNextTriggerTime, "%04u-%02u-%02u %02u:%02u", y, mo, d, h, mi)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return false;
    }
    return true;
}

}  // namespace

// Installs the clock that get_today reads; null restores time().
void XETOSchedClockSet(time_t (*now)(void)) {
    g_now = now;
}

// Fills szNextTriggerTime and returns 0, or returns -1 with the error set. A later run today is
// used when there is one; otherwise the next date is computed per type at runHour:runMin.
int XETOSchedTaskNextTrigger(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    XETO_SCHED_TASK *t = pTask;
    Date now{};
    if (!get_today(&now)) {
        XETO_LOG_ERR("get date failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        XETO_LOG_ERR("get trigger date failed. [%ld] " XETO_ERR_FMT, static_cast<long>(t->id),
                     XETO_ERR_ARGS);
        return -1;
    }
    bool tryToday = false;
    switch (t->type) {
        case XETO_SCHED_TYPE_ONCE:
        case XETO_SCHED_TYPE_MONTHLY:
        case XETO_SCHED_TYPE_YEARLY: {
            // Before the start date, the start date itself at runHour:runMin is the answer for all
            // three dated types.
            const int c =
                cmp_date(now.year, now.month, now.day, t->startYear, t->startMonth, t->startDay);
            if (c < 0) {
                return print(t, t->startYear, t->startMonth, t->startDay, t->runHour, t->runMin)
                           ? 0
                           : -1;
            }
            // Today qualifies for ONCE only on the start day, for MONTHLY on the same day of
            // month, and for YEARLY on the same month and day.
            tryToday = c == 0 || (t->type == XETO_SCHED_TYPE_MONTHLY && t->startDay == now.day) ||
                       (t->type == XETO_SCHED_TYPE_YEARLY && t->startMonth == now.month &&
                        t->startDay == now.day);
            break;
        }
        case XETO_SCHED_TYPE_DAILY:
            tryToday = true;
            break;
        case XETO_SCHED_TYPE_WEEKLY:
            tryToday = runs_today_on_week(t, now.wday);
            break;
        default:
            break;
    }
    unsigned hour = 0;
    if (tryToday && later_today(t, now, &hour)) {
        return print(t, now.year, now.month, now.day, hour, t->runMin) ? 0 : -1;
    }
    // With no run left today, the next date always uses the first run hour, runHour.
    Date next = now;
    switch (t->type) {
        case XETO_SCHED_TYPE_ONCE:
            // A once task whose only run has passed shows "N/A".
            if (!xeto::FormatInto(t->szNextTriggerTime, "N/A")) return -1;
            return 0;
        case XETO_SCHED_TYPE_DAILY:
            next.day += 1;
            break;
        case XETO_SCHED_TYPE_WEEKLY: {
            // Searches the next 1 to 7 days, where 7 is the same weekday next week; when no day is
            // set, ahead stays 8.
            unsigned ahead = 8;
            for (unsigned i = 1; i <= 7; ++i) {
                if (runs_today_on_week(t, (now.wday + i) % 7)) {
                    ahead = i;
                    break;
                }
            }
            next.day += ahead;
            break;
        }
        case XETO_SCHED_TYPE_MONTHLY:
            next.day = t->startDay;
            // Example: startDay 15 on the 20th of month 12 gives month 13, which normalise turns
            // into the 15th of January of the next year.
            if (t->startDay <= now.day) next.month += 1;
            break;
        case XETO_SCHED_TYPE_YEARLY:
            next.month = t->startMonth;
            next.day = t->startDay;
            // Year 0 on both sides compares only month and day; a date on or before today moves to
            // the next year.
            if (cmp_date(0, t->startMonth, t->startDay, 0, now.month, now.day) <= 0) {
                next.year += 1;
            }
            break;
        default:
            break;
    }
    // normalise also turns the out-of-range days produced by the additions above into a real date.
    if (!normalise(&next)) {
        XETO_LOG_ERR("date normalization failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return print(t, next.year, next.month, next.day, t->runHour, t->runMin) ? 0 : -1;
}
