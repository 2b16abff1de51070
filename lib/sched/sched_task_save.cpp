// Saving a task: creating a new one or editing a stored one through the
// back-end named in the record, with the task hooks of the action
// ("task_create", "task_edit") told before and after.
//
// The hooks get the old and the new task as environment variables
// (ORG_* and NEW_*, each value cut to 31 characters) and RESULT, the
// outcome so far. Their failure is logged and never changes the outcome.
#include <cstdio>
#include <cstdlib>

#include "core/error.h"
#include "core/log.h"
#include "core/plugin.h"
#include "sched/backend.h"
#include "sched/sched.h"

namespace {

// Module under which the task hooks are opened; the action string picks the event within it.
constexpr char kPluginModule[] = "task_scheduler";

// One hooks session: the plugin handle plus the two task records whose fields are exported before
// each run. The records are borrowed, so they must outlive the session.
struct TaskHooks {
    CORA_PLUGIN plugin{};
    const XETO_SCHED_TASK *oldTask = nullptr;
    const XETO_SCHED_TASK *newTask = nullptr;
};

// Opens the plugin for action and remembers the records; at least one must be given. Returns -1
// with the plugin not opened when either check fails.
int hooks_open(TaskHooks *h, const char *action, const XETO_SCHED_TASK *oldTask,
               const XETO_SCHED_TASK *newTask) {
    if (oldTask == nullptr && newTask == nullptr) {
        XETO_LOG_ERR("Bad parameters");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    h->oldTask = oldTask;
    h->newTask = newTask;
    if (CORAPluginOpen(&h->plugin, kPluginModule, action) != 0) {
        XETO_LOG_ERR("Plugin init Failed (module %s envent %s) " XETO_ERR_FMT, kPluginModule,
                     action, XETO_ERR_ARGS);
        XETO_LOG_ERR("Fail to do plugin init" XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Exports each listed field of t as an argument named prefix_FIELD, for example ORG_TASK_ID for
// prefix ORG. The && chain stops at the first failed set and returns false.
bool set_task_args(CORA_PLUGIN *p, const char *prefix, const XETO_SCHED_TASK *t) {
    char key[64];
    // Each call rewrites the shared key buffer. This works because && evaluates left to right, so
    // each name is used by its CORAPluginArgSet call before the next k() overwrites it.
    auto k = [&](const char *name) {
        std::snprintf(key, sizeof key, "%s_%s", prefix, name);
        return key;
    };
    return CORAPluginArgSet(p, k("TASK_ID"), "%ld", static_cast<long>(t->id)) == 0 &&
           CORAPluginArgSet(p, k("BACKEND"), "%ld", static_cast<long>(t->backend)) == 0 &&
           CORAPluginArgSet(p, k("OWNER"), "%u", t->owner) == 0 &&
           CORAPluginArgSet(p, k("NAME"), "%s", t->szName) == 0 &&
           CORAPluginArgSet(p, k("STATE"), "%d", t->state) == 0 &&
           CORAPluginArgSet(p, k("TYPE"), "%d", t->type) == 0 &&
           CORAPluginArgSet(p, k("APP"), "%s", t->szApp) == 0 &&
           CORAPluginArgSet(p, k("YEAR"), "%u", t->startYear) == 0 &&
           CORAPluginArgSet(p, k("MONTH"), "%u", t->startMonth) == 0 &&
           CORAPluginArgSet(p, k("DAY"), "%u", t->startDay) == 0 &&
           CORAPluginArgSet(p, k("HOUR"), "%u", t->runHour) == 0 &&
           CORAPluginArgSet(p, k("MIN"), "%u", t->runMin) == 0 &&
           CORAPluginArgSet(p, k("REPEAT_HOUR"), "%u", t->repeatHour) == 0 &&
           CORAPluginArgSet(p, k("LAST_WORK_HOUR"), "%u", t->lastWorkHour) == 0 &&
           CORAPluginArgSet(p, k("WEEK"), "%s", t->szWeek) == 0;
}

// RESULT and the ORG_/NEW_ arguments are set afresh before every run, so the POST run sees the
// outcome of the back-end call, not the value given to the PRE run. Any failed set skips the run
// and returns -1.
int hooks_run(TaskHooks *h, int stage, int result) {
    if (CORAPluginArgSet(&h->plugin, "RESULT", "%d", result) != 0) return -1;
    if (h->oldTask != nullptr && !set_task_args(&h->plugin, "ORG", h->oldTask)) return -1;
    if (h->newTask != nullptr && !set_task_args(&h->plugin, "NEW", h->newTask)) return -1;
    return CORAPluginRun(&h->plugin, stage);
}

// Close failures are only logged, because by then the outcome of the save is fixed.
void hooks_close(TaskHooks *h) {
    if (CORAPluginClose(&h->plugin) != 0) {
        XETO_LOG_ERR("Fail to do plugin exit" XETO_ERR_FMT, XETO_ERR_ARGS);
    }
}

}  // namespace

// Routes on the id: -1 marks a record never stored, so it is created; any other id edits the
// stored task of that id.
int XETOSchedTaskSave(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    if (pTask->id == -1) {
        if (XETOSchedTaskCreate(pTask) != 0) {
            XETO_LOG_ERR("Add task failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
            return -1;
        }
        return 0;
    }
    if (XETOSchedTaskEdit(pTask) != 0) {
        XETO_LOG_ERR("Set task failed. [%ld] " XETO_ERR_FMT, static_cast<long>(pTask->id),
                     XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Hands the record to the back-end that its backend field names. The back-end's return code is
// passed straight back, so any non-zero value from fnCreate, not only -1, becomes the caller's
// result.
int XETOSchedTaskCreate(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    if (XETOSchedBackendInit() != 0) {
        XETO_LOG_ERR("Init backend failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    XETO_SCHED_BACKEND *b = XETOSchedBackendFind(pTask->backend);
    // A back-end that is missing or has no create function counts as not found.
    if (b != nullptr && b->fnCreate != nullptr) {
        const int rc = b->fnCreate(pTask);
        if (rc != 0) {
            XETO_LOG_ERR("Failed to %s for backend [%ld] id:[%ld] " XETO_ERR_FMT, "create",
                         static_cast<long>(b->num), static_cast<long>(pTask->id), XETO_ERR_ARGS);
        }
        return rc;
    }
    XETO_LOG_ERR("No %s backend (%ld) is found for task [%ld] ", "create",
                 static_cast<long>(pTask->backend), static_cast<long>(pTask->id));
    CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
    TaskHooks hooks;
    if (hooks_open(&hooks, "task_create", nullptr, pTask) == 0) {
        if (hooks_run(&hooks, CORA_PLUGIN_STAGE_POST, -1) != 0) {
            XETO_LOG_ERR("Fail to execute task plugin (POST)");
        }
        hooks_close(&hooks);
    }
    return -1;
}

int XETOSchedTaskEdit(XETO_SCHED_TASK *pTask) {
    CORA_CHECK_ARG(nullptr != pTask, -1);
    // The stored state before the edit is read into a zeroed heap record, which the hooks export
    // as ORG_*. It is freed on each path out after this point.
    XETO_SCHED_TASK *old = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
    if (old == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    // The task must already exist. This lookup goes through every back-end, not only the one named
    // in the new record.
    if (XETOSchedTaskGetById(pTask->id, old) != 0) {
        XETO_LOG_ERR("get task failed. id:[%ld] " XETO_ERR_FMT, static_cast<long>(pTask->id),
                     XETO_ERR_ARGS);
        std::free(old);
        return -1;
    }
    // result collects the outcome. Each failure below only sets it, so the POST hook and the
    // cleanup still run.
    int result = 0;
    TaskHooks hooks;
    if (hooks_open(&hooks, "task_edit", old, pTask) != 0) {
        result = -1;
    } else {
        // The PRE hook runs before the back-end is touched, with RESULT 0.
        if (hooks_run(&hooks, CORA_PLUGIN_STAGE_PRE, 0) != 0) {
            XETO_LOG_ERR("Fail to execute task plugin (PRE)");
        }
        XETO_SCHED_BACKEND *b = nullptr;
        if (XETOSchedBackendInit() != 0) {
            XETO_LOG_ERR("Init backend failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
            result = -1;
        } else if ((b = XETOSchedBackendFind(pTask->backend)) == nullptr || b->fnEdit == nullptr) {
            XETO_LOG_ERR("No %s backend (%ld) is found for task [%ld] ", "edit",
                         static_cast<long>(pTask->backend), static_cast<long>(pTask->id));
            CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
            result = -1;
        } else if (b->fnEdit(pTask) != 0) {
            XETO_LOG_ERR("Failed to %s for backend [%ld] id:[%ld] " XETO_ERR_FMT, "edit",
                         static_cast<long>(b->num), static_cast<long>(pTask->id), XETO_ERR_ARGS);
            result = -1;
        }
    }
    // The POST hook gets the final result, so a hook sees -1 when any back-end step failed.
    if (hooks_run(&hooks, CORA_PLUGIN_STAGE_POST, result) != 0) {
        XETO_LOG_ERR("Fail to execute task plugin (POST)");
    }
    hooks_close(&hooks);
    std::free(old);
    return result;
}

// Offers the delete, in registration order, to each back-end that has a delete function and claims
// the id. A 0 moves on to the next back-end, so every claiming back-end is offered the delete. The
// first non-zero code ends the walk and is returned as it is.
int XETOSchedTaskDelete(long id) {
    if (XETOSchedBackendInit() != 0) {
        XETO_LOG_ERR("Init backend failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    int n = 0;
    XETO_SCHED_BACKEND *list = XETOSchedBackendList(&n);
    for (int i = 0; i < n; ++i) {
        XETO_SCHED_BACKEND &b = list[i];
        if (b.fnDelete == nullptr) continue;
        if (b.fnIsOwner != nullptr && b.fnIsOwner(id) == 0) continue;
        // As for a lookup: a back-end without the task lets the next one try.
        const int rc = b.fnDelete(id);
        if (rc != 0) return rc;
    }
    return 0;
}
