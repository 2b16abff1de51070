// The migration engine: which migration steps run for a pre-upgrade build
// and a boot phase, and in what order. The tables are data; the walk is the
// only control flow.
#pragma once

#include <cstdint>

// Boot phases at which the updater is started with -c.
enum : int32_t {
    CONFIG_UPDATE_EVENT_BEFORE_NETWORK_START = 1,
    CONFIG_UPDATE_EVENT_BEFORE_SPACE_ASSEMBLE = 2,
    CONFIG_UPDATE_EVENT_BEFORE_KAVMD_START = 3,
    CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START = 4,
    CONFIG_UPDATE_EVENT_ALL = 5,  // matches every row
};

struct ConfigUpdateInfo {
    int32_t buildNumber;     // pre-upgrade build; never 0
    int32_t smallFixNumber;  // -1 when absent; only logged
    int32_t eventCode;
};

// One row of a step table. buildNumber 0: run whenever the event matches;
// N: run when the pre-upgrade build is at most N. A null handler ends a table.
struct ConfigUpdateStep {
    int32_t buildNumber;
    int32_t (*handler)(void);
    int32_t eventCode;
};

// Parses the event name and reads "buildnumber" and "smallfixnumber" from
// the version file. 0 with `info` filled, or -1 (logged).
[[nodiscard]] int ConfigUpdateGetOrigInfo(const char *versionFile, const char *eventName,
                                          ConfigUpdateInfo *info);

// Runs, in table order, every row that matches build `buildNumber` and
// event `eventCode`. A failing step is logged and the walk goes on. 0 when
// every step that ran succeeded, else -1.
[[nodiscard]] int ConfigUpdateRunTable(int32_t buildNumber, int32_t eventCode,
                                       const ConfigUpdateStep *table);
