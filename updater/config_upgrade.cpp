// The two small run modes: configuration migration at a boot phase (-c)
// and, during a network install, the check of the system on the disk (-d).
#include "updater/config_upgrade.h"
#include "core/log.h"
#include "updater/migration/update_steps.h"
#include "updater/root_partition.h"
#include "updater/version.h"

int UPDTConfigUpgrade(const char *versionFile, const char *eventName) {
    ConfigUpdateInfo info{};
    if (ConfigUpdateGetOrigInfo(versionFile, eventName, &info) != 0) return -1;
    // Both tables always run: a failed version step must not keep the
    // boot-phase steps from running.
    const int rcVersion =
        ConfigUpdateRunTable(info.buildNumber, info.eventCode, UpdateVersionSteps);
    const int rcBoot = ConfigUpdateRunTable(info.buildNumber, info.eventCode, UpdateBootSteps);
    return (rcVersion != 0 || rcBoot != 0) ? -1 : 0;
}

int UPDTCheckSystemOnDisk(const char *packagePath, int fNetworkInstall) {
    if (!fNetworkInstall) {
        XETO_LOG_ERR("Bad parameters: is network install: %d", fNetworkInstall);
        return -1;
    }
    int rc = 0;
    char dev[64];
    if (disk_sys_device_path_get(dev, sizeof dev) != 0 || MountRootPartition(dev) != 0) {
        XETO_LOG_ERR("fail to mount root partition at %s", kDiskRoot);
        rc = 5;
    } else {
        SysVersionInfo sys{};
        int err = 0;
        // A disk without a readable system may take any package.
        if (UPDTGetSysVersion(kDiskRoot, &sys, &err) == 0) {
            PatchVersionInfo patch{};
            err = 0;
            if (UPDTGetPatchVersion(packagePath, &patch, &err) != 0) {
                rc = err;
            } else if (UPDTCheckVersion(&sys, &patch, 1, 1, &err) != 0) {
                rc = err;
            }
        }
    }
    (void)UmountRootPartition();
    return rc;
}
