// Setters of the task record: one value into one field, text cut to the
// field's size. A null record or text is refused with 0x0D00.
#include <cstdio>

#include "core/log.h"
#include "sched/sched.h"

// Defines XETOSchedTaskSetType<Name>, which stores value in the record's type field. The only
// failure is a null record, which gives -1.
#define SET_TYPE(Name, value)                                \
    int XETOSchedTaskSetType##Name(XETO_SCHED_TASK *pTask) { \
        CORA_CHECK_ARG(nullptr != pTask, -1);                \
        pTask->type = (value);                               \
        return 0;                                            \
    }
// The numeric setters below cast the argument to the field's own type through decltype, so a long
// id is stored in the 32-bit field. The text setters copy with snprintf cut to the field's sizeof,
// keeping the NUL, and refuse a null text with -1.
SET_TYPE(Once, XETO_SCHED_TYPE_ONCE)
SET_TYPE(Daily, XETO_SCHED_TYPE_DAILY)
SET_TYPE(Weekly, XETO_SCHED_TYPE_WEEKLY)
SET_TYPE(Monthly, XETO_SCHED_TYPE_MONTHLY)
SET_TYPE(Yearly, XETO_SCHED_TYPE_YEARLY)
#undef SET_TYPE

#define SET_NUM(Name, type, field)                               \
    int XETOSchedTaskSet##Name(XETO_SCHED_TASK *pTask, type v) { \
        CORA_CHECK_ARG(nullptr != pTask, -1);                    \
        pTask->field = static_cast<decltype(pTask->field)>(v);   \
        return 0;                                                \
    }
SET_NUM(State, int, state)
SET_NUM(Listable, int, listable)
SET_NUM(CanEditName, int, canEditName)
SET_NUM(CanEditOwner, int, canEditOwner)
SET_NUM(SimpleEditForm, int, simpleEditForm)
SET_NUM(CanRunAppSameTime, int, canRunAppSameTime)
SET_NUM(CanRunTaskSameTime, int, canRunTaskSameTime)
SET_NUM(CanRunFromUI, int, canRunFromUI)
SET_NUM(CanDeleteFromUI, int, canDeleteFromUI)
SET_NUM(CanEditFromUI, int, canEditFromUI)
SET_NUM(Owner, unsigned int, owner)
SET_NUM(StartYear, unsigned int, startYear)
SET_NUM(StartMonth, unsigned int, startMonth)
SET_NUM(StartDay, unsigned int, startDay)
SET_NUM(RunHour, unsigned int, runHour)
SET_NUM(RunMin, unsigned int, runMin)
SET_NUM(RepeatHour, unsigned int, repeatHour)
SET_NUM(LastWorkHour, unsigned int, lastWorkHour)
SET_NUM(Id, long, id)
SET_NUM(Backend, long, backend)
#undef SET_NUM

#define SET_TEXT(Name, field)                                            \
    int XETOSchedTaskSet##Name(XETO_SCHED_TASK *pTask, const char *sz) { \
        CORA_CHECK_ARG(nullptr != pTask, -1);                            \
        CORA_CHECK_ARG(nullptr != sz, -1);                               \
        std::snprintf(pTask->field, sizeof pTask->field, "%s", sz);      \
        return 0;                                                        \
    }
SET_TEXT(EditDialog, szEditDialog)
SET_TEXT(EditForm, szEditForm)
SET_TEXT(Name, szName)
SET_TEXT(App, szApp)
SET_TEXT(AppName, szAppName)
SET_TEXT(AppArgs, szAppArgs)
SET_TEXT(Week, szWeek)
SET_TEXT(Cmd, szCmd)
SET_TEXT(Action, szAction)
#undef SET_TEXT
