// Loading a task: the defaults of its back-end for id -1, else the stored
// task found by asking the back-ends in registration order; and the list of
// all tasks of every back-end.
#include "core/error.h"
#include "core/log.h"
#include "sched/backend.h"
#include "sched/sched.h"

// Fills pTask either with the defaults of a new task (id -1) or with the stored task of that id.
// Ids below -1 are refused by the argument check.
int XETOSchedTaskLoad(long id, XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(-1 <= id, -1);
    CORA_CHECK_ARG(nullptr != pTask, -1);
    if (id == -1) {
        if (XETOSchedTaskGetDefault(pTask) != 0) {
            XETO_LOG_ERR("get default task failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
            return -1;
        }
        return 0;
    }
    if (XETOSchedTaskGetById(id, pTask) != 0) {
        XETO_LOG_ERR("get task failed. [%ld] " XETO_ERR_FMT, id, XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Asks each registered back-end in list order and stops at the first answer. fnGetById returns 1
// when it filled pTask and a negative value on failure; any other value means it does not hold the
// id, and the next back-end is asked.
int XETOSchedTaskGetById(long id, XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    if (XETOSchedBackendInit() != 0) {
        XETO_LOG_ERR("Init backend failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    int n = 0;
    XETO_SCHED_BACKEND *list = XETOSchedBackendList(&n);
    for (int i = 0; i < n; ++i) {
        XETO_SCHED_BACKEND &b = list[i];
        if (b.fnGetById == nullptr) continue;
        // A back-end without fnIsOwner is asked about every id; one whose fnIsOwner returns 0 is
        // passed over.
        if (b.fnIsOwner != nullptr && b.fnIsOwner(id) == 0) continue;
        const int rc = b.fnGetById(id, pTask);
        if (rc == 1) return 0;
        if (rc < 0) {
            XETO_LOG_ERR("Failed to get_by_id for backend [%d] id:[%ld] " XETO_ERR_FMT,
                         static_cast<int>(b.num), id, XETO_ERR_ARGS);
            return -1;
        }
    }
    // No back-end answered, so the error record is set to not-found, which tells this case apart
    // from a back-end failure.
    XETO_LOG_ERR("No %s backend is found for task [%ld] ", "get_by_id", id);
    CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
    return -1;
}

// Lets every back-end with an enumerator add its tasks at *ppHead, passing filter through, and
// returns the sum of their counts. The first negative count ends the walk with -1.
int XETOSchedTaskListGet(XETO_SCHED_TASK **ppHead, int (*filter)(const XETO_SCHED_TASK *)) {
    CORA_CHECK_ARG(nullptr != ppHead, -1);
    if (XETOSchedBackendInit() != 0) {
        XETO_LOG_ERR("Init backend failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    int n = 0;
    XETO_SCHED_BACKEND *list = XETOSchedBackendList(&n);
    int total = 0;
    for (int i = 0; i < n; ++i) {
        if (list[i].fnEnum == nullptr) continue;
        const int got = list[i].fnEnum(ppHead, filter);
        if (got < 0) return -1;
        total += got;
    }
    return total;
}
