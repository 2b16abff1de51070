// Getters of the task record: one field into the caller's variable or
// buffer (text cut to the buffer). A null argument or a zero size is
// refused with 0x0D00.
#include <cstdio>

#include "core/log.h"
#include "sched/sched.h"

// Defines XETOSchedTaskIsType<Name>, which sets *pIs to 1 when the record's type equals value and
// to 0 otherwise. It returns 0, or -1 with *pIs untouched when either pointer is null.
#define IS_TYPE(Name, value)                                                \
    int XETOSchedTaskIsType##Name(int *pIs, const XETO_SCHED_TASK *pTask) { \
        CORA_CHECK_ARG(nullptr != pIs, -1);                                 \
        CORA_CHECK_ARG(nullptr != pTask, -1);                               \
        *pIs = pTask->type == (value) ? 1 : 0;                              \
        return 0;                                                           \
    }
// The five type tests. The getters that follow have the same shape: check the pointers, copy one
// field, return 0. Numeric getters cast the field to the caller's type (long for Id and Backend).
// Text getters copy with snprintf, so an overlong field is cut to cbBuf - 1 characters and still
// ends in a NUL; a 10-character name read into an 8-byte buffer gives its first 7.
IS_TYPE(Once, XETO_SCHED_TYPE_ONCE)
IS_TYPE(Daily, XETO_SCHED_TYPE_DAILY)
IS_TYPE(Weekly, XETO_SCHED_TYPE_WEEKLY)
IS_TYPE(Monthly, XETO_SCHED_TYPE_MONTHLY)
IS_TYPE(Yearly, XETO_SCHED_TYPE_YEARLY)
#undef IS_TYPE

#define GET_NUM(Name, type, field)                                       \
    int XETOSchedTaskGet##Name(type *pV, const XETO_SCHED_TASK *pTask) { \
        CORA_CHECK_ARG(nullptr != pV, -1);                               \
        CORA_CHECK_ARG(nullptr != pTask, -1);                            \
        *pV = static_cast<type>(pTask->field);                           \
        return 0;                                                        \
    }
GET_NUM(State, int, state)
GET_NUM(Listable, int, listable)
GET_NUM(CanEditName, int, canEditName)
GET_NUM(CanEditOwner, int, canEditOwner)
GET_NUM(SimpleEditForm, int, simpleEditForm)
GET_NUM(CanRunAppSameTime, int, canRunAppSameTime)
GET_NUM(CanRunTaskSameTime, int, canRunTaskSameTime)
GET_NUM(CanRunFromUI, int, canRunFromUI)
GET_NUM(CanDeleteFromUI, int, canDeleteFromUI)
GET_NUM(CanEditFromUI, int, canEditFromUI)
GET_NUM(Owner, unsigned int, owner)
GET_NUM(StartYear, unsigned int, startYear)
GET_NUM(StartMonth, unsigned int, startMonth)
GET_NUM(StartDay, unsigned int, startDay)
GET_NUM(RunHour, unsigned int, runHour)
GET_NUM(RunMin, unsigned int, runMin)
GET_NUM(RepeatHour, unsigned int, repeatHour)
GET_NUM(LastWorkHour, unsigned int, lastWorkHour)
GET_NUM(Id, long, id)
GET_NUM(Backend, long, backend)
#undef GET_NUM

#define GET_TEXT(Name, field)                                                             \
    int XETOSchedTaskGet##Name(char *szBuf, size_t cbBuf, const XETO_SCHED_TASK *pTask) { \
        CORA_CHECK_ARG(nullptr != szBuf, -1);                                             \
        CORA_CHECK_ARG(0 < cbBuf, -1);                                                    \
        CORA_CHECK_ARG(nullptr != pTask, -1);                                             \
        std::snprintf(szBuf, cbBuf, "%s", pTask->field);                                  \
        return 0;                                                                         \
    }
GET_TEXT(EditDialog, szEditDialog)
GET_TEXT(EditForm, szEditForm)
GET_TEXT(Name, szName)
GET_TEXT(App, szApp)
GET_TEXT(AppName, szAppName)
GET_TEXT(AppArgs, szAppArgs)
GET_TEXT(Week, szWeek)
GET_TEXT(Cmd, szCmd)
GET_TEXT(Action, szAction)
GET_TEXT(NextTriggerTime, szNextTriggerTime)
#undef GET_TEXT
