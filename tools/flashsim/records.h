// Records and request numbers that the simulated flash exchanges with its
// callers, laid out exactly as the appliance's kernel lays them out.
//
// Every record is built from fixed-width fields so that it has the same bytes
// on 32-bit ARM and on the x86_64 test host; the sizes are checked at compile
// time. The request numbers are the kernel's, checked against the _IOC
// encoding they stand for. The three "sim" requests at the end are the
// simulator's own: the preload interposer rewrites the single-device requests
// (which pass a value, or more bytes than their number encodes) into them so
// that FUSE can carry their arguments.
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

namespace flashsim {

// MEMGETINFO answer. The kernel declares the last word as one u64; two u32
// keep the record 4-byte aligned on every ABI without changing its bytes.
struct MtdInfoUser {
    uint8_t type;
    uint8_t pad[3];
    uint32_t flags;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint32_t padding[2];
};
static_assert(sizeof(MtdInfoUser) == 32);

// MEMERASE / MEMLOCK / MEMUNLOCK region.
struct EraseInfoUser {
    uint32_t start;
    uint32_t length;
};
static_assert(sizeof(EraseInfoUser) == 8);

// One RedBoot flash image descriptor of the FIS directory.
struct FisEntry {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    uint8_t pad[256 - 16 - 7 * 4];
    uint32_t desc_cksum;
    uint32_t file_cksum;
};
static_assert(sizeof(FisEntry) == 256);
static_assert(offsetof(FisEntry, flash_base) == 16 && offsetof(FisEntry, size) == 24);
static_assert(offsetof(FisEntry, data_length) == 32 && offsetof(FisEntry, desc_cksum) == 248);

// Argument of the set-FIS-entry request: the entry of that name gets the
// three values; its other bytes stay.
struct FisEntryUpdate {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(FisEntryUpdate) == 28);

// Argument of the set-partition-geometry request.
struct PartitionGeometry {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(PartitionGeometry) == 8);

// One pair of the single-device partition table.
struct SingleTableEntry {
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(SingleTableEntry) == 8);

inline constexpr int kSinglePartitions = 8;

inline constexpr uint8_t kMtdNorFlash = 3;
inline constexpr uint32_t kMtdCapNorFlash = 0x400 | 0x800;  // writeable, bit-writeable

// Standard MTD requests.
inline constexpr unsigned kMemGetInfo = 0x80204D01;
inline constexpr unsigned kMemErase = 0x40084D02;
inline constexpr unsigned kMemLock = 0x40084D05;
inline constexpr unsigned kMemUnlock = 0x40084D06;
// The appliance kernel's own requests.
inline constexpr unsigned kSetPartitionGeometry = 0x40084D16;
inline constexpr unsigned kSetFisEntry = 0x401C4D17;
inline constexpr unsigned kFormatSingle = 0x40044D18;     // value: capacity in units
inline constexpr unsigned kPartitionSingle = 0x40044D19;  // pointer to 8 x u32 unit counts
inline constexpr unsigned kReadSingleTable = 0x80044D1A;  // 8 x SingleTableEntry out

static_assert(kMemGetInfo == _IOR('M', 1, MtdInfoUser));
static_assert(kMemErase == _IOW('M', 2, EraseInfoUser));
static_assert(kMemLock == _IOW('M', 5, EraseInfoUser));
static_assert(kMemUnlock == _IOW('M', 6, EraseInfoUser));
static_assert(kSetPartitionGeometry == _IOW('M', 0x16, PartitionGeometry));
static_assert(kSetFisEntry == _IOW('M', 0x17, FisEntryUpdate));
static_assert(kFormatSingle == _IOW('M', 0x18, uint32_t));
static_assert(kPartitionSingle == _IOW('M', 0x19, uint32_t));
static_assert(kReadSingleTable == _IOR('M', 0x1A, uint32_t));

// The same three single-device requests with honest encodings, as the
// interposer forwards them to the simulator.
struct SingleCounts {
    uint32_t units[kSinglePartitions];
};
struct SingleTable {
    SingleTableEntry part[kSinglePartitions];
};
static_assert(sizeof(SingleCounts) == 32 && sizeof(SingleTable) == 64);
inline constexpr unsigned kSimFormatSingle = _IOW('x', 0x18, uint32_t);
inline constexpr unsigned kSimPartitionSingle = _IOW('x', 0x19, SingleCounts);
inline constexpr unsigned kSimReadSingleTable = _IOR('x', 0x1A, SingleTable);

}  // namespace flashsim
