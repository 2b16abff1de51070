// The power schedule: weekly power-on and power-off times kept in
// "/etc/power_sched.conf", and the "xetoautopower" back-end that presents
// each entry as a task of the scheduler (back-end -3).
//
// Power-on entries are programmed into the wake-up timer; power-off entries
// become crontab lines that start the power-off feasibility program.
#pragma once

#include <cstdint>
#include <cstdio>

struct XETO_SCHED_TASK;

// One entry: as stored, each field in one byte of a decimal number
// (enabled << 24 | weekDays << 16 | hour << 8 | minute).
struct XETO_POWER_SCHED {
    uint8_t enabled;   // 1 enabled
    uint8_t weekDays;  // bit d for day d, 0 Sunday .. 6 Saturday
    uint8_t hour;
    uint8_t minute;
};
static_assert(sizeof(XETO_POWER_SCHED) == 4, "a power schedule entry is four bytes");

enum : int {
    XETO_POWER_LIST_ON = 0,
    XETO_POWER_LIST_OFF = 1,
};

inline constexpr int kPowerSchedMax = 100;
inline constexpr char kPowerSchedConf[] = "/etc/power_sched.conf";
inline constexpr char kPowerOffCheck[] = "/usr/xeto/bin/xeto_poweroff_feasible_check";

// Reads list `list` (capacity `cap` entries) into `entries`. Number read
// (0 for a missing file); -1 (the list's section is missing, or 0x0900 /
// 0x0A00 when the file cannot be read).
[[nodiscard]] int XETOAutoPowerConfGet(int list, int cap, XETO_POWER_SCHED *entries);
// Writes list `list` with `count` entries, keeping the other list. Total
// number of entries written; -1 (nothing changed then).
[[nodiscard]] int XETOAutoPowerConfSet(int list, int count, const XETO_POWER_SCHED *entries);
// Programs the wake-up timer from the enabled power-on entries. 0; -1.
[[nodiscard]] int XETOAutoPowerOnSet(void);

// Reads a list from an open power schedule file. Number read; -1 when the
// section is missing; -2 on a read error.
[[nodiscard]] int XETOAutoPowerConfRead(FILE *f, int list, int cap, XETO_POWER_SCHED *entries);
// The task id of an entry of `list`; -1 when the entry cannot be encoded.
long XETOAutoPowerTaskId(int list, const XETO_POWER_SCHED *e);
