// Enumeration of mounted file systems from the kernel's mount table, with a
// prefix and read-only/read-write filter. aufs layers are never reported:
// they are the appliance's own root overlay, not a volume.
#include <mntent.h>

#include <cstdio>
#include <cstring>

#include "core/list.h"
#include "core/log.h"
#include "system/fs.h"

namespace {
constexpr char kMountTable[] = "/proc/mounts";

struct MntFile {
    FILE *f;
    ~MntFile() {
        if (f) endmntent(f);
    }
};
}  // namespace

int fs_path_enum(const FsPathFilter *filter, SzList **ppList) {
    CORA_CHECK_ARG(nullptr != ppList && nullptr != *ppList, -1);
    MntFile mounts{setmntent(kMountTable, "r")};
    if (mounts.f == nullptr) {
        XETO_LOG_DEBUG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const char *prefix = filter ? filter->szPrefix : nullptr;
    const int mode = filter ? filter->mode : 0;
    struct mntent entry;
    char buf[4096];
    while (getmntent_r(mounts.f, &entry, buf, sizeof buf) != nullptr) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0) continue;
        if (prefix && std::strncmp(entry.mnt_dir, prefix, std::strlen(prefix)) != 0) continue;
        if (mode != 0) {
            const bool ro = std::strncmp(entry.mnt_opts, "ro", 2) == 0;
            const bool rw = std::strncmp(entry.mnt_opts, "rw", 2) == 0;
            if (!((ro && (mode & FS_PATH_MODE_RO)) || (rw && (mode & FS_PATH_MODE_RW)))) continue;
        }
        if (CORASzListPush(ppList, entry.mnt_dir) < 0) return -1;
    }
    return 0;
}
