// Process-wide state of one updater run, shared by the update driver and
// the flash image engine. Everything here lives for the whole run.
#pragma once

#include <cstdint>

// Fixed paths of the update driver.
inline constexpr char kProgressFile[] = "/tmp/update.progress";
inline constexpr char kMessageFile[] = "/tmp/update.message";
inline constexpr char kUpdateLogFile[] = "/var/log/xetoupdate.log";
inline constexpr char kMessageKey[] = "extramsg";
inline constexpr char kMessageFormat[] = "%s=\"%s\"\n";
inline constexpr char kDefaultVolume[] = "/volume1";
inline constexpr char kInitrdPath[] = "/initrd";
inline constexpr char kDynModuleFlag[] = "/proc/sys/kernel/xeto_dyn_module";
// The POSIX checksum program that boot images and the checksum file are
// compared with.
inline constexpr char kCksumProgram[] = "/usr/bin/cksum";

struct UpdateContext {
    int32_t nPatchEntries;   // rows of the patch-information table in use
    int32_t fGroupUpdate;    // -g
    uint64_t ullTotalBytes;  // flash engine: bytes to write and read back
    uint64_t ullDoneBytes;   // flash engine: bytes done so far
    uint32_t ulEraseBlockSize;
    int32_t fNetworkInstall;  // set when "/initrd" does not exist
};

extern UpdateContext gUpdateContext;
extern char gszVolumePath[32];
extern char gszUpdateDir[256];
extern char gszDevMtdPartition[32];

// Reads the boot-device flag of the kernel: nonzero selects the
// boot-partition platform. Any failure to read it answers 0 (junior).
[[nodiscard]] int manutil_is_usb_boot(void);
