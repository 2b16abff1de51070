// Hook programs ("plug-ins") that other parts of the appliance install to
// be told about an action, one folder per action under "/usr/libexec/" and
// "/usr/local/libexec/". A context opened for a module and an action finds
// the programs whose interface version ("PROG --sdk-mod-ver") suits the
// module; running a stage starts each of them with "--pre" or "--post", the
// stage's arguments in the environment, for at most 2 seconds each.
#pragma once

#include "core/hash.h"
#include "core/list.h"

// Stages of a hook run.
enum : int {
    CORA_PLUGIN_STAGE_PRE = 4,   // before the action: "--pre"
    CORA_PLUGIN_STAGE_POST = 5,  // after it: "--post"
};

struct CORA_PLUGIN {
    int fOpened;
    SzList *pProgs;  // hook programs in the order found
    SzHash *pArgs;   // stage arguments, passed as environment variables
};

// Finds the hook programs of `szModule` ("share", "user", "service", "net",
// "group", "task_scheduler", "dirsvs") for `szAction`. 0; -1 (0x0D00 for an
// unknown module, or a folder that cannot be listed). Entries that are not
// usable programs are skipped.
[[nodiscard]] int CORAPluginOpen(CORA_PLUGIN *pPlugin, const char *szModule, const char *szAction);
// Sets a stage argument; the value is cut to 31 characters. 0; -1.
[[nodiscard]] int CORAPluginArgSet(CORA_PLUGIN *pPlugin, const char *szKey, const char *szFmt, ...)
    __attribute__((format(printf, 3, 4)));
// Runs the stage in a child with a clean environment (PATH and the
// arguments). 0 when the child could set the environment (whatever the
// programs did; the error record is then left as it was); -1 with 0x8000
// (environment), 0x9700 (fork) or 0x0D00 (bad stage). A context never
// opened does nothing and gives 0.
[[nodiscard]] int CORAPluginRun(CORA_PLUGIN *pPlugin, int stage);
// Releases the context. 0; -1 for a null context.
int CORAPluginClose(CORA_PLUGIN *pPlugin);
