// The "xetoautopower" back-end: the power-on and power-off lists of
// "/etc/power_sched.conf" presented as tasks.
//
// A power task's id encodes its entry: 60000000 (power-on) or 80000000
// (power-off), plus 10000000 when enabled, plus week-day mask x 10000, hour
// x 100 and minute. The file is rewritten through a temporary file beside
// it and renamed, and only after both lists were read without error, so a
// failed read never costs the other list.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/line_reader.h"
#include "core/log.h"
#include "core/raii.h"
#include "sched/autopower.h"
#include "sched/backend.h"
#include "sched/crontab.h"
#include "sched/sched.h"
#include "system/power.h"

namespace {

// Maps the power-on and power-off lists of the power schedule file to scheduler task records and
// back. Each list entry packs an enabled flag, a week-day mask, an hour and a minute. Enum and
// get-by-id turn entries into records whose id is recomputed from those fields. Create, edit and
// delete go through store_entry, which reads one list, changes it and writes both lists back. A
// change that stores something then calls autopower_sync, which pushes the power-on list to the
// wake-up hardware and rebuilds the crontab lines that run the power-off check. kSectionNames, the
// section arrays and the id helpers are all indexed by the list number.
constexpr const char *kSectionNames[] = {"Power On schedule", "Power Off schedule"};
constexpr int kHashSize = 1024;
// Upper bound on crontab lines removed in one sync, so the removal loop ends even if removal keeps
// reporting success.
constexpr int kMaxCrontabRemovals = 100;

// Frees the owned hash when the holder leaves scope, so each early return below releases it.
struct HashPtr {
    SzHash *p = nullptr;
    ~HashPtr() { CORASzHashFree(p); }
};

// Takes the ten-millions digit of an id: 6 or 7 means power-on and 8 or 9 means power-off, the odd
// digit carrying the enabled flag; any other digit gives -1. Example: 91272230 gives 9, the
// power-off list.
int list_of_id(long id) {
    const long digit = (id / 10000000) % 10;
    if (digit == 6 || digit == 7) return XETO_POWER_LIST_ON;
    if (digit == 8 || digit == 9) return XETO_POWER_LIST_OFF;
    return -1;
}

// Claims an id for this back-end from its leading digit alone, without checking that a matching
// entry exists.
int autopower_is_owner(long id) {
    return list_of_id(id) >= 0 ? 1 : 0;
}

// Reads list `list` of the file. Count; -1 missing section; -2 read error.
int read_list(int list, XETO_POWER_SCHED *entries) {
    xeto::UniqueFile f(std::fopen(kPowerSchedConf, "re"));
    if (!f) {
        // A missing file counts as empty lists rather than an error, so a first create can start
        // from nothing.
        if (errno == ENOENT) return 0;
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -2;
    }
    // Reads at most kPowerSchedMax entries, which is the size of every caller's array.
    return XETOAutoPowerConfRead(f.get(), list, kPowerSchedMax, entries);
}

// Converts a record into a list entry, or returns false with a bad-parameter error when the run
// time is out of range. Day d of szWeek sets bit d of the mask when its character is anything but
// '0', and a shorter string leaves the later days unset. Example: "1000001" gives mask 65, which
// is bits 0 and 6.
bool task_to_entry(const XETO_SCHED_TASK *t, XETO_POWER_SCHED *e) {
    if (t->runHour > 23 || t->runMin > 59) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return false;
    }
    e->enabled = t->state == XETO_SCHED_STATE_ENABLED ? 1 : 0;
    e->weekDays = 0;
    for (int d = 0; d < 7 && t->szWeek[d] != '\0'; ++d) {
        if (t->szWeek[d] != '0') e->weekDays = static_cast<uint8_t>(e->weekDays | (1u << d));
    }
    e->hour = static_cast<uint8_t>(t->runHour);
    e->minute = static_cast<uint8_t>(t->runMin);
    return true;
}

// Fills the schedule fields of a record from an entry. A mask of 127 (all seven days) is shown as
// daily, and any other mask as weekly. Only power-off records can be started from the UI, since
// running a power-on record only reports success.
void entry_to_task(int list, const XETO_POWER_SCHED &e, XETO_SCHED_TASK *t) {
    const bool off = list == XETO_POWER_LIST_OFF;
    t->backend = XETO_SCHED_BACKEND_AUTOPOWER;
    t->state = e.enabled == 1 ? XETO_SCHED_STATE_ENABLED : XETO_SCHED_STATE_DISABLED;
    t->type = e.weekDays == 127 ? XETO_SCHED_TYPE_DAILY : XETO_SCHED_TYPE_WEEKLY;
    for (int d = 0; d < 7; ++d) t->szWeek[d] = (e.weekDays & (1u << d)) != 0 ? '1' : '0';
    t->szWeek[7] = '\0';
    t->runHour = t->lastWorkHour = e.hour;
    t->runMin = e.minute;
    t->repeatHour = 0;
    t->startYear = t->startMonth = t->startDay = 0;
    std::snprintf(t->szApp, sizeof t->szApp, "%s", "XETO.VNP.TaskScheduler.AutoPower");
    std::snprintf(t->szAppName, sizeof t->szAppName, "%s", "#schedule:power_on_off#");
    std::snprintf(t->szAppArgs, sizeof t->szAppArgs, "%s", off ? "poweroff" : "poweron");
    std::snprintf(t->szAction, sizeof t->szAction, "%s",
                  off ? "#schedule:power_off#" : "#schedule:power_on#");
    t->szCmd[0] = '\0';
    t->listable = t->canRunAppSameTime = t->canRunTaskSameTime = 1;
    t->canEditName = t->canEditOwner = 0;
    t->canRunFromUI = off ? 1 : 0;
    t->canDeleteFromUI = t->canEditFromUI = 1;
    t->simpleEditForm = 0;
    t->owner = 0;
}

// Builds a default power record from string values through a hash, the same path a stored task
// takes. Returns the conversion's result, or -1 when the hash cannot be made or filled.
int autopower_get_default(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    HashPtr hash;
    hash.p = CORASzHashAlloc(kHashSize);
    if (hash.p == nullptr) {
        XETO_LOG_ERR("Alloc hash failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    const std::pair<const char *, const char *> values[] = {
        {"id", "-1"},       {"name", "Power"},   {"run hour", "0"},
        {"run min", "0"},   {"start year", "0"}, {"start month", "0"},
        {"start day", "0"}, {"app", ""},         {"app name", "#schedule:power_on_off#"},
        {"action", ""},     {"cmd", ""},         {"state", "enabled"},
        {"type", "daily"}};
    for (const auto &[k, v] : values) {
        if (CORASzHashSetValue(&hash.p, k, v) < 0) return -1;
    }
    return XETOSchedTaskFromHashPlain(pTask, hash.p);
}

// A record for entry `pos` of `list`, named with `nameFmt`; null (logged)
// on failure.
XETO_SCHED_TASK *make_task(int list, int pos, const XETO_POWER_SCHED &e, const char *nameFmt,
                           const char *onOff) {
    // Zeroed so fields that the defaults and the entry leave alone start at zero; the caller frees
    // the record with std::free.
    auto *t = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
    if (t == nullptr) {
        XETO_LOG_ERR("malloc XETO_SCHED_TASK failed.");
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    t->backend = XETO_SCHED_BACKEND_AUTOPOWER;
    if (autopower_get_default(t) != 0) {
        XETO_LOG_ERR("Get default failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        std::free(t);
        return nullptr;
    }
    // pos is the entry's zero-based place in its list, so the names start at 0.
    std::snprintf(t->szName, sizeof t->szName, nameFmt, onOff, pos);
    const long id = XETOAutoPowerTaskId(list, &e);
    if (id < 0) {
        XETO_LOG_ERR("xetoautopower_get_from_psched failed.");
        std::free(t);
        return nullptr;
    }
    // Fits in 32 bits, since the largest id XETOAutoPowerTaskId gives is 91279999.
    t->id = static_cast<int32_t>(id);
    entry_to_task(list, e, t);
    // Computed last, after entry_to_task has filled in the run time and the days.
    if (XETOSchedTaskNextTrigger(t) != 0) {
        XETO_LOG_ERR("Failed to obtain next trigger time. id:[%ld]. " XETO_ERR_FMT, id,
                     XETO_ERR_ARGS);
        std::free(t);
        return nullptr;
    }
    return t;
}

// Appends to *ppHead one record for each entry of both lists that passes the filter, and returns
// how many there are. Records are pushed on the front of a local list, so they come out reversed:
// power-off entries first, and the last entry first. On any failure the local records are freed
// and *ppHead is left as it was.
int autopower_enum(XETO_SCHED_TASK **ppHead, XetoSchedFilter filter) {
    CORA_CHECK_ARG(nullptr != ppHead, -1);
    XETO_SCHED_TASK *local = nullptr;
    int count = 0;
    for (int list : {XETO_POWER_LIST_ON, XETO_POWER_LIST_OFF}) {
        XETO_POWER_SCHED entries[kPowerSchedMax];
        const int n = read_list(list, entries);
        if (n < 0) {
            XETO_LOG_ERR("Get auto poweron conf failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
            XETOSchedTaskListFree(&local);
            return -1;
        }
        for (int i = 0; i < n; ++i) {
            XETO_SCHED_TASK *t = make_task(list, i, entries[i], "Power%s task %d",
                                           list == XETO_POWER_LIST_ON ? "On" : "Off");
            if (t == nullptr) {
                XETO_LOG_ERR("Get task from Power schedule failed. ");
                XETOSchedTaskListFree(&local);
                return -1;
            }
            // A filter result of 0 drops the record.
            if (filter != nullptr && filter(t) == 0) {
                std::free(t);
                continue;
            }
            t->next = local;
            local = t;
            ++count;
        }
    }
    XETOSchedTaskListAppend(ppHead, local);
    return count;
}

// Looks an id up by recomputing the id of each entry in its list. Returns 1 when found, 0 when the
// id is not a power id or matches no entry, and -1 on a read or build error.
int autopower_get_by_id(long id, XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    pTask->backend = XETO_SCHED_BACKEND_AUTOPOWER;
    const int list = list_of_id(id);
    if (list < 0) return 0;
    XETO_POWER_SCHED entries[kPowerSchedMax];
    const int n = read_list(list, entries);
    if (n < 0) {
        XETO_LOG_ERR("Get auto poweron conf failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        // Entries with equal fields share one id, and the first one wins.
        if (XETOAutoPowerTaskId(list, &entries[i]) != id) continue;
        XETO_SCHED_TASK *t =
            make_task(list, i, entries[i], "Power%s %d", list == XETO_POWER_LIST_ON ? "on" : "off");
        if (t == nullptr) {
            XETO_LOG_ERR("Get task from Power schedule failed. id:[%ld]", id);
            return -1;
        }
        // The whole struct is copied over, so the caller's list link is saved first and then put
        // back.
        XETO_SCHED_TASK *keep = pTask->next;
        *pTask = *t;
        pTask->next = keep;
        std::free(t);
        return 1;
    }
    return 0;
}

// Stores the record's entry under `id` (replacing the entry of that id, or
// appending), or removes that entry when pTask is null. 1 changed; 0 not
// a power id or nothing to remove; -1.
int store_entry(long id, const XETO_SCHED_TASK *pTask) {
    // The list comes from the id, not from the record's app args, so an edit keeps the entry in
    // the list it was found in.
    const int list = list_of_id(id);
    if (list < 0) return 0;
    XETO_POWER_SCHED entries[kPowerSchedMax];
    int n = read_list(list, entries);
    if (n < 0) {
        XETO_LOG_ERR("Get auto poweron conf failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    int pos = -1;
    // Stops at the first entry with this id.
    for (int i = 0; i < n && pos < 0; ++i) {
        if (XETOAutoPowerTaskId(list, &entries[i]) == id) pos = i;
    }
    if (pTask != nullptr) {
        XETO_POWER_SCHED e{};
        if (!task_to_entry(pTask, &e)) {
            XETO_LOG_ERR("Convert to autopower schedule failed. ");
            return -1;
        }
        // No entry has this id, so the entry is appended, unless the list already holds
        // kPowerSchedMax entries.
        if (pos < 0) {
            if (n >= kPowerSchedMax) {
                CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
                XETO_LOG_ERR("power schedule list %d is full (%d entries)", list, n);
                return -1;
            }
            pos = n++;
        }
        // An entry's id follows its fields. After a change, the entry is found under the id its
        // new fields give, not under the id passed in.
        entries[pos] = e;
    } else {
        if (pos < 0) return 0;
        // Shifts the later entries down by one. Example: with n = 3 and pos = 1, entry 2 moves
        // into slot 1 and n becomes 2.
        std::memmove(&entries[pos], &entries[pos + 1],
                     sizeof entries[0] * static_cast<size_t>(n - pos - 1));
        --n;
    }
    // Writes both lists back; the other list is re-read inside this call.
    if (XETOAutoPowerConfSet(list, n, entries) < 0) {
        XETO_LOG_ERR("XETOAutoPowerConfSet failed. num:[%d] " XETO_ERR_FMT, n, XETO_ERR_ARGS);
        return -1;
    }
    return 1;
}

// Puts the file into effect. The enabled power-on entries go to the wake-up hardware; then the
// power-off check lines in the crontab are removed, and one schedule is added for each enabled
// power-off entry. After the first failure the later crontab steps are skipped and -1 is returned.
int autopower_sync(void) {
    if (XETOAutoPowerOnSet() != 0) {
        XETO_LOG_ERR("set auto poweron failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    XETO_POWER_SCHED entries[kPowerSchedMax];
    const int n = read_list(XETO_POWER_LIST_OFF, entries);
    if (n < 0) {
        XETO_LOG_ERR("get auto power off failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    bool failed = false;
    // A call returning 1 is taken as one line removed, so the loop repeats until another result
    // comes back or the cap is reached.
    for (int i = 0; i < kMaxCrontabRemovals; ++i) {
        const int rc = CORAFileSetLine(kCrontabFile, kPowerOffCheck, nullptr, 0);
        if (rc < 0) {
            XETO_LOG_ERR("Failed to remove line in crontab (0x%x)", CORAErrorCodeGet());
            failed = true;
        }
        if (rc != 1) break;
    }
    if (!failed && XETOUpdateCrontab(kPowerOffCheck, nullptr, 1) != 0) {
        XETO_LOG_ERR("Failed to kill crontab task (0x%x)", CORAErrorCodeGet());
        failed = true;
    }
    for (int i = 0; !failed && i < n; ++i) {
        if (entries[i].enabled != 1) continue;
        XETOSCHEDULE s{};
        s.weekDays = entries[i].weekDays;
        // Equal first and last hours with a step of 0 give one hour, at the entry's minute, on the
        // days of its mask.
        s.firstHour = s.lastHour = entries[i].hour;
        s.hourStep = 0;
        s.minute = entries[i].minute;
        std::snprintf(s.szCommand, sizeof s.szCommand, "%s", kPowerOffCheck);
        if (XETOScheduleSet(&s, 1) != 0) {
            XETO_LOG_ERR("XETOScheduleSet Error %d", CORAErrorCodeGet());
            failed = true;
        }
    }
    if (failed) {
        XETO_LOG_ERR("Set Power Off Schedule ERROR! " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Picks the list from the app args ("poweron" or "poweroff"), derives the id from the entry, then
// stores and syncs. Equal fields give an equal id, so creating an entry that already exists
// replaces it instead of adding a copy.
int autopower_create(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    XETO_POWER_SCHED e{};
    if (!task_to_entry(pTask, &e)) {
        XETO_LOG_ERR("convert task from power schedule failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    int list = -1;
    if (std::strcmp(pTask->szAppArgs, "poweron") == 0) list = XETO_POWER_LIST_ON;
    if (std::strcmp(pTask->szAppArgs, "poweroff") == 0) list = XETO_POWER_LIST_OFF;
    if (list < 0) {
        XETO_LOG_ERR("Invalid app args for power [%s]", pTask->szAppArgs);
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    const long id = XETOAutoPowerTaskId(list, &e);
    pTask->id = static_cast<int32_t>(id);
    // The name is not kept in the list entry; records read back are named by their list and
    // position.
    if (pTask->szName[0] == '\0') std::snprintf(pTask->szName, sizeof pTask->szName, "Power task");
    if (store_entry(id, pTask) < 0) {
        XETO_LOG_ERR("set task failed. [%ld] " XETO_ERR_FMT, id, XETO_ERR_ARGS);
        return -1;
    }
    if (autopower_sync() != 0) {
        XETO_LOG_ERR("sync power hw failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Replaces the entry under the record's current id with the record's fields, then syncs.
int autopower_edit(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    if (store_entry(pTask->id, pTask) < 0) {
        XETO_LOG_ERR("set task failed. [%ld] " XETO_ERR_FMT, static_cast<long>(pTask->id),
                     XETO_ERR_ARGS);
        return -1;
    }
    if (autopower_sync() != 0) {
        XETO_LOG_ERR("sync hw autopower failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Returns 1 when an entry was removed, 0 with no sync when the id is not a power id or matches
// nothing, and -1 on failure.
int autopower_delete(long id) {
    const int rc = store_entry(id, nullptr);
    if (rc < 0) {
        XETO_LOG_ERR("set task failed. [%ld] " XETO_ERR_FMT, id, XETO_ERR_ARGS);
        return -1;
    }
    if (rc == 0) return 0;
    if (autopower_sync() != 0) {
        XETO_LOG_ERR("sync power hw failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return 1;
}

// Only power-off runs something, the power-off check command; any other record reports success
// with empty text.
int autopower_run(XETO_SCHED_TASK *pTask, int *pStatus, char *szText, size_t cbText) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    CORA_CHECK_ARG(nullptr != pStatus, -1);
    CORA_CHECK_ARG(nullptr != szText, -1);
    CORA_CHECK_ARG(0 < cbText, -1);
    szText[0] = '\0';
    if (std::strcmp(pTask->szAppArgs, "poweroff") == 0) {
        XETOSchedRunShell(kPowerOffCheck, pStatus, szText, cbText);
    } else {
        *pStatus = XETO_SCHED_RUN_OK;
    }
    return 0;
}

}  // namespace

// Packs an entry into the id form, or returns -1 for a bad list or a field out of range. Example:
// power-off, enabled, mask 127, 22:30 gives 80000000 + 10000000 + 1270000 + 2230 = 91272230. Hour
// and minute each take two decimal digits, so values up to 99 do not run into each other.
long XETOAutoPowerTaskId(int list, const XETO_POWER_SCHED *e) {
    if (e == nullptr || (list != XETO_POWER_LIST_ON && list != XETO_POWER_LIST_OFF) ||
        e->enabled > 1 || e->weekDays > 127 || e->hour > 99 || e->minute > 99) {
        return -1;
    }
    return (list == XETO_POWER_LIST_ON ? 60000000L : 80000000L) + 10000000L * e->enabled +
           10000L * e->weekDays + 100L * e->hour + e->minute;
}

// Scans for the list's section header, then reads lines until the next line starting with '[' or
// until cap entries are read; lines not starting with a digit are skipped. Returns the count, -1
// when the section is missing, or -2 on a bad argument, a read error or a memory error.
int XETOAutoPowerConfRead(FILE *f, int list, int cap, XETO_POWER_SCHED *entries) {
    if (f == nullptr || (list != XETO_POWER_LIST_ON && list != XETO_POWER_LIST_OFF) ||
        entries == nullptr || cap < 0) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -2;
    }
    try {
        xeto::LineReader reader(f);
        bool found = false;
        while (!found && reader.Next()) {
            const std::string_view line(reader.CStr());
            found = CORAFileIsSectionLine(line.data(), line.size()) == 1 &&
                    CORAFileMatchSection(line.data(), line.size(), kSectionNames[list]) == 1;
        }
        if (reader.Failed()) {
            CORA_ERROR_SET(CORA_ERR_READ);
            return -2;
        }
        if (!found) return -1;
        int n = 0;
        while (n < cap && reader.Next()) {
            const char *line = reader.CStr();
            if (line[0] == '[') break;
            if (!std::isdigit(static_cast<unsigned char>(line[0]))) continue;
            // Each line is one decimal number holding enabled in bits 24 and up, the mask in bits
            // 16 to 23, the hour in bits 8 to 15 and the minute in bits 0 to 7. Example: 25105950
            // is 0x017F161E, which means enabled 1, mask 127, 22:30.
            const uint32_t v = static_cast<uint32_t>(std::strtoul(line, nullptr, 10));
            entries[n].enabled = static_cast<uint8_t>(v >> 24);
            entries[n].weekDays = static_cast<uint8_t>(v >> 16);
            entries[n].hour = static_cast<uint8_t>(v >> 8);
            entries[n].minute = static_cast<uint8_t>(v);
            ++n;
        }
        if (reader.Failed()) {
            CORA_ERROR_SET(CORA_ERR_READ);
            return -2;
        }
        return n;
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -2;
    }
}

// Opens the file and reads one list. A missing file gives 0, and both a missing section and a read
// error give -1.
int XETOAutoPowerConfGet(int list, int cap, XETO_POWER_SCHED *entries) {
    if ((list != XETO_POWER_LIST_ON && list != XETO_POWER_LIST_OFF) || entries == nullptr ||
        cap < 0) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFile f(std::fopen(kPowerSchedConf, "re"));
    if (!f) {
        if (errno == ENOENT) return 0;
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    const int n = XETOAutoPowerConfRead(f.get(), list, cap, entries);
    return n < 0 ? -1 : n;
}

// Replaces one list and writes the whole file, keeping the other list as it reads now. Sections
// always go out in the order on, then off. Returns the total number of entries written.
int XETOAutoPowerConfSet(int list, int count, const XETO_POWER_SCHED *entries) {
    if ((list != XETO_POWER_LIST_ON && list != XETO_POWER_LIST_OFF) || count < 0 ||
        count > kPowerSchedMax || (count > 0 && entries == nullptr)) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    XETO_POWER_SCHED other[kPowerSchedMax];
    // 1 - list names the other list, since the lists are numbered 0 and 1 and index the
    // two-element arrays.
    int nOther = read_list(1 - list, other);
    // A list whose section is missing holds nothing that could be lost; one
    // that cannot be read must not be written back empty.
    if (nOther == -1) nOther = 0;
    if (nOther < 0) return -1;
    const XETO_POWER_SCHED *lists[2];
    int counts[2];
    lists[list] = entries;
    counts[list] = count;
    lists[1 - list] = other;
    counts[1 - list] = nOther;
    std::string text;
    try {
        for (int l = 0; l < 2; ++l) {
            text += "[";
            text += kSectionNames[l];
            text += "]\n";
            for (int i = 0; i < counts[l]; ++i) {
                const XETO_POWER_SCHED &e = lists[l][i];
                // The masks keep each field within its bits (hour 0-31, minute 0-63), so a field
                // cannot spill into the next.
                const uint32_t v = (static_cast<uint32_t>(e.enabled & 0x01) << 24) |
                                   (static_cast<uint32_t>(e.weekDays & 0x7F) << 16) |
                                   (static_cast<uint32_t>(e.hour & 0x1F) << 8) |
                                   static_cast<uint32_t>(e.minute & 0x3F);
                // Written as a signed decimal number, which the reader parses back with strtoul.
                text += std::to_string(static_cast<int32_t>(v));
                text += "\n";
            }
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    const int code = xeto::ReplaceWholeFile(kPowerSchedConf, text);
    if (code != 0) {
        CORA_ERROR_SET(code);
        return -1;
    }
    return count + nOther;
}

// Sends the enabled power-on entries to the wake-up hardware as one record. With no enabled entry,
// the record goes out with enabled 0 and count 0.
int XETOAutoPowerOnSet(void) {
    XETO_POWER_SCHED entries[kPowerSchedMax];
    const int n = XETOAutoPowerConfGet(XETO_POWER_LIST_ON, kPowerSchedMax, entries);
    if (n < 0) return -1;
    XETO_POWER_WAKEUP rec{};
    for (int i = 0; i < n; ++i) {
        if (entries[i].enabled != 1) continue;
        XETO_POWER_WAKEUP_TIME &w = rec.times[rec.count++];
        w.minute = entries[i].minute;
        w.hour = entries[i].hour;
        w.weekDays = entries[i].weekDays;
    }
    rec.enabled = rec.count > 0 ? 1 : 0;
    if (XETOPowerWakeupSet(&rec) != 0) {
        XETO_LOG_ERR("set auto poweron fail");
        return -1;
    }
    return 0;
}

// Fills the back-end table after checking the requested name; fnIsOwner routes ids by their
// leading digit.
int xetoautopower_init(const char *szName, XETO_SCHED_BACKEND *pEntry) {
    if (szName == nullptr || pEntry == nullptr || std::strcmp(szName, "xetoautopower") != 0) {
        XETO_LOG_ERR("backend name is mismatch for xetoautopower!! [%s]",
                     szName != nullptr ? szName : "");
        return -1;
    }
    pEntry->fnSync = autopower_sync;
    pEntry->fnCreate = autopower_create;
    pEntry->fnEdit = autopower_edit;
    pEntry->fnDelete = autopower_delete;
    pEntry->fnGetDefault = autopower_get_default;
    pEntry->fnIsOwner = autopower_is_owner;
    pEntry->fnGetById = autopower_get_by_id;
    pEntry->fnRun = autopower_run;
    pEntry->fnEnum = autopower_enum;
    return 0;
}
