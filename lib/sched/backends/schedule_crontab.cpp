// Task lines of "/etc/crontab" for the "xetoschedule" back-end.
//
// Every crontab line that names the task runner "/tmp/xetoschedtask"
// belongs to the scheduler and is regenerated from the store after each
// change; every other line is copied as it is. The crontab is rewritten
// through a temporary file beside it (flushed, synced, owner and mode kept,
// renamed), so cron never reads half a file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/log.h"
#include "sched/crontab.h"
#include "sched/sched.h"
#include "sched/store.h"

namespace {

constexpr char kTaskRunner[] = "/tmp/xetoschedtask";
constexpr size_t kTaskLine = 8192;

// "h,h+r,..." up to the larger of the last work hour and the run hour. A
// list that would not fit in its 128 bytes ends at the last hour that fits.
void hour_list(const XETO_SCHED_TASK *t, char (&out)[128]) {
    out[0] = '\0';
    const uint64_t last = t->lastWorkHour > t->runHour ? t->lastWorkHour : t->runHour;
    size_t len = 0;
    for (uint64_t h = t->runHour; h <= last; h += t->repeatHour) {
        const int n = std::snprintf(out + len, sizeof out - len, "%s%d", len == 0 ? "" : ",",
                                    static_cast<int>(h));
        if (n < 0 || static_cast<size_t>(n) >= sizeof out - len) {
            out[len] = '\0';
            break;
        }
        len += static_cast<size_t>(n);
    }
}

}  // namespace

int XETOSchedCrontabTaskLine(const XETO_SCHED_TASK *t, char *szLine, size_t cbLine) {
    CORA_CHECK_ARG(nullptr != t, -1);
    CORA_CHECK_ARG(nullptr != szLine, -1);
    if (t->state != XETO_SCHED_STATE_ENABLED) return 0;
    char when[256];
    bool ok = true;
    if (t->repeatHour == 0) {
        ok = xeto::FormatInto(when, "%u\t%u\t", t->runMin, t->runHour);
    } else {
        char hours[128];
        hour_list(t, hours);
        ok = xeto::FormatInto(when, "%u\t%s\t", t->runMin, hours);
    }
    char date[64];
    switch (t->type) {
        case XETO_SCHED_TYPE_ONCE:
        case XETO_SCHED_TYPE_YEARLY:
            ok = ok && xeto::FormatInto(date, "%u\t%u\t*\t", t->startDay, t->startMonth);
            break;
        case XETO_SCHED_TYPE_MONTHLY:
            ok = ok && xeto::FormatInto(date, "%u\t*\t*\t", t->startDay);
            break;
        case XETO_SCHED_TYPE_WEEKLY: {
            char days[16] = "";
            size_t len = 0;
            for (int d = 0; d < 7 && t->szWeek[d] != '\0'; ++d) {
                if (t->szWeek[d] == '0') continue;
                len += static_cast<size_t>(
                    std::snprintf(days + len, sizeof days - len, "%s%d", len == 0 ? "" : ",", d));
            }
            // A week without a day would make cron reject the line (or read
            // the next field as the days); such a task never runs.
            if (len == 0) {
                XETO_LOG_ERR("weekly task [%ld] has no day in week [%s]; no crontab line",
                             static_cast<long>(t->id), t->szWeek);
                return 0;
            }
            ok = ok && xeto::FormatInto(date, "*\t*\t%s\t", days);
            break;
        }
        default:
            ok = ok && xeto::FormatInto(date, "*\t*\t*\t");
            break;
    }
    ok = ok && xeto::FormatBuf(szLine, cbLine, "%s%sroot\t%s --run id=%ld", when, date, kTaskRunner,
                               static_cast<long>(t->id));
    if (!ok) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 1;
}

int XETOSchedCrontabWriteTasks(const XETO_SCHED_TASK *pList) {
    std::string text;
    std::string out;
    try {
        if (!xeto::ReadWholeFile(kCrontabFile, &text)) {
            CORA_ERROR_SET(errno == EISDIR ? CORA_ERR_OPEN : CORA_ERR_WRITE);
            return -1;
        }
        out.reserve(text.size());
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            end = end == std::string::npos ? text.size() : end + 1;
            const std::string_view line(text.data() + pos, end - pos);
            pos = end;
            // A line is compared up to its first NUL, as a C string.
            const std::string_view cline(line.data(), strnlen(line.data(), line.size()));
            if (cline.find(kTaskRunner) != std::string_view::npos) continue;
            out.append(line);
            // Keep a last line without its line feed apart from ours.
            if (out.back() != '\n') out += '\n';
        }
        char line[kTaskLine];
        for (const XETO_SCHED_TASK *t = pList; t != nullptr; t = t->next) {
            const int rc = XETOSchedCrontabTaskLine(t, line, sizeof line);
            if (rc < 0) return -1;
            if (rc == 0) continue;
            out.append(line).append("\n");
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    const int code = xeto::ReplaceWholeFile(kCrontabFile, out);
    if (code != 0) {
        CORA_ERROR_SET(code);
        return -1;
    }
    if (XETOCrondHup() != 0) XETO_LOG_ERR("Failed to hup crond.");
    return 0;
}
