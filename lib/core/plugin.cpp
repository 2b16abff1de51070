// Hook programs of an action (see core/plugin.h).
//
// A program is asked for its interface version once, when the context is
// opened; it is used when its major version equals the module's and its
// minor version is not above it. A stage runs in a forked child so that
// the caller's environment is never touched: the child empties its
// environment, sets PATH and the stage arguments and starts each program
// with a 2-second limit. A hanging or failing program is logged and the
// next one runs.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/file_test.h"
#include "core/format.h"
#include "core/log.h"
#include "core/plugin.h"
#include "core/proc.h"
#include "core/raii.h"
#include "core/shell_quote.h"

namespace {

struct Module {
    const char *name;
    int major;
    int minor;
};
constexpr Module kModules[] = {{"share", 2, 0}, {"user", 1, 0},  {"service", 1, 0},
                               {"net", 1, 0},   {"group", 1, 0}, {"task_scheduler", 1, 0},
                               {"dirsvs", 1, 0}};

constexpr const char *kPluginDirs[] = {"/usr/libexec/%s", "/usr/local/libexec/%s"};
constexpr char kPluginPath[] =
    "/sbin:/bin:/usr/sbin:/usr/bin:/usr/xeto/sbin:/usr/xeto/bin:/usr/local/sbin:/usr/local/bin";
constexpr unsigned long kPluginTimeoutSec = 2;
constexpr int kHashSize = 1024;
constexpr int kListSize = 1024;
constexpr size_t kArgValue = 32;
constexpr size_t kVersionLine = 1024;
// Codes of the hook runs.
constexpr int kErrNotRegular = 0x0700;
constexpr int kErrPluginAction = 0x8000;
constexpr int kErrFork = 0x9700;

// The interface version of a program: false (with the error record set)
// when it cannot be asked or does not answer "major.minor".
bool ask_version(const char *path, int *major, int *minor) {
    xeto::ShellCommand cmd;
    cmd.Arg(path).Raw(" --sdk-mod-ver");
    if (!cmd.ok()) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return false;
    }
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return false;
    }
    char line[kVersionLine] = "";
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    if (!got || std::sscanf(line, " %d.%d", major, minor) != 2) {
        CORA_ERROR_SET(CORA_ERR_READ);
        return false;
    }
    return true;
}

// Adds the usable programs of one folder, in name order. False when the
// folder cannot be listed.
bool add_folder(CORA_PLUGIN *pPlugin, const char *dir, const Module &m) {
    DIR *d = opendir(dir);
    if (d == nullptr) return false;
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        char path[4096];
        if (!xeto::JoinPath(path, dir, name)) continue;
        struct stat st {};
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            CORA_ERROR_SET(kErrNotRegular);
            continue;
        }
        int major = 0;
        int minor = 0;
        if (!ask_version(path, &major, &minor)) continue;
        if (major != m.major || minor > m.minor) continue;
        if (CORASzListPush(&pPlugin->pProgs, path) < 0) return false;
    }
    return true;
}

}  // namespace

int CORAPluginOpen(CORA_PLUGIN *pPlugin, const char *szModule, const char *szAction) {
    CORA_CHECK_ARG(nullptr != pPlugin, -1);
    CORA_CHECK_ARG(nullptr != szModule, -1);
    CORA_CHECK_ARG(nullptr != szAction, -1);
    *pPlugin = CORA_PLUGIN{};
    const Module *m = nullptr;
    for (const Module &cand : kModules) {
        if (std::strcmp(cand.name, szModule) == 0) m = &cand;
    }
    // An action name is one folder name, never a path.
    if (m == nullptr || szAction[0] == '\0' || std::strchr(szAction, '/') != nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    pPlugin->pProgs = CORASzListAlloc(kListSize);
    pPlugin->pArgs = CORASzHashAlloc(kHashSize);
    if (pPlugin->pProgs == nullptr || pPlugin->pArgs == nullptr) {
        CORAPluginClose(pPlugin);
        return -1;
    }
    for (const char *fmt : kPluginDirs) {
        char dir[4096];
        if (!xeto::FormatBuf(dir, sizeof dir, fmt, szAction)) {
            CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
            CORAPluginClose(pPlugin);
            return -1;
        }
        if (CORAFileCheckDir(dir) != 1) continue;
        if (!add_folder(pPlugin, dir, *m)) {
            CORA_ERROR_SET(CORA_ERR_OPEN);
            XETO_LOG_ERR("Plugin file enum fail!:%s" XETO_ERR_FMT, dir, XETO_ERR_ARGS);
            CORAPluginClose(pPlugin);
            return -1;
        }
    }
    pPlugin->fOpened = 1;
    return 0;
}

int CORAPluginArgSet(CORA_PLUGIN *pPlugin, const char *szKey, const char *szFmt, ...) {
    CORA_CHECK_ARG(nullptr != pPlugin, -1);
    CORA_CHECK_ARG(nullptr != szKey, -1);
    CORA_CHECK_ARG(nullptr != szFmt, -1);
    if (pPlugin->pArgs == nullptr) return 0;
    char value[kArgValue];
    va_list ap;
    va_start(ap, szFmt);
    // A value is cut to the argument size.
    (void)xeto::FormatV(value, sizeof value, szFmt, ap);
    va_end(ap);
    return CORASzHashSetValue(&pPlugin->pArgs, szKey, value) < 0 ? -1 : 0;
}

int CORAPluginRun(CORA_PLUGIN *pPlugin, int stage) {
    if (pPlugin == nullptr || (stage != CORA_PLUGIN_STAGE_PRE && stage != CORA_PLUGIN_STAGE_POST)) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!pPlugin->fOpened) return 0;
    const int savedCode = CORAErrorCodeGet();
    const char *savedFile = CORAErrorFileGet();
    const int savedLine = CORAErrorLineGet();
    const char *opt = stage == CORA_PLUGIN_STAGE_PRE ? "--pre" : "--post";

    xeto::ChildWaitable waitable;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        CORA_ERROR_SET(kErrFork);
        XETO_LOG_ERR("Plugin action Failed " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    if (pid == 0) {
        if (clearenv() != 0 || setenv("PATH", kPluginPath, 1) != 0) _exit(1);
        const int slots = CORASzHashSlotCount(pPlugin->pArgs);
        for (int i = 0; i < slots; ++i) {
            const char *k = CORASzHashSlotKey(pPlugin->pArgs, i);
            const char *v = CORASzHashSlotValue(pPlugin->pArgs, i);
            if (k == nullptr || v == nullptr) continue;
            if (setenv(k, v, 1) != 0) _exit(1);
        }
        const int n = CORASzListCount(pPlugin->pProgs);
        for (int i = 0; i < n; ++i) {
            const char *prog = CORASzListGet(pPlugin->pProgs, i);
            if (prog == nullptr || access(prog, X_OK) != 0) continue;
            CORAErrorCodeSet(0);
            const int rc = CORAProcTimedExecWithEnv(kPluginTimeoutSec, prog, opt, nullptr);
            if (rc != 0 || CORAErrorCodeGet() == CORA_ERR_TIMEOUT) {
                XETO_LOG_ERR("Fail to execute service plugin script (%s %d) " XETO_ERR_FMT, prog,
                             stage, XETO_ERR_ARGS);
            }
        }
        _exit(0);
    }
    const int rc = xeto::ProcWaitResult(pid);
    if (rc != 0) {
        CORA_ERROR_SET(kErrPluginAction);
        XETO_LOG_ERR("Plugin action Failed " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    CORAErrorSet(savedCode, savedFile, savedLine);
    return 0;
}

int CORAPluginClose(CORA_PLUGIN *pPlugin) {
    if (pPlugin == nullptr) return -1;
    CORASzListFree(pPlugin->pProgs);
    CORASzHashFree(pPlugin->pArgs);
    *pPlugin = CORA_PLUGIN{};
    return 0;
}
