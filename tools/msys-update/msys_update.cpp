// msys-update: writes a package's boot images to a single-device flash (one
// device, "/dev/mtd0", in eight kernel partitions) from a layout table.
//
//   msys-update [-g] TABLE UPDATE_DIR
//
// TABLE names the eight partitions in device order and the image file of
// each (see README.md beside this file); UPDATE_DIR is the unpacked package.
// The run is the flash part of a system update on that layout: partition
// list, table, backup of every partition into UPDATE_DIR/b@ckup (not with
// -g, a group update), write, and on a failed write the roll-back, which
// also puts the old partitioning back when the write had re-partitioned the
// device. It reports through the update's progress record, update log and
// system log, and exits with the update's result codes:
//
//   0   done               15  backup failed    20  write failed (rolled back
//   3   UPDATE_DIR cannot  18  partition list       unless -g)
//       be entered             unreadable       19  table unreadable, or the
//   2   usage                                       images exceed the device
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "updater/common/context.h"
#include "updater/common/progress.h"
#include "updater/flash/msys.h"
#include "updater/flash/patch.h"

namespace {

int usage() {
    std::fputs("usage: msys-update [-g] TABLE UPDATE_DIR\n", stderr);
    return 2;
}

// The table must outlive the run: the working table points into it.
MSysLayout gLayout;

}  // namespace

int main(int argc, char **argv) {
    int opt;
    while ((opt = getopt(argc, argv, "g")) != -1) {
        if (opt != 'g') return usage();
        gUpdateContext.fGroupUpdate = 1;
    }
    if (argc - optind != 2) return usage();
    const char *szTable = argv[optind];
    const char *szUpdateDir = argv[optind + 1];
    const bool group = gUpdateContext.fGroupUpdate != 0;

    XETO_LOG_ERR("Start of the single-device flash update...");
    UPDTSetProgress('A', 0);
    UPDTLogTrim();
    UPDTLog("Start of the update...");

    char stage = 'A';
    int rc = 0;
    int fRepartitioned = 0;
    FisEntry entries[kMSysPartitions] = {};
    char szWhy[256];

    if (UPDTMSysReadLayout(szTable, &gLayout, szWhy, sizeof szWhy) != 0) {
        XETO_LOG_ERR("fail to read the layout table %s: %s", szTable, szWhy);
        std::fprintf(stderr, "msys-update: %s: %s\n", szTable, szWhy);
        rc = 19;
        goto report;
    }
    if (!xeto::FormatInto(gszUpdateDir, "%s", szUpdateDir) || chdir(gszUpdateDir) != 0 ||
        getcwd(gszUpdateDir, sizeof gszUpdateDir) == nullptr) {
        XETO_LOG_ERR("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
        rc = 3;
        goto report;
    }
    UPDTSetProgress('A', 10);
    if (UPDTMSysSelectPatchTable(&gLayout) != kMSysPartitions) {
        rc = 19;
        goto report;
    }

    stage = 'P';
    UPDTSetProgress('P', 0);
    if (UPDTMSysGetPartitionInfo(entries) != kMSysPartitions) {
        XETO_LOG_ERR("fail to get partition info");
        rc = 18;
        goto report;
    }
    XETO_LOG_ERR("number of partitions = [%d]", kMSysPartitions);
    for (const FisEntry &e : entries) {
        char name[17];
        FisEntryName(&e, name);
        XETO_LOG_ERR("[%s]  0x%08lX  0x%08lX  0x%08lX\n", name,
                     static_cast<unsigned long>(e.flash_base), static_cast<unsigned long>(e.size),
                     static_cast<unsigned long>(e.data_length));
    }
    UPDTSetProgress('P', 10);
    if (UPDTMSysInitPatchInfo(entries, kMSysPartitions) != 0) {
        XETO_LOG_ERR("fail to initialize patch info ");
        rc = 19;
        goto report;
    }
    UPDTSetProgress('P', 20);
    if (!group && UPDTBackupOldPartition(entries, kMSysPartitions) != 0) {
        XETO_LOG_ERR("fail to backup old patch info ");
        rc = 15;
        goto report;
    }
    UPDTSetProgress('P', 60);
    if (UPDTMSysDoPatch(entries, kMSysPartitions, &fRepartitioned) != 0) {
        XETO_LOG_ERR("fail to patch new binaries!!");
        rc = 20;
        if (!group && UPDTMSysRollBack(entries, kMSysPartitions, fRepartitioned) != 0) {
            // The saved partitions are now the only copy of the old images:
            // they stay for a restore by hand.
            XETO_LOG_ERR("UPDTMSysRollBack() fail");
            goto report;
        }
    } else {
        UPDTSetProgress('P', 100);
        UPDTSetProgress('R', 0);
        stage = 'R';
        XETO_LOG_ERR("Congratulation!! The update has been completed!!");
        UPDTLog("Congratulation!! The update has been completed!!");
    }

    {
        char szBackup[sizeof gszUpdateDir + sizeof kPartitionBackupDir];
        if (xeto::JoinPath(szBackup, gszUpdateDir, kPartitionBackupDir)) {
            const int rmRc = CORAProcExec("/bin/rm", "-rf", szBackup);
            if (rmRc != 0) XETO_LOG_ERR("fail to remove %s [%d]", szBackup, rmRc);
        }
    }

report:
    if (rc != 0) {
        char line[64];
        if (xeto::FormatInto(line, "Failed to accomplish the update! (errno = %d)", rc)) {
            XETO_LOG_ERR("%s", line);
            UPDTLog(line);
        }
        std::fprintf(stderr, "msys-update: failed with code %d (see the system log)\n", rc);
    }
    UPDTSetProgress(stage, -rc);
    return rc;
}
