// Data volumes by mount path: which kind of volume ("/volume<N>",
// "/volumeX<N>", USB, SATA) a path names, and its number.
#pragma once

#include <cstddef>

// Volume kinds by mount-path prefix.
enum : int {
    VOLUME_KIND_INTERNAL = 1,  // "/volume<N>"
    VOLUME_KIND_X = 2,         // "/volumeX<N>"
    VOLUME_KIND_USB = 4,       // "/volumeUSB..."
    VOLUME_KIND_SATA = 8,      // "/volumeSATA..."
};

struct VolumePathInfo {
    int number;
    int kind;
};

// Classifies a mount path by its prefix. 1 when classified, 0 when not,
// 255 with 0x0D00 for null arguments.
[[nodiscard]] int volume_path_parse(const char *path, VolumePathInfo *info);

// Writes the volume that holds folder szPath -- its first path component,
// "/volume1" for "/volume1/photo/2012" -- into szVolume (cbVolume bytes).
// The component must name a data volume (volume_path_parse) and be followed
// by '/' or the end. 0; -1 with 0x0D00 (bad arguments, or no volume path)
// or 0x0100 (does not fit).
[[nodiscard]] int XETOShareNamePathGet(const char *szPath, char *szVolume, size_t cbVolume);
