// The migration engine. After an upgrade the updater is started once per
// boot phase; this unit turns the phase name and the pre-upgrade version
// record into a build number and event code, and walks a step table. It
// keeps no state: whether a step runs again is decided by the version file
// and the event alone.
#include "updater/migration/libconfigupdate.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/file.h"
#include "core/log.h"
#include "updater/common/number.h"

namespace {

struct EventName {
    const char *name;
    int32_t code;
};

// Checked in this order; "all" last.
constexpr EventName kEvents[] = {
    {"before_service_start", CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {"before_network_start", CONFIG_UPDATE_EVENT_BEFORE_NETWORK_START},
    {"before_space_assemble", CONFIG_UPDATE_EVENT_BEFORE_SPACE_ASSEMBLE},
    {"before_kavmd_start", CONFIG_UPDATE_EVENT_BEFORE_KAVMD_START},
    {"all", CONFIG_UPDATE_EVENT_ALL},
};

bool event_matches(int32_t eventCode, int32_t rowEvent) {
    return eventCode == CONFIG_UPDATE_EVENT_ALL || eventCode == rowEvent;
}

}  // namespace

int ConfigUpdateGetOrigInfo(const char *versionFile, const char *eventName,
                            ConfigUpdateInfo *info) {
    if (versionFile == nullptr || eventName == nullptr || info == nullptr) {
        XETO_LOG_ERR("bad parameters");
        return -1;
    }
    int32_t eventCode = 0;
    for (const EventName &e : kEvents) {
        if (std::strcmp(eventName, e.name) == 0) {
            eventCode = e.code;
            break;
        }
    }
    if (eventCode == 0) {
        XETO_LOG_ERR("bad parameters: %s", eventName);
        return -1;
    }

    // A device or FIFO named as the version file would be read for ever.
    struct stat st;
    const bool regular = stat(versionFile, &st) == 0 && S_ISREG(st.st_mode);
    char value[64] = {};
    if (!regular || CORAFileGetKeyValue(versionFile, "buildnumber", value, sizeof value, 0) < 1) {
        XETO_LOG_ERR("failed to get buildnumber from %s", versionFile);
        return -1;
    }
    const int32_t build = UPDTStrToInt32(value);
    if (build == 0) {
        XETO_LOG_ERR("bad original version number: %s, event: %s", value, eventName);
        return -1;
    }

    char smallFix[64] = {};
    int32_t smallFixNumber = -1;
    if (CORAFileGetKeyValue(versionFile, "smallfixnumber", smallFix, sizeof smallFix, 0) >= 1) {
        smallFixNumber = UPDTStrToInt32(smallFix);
    }

    info->buildNumber = build;
    info->smallFixNumber = smallFixNumber;
    info->eventCode = eventCode;
    XETO_LOG_ERR("Original info before upgrade, zpxversion: %d, smallfixnumber: %d, event: %s",
                 build, smallFixNumber, eventName);
    return 0;
}

int ConfigUpdateRunTable(int32_t buildNumber, int32_t eventCode, const ConfigUpdateStep *table) {
    int result = 0;
    if (table == nullptr) return 0;
    for (const ConfigUpdateStep *row = table; row->handler != nullptr; ++row) {
        if (!event_matches(eventCode, row->eventCode)) continue;
        if (row->buildNumber == 0) {
            if (row->handler() < 0) {
                XETO_LOG_ERR("failed to update config for version: %d", buildNumber);
                result = -1;
            }
            continue;
        }
        // Unsigned on purpose: a negative pre-upgrade build is newer than
        // every row, so only the build-0 rows run for it.
        if (static_cast<uint32_t>(row->buildNumber) < static_cast<uint32_t>(buildNumber)) continue;
        XETO_LOG_ERR("update config for version: %d", row->buildNumber);
        if (row->handler() < 0) {
            XETO_LOG_ERR("failed to exec %d", row->buildNumber);
            result = -1;
        }
    }
    return result;
}
