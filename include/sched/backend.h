// The back-end registry of the task scheduler and the interfaces the
// back-ends share with the record code.
//
// Each back-end owns a kind of task, keeps it where it belongs and
// regenerates what puts it into effect (crontab lines, the wake-up timer).
// The registry is filled once per process, in a fixed order; dispatch asks
// the back-ends through their operation table.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sched/sched.h"

struct SzHash;

// Run status written by a back-end's run operation.
enum : int {
    XETO_SCHED_RUN_OK = 3,          // exited with 0, or nothing to run
    XETO_SCHED_RUN_NO_SHELL = 4,    // the shell could not be started
    XETO_SCHED_RUN_SIGNALED = 6,    // ended by a signal (text: its number)
    XETO_SCHED_RUN_EXIT_ERROR = 7,  // non-zero exit status (text: the status)
};

using XetoSchedFilter = int (*)(const XETO_SCHED_TASK *);

// One registry entry: number, name and the operations, any of which may be
// absent.
struct XETO_SCHED_BACKEND {
    int32_t num;
    char szName[32];
    int (*fnSync)(void);
    int (*fnCreate)(XETO_SCHED_TASK *pTask);
    int (*fnEdit)(XETO_SCHED_TASK *pTask);
    int (*fnDelete)(long id);
    int (*fnGetDefault)(XETO_SCHED_TASK *pTask);
    int (*fnIsOwner)(long id);
    int (*fnGetById)(long id, XETO_SCHED_TASK *pTask);
    int (*fnRun)(XETO_SCHED_TASK *pTask, int *pStatus, char *szText, size_t cbText);
    int (*fnEnum)(XETO_SCHED_TASK **ppHead, XetoSchedFilter filter);
};

inline constexpr int kSchedMaxBackends = 16;

// Fills the registry once per process. 0; -1 (the registry stays empty).
[[nodiscard]] int XETOSchedBackendInit(void);
// The registered back-ends in registration order, and their count (0 before
// a successful set-up).
XETO_SCHED_BACKEND *XETOSchedBackendList(int *pCount);
// The back-end numbered `num`; null when there is none.
XETO_SCHED_BACKEND *XETOSchedBackendFind(long num);

[[nodiscard]] int xetoschedule_init(const char *szName, XETO_SCHED_BACKEND *pEntry);
[[nodiscard]] int xetoautopower_init(const char *szName, XETO_SCHED_BACKEND *pEntry);

// Runs `szCmd` through the shell and turns its wait status into a run
// status and its text ("%d", at most 3 characters). An empty command runs
// nothing and gives XETO_SCHED_RUN_OK.
void XETOSchedRunShell(const char *szCmd, int *pStatus, char *szText, size_t cbText);

// Fills the record from a hash through the parameter table, as the text-form
// reader does but without the Base64 step ("get_default" of a back-end).
[[nodiscard]] int XETOSchedTaskFromHashPlain(XETO_SCHED_TASK *pTask, const SzHash *pHash);

// Adds `pList` (a private list) after the last record of *ppHead.
void XETOSchedTaskListAppend(XETO_SCHED_TASK **ppHead, XETO_SCHED_TASK *pList);
