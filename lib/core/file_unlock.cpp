// Releasing locks of the lock-file table.
//
// Locks are counted within the process: only the release of the last count
// unlocks the file and closes it. An entry is marked free even when its
// release fails, so the table never points at a closed stream.
#include <sys/file.h>

#include <cstdio>

#include "core/error.h"
#include "core/file_lock.h"

int CORAFileUnlock(uint32_t bits) {
    int rc = 0;
    for (xeto::LockEntry &e : xeto::g_lock_table) {
        if ((bits & e.bit) == 0 || e.stream == nullptr) continue;
        if (e.count > 1) {
            --e.count;
            continue;
        }
        if (flock(fileno(e.stream), LOCK_UN) != 0) {
            CORA_ERROR_SET(CORA_ERR_UNLOCK);
            rc = -1;
        }
        if (std::fclose(e.stream) != 0) rc = -1;
        e.stream = nullptr;
        e.count = 0;
        e.mode = 0;
    }
    return rc;
}
