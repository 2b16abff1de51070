// Raw flash access for the flash image engine: whole-partition operations on
// MTD character devices (geometry, erase, lock, unlock), the boot loader's
// FIS directory, the appliance kernel's requests that move a partition or
// rewrite a directory entry, and the system call that reserves the MTD
// driver's buffer for the length of an update.
//
// Every operation opens its device, does its work and closes it again;
// nothing is cached between calls. Results are 0 (or a count) on success and
// -1 on failure, with one line in the system log.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

// Geometry of an MTD device as MEMGETINFO returns it. The kernel declares the
// last word as one u64; two u32 give the same 32 bytes with 4-byte alignment
// on every ABI.
struct MtdInfoUser {
    uint8_t type;
    uint8_t pad[3];
    uint32_t flags;
    uint32_t size;       // bytes of the whole device
    uint32_t erasesize;  // bytes of one erase block
    uint32_t writesize;
    uint32_t oobsize;
    uint32_t padding[2];
};
static_assert(sizeof(MtdInfoUser) == 32);
static_assert(offsetof(MtdInfoUser, size) == 8 && offsetof(MtdInfoUser, erasesize) == 12);

// Region of MEMERASE, MEMLOCK and MEMUNLOCK.
struct EraseInfoUser {
    uint32_t start;
    uint32_t length;
};
static_assert(sizeof(EraseInfoUser) == 8);

// One 256-byte RedBoot image descriptor of the FIS directory. The engine
// reads name, flash_base, size and data_length; the rest travels unread. The
// name is NUL-terminated by RedBoot, but flash contents are never trusted to
// be: read it with FisEntryName().
struct FisEntry {
    char name[16];
    uint32_t flash_base;  // start of the partition in the flash
    uint32_t mem_base;
    uint32_t size;  // length of the partition
    uint32_t entry_point;
    uint32_t data_length;  // length of the image it holds
    uint8_t pad[256 - 16 - 7 * 4];
    uint32_t desc_cksum;
    uint32_t file_cksum;
};
static_assert(sizeof(FisEntry) == 256);
static_assert(offsetof(FisEntry, flash_base) == 16 && offsetof(FisEntry, mem_base) == 20);
static_assert(offsetof(FisEntry, size) == 24 && offsetof(FisEntry, entry_point) == 28);
static_assert(offsetof(FisEntry, data_length) == 32 && offsetof(FisEntry, desc_cksum) == 248);

// Argument of the kernel's set-FIS-entry request: the entry of that name gets
// the three values. At most 15 characters of the name, NUL-padded.
struct FisEntryUpdate {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(FisEntryUpdate) == 28);
static_assert(offsetof(FisEntryUpdate, flash_base) == 16);
static_assert(offsetof(FisEntryUpdate, data_length) == 24);

// Argument of the kernel's set-partition-geometry request.
struct PartitionGeometry {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(PartitionGeometry) == 8);

// Request numbers: the standard MTD ones and the appliance kernel's own.
inline constexpr unsigned long kMtdMemGetInfo = 0x80204D01;
inline constexpr unsigned long kMtdMemErase = 0x40084D02;
inline constexpr unsigned long kMtdMemLock = 0x40084D05;
inline constexpr unsigned long kMtdMemUnlock = 0x40084D06;
inline constexpr unsigned long kMtdSetPartitionGeometry = 0x40084D16;
inline constexpr unsigned long kMtdSetFisEntry = 0x401C4D17;
static_assert(kMtdMemGetInfo == _IOR('M', 1, MtdInfoUser));
static_assert(kMtdMemErase == _IOW('M', 2, EraseInfoUser));
static_assert(kMtdMemLock == _IOW('M', 5, EraseInfoUser));
static_assert(kMtdMemUnlock == _IOW('M', 6, EraseInfoUser));
static_assert(kMtdSetPartitionGeometry == _IOW('M', 0x16, PartitionGeometry));
static_assert(kMtdSetFisEntry == _IOW('M', 0x17, FisEntryUpdate));

// The appliance kernel's system call that reserves (1) or frees (0) the MTD
// driver's buffer.
inline constexpr long kMtdDriverBufferSyscall = 405;

// Fills `info` (cbInfo >= 32 bytes, cleared first) with the device's
// MEMGETINFO record. 0, or -1 (parameter, open or request failure).
[[nodiscard]] int XETOMTDGetDeviceInfo(const char *szDevice, void *pInfo, int cbInfo);

// Erases the whole device: one MEMERASE over {0, size}. 0 or -1.
[[nodiscard]] int XETOMTDErasePartition(const char *szDevice);

// Erases {ulStart, ulLength} of the device (whole erase blocks; the kernel
// refuses anything else): one MEMERASE. 0 or -1.
[[nodiscard]] int XETOMTDEraseBlocks(const char *szDevice, uint32_t ulStart, uint32_t ulLength);
// Locks (fLock == 1) or unlocks (any other value) the whole device. 0 or -1.
[[nodiscard]] int XETOMTDILock(const char *szDevice, int fLock);
// Unlocks the whole device; the engine does this before every erase.
[[nodiscard]] int XETOMTDUnlock(const char *szDevice);

// Reads the FIS directory on `szDevice` up to its first entry that starts
// with 0xFF. With pEntries null and cbBuffer 0 it only counts; otherwise it
// copies the entries into pEntries (cbBuffer bytes) and fails when they do
// not fit, after copying those that do. Returns the number of entries and
// stores count * 256 in *pcbOut; -1 on failure.
[[nodiscard]] int XETOMTDGetPartitionInfo(const char *szDevice, FisEntry *pEntries, int cbBuffer,
                                          int *pcbOut);

// Has the kernel rewrite the FIS directory entry named in `pEntry` (issued on
// the directory's device). 0 or -1.
[[nodiscard]] int XETOMTDModifyFISEntry(const char *szDevice, const FisEntryUpdate *pEntry);

// Has the kernel move and resize the partition of `szDevice` to
// {ulOffset, ulSize} in the flash. 0 or -1.
[[nodiscard]] int XETOMTDModifyPartitionSize(const char *szDevice, uint32_t ulOffset,
                                             uint32_t ulSize);

// Reserves (fAllocate != 0) or frees the kernel's MTD driver buffer. 0, or
// -1 with errno set (ENOSYS: the kernel has no such call, which callers
// accept). Logs nothing; the caller reports.
[[nodiscard]] int XETOMTDDriverBuffer(int fAllocate);

// The record of a set-FIS-entry request: the first 15 characters of szName
// (a null name gives an empty one), NUL-padded, and the three values.
[[nodiscard]] FisEntryUpdate XETOMTDMakeFisEntryUpdate(const char *szName, uint32_t ulFlashBase,
                                                       uint32_t ulSize, uint32_t ulDataLength);

// True for the record that ends a FIS directory: its first byte is erased
// (0xFF). The entries before it are the directory.
inline constexpr uint8_t kFisEndMarker = 0xFF;
[[nodiscard]] inline bool FisEntryEndsDirectory(const FisEntry *pEntry) {
    return static_cast<uint8_t>(pEntry->name[0]) == kFisEndMarker;
}

// Copies the name of a FIS entry (at most 16 bytes, NUL or not) into a
// NUL-terminated 17-byte buffer.
void FisEntryName(const FisEntry *pEntry, char (&szName)[17]);
