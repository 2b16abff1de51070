// Allocation and release of task records and lists, and the dispatch of
// "get_default" to the back-end named in a record.
#include <cstdlib>

#include "core/error.h"
#include "core/log.h"
#include "sched/backend.h"
#include "sched/sched.h"

// Returns a zeroed record filled with the "xetoschedule" back-end's defaults, or null with the
// error set. It comes from calloc and is released with XETOSchedTaskFree or XETOSchedTaskListFree.
XETO_SCHED_TASK *XETOSchedTaskAlloc(void) {
    auto *task = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
    if (task == nullptr) {
        XETO_LOG_ERR("Allocate XETO_SCHED_TASK failed. %m");
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    // Must be set before XETOSchedTaskGetDefault, which picks the back-end by this number.
    task->backend = XETO_SCHED_BACKEND_SCHEDULE;
    if (XETOSchedTaskGetDefault(task) != 0) {
        XETO_LOG_ERR("Init task to default failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        std::free(task);
        return nullptr;
    }
    return task;
}

// Returns -1 only for null; next is not followed, so a list needs XETOSchedTaskListFree.
int XETOSchedTaskFree(XETO_SCHED_TASK *pTask) {
    if (pTask == nullptr) return -1;
    std::free(pTask);
    return 0;
}

// Frees each record along next, then clears the caller's head so it does not point at freed
// memory.
void XETOSchedTaskListFree(XETO_SCHED_TASK **ppHead) {
    if (ppHead == nullptr) return;
    XETO_SCHED_TASK *t = *ppHead;
    while (t != nullptr) {
        XETO_SCHED_TASK *next = t->next;
        std::free(t);
        t = next;
    }
    *ppHead = nullptr;
}

// Initialises the registry on demand, then calls the get_default routine of the back-end numbered
// in pTask->backend. It fails with CORA_ERR_NOT_FOUND when no such back-end is registered or it
// has no get_default routine.
int XETOSchedTaskGetDefault(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    if (XETOSchedBackendInit() != 0) {
        XETO_LOG_ERR("Init backend failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    XETO_SCHED_BACKEND *b = XETOSchedBackendFind(pTask->backend);
    if (b == nullptr || b->fnGetDefault == nullptr) {
        XETO_LOG_ERR("No %s backend (%ld) is found for task [%ld] ", "get_default",
                     static_cast<long>(pTask->backend), static_cast<long>(pTask->id));
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    if (b->fnGetDefault(pTask) != 0) {
        XETO_LOG_ERR("Failed to %s for backend [%ld] id:[%ld] " XETO_ERR_FMT, "get_default",
                     static_cast<long>(b->num), static_cast<long>(pTask->id), XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}
