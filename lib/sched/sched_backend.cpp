// The back-end registry: filled once per process with "xetoschedule" (-2)
// and "xetoautopower" (-3), in that order. Dispatch finds a back-end by its
// number or asks them in registration order.
#include <cstdio>

#include "core/log.h"
#include "sched/backend.h"

namespace {

// One static registration: the number, the name, the init routine that fills the entry, and that
// routine's name for the log.
struct BackendDef {
    int32_t num;
    const char *name;
    int (*init)(const char *, XETO_SCHED_BACKEND *);
    const char *initName;
};

constexpr BackendDef kBackends[] = {
    {XETO_SCHED_BACKEND_SCHEDULE, "xetoschedule", xetoschedule_init, "xetoschedule_init"},
    {XETO_SCHED_BACKEND_AUTOPOWER, "xetoautopower", xetoautopower_init, "xetoautopower_init"},
};

// Filled in kBackends order by XETOSchedBackendInit; entries past g_count hold nothing meaningful.
XETO_SCHED_BACKEND g_backends[kSchedMaxBackends];
int g_count = 0;
bool g_ready = false;

}  // namespace

int XETOSchedBackendInit(void) {
    // After a successful init, later calls return at once. On failure g_count goes back to 0 and
    // g_ready stays false, so the next call retries from the first back-end.
    if (g_ready) return 0;
    g_count = 0;
    for (const BackendDef &def : kBackends) {
        if (g_count >= kSchedMaxBackends) {
            XETO_LOG_ERR("Too many backends");
            g_count = 0;
            return -1;
        }
        XETO_SCHED_BACKEND &e = g_backends[g_count];
        // Each entry is zeroed before its init, so any field the init does not set, such as
        // fnGetDefault, stays null.
        e = XETO_SCHED_BACKEND{};
        e.num = def.num;
        std::snprintf(e.szName, sizeof e.szName, "%s", def.name);
        if (def.init(def.name, &e) != 0) {
            XETO_LOG_ERR("Backend init failed on backends %s.", def.initName);
            g_count = 0;
            return -1;
        }
        ++g_count;
    }
    g_ready = true;
    return 0;
}

XETO_SCHED_BACKEND *XETOSchedBackendList(int *pCount) {
    // The count is 0 until init has succeeded, although the array pointer is always returned.
    if (pCount != nullptr) *pCount = g_ready ? g_count : 0;
    return g_backends;
}

XETO_SCHED_BACKEND *XETOSchedBackendFind(long num) {
    if (!g_ready) return nullptr;
    for (int i = 0; i < g_count; ++i) {
        if (g_backends[i].num == num) return &g_backends[i];
    }
    return nullptr;
}
