// What the migration steps share, so that each step reads as the short
// conversion it is: the log line convention of the steps, the paths and
// line format of the system configuration file, the closing outcome line,
// moving a key between key-value files without losing it, and a key write
// under a configuration lock.
//
// Layout of the steps: one unit per group under updater/migration/
// (system_keys, network, services, files, credentials, backup, schedules,
// event_log), each step a function of its group's unit.
// Every step logs with the unit name "updater_lib" (STEP_LOG_ERR), not with
// its file's name.
#pragma once

#include <syslog.h>

#include <cstdint>

#include "updater/common/log_unit.h"

// "updater_lib:LINE text" at the given priority; the steps' only logger.
#define STEP_LOG(prio, fmt, ...) \
    syslog((prio), "%s:%d " fmt, kUpdaterLogUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define STEP_LOG_ERR(fmt, ...) STEP_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)

// The closing line "[STEP] Success TAIL" or "[STEP] Failed TAIL" written at
// the caller's line; 0 for success, -1 for failure (the step's result).
#define STEP_OUTCOME(name, ok, tail) xeto::step::Outcome(__LINE__, (name), (ok), (tail))

namespace xeto::step {

inline constexpr char kInfoFile[] = "/etc/xetoinfo.conf";
inline constexpr char kInfoDefaultsFile[] = "/etc.defaults/xetoinfo.conf";
// Line format of the system configuration file: key="value".
inline constexpr char kQuotedLine[] = "%s=\"%s\"\n";
// How long a step tries for a configuration lock.
inline constexpr uint32_t kLockSeconds = 5;

// Writes the closing outcome line for `step` as if logged at `line` (see
// STEP_OUTCOME); `tail` follows the outcome word (" !"). 0 when `ok`, else -1.
int32_t Outcome(int line, const char *step, bool ok, const char *tail);

// Where a key copy or move stopped. Steps log their own message per stage.
enum class KeyMove {
    kDone,
    kNotRead,     // the key is absent or could not be read: nothing written
    kNotWritten,  // the new key could not be written: the old one stays
    kNotRemoved,  // the new key is written, the old one could not be removed
};

// Reads `fromKey` of `fromFile` into `value` (cbValue bytes; an empty value
// counts as present) and writes it as `toKey` of `toFile` with `format`
// (null: "%s=%s\n"). The two files may be the same.
[[nodiscard]] KeyMove CopyKey(const char *fromFile, const char *fromKey, const char *toFile,
                              const char *toKey, const char *format, char *value, int cbValue);

// CopyKey, then removes `fromKey` from `fromFile`: only once the new key is
// written, so a failed write never loses the value.
[[nodiscard]] KeyMove MoveKey(const char *fromFile, const char *fromKey, const char *toFile,
                              const char *toKey, const char *format, char *value, int cbValue);

// Where a locked write stopped.
enum class LockedWrite {
    kDone,
    kNotLocked,    // the lock was not had in time: the file is unchanged
    kNotWritten,   // the write failed (the lock is released)
    kNotUnlocked,  // the key is written, the release failed
};

// Holds the lock `bit` of the lock table (exclusive, not waiting, tried for
// kLockSeconds) while `key` of `file` is set to `value` with `format`, so
// that no other program's read-modify-write of the file interleaves.
[[nodiscard]] LockedWrite LockedSetKeyValue(uint32_t bit, const char *file, const char *key,
                                            const char *value, const char *format);

}  // namespace xeto::step
