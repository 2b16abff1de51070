// The "xetoschedule" back-end: ordinary tasks kept as numbered sections of
// the task store, put into effect by task lines of "/etc/crontab".
//
// The store exists twice: the working copy "/tmp/scheduled_tasks", which
// every read uses, and the persistent copy "/usr/xeto/etc/scheduled_tasks",
// which survives a reboot. A change is made on a private temporary copy and
// then installed into each copy by writing a temporary file beside it and
// renaming it over (persistent first), so a reader or a crash sees each copy
// either whole-old or whole-new. After a reboot the working copy is missing;
// it is seeded from the persistent one before any read or write, so a new
// task never starts from an empty store and wipes the stored ones.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/file_test.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/io.h"
#include "core/log.h"
#include "core/raii.h"
#include "sched/backend.h"
#include "sched/sched.h"
#include "sched/store.h"

// Keeps ordinary tasks as sections of the task store, one section per task, named by the task's
// decimal id, and rewrites the crontab from them. Reads go through XETOSchedStoreEnum or a
// single-section lookup. Create, edit and delete go through XETOSchedStoreWrite and then
// schedule_sync, which enumerates every task, sorts the tasks by id and writes the crontab lines.
// Store reads and writes seed the working copy first. The optional hook declared here is called
// with a step code at fixed points of XETOSchedStoreWrite, so an observer can follow its progress.
void (*gpfnXetoSchedStoreStep)(int step) = nullptr;

namespace {

// Base of the private copy's path; the process id is appended so that two running processes do not
// share one.
constexpr char kStoreTmp[] = "/tmp/scheduled_tasks.tmp";
constexpr int kHashSize = 1024;

// Calls the step hook when one is set; with a null hook, steps do nothing.
void step(int s) {
    if (gpfnXetoSchedStoreStep != nullptr) gpfnXetoSchedStoreStep(s);
}

struct HashPtr {
    SzHash *p = nullptr;
    ~HashPtr() { CORASzHashFree(p); }
};

// After a reboot only the persistent copy is left: make the working copy
// from it before anything reads or changes the store. False on failure.
bool seed_working_copy() {
    // There is nothing to do when the working copy exists or when there is no persistent copy to
    // seed from, and both cases count as success.
    if (CORAFileIsRegular(kSchedTaskStore) || !CORAFileIsRegular(kSchedTaskStorePersist)) {
        return true;
    }
    std::string data;
    try {
        if (!xeto::ReadWholeFile(kSchedTaskStorePersist, &data)) {
            CORA_ERROR_SET(CORA_ERR_READ);
            XETO_LOG_ERR("Copy sched conf failed. [%s] -> [%s] " XETO_ERR_FMT,
                         kSchedTaskStorePersist, kSchedTaskStore, XETO_ERR_ARGS);
            return false;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return false;
    }
    const int code = xeto::ReplaceWholeFile(kSchedTaskStore, data);
    if (code != 0) {
        CORA_ERROR_SET(code);
        XETO_LOG_ERR("Copy sched conf failed. [%s] -> [%s] " XETO_ERR_FMT, kSchedTaskStorePersist,
                     kSchedTaskStore, XETO_ERR_ARGS);
        return false;
    }
    return true;
}

// Fills a fresh record from a section's hash and computes its trigger time.
// False (logged) when the section does not make a task.
bool task_from_section(XETO_SCHED_TASK *task, const SzHash *hash, long id) {
    if (XETOSchedTaskFromHash(task, hash) != 0) {
        XETO_LOG_ERR("Init task from hash failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return false;
    }
    if (XETOSchedTaskNextTrigger(task) != 0) {
        XETO_LOG_ERR("Failed to obtain next trigger time. id:[%ld]. " XETO_ERR_FMT, id,
                     XETO_ERR_ARGS);
        return false;
    }
    return true;
}

// Returns 1 and a filled record when section <id> exists, 0 when the section or the store is
// missing, and -1 on error. The state is preset to not-exist, so a 0 result leaves a record that
// says so.
int schedule_get_by_id(long id, XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    HashPtr hash;
    hash.p = CORASzHashAlloc(kHashSize);
    if (hash.p == nullptr) return -1;
    pTask->state = XETO_SCHED_STATE_NOTEXIST;
    pTask->backend = XETO_SCHED_BACKEND_SCHEDULE;
    if (!seed_working_copy()) return -1;
    if (!CORAFileIsRegular(kSchedTaskStore)) return 0;
    char section[32];
    if (!xeto::FormatInto(section, "%ld", id)) return -1;
    const int n = CORAFileGetSection(kSchedTaskStore, section, &hash.p);
    if (n < 0) {
        XETO_LOG_ERR("Get section [%s] from [%s] failed. " XETO_ERR_FMT, section, kSchedTaskStore,
                     XETO_ERR_ARGS);
        return -1;
    }
    if (n == 0) return 0;
    if (!task_from_section(pTask, hash.p, id)) return -1;
    pTask->backend = XETO_SCHED_BACKEND_SCHEDULE;
    return 1;
}

// The default name uses the id a create would now pick, and create keeps a given name. The trigger
// time is left empty because the task is not stored yet.
int schedule_get_default(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    HashPtr hash;
    hash.p = CORASzHashAlloc(kHashSize);
    if (hash.p == nullptr) {
        XETO_LOG_ERR("Alloc hash failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    long next = 0;
    if (XETOSchedStoreNextId(&next) != 0) {
        XETO_LOG_ERR("Get next id failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    char name[64];
    if (!xeto::FormatInto(name, "Task %ld", next)) return -1;
    const std::pair<const char *, const char *> values[] = {
        {"id", "-1"},        {"name", name},       {"run hour", "0"},  {"run min", "0"},
        {"start year", "0"}, {"start month", "0"}, {"start day", "0"}, {"app", ""},
        {"app name", ""},    {"action", ""},       {"cmd", ""},        {"state", "enabled"},
        {"type", "daily"}};
    for (const auto &[k, v] : values) {
        if (CORASzHashSetValue(&hash.p, k, v) < 0) return -1;
    }
    if (XETOSchedTaskFromHashPlain(pTask, hash.p) != 0) return -1;
    pTask->szNextTriggerTime[0] = '\0';
    return 0;
}

// Rebuilds the crontab from every stored task in id order, freeing the list on every path.
int schedule_sync(void) {
    XETO_SCHED_TASK *list = nullptr;
    if (XETOSchedStoreEnum(&list, nullptr) < 0) {
        XETO_LOG_ERR("get task list failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    int rc = 0;
    if (XETOSchedTaskListSort(&list, "id", 1) != 0) {
        XETO_LOG_ERR("failed to sort task list. " XETO_ERR_FMT, XETO_ERR_ARGS);
        rc = -1;
    } else if (XETOSchedCrontabWriteTasks(list) != 0) {
        XETO_LOG_ERR("sync task list failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        rc = -1;
    }
    XETOSchedTaskListFree(&list);
    return rc;
}

// Store write and sync of create, edit and delete.
int write_and_sync(long id, const XETO_SCHED_TASK *pTask) {
    const int rc = XETOSchedStoreWrite(id, pTask);
    if (rc < 0) {
        XETO_LOG_ERR("set task failed. [%ld] " XETO_ERR_FMT, id, XETO_ERR_ARGS);
        return -1;
    }
    // Only a delete can return 0 (no store, or no such section). Nothing changed then, so the
    // crontab is left alone. Returns 1 after a write and sync.
    if (rc == 0 && pTask == nullptr) return 0;
    if (schedule_sync() != 0) {
        XETO_LOG_ERR("sync crontab failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return 1;
}

// Takes the lowest free id, then names the task after it if the task has no name.
int schedule_create(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    long id = 0;
    if (XETOSchedStoreNextId(&id) != 0) return -1;
    pTask->id = static_cast<int32_t>(id);
    if (pTask->szName[0] == '\0') {
        std::snprintf(pTask->szName, sizeof pTask->szName, "Task %ld", id);
    }
    return write_and_sync(id, pTask) < 0 ? -1 : 0;
}

int schedule_edit(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    return write_and_sync(pTask->id, pTask) < 0 ? -1 : 0;
}

// Returns 1 when removed, 0 when there is nothing to remove, and -1 on failure.
int schedule_delete(long id) {
    return write_and_sync(id, nullptr);
}

// Runs the task's command through the shell. Run failures come back through *pStatus and szText,
// and the return is 0.
int schedule_run(XETO_SCHED_TASK *pTask, int *pStatus, char *szText, size_t cbText) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    CORA_CHECK_ARG(nullptr != pStatus, -1);
    CORA_CHECK_ARG(nullptr != szText, -1);
    CORA_CHECK_ARG(0 < cbText, -1);
    XETOSchedRunShell(pTask->szCmd, pStatus, szText, cbText);
    return 0;
}

}  // namespace

// Reads all sections into memory, closing the file before parsing, then turns each section into a
// record. Inside the loop, a section whose values cannot be stored, that does not convert, or that
// the filter rejects is skipped; only a failed record allocation ends the call. Records are pushed
// on the front, so they come out in reverse file order; the count is returned.
int XETOSchedStoreEnum(XETO_SCHED_TASK **ppHead, XetoSchedFilter filter) {
    CORA_CHECK_ARG(nullptr != ppHead, -1);
    if (!seed_working_copy()) return -1;
    if (!CORAFileIsRegular(kSchedTaskStore)) return 0;
    std::vector<xeto::FileSection> sections;
    try {
        xeto::UniqueFile f(std::fopen(kSchedTaskStore, "re"));
        if (!f) {
            CORA_ERROR_SET(CORA_ERR_OPEN);
            return -1;
        }
        if (!xeto::ReadAllSections(f.get(), &sections)) {
            CORA_ERROR_SET(CORA_ERR_READ);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    HashPtr hash;
    hash.p = CORASzHashAlloc(kHashSize);
    if (hash.p == nullptr) return -1;
    XETO_SCHED_TASK *local = nullptr;
    int count = 0;
    for (const auto &s : sections) {
        // One hash is reused for all sections and is emptied first, so no key from the previous
        // section carries over.
        CORASzHashClear(hash.p);
        bool ok = true;
        for (const auto &[k, v] : s.entries) {
            if (CORASzHashSetValue(&hash.p, k.c_str(), v.c_str()) < 0) ok = false;
        }
        if (!ok) {
            XETO_LOG_ERR("Get section [%s] from [%s] failed. " XETO_ERR_FMT, s.name.c_str(),
                         kSchedTaskStore, XETO_ERR_ARGS);
            continue;
        }
        auto *task = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
        if (task == nullptr) {
            XETO_LOG_ERR("malloc XETO_SCHED_TASK failed. key:[%s]", s.name.c_str());
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
            XETOSchedTaskListFree(&local);
            return -1;
        }
        // The section name is parsed only for the log message.
        if (!task_from_section(task, hash.p, std::strtol(s.name.c_str(), nullptr, 10)) ||
            (filter != nullptr && filter(task) == 0)) {
            std::free(task);
            continue;
        }
        task->backend = XETO_SCHED_BACKEND_SCHEDULE;
        task->next = local;
        local = task;
        ++count;
    }
    XETOSchedTaskListAppend(ppHead, local);
    return count;
}

// Picks the lowest id not in use, counting from 1. Examples: no tasks gives 1, {2,3} gives 1,
// {1,2,5} gives 3, and {1,2,3} gives 4.
int XETOSchedStoreNextId(long *pId) {
    CORA_CHECK_ARG(nullptr != pId, -1);
    XETO_SCHED_TASK *list = nullptr;
    const int n = XETOSchedStoreEnum(&list, nullptr);
    if (n < 0) return -1;
    std::vector<long> ids;
    try {
        ids.reserve(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        XETO_LOG_ERR("Alloc id slot failed. num:[%d] " XETO_ERR_FMT, n, XETO_ERR_ARGS);
        XETOSchedTaskListFree(&list);
        return -1;
    }
    for (const XETO_SCHED_TASK *t = list; t != nullptr; t = t->next) ids.push_back(t->id);
    XETOSchedTaskListFree(&list);
    if (ids.empty()) {
        *pId = 1;
        return 0;
    }
    std::sort(ids.begin(), ids.end());
    if (ids.front() > 1) {
        *pId = 1;
        return 0;
    }
    for (size_t i = 0; i + 1 < ids.size(); ++i) {
        if (ids[i + 1] - ids[i] > 1) {
            *pId = ids[i] + 1;
            return 0;
        }
    }
    *pId = ids.back() + 1;
    return 0;
}

// Makes the change on a private copy of the working store, then installs the result into the
// persistent and working copies in that order. With a record, it replaces section <id>, or adds it
// when absent; with null, it removes that section. Returns 1 after installing, 0 for a delete that
// changes nothing (no store, or no such section), and -1 on error.
int XETOSchedStoreWrite(long id, const XETO_SCHED_TASK *pTask) {
    step(XETO_SCHED_STORE_STEP_BEGIN);
    if (!seed_working_copy()) return -1;
    char section[32];
    char tmp[64];
    if (!xeto::FormatInto(section, "%ld", id) ||
        !xeto::FormatInto(tmp, "%s.%d", kStoreTmp, static_cast<int>(getpid()))) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // Whatever happens below, the private copy goes away.
    struct TmpGuard {
        const char *path;
        ~TmpGuard() { ::unlink(path); }
    } guard{tmp};
    ::unlink(tmp);
    const bool have = CORAFileIsRegular(kSchedTaskStore) != 0;
    std::string data;
    try {
        if (have) {
            int code = 0;
            if (!xeto::ReadWholeFile(kSchedTaskStore, &data)) {
                code = CORA_ERR_READ;
            } else {
                // The existing store is copied to the private path, so the edits made there do not
                // touch the installed copies.
                code = xeto::ReplaceWholeFile(tmp, data);
            }
            if (code != 0) {
                CORA_ERROR_SET(code);
                XETO_LOG_ERR("Copy sched conf failed. [%s] -> [%s] " XETO_ERR_FMT, kSchedTaskStore,
                             tmp, XETO_ERR_ARGS);
                return -1;
            }
        } else if (CORAFileTouch(tmp) != 0) {
            XETO_LOG_ERR("CORAFileTouch [%s] failed. " XETO_ERR_FMT, tmp, XETO_ERR_ARGS);
            return -1;
        }
        if (pTask != nullptr) {
            HashPtr hash;
            hash.p = CORASzHashAlloc(kHashSize);
            if (hash.p == nullptr) {
                XETO_LOG_ERR("CORASzHashAlloc failed." XETO_ERR_FMT, XETO_ERR_ARGS);
                return -1;
            }
            if (XETOSchedTaskToHash(&hash.p, pTask) != 0) {
                XETO_LOG_ERR("Init hash from task failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
                return -1;
            }
            const int rc =
                CORAFileSetSection(tmp, section, nullptr, hash.p, kCoraFileDefaultFormat);
            if (rc < 0) {
                XETO_LOG_ERR("Save section [%s] to [%s] failed. " XETO_ERR_FMT, section, tmp,
                             XETO_ERR_ARGS);
                return -1;
            }
            // A set result of 0 means there is no such section, so it is added instead.
            if (rc == 0 && CORAFileAddSection(tmp, section, hash.p, kCoraFileDefaultFormat) < 0) {
                XETO_LOG_ERR("Add section [%s] to [%s] failed. " XETO_ERR_FMT, section, tmp,
                             XETO_ERR_ARGS);
                return -1;
            }
        } else {
            if (!have) return 0;
            const int rc = CORAFileRemoveSection(tmp, section);
            if (rc < 0) {
                XETO_LOG_ERR("CORAFileRemoveSection [%s] from [%s] failed." XETO_ERR_FMT, section,
                             tmp, XETO_ERR_ARGS);
                return -1;
            }
            if (rc == 0) return 0;
        }
        // The finished private copy is read back, so the same bytes go to both targets.
        if (!xeto::ReadWholeFile(tmp, &data)) {
            CORA_ERROR_SET(CORA_ERR_READ);
            XETO_LOG_ERR("Copy sched conf failed. [%s] -> [%s] " XETO_ERR_FMT, tmp,
                         kSchedTaskStorePersist, XETO_ERR_ARGS);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    step(XETO_SCHED_STORE_STEP_PREPARED);
    for (const char *target : {kSchedTaskStorePersist, kSchedTaskStore}) {
        const int code = xeto::ReplaceWholeFile(target, data);
        if (code != 0) {
            CORA_ERROR_SET(code);
            XETO_LOG_ERR("Copy sched conf failed. [%s] -> [%s] " XETO_ERR_FMT, tmp, target,
                         XETO_ERR_ARGS);
            return -1;
        }
        // Each step code is sent only after its target has been installed.
        step(target == kSchedTaskStore ? XETO_SCHED_STORE_STEP_DONE
                                       : XETO_SCHED_STORE_STEP_PERSISTED);
    }
    return 1;
}

// Fills the back-end table after checking the requested name. There is no owner test, and
// enumeration uses the store reader directly.
int xetoschedule_init(const char *szName, XETO_SCHED_BACKEND *pEntry) {
    if (szName == nullptr || pEntry == nullptr || std::strcmp(szName, "xetoschedule") != 0) {
        XETO_LOG_ERR("backend name is mismatch for xetoschedule!! [%s]",
                     szName != nullptr ? szName : "");
        return -1;
    }
    pEntry->fnSync = schedule_sync;
    pEntry->fnCreate = schedule_create;
    pEntry->fnEdit = schedule_edit;
    pEntry->fnDelete = schedule_delete;
    pEntry->fnGetDefault = schedule_get_default;
    pEntry->fnIsOwner = nullptr;
    pEntry->fnGetById = schedule_get_by_id;
    pEntry->fnRun = schedule_run;
    pEntry->fnEnum = XETOSchedStoreEnum;
    return 0;
}
