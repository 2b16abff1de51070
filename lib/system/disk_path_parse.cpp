// Disks by device path (see system/disk.h for the path forms): the kind and
// number of a disk, and the name of the expansion unit that holds it.
#include <cstring>

#include "core/error.h"
#include "core/format.h"
#include "core/log.h"
#include "system/disk.h"

namespace {

// 1-99 from exactly the digits [s, end); 0 when that is no such number.
int small_number(const char *s, const char *end) {
    if (s == end || end - s > 2 || *s == '0') return 0;
    int n = 0;
    for (; s != end; ++s) {
        if (*s < '0' || *s > '9') return 0;
        n = n * 10 + (*s - '0');
    }
    return n;
}

// "sd<x>": the disk number of letter <x> ("a" is 1); 0 otherwise.
int sd_letter(const char *s) {
    if (std::strncmp(s, "sd", 2) != 0) return 0;
    const char x = s[2];
    if (x < 'a' || x > 'z' || s[3] != '\0') return 0;
    return x - 'a' + 1;
}

bool starts(const char *s, const char *prefix, const char **rest) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(s, prefix, n) != 0) return false;
    *rest = s + n;
    return true;
}

}  // namespace

int XETODiskPathParse(const char *szDisk, XETO_DISK_PATH *pDisk) {
    CORA_CHECK_ARG(nullptr != szDisk, -1);
    CORA_CHECK_ARG(nullptr != pDisk, -1);
    *pDisk = {0, XETO_DISK_KIND_UNKNOWN, 0};
    const char *rest = nullptr;
    if (starts(szDisk, "/dev/eunit", &rest)) {
        const char *slash = std::strchr(rest, '/');
        if (slash == nullptr) return 0;
        const int unit = small_number(rest, slash);
        const int disk = sd_letter(slash + 1);
        if (unit != 0 && disk != 0) *pDisk = {disk, XETO_DISK_KIND_EUNIT, unit};
    } else if (starts(szDisk, "/dev/esata", &rest)) {
        const int disk = small_number(rest, rest + std::strlen(rest));
        if (disk != 0) *pDisk = {disk, XETO_DISK_KIND_ESATA, 0};
    } else if (starts(szDisk, "/dev/", &rest)) {
        const int disk = sd_letter(rest);
        if (disk != 0) *pDisk = {disk, XETO_DISK_KIND_INTERNAL, 0};
    }
    return 0;
}

int XETOEunitNameGet(const char *szDisk, char *szName, size_t cbName) {
    CORA_CHECK_ARG(nullptr != szName && 0 < cbName, -1);
    XETO_DISK_PATH disk;
    if (XETODiskPathParse(szDisk, &disk) != 0) return -1;
    if (disk.kind != XETO_DISK_KIND_EUNIT) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!xeto::FormatBuf(szName, cbName, "Expansion Unit %d", disk.unit)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return 0;
}
