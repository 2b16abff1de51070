// Two of the three files through which a run reports to the outside world:
// the progress record for the update front end and the persistent update log
// (the third, the message file for the user, is common/message.h).
#pragma once

#include <cstdint>

// Writes `text` at the start of `path` under an exclusive flock. With
// `wait`, retries the lock 20 more times, 337 us apart. Returns 0, -1 when
// the file can be neither opened nor created, -2 when the lock is not had,
// -3 when the write fails.
[[nodiscard]] int UPDTWriteLocked(const char *path, const char *text, int wait);
// Writes the record "%c:%d:      " to the progress file. The record only
// feeds the front end's progress bar: no run fails because it could not be
// written, so callers do not check the result.
int UPDTSetProgress(char stage, int32_t value);
// Appends "<local time>\t<text>" to the update log; null does nothing.
void UPDTLog(const char *text);
// Empties the update log when it is larger than 10000 bytes.
void UPDTLogTrim(void);
