// Mounted file systems and data volumes: the small part of the storage
// library that the updater's capacity checks rest on.
#pragma once

#include <cstdint>

struct SzList;

// Mount-mode filter bits of fs_path_enum.
enum : int {
    FS_PATH_MODE_RW = 0x1,
    FS_PATH_MODE_RO = 0x2,
};

struct FsPathFilter {
    const char *szPrefix;  // mount points must start with it; null: all
    int mode;              // 0: any; else FS_PATH_MODE_* bits that may match
};

// Appends the mount points of /proc/mounts that pass `filter` (aufs never)
// to *ppList. 0, or -1 when the mount table cannot be read.
[[nodiscard]] int fs_path_enum(const FsPathFilter *filter, SzList **ppList);
// Bytes available to unprivileged users on the file system of `path`; 0
// when it cannot be queried.
[[nodiscard]] uint64_t fs_get_fs_avail_size(const char *path);
