// The system disk's root partition, mounted at "/tmpRoot" so that a network
// install can read the version record of the system already on the disk.
// Callers pair every mount with UmountRootPartition, on failure paths too.
#include <mntent.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/format.h"
#include "core/log.h"
#include "core/shell_quote.h"
#include "updater/capacity.h"
#include "updater/common/execute.h"
#include "updater/root_partition.h"
#include "updater/version.h"

namespace {

// Device mounted at `dir` according to the mount table (aufs ignored);
// empty when it is not mounted or the table cannot be read.
std::string mounted_device(const char *dir) {
    std::string dev;
    FILE *f = setmntent("/proc/mounts", "r");
    if (f == nullptr) return dev;
    struct mntent entry;
    char buf[4096];
    while (getmntent_r(f, &entry, buf, sizeof buf) != nullptr) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0) continue;
        if (std::strcmp(entry.mnt_dir, dir) == 0) dev = entry.mnt_fsname;
    }
    endmntent(f);
    return dev;
}

}  // namespace

int disk_sys_device_path_get(char *buf, size_t size) {
    if (buf == nullptr || size == 0) {
        XETO_LOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    const bool fit = conf_support_raid() ? xeto::FormatBuf(buf, size, "%s", "/dev/md0")
                                         : xeto::FormatBuf(buf, size, "%s/%sa1", "/dev", "sd");
    if (!fit) {
        buf[0] = '\0';
        return -1;
    }
    return 0;
}

int MountRootPartition(const char *dev) {
    if (dev == nullptr) return -1;
    int rc = UPDTExecute("/bin/mkdir -p /tmpRoot > /dev/null 2>&1");
    if (rc != 0 && errno != EEXIST) {
        XETO_LOG_ERR("fail to make directory :%s", kDiskRoot);
        return rc;
    }
    if (mounted_device(kDiskRoot) == dev) {
        XETO_LOG_ERR("already mounted. dev=%s, path=%s", dev, kDiskRoot);
        return 0;
    }
    xeto::ShellCommand cmd(256);
    cmd.Raw("/bin/mount ").Arg(dev).Raw(" ").Arg(kDiskRoot);
    rc = cmd.ok() ? UPDTExecute(cmd.c_str()) : -1;
    if (rc != 0) {
        XETO_LOG_ERR("mount root partition failed. devPath=%s, path=%s", dev, kDiskRoot);
        return rc;
    }
    return 0;
}

int UmountRootPartition(void) {
    return UPDTExecute("/bin/umount -f /tmpRoot");
}
