// The system disk's root partition, mounted at "/tmpRoot" to look at the
// system installed on the disk.
#pragma once

#include <cstddef>

// Writes the system disk's root partition device into `buf`. 0 or -1.
[[nodiscard]] int disk_sys_device_path_get(char *buf, size_t size);

// Mounts `dev` at "/tmpRoot" (0), or returns the failing command's status.
[[nodiscard]] int MountRootPartition(const char *dev);

// Force-unmounts "/tmpRoot"; returns the command's exit status.
[[nodiscard]] int UmountRootPartition(void);
