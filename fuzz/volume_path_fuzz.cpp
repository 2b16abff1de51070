// Fuzzes the classification of a data-volume path (the -v value and the
// volume paths of the settings).
//
// Input: the path (cut at its first NUL). Properties:
//  - the answer is 1 or 0; a path classified carries one of the four kinds,
//    begins with that kind's prefix and, for the numbered kinds, continues
//    with digits whose value (INT_MAX at most) is the number, then ends or
//    goes on with '/';
//  - a classified path with a folder appended classifies the same.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "system/volume.h"

namespace {

const char *PrefixOf(int kind) {
    switch (kind) {
        case VOLUME_KIND_INTERNAL:
            return "/volume";
        case VOLUME_KIND_X:
            return "/volumeX";
        case VOLUME_KIND_USB:
            return "/volumeUSB";
        case VOLUME_KIND_SATA:
            return "/volumeSATA";
        default:
            return nullptr;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    std::string path(reinterpret_cast<const char *>(data), size);
    path = path.substr(0, path.find('\0'));
    VolumePathInfo info{-1, -1};
    const int rc = volume_path_parse(path.c_str(), &info);
    FUZZ_CHECK(rc == 0 || rc == 1);
    if (rc == 0) return 0;

    const char *prefix = PrefixOf(info.kind);
    FUZZ_CHECK(prefix != nullptr);
    FUZZ_CHECK(path.starts_with(prefix));
    if (info.kind == VOLUME_KIND_INTERNAL || info.kind == VOLUME_KIND_X) {
        const size_t begin = std::strlen(prefix);
        const size_t end = path.find_first_not_of("0123456789", begin);
        FUZZ_CHECK(end != begin);
        FUZZ_CHECK(end == std::string::npos || path[end] == '/');
        const std::string digits = path.substr(begin, end - begin);
        const std::string value =
            digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
        // Values past INT_MAX read as INT_MAX; the others are exact.
        const long long want = value.size() > 10 ? LLONG_MAX : std::atoll(value.c_str());
        FUZZ_CHECK(info.number == (want > INT_MAX ? INT_MAX : want));
    }
    VolumePathInfo sub{-1, -1};
    FUZZ_CHECK(volume_path_parse((path + "/share").c_str(), &sub) == 1);
    FUZZ_CHECK(sub.kind == info.kind && sub.number == info.number);
    return 0;
}
