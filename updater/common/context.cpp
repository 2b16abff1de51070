// The process-wide state of an update run and the platform probe.
#include "updater/common/context.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "core/raii.h"

UpdateContext gUpdateContext;
char gszVolumePath[32] = "/volume1";
char gszUpdateDir[256];
char gszDevMtdPartition[32];

// Reads one decimal integer from kDynModuleFlag and returns 1 when it is non-zero; a missing file
// or unparsable text also gives 0, so the boot-lock code then leaves the install counter alone.
int manutil_is_usb_boot(void) {
    xeto::UniqueFile f(std::fopen(kDynModuleFlag, "r"));
    if (!f) {
        XETO_LOG_ERR("%s(%d): failed to open %s", __func__, __LINE__, kDynModuleFlag);
        return 0;
    }
    int value = 0;
    if (std::fscanf(f.get(), "%d", &value) != 1) {
        XETO_LOG_ERR("fgets failed for SZF_SYS_HAS_DYN_MODULE");
        return 0;
    }
    // Normalises any non-zero value, e.g. 2 or -1, to 1.
    return value != 0 ? 1 : 0;
}
