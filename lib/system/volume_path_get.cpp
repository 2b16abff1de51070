// The data volume that holds a folder, read from the folder's path alone:
// the volume need not be mounted, as for a path recorded by a backup.
#include <cstring>

#include "core/error.h"
#include "core/log.h"
#include "system/volume.h"

int XETOShareNamePathGet(const char *szPath, char *szVolume, size_t cbVolume) {
    CORA_CHECK_ARG(nullptr != szPath && '/' == szPath[0], -1);
    CORA_CHECK_ARG(nullptr != szVolume && 0 < cbVolume, -1);
    const char *end = std::strchr(szPath + 1, '/');
    const size_t len = end != nullptr ? static_cast<size_t>(end - szPath) : std::strlen(szPath);
    if (len >= cbVolume) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    std::memcpy(szVolume, szPath, len);
    szVolume[len] = '\0';
    VolumePathInfo info{};
    if (volume_path_parse(szVolume, &info) != 1) {
        szVolume[0] = '\0';
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    return 0;
}
