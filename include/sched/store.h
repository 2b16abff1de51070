// The task store of the "xetoschedule" back-end and the task lines it keeps
// in "/etc/crontab": the pieces below the back-end's operations, exposed for
// the scheduler's tests, fuzz harnesses and benchmarks.
#pragma once

#include "sched/backend.h"
#include "sched/sched.h"

// Points of a store write at which the hook below is called: the working
// copy is ready to be changed, the new store is complete in its temporary
// file, the persistent copy has been replaced, the working copy has been
// replaced.
enum : int {
    XETO_SCHED_STORE_STEP_BEGIN = 0,
    XETO_SCHED_STORE_STEP_PREPARED = 1,
    XETO_SCHED_STORE_STEP_PERSISTED = 2,
    XETO_SCHED_STORE_STEP_DONE = 3,
};
// Called at each step of a store write when set (null in the product):
// lets a fault test stop the writer at a chosen point.
extern void (*gpfnXetoSchedStoreStep)(int step);

// Writes the section of task `id` (the record's text form), or removes it
// when pTask is null, and replaces the persistent and then the working copy.
// 1 when the store changed; 0 when there was nothing to remove; -1.
[[nodiscard]] int XETOSchedStoreWrite(long id, const XETO_SCHED_TASK *pTask);
// Appends the stored tasks that `filter` (null: all) accepts; within the
// added part the order is the reverse of the file's. Number added; -1.
[[nodiscard]] int XETOSchedStoreEnum(XETO_SCHED_TASK **ppHead, XetoSchedFilter filter);
// The id the next created task gets: the lowest free id from 1. 0; -1.
[[nodiscard]] int XETOSchedStoreNextId(long *pId);

// Rewrites the task lines of "/etc/crontab" for the list (sorted by id):
// every line naming the task runner is replaced by one line per enabled
// task. Then signals the cron daemon. 0; -1.
[[nodiscard]] int XETOSchedCrontabWriteTasks(const XETO_SCHED_TASK *pList);
// The crontab line of one task into szLine (without line feed). 1 when the
// task has a line; 0 when it has none (disabled, or weekly on no day).
[[nodiscard]] int XETOSchedCrontabTaskLine(const XETO_SCHED_TASK *pTask, char *szLine,
                                           size_t cbLine);
