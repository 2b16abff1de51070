// Classification of a data-volume mount path by its prefix. Only
// "/volume<N>" is an internal volume; USB, eSATA and "/volumeX" volumes are
// external.
#include <climits>
#include <cstring>

#include "core/log.h"
#include "system/volume.h"

namespace {

struct Prefix {
    const char *text;
    int kind;
    bool numbered;  // digits must follow, then the end or '/'
};

// Tested in this order: the longer prefixes first.
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOLUME_KIND_X, true},
    {"/volumeUSB", VOLUME_KIND_USB, false},
    {"/volumeSATA", VOLUME_KIND_SATA, false},
    {"/volume", VOLUME_KIND_INTERNAL, true},
};

// Value of the leading digits of `s`, at most INT_MAX; *end is set after
// them.
int leading_number(const char *s, const char **end) {
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
        if (v <= INT_MAX) v = v * 10 + (*s - '0');
        ++s;
    }
    *end = s;
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

int volume_path_parse(const char *path, VolumePathInfo *info) {
    if (path == nullptr || info == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return 255;
    }
    for (const Prefix &p : kPrefixes) {
        const size_t len = std::strlen(p.text);
        if (std::strncmp(path, p.text, len) != 0) continue;
        const char *end = nullptr;
        const int number = leading_number(path + len, &end);
        if (p.numbered && (end == path + len || (*end != '\0' && *end != '/'))) break;
        info->number = number;
        info->kind = p.kind;
        return 1;
    }
    XETO_LOG_DEBUG("NOT supported volume path: %s", path);
    return 0;
}
