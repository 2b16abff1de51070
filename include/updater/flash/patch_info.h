// The patch-information table: one PATCHINFO row per boot image (which
// partition takes which file of the package, where the partition lies, how
// long the new image is, whether it fits and whether it is written at all),
// the two built-in tables, the map from partition names to MTD devices, the
// table's initialisation from the FIS directory. The checksum comparison that
// skips an unchanged boot loader is in patch_cksum.h, the re-balancing of
// erase blocks when a new image outgrows its partition in patch_adjust.h.
#pragma once

#include "updater/common/context.h"

#include <cstddef>
#include <cstdint>

#include "updater/flash/mtd.h"

// One boot image to be written. The two texts point to constant strings;
// rows are copied by value.
struct PATCHINFO {
    const char *part;     // partition name (FIS directory and device map)
    const char *file;     // image file, relative to the package directory
    uint32_t start;       // partition offset in the flash, bytes
    int32_t datalen;      // length of the image to be written, bytes
    uint32_t size;        // partition length, bytes
    int32_t balance;      // erase blocks left free; negative: the image does not fit
    int32_t adjust;       // erase blocks by which the partition grows or shrinks
    int32_t fneedupdate;  // 1: this partition is written (and rolled back)
    int32_t frequired;    // 1: the package must carry this image
};
// Nine 32-bit words on the appliance; on a 64-bit build host the two text
// pointers are wider and everything after them moves by eight bytes.
static_assert(offsetof(PATCHINFO, start) == 2 * sizeof(const char *));
static_assert(offsetof(PATCHINFO, frequired) == 2 * sizeof(const char *) + 6 * 4);
static_assert(sizeof(void *) != 4 || sizeof(PATCHINFO) == 36);

// A pair of the device map; a pair with a null name ends a map.
struct PARTITION_DEVICE {
    const char *name;
    const char *device;
};

// Room of the working table; the records after the last row are all zero.
inline constexpr int kPatchInfoMax = 16;
inline constexpr int kJuniorPatchRows = 6;
inline constexpr int kXetoBootPatchRows = 4;

inline constexpr char kJuniorFisDevice[] = "/dev/mtd5";
inline constexpr char kFisDirectoryPart[] = "FIS Directory";
inline constexpr char kBootLoaderPart[] = "RedBoot";
inline constexpr char kBootLoaderFile[] = "RedBoot.msys";
inline constexpr char kBootLoaderDevice[] = "/dev/mtd0";
inline constexpr char kImageBufferTmp[] = "/tmp/imgbuff.tmp";
// Each text that UPDTGetCksum stores holds at most 15 characters.
inline constexpr size_t kCksumFieldSize = 16;

// The built-in tables and device maps.
extern const PATCHINFO kJuniorPatchInfo[kJuniorPatchRows];
extern const PATCHINFO kXetoBootPatchInfo[kXetoBootPatchRows];
extern const PARTITION_DEVICE kJuniorPartitionDevices[7];
extern const PARTITION_DEVICE kXetoBootPartitionDevices[3];

// The working table (rows in use: gUpdateContext.nPatchEntries), the device
// map in force (the junior map until a table is selected) and the erase-block
// size, which lives in gUpdateContext.
extern PATCHINFO gPatchInfo[kPatchInfoMax];
extern const PARTITION_DEVICE *gPartitionDevices;
extern uint32_t &gEraseBlockSize;

// Starts an update run's table: for the boot-partition platform (fUsbBoot
// nonzero) its 4 rows and 2-pair map; otherwise gszDevMtdPartition =
// "/dev/mtd5", the 6 junior rows and their map. Clears the rest of the table,
// sets gUpdateContext.nPatchEntries, logs the platform line and returns the
// number of rows.
int UPDTSelectPatchTable(int fUsbBoot);

// The device of the first map pair whose name equals szName (case ignored),
// or null (logged).
[[nodiscard]] const char *SzUPDTGetDeviceByName(const char *szName);

// Index of the first of `count` FIS entries named szName (case ignored), or
// -1 (logged).
[[nodiscard]] int GetIdxByName(const char *szName, const FisEntry *pEntries, int count);

// 1 for the partitions that are never moved, shrunk or written by the block
// adjustment ("xetocfg", "vendor", "RedBoot Config", "FIS Directory", case
// ignored), else 0.
[[nodiscard]] int UPDTIsFixedPartition(const char *szPart);

// Completes every row of gPatchInfo from the FIS directory, the package
// files in the current directory and the directory device's erase-block
// size. 0, or -1 (logged) when the geometry is unusable, a row's partition is
// not in the directory, or the images to write exceed the flash.
[[nodiscard]] int UPDTInitPatchInfo(const FisEntry *pEntries, int count);

// What UPDTInitPatchInfo does once it has the geometry: sets gEraseBlockSize
// to ulEraseBlockSize and completes the rows, comparing a boot-loader image
// with szBootLoaderPartition (the device, or a file with the partition's
// bytes when planning from a flash image) through the padded copy
// szScratch (see UPDTCompareWithPartition). 0 or -1 (logged), as above.
[[nodiscard]] int UPDTFillPatchInfo(const FisEntry *pEntries, int count, uint32_t ulEraseBlockSize,
                                    const char *szBootLoaderPartition, const char *szScratch);

// Checks that the directory describes one flash: no entry reaches outside
// the range from the boot loader's start to the directory's end, and no two
// entries with a size share a byte. Such a directory is what an update cut
// off between two entry rewrites leaves; planning from it would erase one
// image to write another. 0, or -1 (logged with the entries concerned). A
// directory without its own or the boot loader's entry is left to
// UPDTInitPatchInfo to refuse.
[[nodiscard]] int UPDTCheckFisDirectory(const FisEntry *pEntries, int count);
