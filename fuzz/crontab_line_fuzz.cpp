// Fuzzes the reader of single crontab schedule lines.
//
// Input: the line (cut at 1023 bytes and at its first NUL, as the crontab
// reader hands it over). Properties:
//  - a line is either refused or gives a schedule whose hours lie in 0-23,
//    whose week days fit in seven bits and whose run count follows from
//    first hour, last hour and step;
//  - a parsed schedule with a valid command writes a line that parses back
//    to the same schedule.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "sched/crontab.h"

namespace {
constexpr size_t kMaxLine = 1023;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size < kMaxLine ? size : kMaxLine);
    line = line.substr(0, line.find('\0'));
    XETOSCHEDULE s{};
    if (XETOScheduleParseLine(line.c_str(), &s) != 1) return 0;
    FUZZ_CHECK(s.firstHour >= 0 && s.firstHour <= 23);
    FUZZ_CHECK(s.lastHour >= 0 && s.lastHour <= 23);
    FUZZ_CHECK(s.hourStep >= 0 && s.hourStep <= 23);
    FUZZ_CHECK(s.weekDays >= 0 && s.weekDays <= 127);
    FUZZ_CHECK(s.runCount == (s.hourStep > 0 ? (s.lastHour - s.firstHour) / s.hourStep + 1 : 1));
    FUZZ_CHECK(std::strlen(s.szCommand) < sizeof s.szCommand);
    // The writer's own line for the schedule reads back the same.
    if (s.weekDays == 0 || s.minute < 0 || s.minute > 59 || s.firstHour > s.lastHour ||
        s.szCommand[0] == '\0') {
        return 0;
    }
    char rebuilt[1100];
    const char *hours = nullptr;
    char hourBuf[32];
    if (s.hourStep == 0 || s.firstHour == s.lastHour) {
        std::snprintf(hourBuf, sizeof hourBuf, "%d", s.firstHour);
    } else {
        std::snprintf(hourBuf, sizeof hourBuf, "%d-%d/%d", s.firstHour, s.lastHour, s.hourStep);
    }
    hours = hourBuf;
    std::string days;
    if (s.weekDays == 127) {
        days = "*";
    } else {
        for (int d = 0; d < 7; ++d) {
            if ((s.weekDays & (1 << d)) == 0) continue;
            if (!days.empty()) days += ",";
            days += std::to_string(d);
        }
    }
    std::snprintf(rebuilt, sizeof rebuilt, "%d\t%s\t*\t*\t%s\troot\t%s", s.minute, hours,
                  days.c_str(), s.szCommand);
    XETOSCHEDULE back{};
    FUZZ_CHECK(XETOScheduleParseLine(rebuilt, &back) == 1);
    FUZZ_CHECK(back.weekDays == s.weekDays && back.firstHour == s.firstHour &&
               back.minute == s.minute && back.runCount == s.runCount);
    FUZZ_CHECK(std::strcmp(back.szCommand, s.szCommand) == 0);
    return 0;
}
