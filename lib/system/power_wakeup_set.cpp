// The hardware wake-up timer: the real-time clock's alarm, programmed for
// the next of the scheduled power-on times.
//
// The clock keeps one alarm, so only the nearest time is programmed; the
// schedule is programmed again after every change and at every start, which
// moves the alarm on to the next time. Times are local wall-clock times; a
// time that a daylight-saving change skips is taken as mktime places it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "core/error.h"
#include "core/format.h"
#include "core/io.h"
#include "core/log.h"
#include "core/raii.h"
#include "system/power.h"

namespace {

bool write_alarm(const char *text) {
    xeto::UniqueFd fd(XETO_RETRY_EINTR(::open(kPowerWakeAlarm, O_WRONLY | O_TRUNC | O_CLOEXEC)));
    if (!fd) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return false;
    }
    size_t len = 0;
    while (text[len] != '\0') ++len;
    if (!xeto::WriteFull(fd.get(), text, len)) {
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return false;
    }
    return true;
}

}  // namespace

time_t XETOPowerWakeupNext(const XETO_POWER_WAKEUP *pRec, time_t now) {
    if (pRec == nullptr || pRec->enabled == 0 || pRec->count <= 0) return -1;
    struct tm today {};
    if (localtime_r(&now, &today) == nullptr) return -1;
    const int n = pRec->count < kPowerWakeupMax ? pRec->count : kPowerWakeupMax;
    time_t best = -1;
    for (int i = 0; i < n; ++i) {
        const XETO_POWER_WAKEUP_TIME &w = pRec->times[i];
        if ((w.weekDays & 0x7F) == 0 || w.hour > 23 || w.minute > 59) continue;
        // Today and the next seven days cover every week day once more.
        for (int ahead = 0; ahead <= 7; ++ahead) {
            struct tm tm {};
            tm.tm_year = today.tm_year;
            tm.tm_mon = today.tm_mon;
            tm.tm_mday = today.tm_mday + ahead;
            tm.tm_hour = w.hour;
            tm.tm_min = w.minute;
            tm.tm_isdst = -1;
            const time_t when = mktime(&tm);
            if (when == static_cast<time_t>(-1) || when <= now) continue;
            if ((w.weekDays & (1u << tm.tm_wday)) == 0) continue;
            if (best == -1 || when < best) best = when;
            break;
        }
    }
    return best;
}

int XETOPowerWakeupSet(const XETO_POWER_WAKEUP *pRec) {
    CORA_CHECK_ARG(nullptr != pRec, -1);
    CORA_CHECK_ARG(0 <= pRec->count && pRec->count <= kPowerWakeupMax, -1);
    const time_t next = XETOPowerWakeupNext(pRec, time(nullptr));
    // The alarm must be cleared before a new one is accepted.
    if (!write_alarm("0\n")) {
        XETO_LOG_ERR("cannot clear the wake-up alarm " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    if (next == -1) return 0;
    char text[32];
    if (!xeto::FormatInto(text, "%lld\n", static_cast<long long>(next)) || !write_alarm(text)) {
        XETO_LOG_ERR("cannot set the wake-up alarm " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}
