// Staging of the new root filesystem for the next boot: the archive
// "hda1.tgz" of the update directory is decompressed to (or moved as) a
// fixed name on the data volume, the add-on packages and the index database
// are moved beside it, and the system image files are copied to the system
// disk's root partition for a later system migration.
#pragma once

#include <cstddef>

#include "updater/version.h"

// Names on the data volume that the next boot looks for.
inline constexpr char kStagedTar[] = "XetoUpgrade.tar";
inline constexpr char kStagedTarGz[] = "XetoUpgrade.tar.gz";
inline constexpr char kStagedPackages[] = "XetoUpgradePackages";
inline constexpr char kStagedIndexdb[] = "XetoUpgradeIndexdb.tgz";
// Where the system image files are backed up, below the mounted root
// partition of the system disk.
inline constexpr char kPatchBackupDir[] = "/.xeto/patch";
// Exists while a group install runs; then the decompressed archive must
// also yield the tools that the group install needs.
inline constexpr char kGroupInstallLock[] = "/tmp/lock.grinst";
// One name slot of system_patch_file_get.
inline constexpr size_t kPatchFileSlot = 64;

// Stages "hda1.tgz", "packages" and "indexdb.tgz" of gszUpdateDir on
// gszVolumePath: decompressed when fDecompress is set or the volume has room
// for the three extract sizes of `patch` plus 10 MiB, else moved; then backs
// up the system image files (failures there are only logged). Writes 'C'
// progress up to 70. 0 on success; -1 after removing what it staged.
[[nodiscard]] int UPDTStageRootfs(int fDecompress, const PatchVersionInfo *patch);

// Writes the system image file names ("zImage", "rd.bin", "updater",
// "VERSION", and "boot_cksum.xeto" on the boot-partition platform) into
// 64-byte slots of `buf`, as many as cbBuf / 64 slots hold, and their number
// into *pCount. 0, or -1 for a null argument or a zero size.
[[nodiscard]] int system_patch_file_get(char *buf, size_t cbBuf, int *pCount);
