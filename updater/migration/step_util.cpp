// The migration steps' shared pieces (see the header).
#include "step_util.h"

#include "core/file.h"
#include "core/file_lock.h"

namespace xeto::step {

int32_t Outcome(int line, const char *step, bool ok, const char *tail) {
    // A null tail prints as nothing, and the line number is the caller's, passed in through
    // STEP_OUTCOME.
    syslog(LOG_ERR, "%s:%d [%s] %s%s", kUpdaterLogUnit, line, step, ok ? "Success" : "Failed",
           tail != nullptr ? tail : "");
    return ok ? 0 : -1;
}

KeyMove CopyKey(const char *fromFile, const char *fromKey, const char *toFile, const char *toKey,
                const char *format, char *value, int cbValue) {
    // Any result below 1 counts as not read, and the function returns before touching toFile.
    if (CORAFileGetKeyValue(fromFile, fromKey, value, cbValue, 0) < 1) return KeyMove::kNotRead;
    if (CORAFileSetKeyValue(toFile, toKey, value, format) < 0) return KeyMove::kNotWritten;
    return KeyMove::kDone;
}

KeyMove MoveKey(const char *fromFile, const char *fromKey, const char *toFile, const char *toKey,
                const char *format, char *value, int cbValue) {
    const KeyMove copied = CopyKey(fromFile, fromKey, toFile, toKey, format, value, cbValue);
    if (copied != KeyMove::kDone) return copied;
    // Reached only after kDone from CopyKey, so on kNotRemoved both keys hold the value and a
    // rerun rewrites toKey with the same text before retrying the removal.
    if (CORAFileRemoveKey(fromFile, fromKey) < 0) return KeyMove::kNotRemoved;
    return KeyMove::kDone;
}

LockedWrite LockedSetKeyValue(uint32_t bit, const char *file, const char *key, const char *value,
                              const char *format) {
    if (CORAFileLock(bit | CORA_LOCK_EX_NB, kLockSeconds) != 0) return LockedWrite::kNotLocked;
    const bool written = CORAFileSetKeyValue(file, key, value, format) >= 0;
    // The release runs whatever the write did, so no path leaves the lock held; a failed write is
    // reported ahead of a failed release.
    const bool released = CORAFileUnlock(bit) == 0;
    if (!written) return LockedWrite::kNotWritten;
    return released ? LockedWrite::kDone : LockedWrite::kNotUnlocked;
}

}  // namespace xeto::step
