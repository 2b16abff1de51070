// Test driver of the flash image engine, run inside the appliance sandbox in
// place of the updater: it performs the engine's part of an update exactly
// as the update sequence does (update directory from the program path, table
// selection, FIS directory, initialisation, backup, write, roll-back) and
// prints what each step returned, so that scenarios can check the flash,
// the logs and the progress record of each step.
//
//   flash_driver update [-g] [--rollback] [--usb] [--after-backup FILE LINE]
//       -g          group update: no backup, no roll-back
//       --rollback  roll back after a successful write, as after a failure
//                   of a later stage
//       --usb       select the boot-partition table (default: the kernel flag)
//       --after-backup FILE LINE
//                   append LINE to FILE once the backup is done (a scenario
//                   arms a fault of the flash simulator there, so that it
//                   hits the write step and not the backup's reads)
//   flash_driver cksum PATH          UPDTGetCksum
//   flash_driver compare FILE        UPDTCompareWithFlash on a RedBoot row
//   flash_driver sys405 0|1          XETOMTDDriverBuffer
//
// Output lines: "select N", "devmtd PATH", "fis N", "init RC", one "row ..."
// per table row after the initialisation and "final ..." at the end,
// "backup RC", "patch RC", "rollback RC", "maxrss KIB". Exit status 0 when
// every step that ran returned 0, 1 otherwise, 2 on a usage error.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/common/context.h"
#include "updater/flash/mtd.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_cksum.h"
#include "updater/flash/patch_info.h"

namespace {

int usage() {
    std::fputs(
        "usage: flash_driver update [-g] [--rollback] [--usb] [--after-backup FILE LINE]\n"
        "       flash_driver cksum PATH | compare FILE | sys405 0|1\n",
        stderr);
    return 2;
}

void print_rows(const char *tag) {
    for (int k = 0; k < gUpdateContext.nPatchEntries; ++k) {
        const PATCHINFO &r = gPatchInfo[k];
        std::printf(
            "%s %d [%s] start=0x%08X size=0x%08X datalen=%d balance=%d adjust=%d update=%d\n", tag,
            k, r.part, static_cast<unsigned>(r.start), static_cast<unsigned>(r.size),
            static_cast<int>(r.datalen), static_cast<int>(r.balance), static_cast<int>(r.adjust),
            static_cast<int>(r.fneedupdate));
    }
}

// The update directory as the update sequence finds it: the program's folder.
bool enter_update_dir(const char *argv0) {
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", argv0);
    char *slash = std::strrchr(gszUpdateDir, '/');
    if (slash == nullptr) return false;
    *slash = '\0';
    if (chdir(gszUpdateDir) != 0) return false;
    return getcwd(gszUpdateDir, sizeof gszUpdateDir) != nullptr;
}

int update(int argc, char **argv) {
    bool fRollback = false;
    int fUsbBoot = -1;
    const char *szAfterFile = nullptr;
    std::string afterLine;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "-g") == 0) {
            gUpdateContext.fGroupUpdate = 1;
        } else if (std::strcmp(argv[i], "--rollback") == 0) {
            fRollback = true;
        } else if (std::strcmp(argv[i], "--usb") == 0) {
            fUsbBoot = 1;
        } else if (std::strcmp(argv[i], "--after-backup") == 0 && i + 2 < argc) {
            szAfterFile = argv[++i];
            afterLine = std::string(argv[++i]) + "\n";
        } else {
            return usage();
        }
    }
    if (!enter_update_dir(argv[0])) {
        std::printf("chdir failed\n");
        return 1;
    }
    if (fUsbBoot < 0) fUsbBoot = manutil_is_usb_boot();
    std::printf("select %d\n", UPDTSelectPatchTable(fUsbBoot));
    std::printf("devmtd %s\n", gszDevMtdPartition);

    int cbEntries = 0;
    const int n = XETOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &cbEntries);
    FisEntry *pEntries = n > 0 ? static_cast<FisEntry *>(std::malloc(cbEntries)) : nullptr;
    const int count = pEntries != nullptr ? XETOMTDGetPartitionInfo(gszDevMtdPartition, pEntries,
                                                                    cbEntries, &cbEntries)
                                          : n;
    std::printf("fis %d\n", count);
    int status = 0;
    if (count > 0) {
        const int rcInit = UPDTInitPatchInfo(pEntries, count);
        std::printf("init %d\n", rcInit);
        print_rows("row");
        if (rcInit == 0) {
            // A group update saves and rolls back like any other.
            const int rcBackup = UPDTBackupOldPartition(pEntries, count);
            std::printf("backup %d\n", rcBackup);
            if (rcBackup == 0 && szAfterFile != nullptr) {
                const int fd = open(szAfterFile, O_WRONLY | O_APPEND | O_CLOEXEC);
                const bool ok = fd >= 0 && write(fd, afterLine.data(), afterLine.size()) ==
                                               static_cast<ssize_t>(afterLine.size());
                if (fd >= 0) close(fd);
                std::printf("after-backup %d\n", ok ? 0 : -1);
            }
            if (rcBackup == 0) {
                const int rcPatch = UPDTDoPatch(pEntries, count);
                std::printf("patch %d\n", rcPatch);
                if (rcPatch != 0) status = 1;
                if (rcPatch != 0 || fRollback) {
                    const int rcRoll = UPDTRollBack(pEntries, count);
                    std::printf("rollback %d\n", rcRoll);
                    if (rcRoll != 0) status = 1;
                }
            } else {
                status = 1;
            }
        } else {
            status = 1;
        }
        print_rows("final");
    } else {
        status = 1;
    }
    std::free(pEntries);

    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("maxrss %ld\n", static_cast<long>(ru.ru_maxrss));
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    if (cmd == "update") return update(argc, argv);
    if (cmd == "cksum" && argc == 3) {
        char crc[kCksumFieldSize], length[kCksumFieldSize];
        const int rc = UPDTGetCksum(argv[2], crc, sizeof crc, length, sizeof length);
        std::printf("cksum %d [%s] [%s]\n", rc, crc, length);
        return rc == 0 ? 0 : 1;
    }
    if (cmd == "compare" && argc == 3) {
        struct stat st;
        PATCHINFO row = kJuniorPatchInfo[0];
        row.file = argv[2];
        row.datalen = stat(argv[2], &st) == 0 ? static_cast<int32_t>(st.st_size) : 0;
        std::printf("compare %d\n", UPDTCompareWithFlash(&row));
        std::printf("tmp %s\n", access(kImageBufferTmp, F_OK) == 0 ? "left" : "gone");
        return 0;
    }
    if (cmd == "sys405" && argc == 3) {
        errno = 0;
        const int rc = XETOMTDDriverBuffer(std::atoi(argv[2]));
        std::printf("%d %d\n", rc, rc == 0 ? 0 : errno);
        return 0;
    }
    return usage();
}
