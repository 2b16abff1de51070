// Free space of a mounted file system as an unprivileged writer sees it.
#include <sys/statfs.h>

#include <cstdint>

#include "system/fs.h"

uint64_t fs_get_fs_avail_size(const char *path) {
    if (path == nullptr) return 0;
    struct statfs st;
    if (statfs(path, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}
