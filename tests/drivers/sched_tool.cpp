// Drives the task scheduler from a command line, for sandbox scenarios that
// run it at the appliance's real paths:
//   sched_tool save ID [KEY=VALUE ...]  -> the saved task's id, or "-1"
//       ID -1 creates; "backend=N" picks the back-end of a new task; other
//       keys are those of the store ("cmd" given as plain text)
//   sched_tool delete ID                -> 1 removed, 0 absent, -1
//   sched_tool list                     -> "id|backend|name|state|next" per task, by id
//   sched_tool run ID                   -> "status text"
//   sched_tool sync                     -> every back-end's sync result
// With XETO_SCHED_NOW set (seconds since the epoch) trigger times are
// computed for that moment.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base64.h"
#include "core/hash.h"
#include "sched/backend.h"
#include "sched/sched.h"

namespace {

time_t g_now = 0;
time_t fixed_now() {
    return g_now;
}

int save(long id, int argc, char **argv) {
    XETO_SCHED_TASK *t = XETOSchedTaskAlloc();
    if (t == nullptr) return 1;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "backend=", 8) == 0) t->backend = std::atoi(argv[i] + 8);
    }
    if (XETOSchedTaskLoad(id, t) != 0) {
        std::printf("-1\n");
        return 1;
    }
    SzHash *h = CORASzHashAlloc(1024);
    if (h == nullptr || XETOSchedTaskToHash(&h, t) != 0) return 1;
    for (int i = 0; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (eq == nullptr) return 2;
        const std::string key(argv[i], static_cast<size_t>(eq - argv[i]));
        if (key == "backend") continue;
        std::string value(eq + 1);
        if (key == "cmd") {
            static char enc[32768];
            if (XETOEncodingBase64Encode(value.data(), value.size(), enc, sizeof enc, 0) != 1) {
                return 1;
            }
            value = enc;
        }
        if (CORASzHashSetValue(&h, key.c_str(), value.c_str()) < 0) return 1;
    }
    const int backend = t->backend;
    if (XETOSchedTaskFromHash(t, h) != 0) return 1;
    t->backend = backend;
    CORASzHashFree(h);
    const int rc = XETOSchedTaskSave(t);
    std::printf("%ld\n", rc == 0 ? static_cast<long>(t->id) : -1L);
    XETOSchedTaskFree(t);
    return rc == 0 ? 0 : 1;
}

int list() {
    XETO_SCHED_TASK *head = nullptr;
    if (XETOSchedTaskListGet(&head, nullptr) < 0) return 1;
    if (XETOSchedTaskListSort(&head, "id", 1) != 0) return 1;
    for (const XETO_SCHED_TASK *t = head; t != nullptr; t = t->next) {
        std::printf("%ld|%ld|%s|%d|%s\n", static_cast<long>(t->id), static_cast<long>(t->backend),
                    t->szName, t->state, t->szNextTriggerTime);
    }
    XETOSchedTaskListFree(&head);
    return 0;
}

int run(long id) {
    XETO_SCHED_TASK *t = XETOSchedTaskAlloc();
    if (t == nullptr || XETOSchedTaskGetById(id, t) != 0) return 1;
    XETO_SCHED_BACKEND *b = XETOSchedBackendFind(t->backend);
    int status = 0;
    char text[16];
    if (b == nullptr || b->fnRun(t, &status, text, sizeof text) != 0) return 1;
    std::printf("%d %s\n", status, text);
    XETOSchedTaskFree(t);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (const char *now = std::getenv("XETO_SCHED_NOW")) {
        g_now = static_cast<time_t>(std::strtoll(now, nullptr, 10));
        XETOSchedClockSet(fixed_now);
    }
    if (argc < 2) return 2;
    const std::string op = argv[1];
    if (op == "save" && argc >= 3)
        return save(std::strtol(argv[2], nullptr, 10), argc - 3, argv + 3);
    if (op == "delete" && argc == 3) {
        const int rc = XETOSchedTaskDelete(std::strtol(argv[2], nullptr, 10));
        std::printf("%d\n", rc);
        return rc < 0 ? 1 : 0;
    }
    if (op == "list") return list();
    if (op == "run" && argc == 3) return run(std::strtol(argv[2], nullptr, 10));
    if (op == "sync") {
        if (XETOSchedBackendInit() != 0) return 1;
        int n = 0;
        XETO_SCHED_BACKEND *b = XETOSchedBackendList(&n);
        int failed = 0;
        for (int i = 0; i < n; ++i) {
            const int rc = b[i].fnSync != nullptr ? b[i].fnSync() : 0;
            std::printf("%s %d\n", b[i].szName, rc);
            failed |= rc != 0;
        }
        return failed;
    }
    return 2;
}
