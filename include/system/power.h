// Power control of the appliance: the hardware wake-up timer that powers
// the system on at scheduled times.
#pragma once

#include <cstdint>
#include <ctime>

// One wake-up time: minute, hour and the week days it applies to (bit d for
// day d, 0 Sunday .. 6 Saturday).
struct XETO_POWER_WAKEUP_TIME {
    uint8_t minute;
    uint8_t hour;
    uint8_t weekDays;
    uint8_t reserved;
};
static_assert(sizeof(XETO_POWER_WAKEUP_TIME) == 4, "a wake-up time is four bytes");

inline constexpr int kPowerWakeupMax = 100;

// What the wake-up timer is programmed from.
struct XETO_POWER_WAKEUP {
    int32_t count;    // wake-up times in use
    int32_t enabled;  // 1 when at least one is in use
    XETO_POWER_WAKEUP_TIME times[kPowerWakeupMax];
};
static_assert(sizeof(XETO_POWER_WAKEUP) == 8 + 4 * kPowerWakeupMax, "wake-up record layout");

// The real-time clock's wake-up alarm (seconds since the epoch; "0" clears it).
inline constexpr char kPowerWakeAlarm[] = "/sys/class/rtc/rtc0/wakealarm";

// The first moment after `now` at which one of the record's times falls, in
// local time; -1 when the record holds none (disabled, no time, or no day).
time_t XETOPowerWakeupNext(const XETO_POWER_WAKEUP *pRec, time_t now);

// Programs the wake-up timer for the next of the record's times, or clears
// it when the record holds none. 0; -1 (0x0D00 for a bad record, 0x0900 or
// 0x0B00 when the alarm cannot be written).
[[nodiscard]] int XETOPowerWakeupSet(const XETO_POWER_WAKEUP *pRec);
