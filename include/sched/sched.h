// The task scheduler: scheduled-task records, their accessors and the
// operations that load, save and list them through the back-end that owns
// each task.
//
// A task is one XETO_SCHED_TASK record. Ordinary tasks (back-end -2,
// "xetoschedule") live as numbered sections of the task store, a working
// copy "/tmp/scheduled_tasks" that every read uses and a persistent copy
// "/usr/xeto/etc/scheduled_tasks"; both are replaced together on every
// change and the task lines of "/etc/crontab" are regenerated from them.
// Power schedules (back-end -3, "xetoautopower") are presented as tasks too
// (sched/autopower.h). Every operation returns 0 (or a count) on success and
// -1 with the error record set on failure, and logs its failures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Back-end numbers of the registry.
enum : int32_t {
    XETO_SCHED_BACKEND_SCHEDULE = -2,   // "xetoschedule": the task store and crontab lines
    XETO_SCHED_BACKEND_AUTOPOWER = -3,  // "xetoautopower": the power schedule
};

// Task states and schedule types, with their names in the store.
enum : int32_t {
    XETO_SCHED_STATE_DISABLED = 0,  // "disabled"
    XETO_SCHED_STATE_ENABLED = 1,   // "enabled"
    XETO_SCHED_STATE_NOTEXIST = 2,  // "NotExisted"
};
enum : int32_t {
    XETO_SCHED_TYPE_ONCE = 0,     // "once"
    XETO_SCHED_TYPE_DAILY = 1,    // "daily"
    XETO_SCHED_TYPE_WEEKLY = 2,   // "weekly"
    XETO_SCHED_TYPE_MONTHLY = 3,  // "monthly"
    XETO_SCHED_TYPE_YEARLY = 4,   // "yearly"
};

// One scheduled task (one zeroed heap block). Text fields are NUL-terminated.
struct XETO_SCHED_TASK {
    XETO_SCHED_TASK *next;  // link of a task list; null otherwise
    int32_t backend;        // owning back-end (-2, -3)
    int32_t id;             // task number; -1 while not stored
    uint32_t owner;         // user id of the owner
    char szName[4096];
    char szNextTriggerTime[1024];  // "YYYY-MM-DD hh:mm" or "N/A"; derived, never stored
    int32_t state;
    int32_t type;
    char szWeek[8];  // '0'/'1' for Sunday..Saturday
    uint32_t startYear;
    uint32_t startMonth;
    uint32_t startDay;
    uint32_t runHour;
    uint32_t runMin;
    uint32_t repeatHour;    // 0: once a day; n: again every n hours
    uint32_t lastWorkHour;  // last hour at which a repeat may run
    char szEditDialog[1024];
    char szEditForm[1024];
    int32_t simpleEditForm;
    int32_t listable;
    int32_t canEditName;
    int32_t canEditOwner;
    int32_t canRunAppSameTime;
    int32_t canRunTaskSameTime;
    int32_t canRunFromUI;
    int32_t canDeleteFromUI;
    int32_t canEditFromUI;
    char szApp[1024];
    char szAppName[1024];
    char szAppArgs[8192];
    char szAction[1024];
    char szCmd[16384];
};

struct SzHash;

// Working and persistent copies of the task store.
inline constexpr char kSchedTaskStore[] = "/tmp/scheduled_tasks";
inline constexpr char kSchedTaskStorePersist[] = "/usr/xeto/etc/scheduled_tasks";

// ---- records ------------------------------------------------------------------

// A new record holding the default task of back-end -2 (id -1, "Task N" with
// the id the next created task would get); null on failure.
[[nodiscard]] XETO_SCHED_TASK *XETOSchedTaskAlloc(void);
// 0; -1 for a null record.
int XETOSchedTaskFree(XETO_SCHED_TASK *pTask);
// Frees every record of the list and empties the head.
void XETOSchedTaskListFree(XETO_SCHED_TASK **ppHead);

// Id -1 refills the record with its back-end's defaults, any other id loads
// the stored task. 0; -1 on failure (an id below -1 is refused).
[[nodiscard]] int XETOSchedTaskLoad(long id, XETO_SCHED_TASK *pTask);
// Creates the task when its id is -1 (the record then holds the new id),
// else replaces the stored task; the hooks run around an edit. 0; -1.
[[nodiscard]] int XETOSchedTaskSave(XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskCreate(XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskEdit(XETO_SCHED_TASK *pTask);
// Removes the task through the back-end that owns the id: 1 removed, 0 no
// such task, -1 on failure.
[[nodiscard]] int XETOSchedTaskDelete(long id);
// 0 when a back-end found the task; -1 otherwise.
[[nodiscard]] int XETOSchedTaskGetById(long id, XETO_SCHED_TASK *pTask);
// Fills the record with the defaults of the back-end named in it. 0; -1.
[[nodiscard]] int XETOSchedTaskGetDefault(XETO_SCHED_TASK *pTask);
// Appends every task of every back-end that `filter` (null: all) accepts to
// the list. Number appended; -1.
[[nodiscard]] int XETOSchedTaskListGet(XETO_SCHED_TASK **ppHead,
                                       int (*filter)(const XETO_SCHED_TASK *));

// Text form: the stored keys of the parameter table ("cmd" in Base64, line
// feeds inside values turned into spaces). 0; -1.
[[nodiscard]] int XETOSchedTaskToHash(SzHash **ppHash, const XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskFromHash(XETO_SCHED_TASK *pTask, const SzHash *pHash);

// Next trigger time of the record from its schedule and the local clock,
// into szNextTriggerTime. 0; -1 (0x2A00 when the local time cannot be read).
[[nodiscard]] int XETOSchedTaskNextTrigger(XETO_SCHED_TASK *pTask);
// Sorts the list by the field of parameter-table key `szKey`: ascending for
// order 1, else descending. 0; -1 (0x0D00, or an unknown key).
[[nodiscard]] int XETOSchedTaskListSort(XETO_SCHED_TASK **ppHead, const char *szKey, int order);

// The clock of the trigger computation: `now` (null: time()). Lets a tool or
// a test compute trigger times for a chosen moment.
void XETOSchedClockSet(time_t (*now)(void));

// ---- setters and getters --------------------------------------------------------
// Setters: 0; -1 with 0x0D00 for a null record or text. Text is cut to the
// field. Getters: 0; -1 with 0x0D00 for a null argument or a zero size.

[[nodiscard]] int XETOSchedTaskSetTypeOnce(XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskSetTypeDaily(XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskSetTypeWeekly(XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskSetTypeMonthly(XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskSetTypeYearly(XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskIsTypeOnce(int *pIs, const XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskIsTypeDaily(int *pIs, const XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskIsTypeWeekly(int *pIs, const XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskIsTypeMonthly(int *pIs, const XETO_SCHED_TASK *pTask);
[[nodiscard]] int XETOSchedTaskIsTypeYearly(int *pIs, const XETO_SCHED_TASK *pTask);

#define XETO_SCHED_INT_ACCESSORS(Name, type)                    \
    int XETOSchedTaskSet##Name(XETO_SCHED_TASK *pTask, type v); \
    int XETOSchedTaskGet##Name(type *pV, const XETO_SCHED_TASK *pTask);
XETO_SCHED_INT_ACCESSORS(State, int)
XETO_SCHED_INT_ACCESSORS(Listable, int)
XETO_SCHED_INT_ACCESSORS(CanEditName, int)
XETO_SCHED_INT_ACCESSORS(CanEditOwner, int)
XETO_SCHED_INT_ACCESSORS(SimpleEditForm, int)
XETO_SCHED_INT_ACCESSORS(CanRunAppSameTime, int)
XETO_SCHED_INT_ACCESSORS(CanRunTaskSameTime, int)
XETO_SCHED_INT_ACCESSORS(CanRunFromUI, int)
XETO_SCHED_INT_ACCESSORS(CanDeleteFromUI, int)
XETO_SCHED_INT_ACCESSORS(CanEditFromUI, int)
XETO_SCHED_INT_ACCESSORS(Owner, unsigned int)
XETO_SCHED_INT_ACCESSORS(StartYear, unsigned int)
XETO_SCHED_INT_ACCESSORS(StartMonth, unsigned int)
XETO_SCHED_INT_ACCESSORS(StartDay, unsigned int)
XETO_SCHED_INT_ACCESSORS(RunHour, unsigned int)
XETO_SCHED_INT_ACCESSORS(RunMin, unsigned int)
XETO_SCHED_INT_ACCESSORS(RepeatHour, unsigned int)
XETO_SCHED_INT_ACCESSORS(LastWorkHour, unsigned int)
XETO_SCHED_INT_ACCESSORS(Id, long)
XETO_SCHED_INT_ACCESSORS(Backend, long)
#undef XETO_SCHED_INT_ACCESSORS

#define XETO_SCHED_TEXT_ACCESSORS(Name)                                 \
    int XETOSchedTaskSet##Name(XETO_SCHED_TASK *pTask, const char *sz); \
    int XETOSchedTaskGet##Name(char *szBuf, size_t cbBuf, const XETO_SCHED_TASK *pTask);
XETO_SCHED_TEXT_ACCESSORS(EditDialog)
XETO_SCHED_TEXT_ACCESSORS(EditForm)
XETO_SCHED_TEXT_ACCESSORS(Name)
XETO_SCHED_TEXT_ACCESSORS(App)
XETO_SCHED_TEXT_ACCESSORS(AppName)
XETO_SCHED_TEXT_ACCESSORS(AppArgs)
XETO_SCHED_TEXT_ACCESSORS(Week)
XETO_SCHED_TEXT_ACCESSORS(Cmd)
XETO_SCHED_TEXT_ACCESSORS(Action)
#undef XETO_SCHED_TEXT_ACCESSORS
[[nodiscard]] int XETOSchedTaskGetNextTriggerTime(char *szBuf, size_t cbBuf,
                                                  const XETO_SCHED_TASK *pTask);
