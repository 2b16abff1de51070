// Whether a kernel module is loaded: the kernel lists every loaded module
// as a directory under "/sys/module/".
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/error.h"
#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"

int CORAProcModuleIsLoad(const char *szName) {
    CORA_CHECK_ARG(nullptr != szName, -1);
    CORA_CHECK_ARG(0 != *szName, -1);

    char path[4096];
    if (!xeto::FormatInto(path, "/sys/module/%s", szName)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        if (errno == ENOENT) return 0;
        CORA_ERROR_SET(CORA_ERR_FSTAT);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) return 1;
    CORA_ERROR_SET(CORA_ERR_MODULE);
    return -1;
}
