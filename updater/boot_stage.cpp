// The patching stage of the boot-partition platform. Its image patch and
// boot-loader update are not part of this build yet: the stage refuses
// before anything is written, so a boot-partition appliance is never left
// half updated.
#include "updater/boot_stage.h"

#include "core/log.h"

BootPatchNext UPDTPatchBootPartition(int, int *pRc) {
    XETO_LOG_ERR("fail to initialize patch info");
    *pRc = 19;
    return BOOT_PATCH_END;
}
