// Version records of the running system, of the system on the disk and of
// an update package, and the rules that decide whether a package may be
// applied.
#pragma once

#include <cstdint>

inline constexpr char kSysInfoDefaults[] = "/etc.defaults/xetoinfo.conf";
inline constexpr char kSysVersionFile[] = "/etc.defaults/VERSION";
inline constexpr char kDiskRoot[] = "/tmpRoot";

struct SysVersionInfo {
    char szUnique[33];
    int32_t major;
    int32_t minor;
    int32_t zpxVersion;  // major * 100 + minor % 100
    int32_t buildNumber;
    int32_t buildPhase;
};

struct PatchVersionInfo {
    char szUnique[33];
    int32_t major;
    int32_t minor;
    int32_t buildPhase;
    int32_t buildNumber;
    int32_t zpxVersion;          // major * 100 + minor % 100
    int64_t extractSize;         // KiB, unpacked root-filesystem archive
    int64_t packageExtractSize;  // KiB, add-on packages
    int64_t indexdbExtractSize;  // KiB, index database
};

// Reads the system record below `root` ("/" or "/tmpRoot"). 0, or -1 with
// *pErr = 6 (version file) or 8 ("unique"); *pErr untouched for null arguments.
[[nodiscard]] int UPDTGetSysVersion(const char *root, SysVersionInfo *info, int *pErr);
// Reads the package record from `dir`/VERSION. 0, or -1 with *pErr = 7 or 9.
[[nodiscard]] int UPDTGetPatchVersion(const char *dir, PatchVersionInfo *info, int *pErr);
// 0 when `sys` may be upgraded to `patch`; -1 with *pErr = 13, 20 or 10.
[[nodiscard]] int UPDTCheckVersion(const SysVersionInfo *sys, const PatchVersionInfo *patch,
                                   int fSkipMinimum, int fAllowEqual, int *pErr);
// The package analysis before patching: 0 or a result code (5, 6, 7, 8, 9,
// 10, 12, 13, 16, 20). Leaves "/tmpRoot" unmounted during a network install.
[[nodiscard]] int UPDTAnalyzePackage(int fNetworkInstall, PatchVersionInfo *patch);
