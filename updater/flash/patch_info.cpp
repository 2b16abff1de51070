// The patch-information table: the built-in rows of both platforms, the
// partition-to-device maps, the choice between them at the start of a run,
// the lookups by name, and the initialisation of the junior rows from the
// FIS directory and the package.
//
// Names in the FIS directory, the device map and the fixed-partition list are
// compared without regard to case (RedBoot stores what the user typed); the
// test for the boot loader's file name is exact. Block counts are computed
// in 64 bits so that an absurd directory entry cannot wrap them.
#include "updater/flash/patch_info.h"
#include "updater/flash/patch_cksum.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "core/log.h"
#include "updater/common/context.h"
#include "updater/flash/flash_log.h"

// UPDTSelectPatchTable copies these rows into gPatchInfo, and UPDTFillPatchInfo then overwrites
// every numeric field of each row it resolves. Each part name must be found in the FIS directory
// or the fill fails. The row order matters: ErrUPDTAdjustPartitionSize walks the rows in table
// order and shifts each start by what the rows before it gained, so the order has to be the flash
// order.
const PATCHINFO kJuniorPatchInfo[kJuniorPatchRows] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

// UPDTFillPatchInfo looks these part names up in the FIS directory just as it does for the junior
// rows, including boot_cksum.xeto, although none of them appears in kXetoBootPartitionDevices.
const PATCHINFO kXetoBootPatchInfo[kXetoBootPatchRows] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
    {"boot_cksum.xeto", "boot_cksum.xeto", 0, 0, 0, 0, 0, 0, 1},
};

// The row of nulls ends the walk in SzUPDTGetDeviceByName. Names are matched without regard to
// case.
const PARTITION_DEVICE kJuniorPartitionDevices[7] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"},         {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},  {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

// On the boot-partition platform only the boot loader and its configuration
// are MTD partitions.
const PARTITION_DEVICE kXetoBootPartitionDevices[3] = {
    {"RedBoot", "/dev/mtd0"},
    {"RedBoot Config", "/dev/mtd1"},
    {nullptr, nullptr},
};

// UPDTSelectPatchTable zeroes the whole array first, so every row past the selected table keeps a
// null part. That null ends the row walks in ErrUPDTAdjustPartitionSize and UPDTFillPatchInfo.
PATCHINFO gPatchInfo[kPatchInfoMax];
// This is the map used until UPDTSelectPatchTable chooses one.
const PARTITION_DEVICE *gPartitionDevices = kJuniorPartitionDevices;
// gEraseBlockSize is a reference into gUpdateContext, not a copy. The assignment in
// UPDTFillPatchInfo therefore sets the context field, which ErrUPDTAdjustPartitionSize later reads
// as gEraseBlockSize.
uint32_t &gEraseBlockSize = gUpdateContext.ulEraseBlockSize;

namespace {

// UPDTIsFixedPartition matches these names case-insensitively. A fixed row never donates blocks,
// never moves and is never marked for writing in ErrUPDTAdjustPartitionSize.
constexpr const char *kFixedPartitions[] = {"xetocfg", "vendor", "RedBoot Config", "FIS Directory"};

// Rounds up to whole blocks: 0x10001 bytes with eb 0x10000 gives 2, and 0 bytes gives 0. The
// 64-bit sum cannot wrap for a 32-bit length. eb must be non-zero, which UPDTFillPatchInfo checks
// before any call.
uint64_t blocks_for(uint64_t bytes, uint32_t eb) {
    return (bytes + eb - 1) / eb;
}

// Saturates instead of wrapping: a block difference above INT32_MAX becomes INT32_MAX.
int32_t clamp32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Index of the entry named `name` (case ignored), or -1; logs nothing.
int find_entry(const FisEntry *pEntries, int count, const char *name) {
    // Unlike GetIdxByName this stays silent, because UPDTCheckFisDirectory treats a missing entry
    // as nothing to check. The first of any duplicate names wins.
    for (int i = 0; i < count; ++i) {
        char entry[17];
        FisEntryName(&pEntries[i], entry);
        if (strcasecmp(entry, name) == 0) return i;
    }
    return -1;
}

// nblock is passed as 0 for rows that keep their contents.
void log_row(const PATCHINFO &row, int nblock) {
    FLASH_LOG_RAW(
        "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
        "balance[%d] fneedupdate[%d]",
        row.part, row.file, static_cast<unsigned>(row.start), static_cast<int>(row.size),
        static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)), nblock, row.balance,
        row.fneedupdate);
}

// The row keeps what the partition holds now: it is not written.
void fill_kept(PATCHINFO &row, const FisEntry &entry, uint32_t eb) {
    // The balance is the partition's whole blocks minus the blocks its present data needs. With
    // size 0x50000, data 0x30001 and eb 0x10000 that is 5 - 4 = 1, a block the row can give in
    // ErrUPDTAdjustPartitionSize. With fneedupdate 0 the row is written only if phase 2 there
    // shifts it.
    row.datalen = static_cast<int32_t>(entry.data_length);
    row.size = entry.size;
    row.balance = clamp32(static_cast<int64_t>(entry.size / eb) -
                          static_cast<int64_t>(blocks_for(entry.data_length, eb)));
    row.start = entry.flash_base;
    row.adjust = 0;
    row.fneedupdate = 0;
}

}  // namespace

// The table's completion logs under the name of the operation the update
// runs, UPDTInitPatchInfo, whichever entry point got there: log scrapers
// match its lines.
#define INIT_LOG(fmt, ...) \
    FLASH_LOG_AS("UPDTInitPatchInfo", __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

// Returns the number of rows selected, and the same count goes to nPatchEntries, which bounds the
// fill loop. Zeroing first keeps stale rows from an earlier selection from outliving it.
int UPDTSelectPatchTable(int fUsbBoot) {
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    if (fUsbBoot) {
        gszDevMtdPartition[0] = '\0';
        std::copy(std::begin(kXetoBootPatchInfo), std::end(kXetoBootPatchInfo), gPatchInfo);
        gUpdateContext.nPatchEntries = kXetoBootPatchRows;
        gPartitionDevices = kXetoBootPartitionDevices;
        XETO_LOG_ERR("The XetoBoot partitions exist.");
        return kXetoBootPatchRows;
    }
    // The copy takes sizeof of the constant, so it includes the terminating byte; the assertion
    // keeps that inside the buffer.
    static_assert(sizeof kJuniorFisDevice <= sizeof gszDevMtdPartition);
    std::memcpy(gszDevMtdPartition, kJuniorFisDevice, sizeof kJuniorFisDevice);
    std::copy(std::begin(kJuniorPatchInfo), std::end(kJuniorPatchInfo), gPatchInfo);
    gUpdateContext.nPatchEntries = kJuniorPatchRows;
    gPartitionDevices = kJuniorPartitionDevices;
    XETO_LOG_ERR("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
    return kJuniorPatchRows;
}

// Only the map chosen by UPDTSelectPatchTable is searched. A null result is logged and means the
// name is unknown there.
const char *SzUPDTGetDeviceByName(const char *szName) {
    if (szName == nullptr) {
        FLASH_LOG_FN("parameter error");
        return nullptr;
    }
    for (const PARTITION_DEVICE *p = gPartitionDevices; p != nullptr && p->name != nullptr; ++p) {
        if (strcasecmp(p->name, szName) == 0) return p->device;
    }
    FLASH_LOG_FN("unknown partition name [%s]", szName);
    return nullptr;
}

// The first match wins. A count of zero or less finds nothing and logs the name as unknown.
int GetIdxByName(const char *szName, const FisEntry *pEntries, int count) {
    if (szName == nullptr || pEntries == nullptr) {
        FLASH_LOG_FN("parameter error");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        char name[17];
        FisEntryName(&pEntries[i], name);
        if (strcasecmp(name, szName) == 0) return i;
    }
    FLASH_LOG_FN("unknown partition name [%s]", szName);
    return -1;
}

int UPDTIsFixedPartition(const char *szPart) {
    if (szPart == nullptr) return 0;
    for (const char *fixed : kFixedPartitions) {
        if (strcasecmp(fixed, szPart) == 0) return 1;
    }
    return 0;
}

// The erase block size is taken from the device of the FIS directory partition. The real
// boot-loader device and scratch file are then passed on to UPDTFillPatchInfo, which receives them
// as parameters.
int UPDTInitPatchInfo(const FisEntry *pEntries, int count) {
    if (count <= 0 || pEntries == nullptr) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }

    const char *szFisDevice = SzUPDTGetDeviceByName(kFisDirectoryPart);
    MtdInfoUser info{};
    if (szFisDevice == nullptr || XETOMTDGetDeviceInfo(szFisDevice, &info, sizeof info) != 0) {
        FLASH_LOG_FN("fail to get device info");
        return -1;
    }
    return UPDTFillPatchInfo(pEntries, count, info.erasesize, kBootLoaderDevice, kImageBufferTmp);
}

int UPDTFillPatchInfo(const FisEntry *pEntries, int count, uint32_t ulEraseBlockSize,
                      const char *szBootLoaderPartition, const char *szScratch) {
    if (count <= 0 || pEntries == nullptr || szBootLoaderPartition == nullptr ||
        szScratch == nullptr) {
        INIT_LOG("parameter error ");
        return -1;
    }
    // The value is stored before it is checked, so a zero stays in gEraseBlockSize when this
    // returns -1.
    gEraseBlockSize = ulEraseBlockSize;
    const uint32_t eb = gEraseBlockSize;
    if (eb == 0) {
        INIT_LOG("gEraseBlockSize == 0");
        return -1;
    }

    // The flash runs from the boot loader to the end of the directory.
    uint32_t ulAddrDir = 0, ulSizeDir = 0, ulAddrBoot = 0;
    // With duplicate names the last entry wins. Without a boot-loader entry ulAddrBoot stays 0,
    // and the flash is measured from address 0.
    for (int i = 0; i < count; ++i) {
        char name[17];
        FisEntryName(&pEntries[i], name);
        if (strcasecmp(name, kFisDirectoryPart) == 0) {
            ulAddrDir = pEntries[i].flash_base;
            ulSizeDir = pEntries[i].size;
        } else if (strcasecmp(name, kBootLoaderPart) == 0) {
            ulAddrBoot = pEntries[i].flash_base;
        }
    }
    if (ulSizeDir == 0 || ulAddrDir <= ulAddrBoot) {
        INIT_LOG("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx",
                 static_cast<unsigned long>(ulAddrDir), static_cast<unsigned long>(ulAddrBoot),
                 static_cast<unsigned long>(ulSizeDir));
        INIT_LOG("flashsize == 0");
        return -1;
    }
    // Example: boot loader at 0 and directory at 0x7E0000 with size 0x20000 give flashsize
    // 0x800000.
    const uint64_t flashsize = uint64_t{ulAddrDir} + ulSizeDir - ulAddrBoot;
    if (flashsize == 0) {
        INIT_LOG("flashsize == 0");
        return -1;
    }
    FLASH_LOG_RAW("flashsize = 0x%08X, eraseblock = 0x%08X", static_cast<unsigned>(flashsize),
                  static_cast<unsigned>(eb));

    // The clamp keeps a context count outside 0..kPatchInfoMax from indexing past gPatchInfo.
    const int rows = std::clamp(gUpdateContext.nPatchEntries, 0, kPatchInfoMax);
    int64_t total = 0;
    for (int j = 0; j < rows && gPatchInfo[j].part != nullptr; ++j) {
        PATCHINFO &row = gPatchInfo[j];
        const int i = GetIdxByName(row.part, pEntries, count);
        if (i < 0) {
            INIT_LOG("get idx of partition %d [%s] fail", j, row.part);
            return -1;
        }
        const FisEntry &entry = pEntries[i];

        struct stat st;
        // A file absent from the package leaves the partition as it is: its row keeps the current
        // geometry and is not written.
        if (row.file == nullptr || ::stat(row.file, &st) != 0) {
            INIT_LOG("file [%s] not included in the patch package ",
                     row.file != nullptr ? row.file : "");
            fill_kept(row, entry, eb);
            log_row(row, 0);
            continue;
        }
        const uint64_t length = static_cast<uint64_t>(st.st_size);
        row.datalen = static_cast<int32_t>(static_cast<uint32_t>(length));
        // UPDTCompareWithPartition returns 0 for equal checksums, -1 when the partition's checksum
        // cannot be read, and 1 otherwise. Because of the <= 0 test, the -1 case also keeps the
        // boot loader unwritten.
        if (std::strcmp(row.file, kBootLoaderFile) == 0 &&
            UPDTCompareWithPartition(&row, szBootLoaderPartition, szScratch) <= 0) {
            FLASH_LOG_RAW("Skipping %s due to the checksum matches", row.file);
            fill_kept(row, entry, eb);
            log_row(row, 0);
            continue;
        }
        // A negative balance marks a row short of blocks. Partition 0x30000 and image 0x3F000 with
        // eb 0x10000 give 3 - 4 = -1, and UPDTBalancePatchTable will then take one block for it
        // from a donor.
        const uint64_t nblock = blocks_for(length, eb);
        row.size = entry.size;
        row.balance = clamp32(static_cast<int64_t>(entry.size / eb) - static_cast<int64_t>(nblock));
        row.start = entry.flash_base;
        row.adjust = 0;
        row.fneedupdate = 1;
        // Only images that will be written add to the total; kept rows and their data do not.
        total += static_cast<int64_t>(nblock);
        log_row(row, clamp32(static_cast<int64_t>(nblock)));
    }

    // The limit is every block from the boot loader to the end of the directory, fixed partitions
    // included.
    if (total > static_cast<int64_t>(flashsize / eb)) {
        INIT_LOG("the binary size exceeds flash size limit(total = %d)", clamp32(total));
        return -1;
    }
    return 0;
}

// Returns 0 without checking anything when either the directory or the boot loader is missing.
// Otherwise every entry must lie between the boot loader's base and the directory's end, and no
// two non-empty entries may overlap.
int UPDTCheckFisDirectory(const FisEntry *pEntries, int count) {
    if (pEntries == nullptr || count <= 0) {
        FLASH_LOG_FN("parameter error ");
        return -1;
    }
    const int dir = find_entry(pEntries, count, kFisDirectoryPart);
    const int boot = find_entry(pEntries, count, kBootLoaderPart);
    if (dir < 0 || boot < 0) return 0;
    const uint64_t low = pEntries[boot].flash_base;
    const uint64_t high = uint64_t{pEntries[dir].flash_base} + pEntries[dir].size;
    for (int i = 0; i < count; ++i) {
        const FisEntry &a = pEntries[i];
        const uint64_t aEnd = uint64_t{a.flash_base} + a.size;
        char aName[17];
        FisEntryName(&a, aName);
        if (a.flash_base < low || aEnd > high) {
            FLASH_LOG_FN("FIS entry [%s] 0x%08lX+0x%08lX lies outside the flash 0x%08lX-0x%08lX",
                         aName, static_cast<unsigned long>(a.flash_base),
                         static_cast<unsigned long>(a.size), static_cast<unsigned long>(low),
                         static_cast<unsigned long>(high));
            return -1;
        }
        // The ranges are half-open, so entries that only touch do not overlap. Zero-size entries
        // are skipped on both sides.
        for (int j = i + 1; j < count && a.size > 0; ++j) {
            const FisEntry &b = pEntries[j];
            const uint64_t bEnd = uint64_t{b.flash_base} + b.size;
            if (b.size == 0 || !(a.flash_base < bEnd && b.flash_base < aEnd)) continue;
            char bName[17];
            FisEntryName(&b, bName);
            FLASH_LOG_FN(
                "FIS entries [%s] 0x%08lX+0x%08lX and [%s] 0x%08lX+0x%08lX overlap", aName,
                static_cast<unsigned long>(a.flash_base), static_cast<unsigned long>(a.size), bName,
                static_cast<unsigned long>(b.flash_base), static_cast<unsigned long>(b.size));
            return -1;
        }
    }
    return 0;
}
