// updpkg plan: the patch-information table that an update of a given flash
// with a given package would compute, made by the updater's own code
// (UPDTFillPatchInfo, UPDTBalancePatchTable, the boot-loader comparison),
// from a flash image file or from the appliance's FIS directory device.
// Prints which partitions are written or kept, which move or change size in
// the re-balancing, whether the boot loader is replaced, and whether the
// images fit; status 1 when they do not.
#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "updater/flash/mtd.h"
#include "updater/flash/patch_adjust.h"
#include "updater/flash/patch_blocks.h"
#include "updater/flash/patch_cksum.h"
#include "updater/flash/patch_info.h"
#include "updater/flash/uboot_update.h"
#include "updpkg.h"

namespace updpkg {

namespace {

// The default for --erase-size, 64 KiB; read_device replaces it with the device's own geometry.
constexpr uint32_t kDefaultEraseSize = 0x10000;

// What a plan needs to know about the flash being updated: read_image or read_device fills it
// once, and after that the planners only read it.
struct Flash {
    // Directory entries in flash order, up to but not including the record that ends the
    // directory.
    std::vector<FisEntry> entries;
    // Divides block counts in plan_junior, so it must not be 0: parse_size and read_device both
    // refuse 0.
    uint32_t eraseSize = 0;
    // Stays empty when an image has no usable boot-loader entry; plan_junior then passes
    // "/nonexistent" so that the comparison has nothing to read.
    std::string bootLoader;  // file or device with the boot loader's bytes
    // The image path or device name; problem reports name it as the file concerned.
    std::string source;
    // Empty when planned from a device, and print_blocks uses that to decide whether block counts
    // can be shown at all.
    std::string bytes;  // the whole flash, when planned from an image
    // The padded copy of the boot-loader comparison, in this run's own
    // folder: plans may run side by side, and beside an updater.
    std::string scratch;
};

// Prints with the tool prefix and returns false, so readers can write `return fail(...)`; callers
// that need an exit status return kExitProblems themselves.
bool fail(const std::string &text) {
    std::fprintf(stderr, "updpkg: %s\n", text.c_str());
    return false;
}

// Base 0 accepts decimal, 0x hex or leading-zero octal, and a K and then an M suffix multiply the
// value; e.g. "64K" gives 65536 and "0x20000" gives 131072, while "0", "64KB" and anything above
// 32 bits are refused.
bool parse_size(const char *text, uint32_t *out) {
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (end == text) return false;
    if (*end == 'K' || *end == 'k') v *= 1024, ++end;
    if (*end == 'M' || *end == 'm') v *= 1024 * 1024, ++end;
    if (*end != '\0' || v == 0 || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// The name is copied into a 17-byte buffer and compared without regard to case.
bool name_is(const FisEntry &e, const char *name) {
    char n[17];
    FisEntryName(&e, n);
    return strcasecmp(n, name) == 0;
}

// The FIS directory inside a flash image: the 256-byte record named "FIS
// Directory" that lies inside the range it describes. Its entries run from
// the start of that range to the first one that starts with an erased byte.
bool read_image(const std::string &path, const std::string &tmpDir, Flash *flash) {
    // The whole image is held in memory and later kept as flash.bytes, so that print_blocks can
    // compare the old bytes with the new ones.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A short or empty file stops at end of file and is accepted; only a stream error other than
    // end of file fails.
    if (!in.eof() && !in) return fail("cannot read " + path);
    // Only whole records are scanned, and a trailing partial record is ignored.
    const size_t n = bytes.size() / sizeof(FisEntry) * sizeof(FisEntry);
    // Tries each record boundary and stops at the first self-describing directory that yields at
    // least one entry.
    for (size_t at = 0; at < n && flash->entries.empty(); at += sizeof(FisEntry)) {
        FisEntry e;
        std::memcpy(&e, bytes.data() + at, sizeof e);
        if (!name_is(e, kFisDirectoryPart)) continue;
        const uint64_t base = e.flash_base, end = base + e.size;
        // A candidate counts only if it lies inside its own range, that range ends within the
        // image, and it sits on a record boundary of the range; e.g. base 0x7e0000, size 0x10000,
        // found at 0x7e0100: offset 0x100 is a whole number of 256-byte records, so it is
        // accepted.
        if (at < base || at >= end || end > bytes.size() || (at - base) % sizeof e != 0) continue;
        // Entries are read from the start of the range, not from where the named record was found.
        for (uint64_t p = base; p + sizeof e <= end; p += sizeof e) {
            FisEntry d;
            std::memcpy(&d, bytes.data() + p, sizeof d);
            if (FisEntryEndsDirectory(&d)) break;
            flash->entries.push_back(d);
        }
    }
    if (flash->entries.empty()) return fail(path + ": no FIS directory found");
    for (const FisEntry &e : flash->entries) {
        if (!name_is(e, kBootLoaderPart)) continue;
        // A boot-loader entry that reaches past the end of the image stops the search and leaves
        // bootLoader empty.
        if (uint64_t{e.flash_base} + e.size > bytes.size()) break;
        // The boot loader's bytes are copied to a file of their own because the comparison reads
        // them from a path, just as it reads the MTD device on the appliance.
        flash->bootLoader = tmpDir + "/boot-loader";
        std::ofstream out(flash->bootLoader, std::ios::binary);
        out.write(bytes.data() + e.flash_base, e.size);
        if (!out) return fail("cannot write " + flash->bootLoader);
    }
    flash->source = path;
    flash->bytes = bytes;
    return true;
}

// The directory as the updater reads it on the appliance.
bool read_device(const std::string &device, Flash *flash) {
    // The first call passes no buffer and learns the entry count and, in cb, the buffer size that
    // the second call then passes.
    int cb = 0;
    const int count = XETOMTDGetPartitionInfo(device.c_str(), nullptr, 0, &cb);
    if (count <= 0) return fail(device + ": cannot read the FIS directory");
    flash->entries.resize(static_cast<size_t>(count));
    // A count that differs from the first call's answer is treated as a failure.
    if (XETOMTDGetPartitionInfo(device.c_str(), flash->entries.data(), cb, &cb) != count) {
        return fail(device + ": cannot read the FIS directory");
    }
    MtdInfoUser info{};
    // The erase size read here replaces whatever --erase-size gave.
    if (XETOMTDGetDeviceInfo(device.c_str(), &info, sizeof info) != 0 || info.erasesize == 0) {
        return fail(device + ": cannot read its geometry");
    }
    flash->eraseSize = info.erasesize;
    // On the appliance the boot loader is compared with its own device, so no copy is made.
    flash->bootLoader = kBootLoaderDevice;
    flash->source = device;
    return true;
}

// Returns the first entry whose name matches without regard to case, or null when the directory
// has no such partition.
const FisEntry *entry_of(const Flash &flash, const char *part) {
    for (const FisEntry &e : flash.entries) {
        if (name_is(e, part)) return &e;
    }
    return nullptr;
}

// A null name prints as "", so a row without a name still fills its column.
std::string quoted(const char *s) {
    return std::string("\"") + (s != nullptr ? s : "") + "\"";
}

// What the update does with `row`, and why.
std::string action(const PATCHINFO &row, const FisEntry *entry, const std::string &pkg) {
    // Relies on fneedupdate as the fill or the comparison left it.
    struct stat st;
    // A kept row is explained by lstat of its file in the package: no file means the package does
    // not carry it; a file that is present means it was found the same as in flash.
    if (!row.fneedupdate) {
        return lstat((pkg + "/" + row.file).c_str(), &st) != 0 ? "keep (not in the package)"
                                                               : "keep (same as in flash)";
    }
    std::string a = "write";
    // Both suffixes can apply, giving e.g. "write, moved, resized"; a row with no old entry prints
    // plain "write".
    if (entry != nullptr && entry->flash_base != row.start) a += ", moved";
    if (entry != nullptr && entry->size != row.size) a += ", resized";
    return a;
}

void print_table(const Flash &flash, const std::string &pkg, int rows) {
    std::printf("%-17s %-17s %-10s %-10s %-10s %7s %6s  %s\n", "part", "file", "start", "size",
                "datalen", "balance", "adjust", "action");
    // Stops at `rows` or at the first row without a part name, whichever comes first.
    for (int k = 0; k < rows && gPatchInfo[k].part != nullptr; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        std::printf("%-17s %-17s 0x%08x 0x%08x 0x%08x %7d %+6d  %s\n", quoted(row.part).c_str(),
                    quoted(row.file).c_str(), static_cast<unsigned>(row.start),
                    static_cast<unsigned>(row.size), static_cast<unsigned>(row.datalen),
                    row.balance, row.adjust, action(row, entry_of(flash, row.part), pkg).c_str());
    }
}

// The erase blocks the block-wise rewrite will erase and program for each
// row to write, and the modelled device time, from the flash image: a row
// lands on its new range, which no other row's write touches, so the range
// holds then what the image holds now. A row that only moves is rewritten
// from its old bytes. Printed after the table; nothing without an image.
void print_blocks(const Flash &flash, const std::string &pkg, int rows) {
    // Without an image there are no old bytes to compare, so the counts are not known.
    if (flash.bytes.empty()) {
        std::printf(
            "blocks to erase: not known (planned from a device; plan from a flash image "
            "to see them)\n");
        return;
    }
    const size_t eb = flash.eraseSize;
    uint64_t erases = 0, micros = 0;
    for (int k = 0; k < rows && gPatchInfo[k].part != nullptr; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        if (!row.fneedupdate) continue;
        std::string image;
        // The new bytes come from the package's file. When the package lacks that file, datalen
        // bytes are taken from the old start; substr clamps a start past the image's end, which
        // gives an empty image instead of an exception.
        std::ifstream in(pkg + "/" + row.file, std::ios::binary);
        if (in) {
            image.assign(std::istreambuf_iterator<char>(in), {});
        } else if (const FisEntry *old = entry_of(flash, row.part); old != nullptr) {
            image = flash.bytes.substr(std::min<size_t>(old->flash_base, flash.bytes.size()),
                                       static_cast<uint32_t>(row.datalen));
        }
        BlockPlan bp{};
        // The new range must lie inside the image; if it does not, or UPDTPlanBlocks refuses, the
        // row is reported as not known and left out of the totals.
        if (uint64_t{row.start} + row.size > flash.bytes.size() ||
            UPDTPlanBlocks(reinterpret_cast<const uint8_t *>(flash.bytes.data()) + row.start,
                           row.size, reinterpret_cast<const uint8_t *>(image.data()), image.size(),
                           eb, &bp) != 0) {
            std::printf("blocks %-17s not known (the image does not fit its partition)\n",
                        quoted(row.part).c_str());
            continue;
        }
        // Microseconds, printed as seconds with six decimals; e.g. 2500000 prints as "2.500000 s".
        const uint64_t us = UPDTBlockPlanMicros(&bp, eb);
        std::printf("blocks %-17s %u erased, %u programmed of %u, %llu.%06llu s\n",
                    quoted(row.part).c_str(), bp.erases, bp.programs, bp.blocks,
                    static_cast<unsigned long long>(us / 1000000),
                    static_cast<unsigned long long>(us % 1000000));
        erases += bp.erases;
        micros += us;
    }
    std::printf("blocks to erase: %llu, modelled flash time: %llu.%06llu s\n",
                static_cast<unsigned long long>(erases),
                static_cast<unsigned long long>(micros / 1000000),
                static_cast<unsigned long long>(micros % 1000000));
}

// The junior platform: every partition of the table.
int plan_junior(const Flash &flash, const std::string &pkg) {
    // Selecting the table has to come before reading nPatchEntries and gPatchInfo, since both are
    // read after it.
    UPDTSelectPatchTable(0);
    const int rows = gUpdateContext.nPatchEntries;
    const int count = static_cast<int>(flash.entries.size());
    std::vector<Problem> problems;
    {
        Capture capture;
        // The directory is checked before anything is filled, and the last captured log line
        // becomes the reason given.
        if (UPDTCheckFisDirectory(flash.entries.data(), count) != 0) {
            const std::vector<std::string> lines = capture.Lines();
            problems.push_back({flash.source,
                                "the FIS directory overlaps itself or leaves the "
                                "flash: " +
                                    (lines.empty() ? "" : lines.back())});
            PrintProblems(problems);
            return kExitProblems;
        }
    }
    // The fill runs with the package directory as its working directory; the directory it started
    // in is kept open as a descriptor so that fchdir can return to it.
    const int startDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (startDir < 0 || chdir(pkg.c_str()) != 0) {
        if (startDir >= 0) close(startDir);
        fail("cannot enter " + pkg);
        return kExitProblems;
    }
    int rc = 0;
    std::string why;
    {
        // While it lives, library log lines go to a temporary file instead of stderr (unless -v),
        // so the last line can be reported as the reason.
        Capture capture;
        rc = UPDTFillPatchInfo(flash.entries.data(), count, flash.eraseSize,
                               flash.bootLoader.empty() ? "/nonexistent" : flash.bootLoader.c_str(),
                               flash.scratch.c_str());
        if (rc != 0) {
            const std::vector<std::string> lines = capture.Lines();
            why = lines.empty() ? "the table cannot be made" : lines.back();
        } else if (UPDTBalancePatchTable(gPatchInfo, rows) != 0) {
            const std::vector<std::string> lines = capture.Lines();
            why = "no partition can spare an erase block" +
                  (lines.empty() ? std::string() : " (" + lines.back() + ")");
            rc = -1;
        }
    }
    // If the return to the start directory fails, the plan ends with status 1 and prints nothing.
    const int back = fchdir(startDir);
    close(startDir);
    if (back != 0) return kExitProblems;

    const FisEntry *boot = entry_of(flash, kBootLoaderPart);
    const FisEntry *dir = entry_of(flash, kFisDirectoryPart);
    // The span printed runs from the boot loader's start to the end of the FIS directory; a
    // missing entry counts as 0.
    const uint64_t low = boot != nullptr ? boot->flash_base : 0;
    const uint64_t high = dir != nullptr ? uint64_t{dir->flash_base} + dir->size : 0;
    std::printf("platform junior, flash 0x%08llx-0x%08llx, erase block 0x%08x (%s)\n",
                static_cast<unsigned long long>(low), static_cast<unsigned long long>(high),
                static_cast<unsigned>(flash.eraseSize), flash.source.c_str());
    print_table(flash, pkg, rows);
    int64_t written = 0;
    for (int k = 0; k < rows && gPatchInfo[k].part != nullptr; ++k) {
        if (gPatchInfo[k].fneedupdate) {
            // Rounded up per row; e.g. datalen 0x18001 with erase blocks of 0x10000 counts 2
            // blocks.
            written += (int64_t{gPatchInfo[k].datalen} + flash.eraseSize - 1) / flash.eraseSize;
        }
    }
    // The table has already been printed, so even a failed plan shows its rows before the verdict.
    if (rc != 0) {
        std::printf("images fit: no\n");
        PrintProblems({{pkg, "the images do not fit the flash: " + why}});
        return kExitProblems;
    }
    // The total is the printed span divided by the erase size; e.g. 0x800000 bytes of 0x10000
    // blocks gives 128.
    std::printf("images fit: yes (%lld of %llu erase blocks hold new images)\n",
                static_cast<long long>(written),
                static_cast<unsigned long long>((high - low) / flash.eraseSize));
    print_blocks(flash, pkg, rows);
    // Row 0 of the selected table is read as the boot loader's row.
    const PATCHINFO &loader = gPatchInfo[0];
    std::printf("boot loader: %s\n",
                loader.fneedupdate ? "replaced" : action(loader, boot, pkg).c_str());
    return kExitOk;
}

// The boot-partition platform: its images are files on the boot partition;
// only the boot loader lies in flash. On the appliance (`device` set, the
// boot loader's partition) its place comes from "/proc/mtd" and the kernel
// command line may ask to skip it, as in the update; from an image, from
// the image's FIS directory.
int plan_boot_partition(const Flash &flash, const std::string &device, const std::string &pkg) {
    std::printf("platform boot-partition (%s)\n",
                device.empty() ? flash.source.c_str() : device.c_str());
    std::printf("boot images: written to the boot partition as files\n");
    const std::string image = pkg + "/" + kBootLoaderFile;
    struct stat st;
    // Without a boot-loader file in the package there is nothing to plan, and the status is 0.
    if (stat(image.c_str(), &st) != 0) {
        std::printf("boot loader: keep (not in the package)\n");
        return kExitOk;
    }
    // A one-row table for the boot loader alone, named by its path in the package, with its file
    // size as the fourth field; start and size stay 0 until /proc/mtd or the image's entry fills
    // them.
    PATCHINFO row = {
        kBootLoaderPart, image.c_str(), 0, static_cast<int32_t>(st.st_size), 0, 0, 0, 0, 1};
    std::string partition = device;
    int cmp = 0;
    {
        Capture capture;
        if (!device.empty()) {
            // With a device the update's own rules apply: a skip request on the kernel command
            // line, or no boot-loader partition in /proc/mtd, keeps the boot loader with status 0.
            if (XETOUbootSkipRequested()) {
                std::printf("boot loader: keep (the kernel command line asks to skip it)\n");
                return kExitOk;
            }
            if (FillupPatchInfoWithSpecifiedMTD(&row) != 0) {
                std::printf("boot loader: keep (no \"RedBoot\" partition in /proc/mtd)\n");
                return kExitOk;
            }
        } else {
            const FisEntry *boot = entry_of(flash, kBootLoaderPart);
            // From an image, a missing copy or a missing entry leaves the partition empty, which
            // is reported below as a problem with status 1.
            if (flash.bootLoader.empty() || boot == nullptr) {
                partition.clear();
            } else {
                partition = flash.bootLoader;
                row.start = boot->flash_base;
                row.size = boot->size;
            }
        }
        if (!partition.empty()) {
            cmp = UPDTCompareWithPartition(&row, partition.c_str(), flash.scratch.c_str());
        }
    }
    if (partition.empty()) {
        PrintProblems({{flash.source, "no \"RedBoot\" partition in its FIS directory"}});
        return kExitProblems;
    }
    // Any result of 0 or below is reported as keep; only a positive result means the boot loader
    // is replaced.
    if (cmp <= 0) {
        std::printf("boot loader: keep (same as in flash)\n");
        return kExitOk;
    }
    std::printf("boot loader: replaced (%lld bytes into the 0x%08x bytes at 0x%08x)\n",
                static_cast<long long>(st.st_size), static_cast<unsigned>(row.size),
                static_cast<unsigned>(row.start));
    return kExitOk;
}

}  // namespace

int Plan(int argc, char **argv) {
    static const option kPlanOptions[] = {
        {"platform", required_argument, nullptr, 'p'},
        {"flash", required_argument, nullptr, 'f'},
        {"erase-size", required_argument, nullptr, 'e'},
        {"device", required_argument, nullptr, 'd'},
        {"verbose", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    Platform platform = Platform::kJunior;
    std::string image, device;
    uint32_t eraseSize = kDefaultEraseSize;
    // Parsing starts again at index 1, so argv[0], the word "plan", is skipped.
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "v", kPlanOptions, nullptr)) != -1) {
        switch (opt) {
            case 'p':
                if (ParsePlatform(optarg, &platform)) continue;
                std::fprintf(stderr, "updpkg: unknown platform %s\n", optarg);
                return kExitUsage;
            case 'f':
                image = optarg;
                continue;
            case 'd':
                device = optarg;
                continue;
            case 'e':
                if (parse_size(optarg, &eraseSize)) continue;
                std::fprintf(stderr, "updpkg: bad erase-block size %s\n", optarg);
                return kExitUsage;
            case 'v':
                SetVerbose(true);
                continue;
            default:
                return kExitUsage;
        }
    }
    // The equality holds when both --flash and --device, or neither, were given; exactly one of
    // them is wanted, with a single PKGDIR.
    if (optind + 1 != argc || image.empty() == device.empty()) {
        std::fprintf(stderr,
                     "updpkg: plan wants one PKGDIR and either --flash or --device (see updpkg "
                     "--help)\n");
        return kExitUsage;
    }
    const std::string pkg = argv[optind];

    char tmpl[] = "/tmp/updpkg-plan-XXXXXX";
    // Uses the comma operator: fail prints the message, and the status returned is 1.
    if (mkdtemp(tmpl) == nullptr) return fail("cannot create a folder in /tmp"), kExitProblems;
    const std::string tmpDir = tmpl;
    Flash flash;
    flash.eraseSize = eraseSize;
    // The comparison's scratch file lives in this run's own folder, so plans running side by side
    // do not share it.
    flash.scratch = tmpDir + "/imgbuff.tmp";
    int rc = kExitProblems;
    // The boot-partition platform with a device reads no FIS directory at all; plan_boot_partition
    // finds the partition through /proc/mtd instead.
    if (platform == Platform::kBootPartition && !device.empty()) {
        rc = plan_boot_partition(flash, device, pkg);
    } else if (image.empty() ? read_device(device, &flash) : read_image(image, tmpDir, &flash)) {
        rc = platform == Platform::kJunior ? plan_junior(flash, pkg)
                                           : plan_boot_partition(flash, "", pkg);
    }
    // Only the extracted copy inside the temporary folder is deleted, never the device path.
    if (!flash.bootLoader.empty() && flash.bootLoader != kBootLoaderDevice) {
        unlink(flash.bootLoader.c_str());
    }
    // The folder is removed last, after the boot-loader copy it held has been unlinked.
    rmdir(tmpDir.c_str());
    return rc;
}

}  // namespace updpkg
