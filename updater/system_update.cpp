// The system update: one straight sequence of stages, read top to bottom.
//
//   U1  platform and patch table     U7  boot-loader check script
//   U2  keep the starting directory  U8  boot partition (boot-partition platform)
//   U3  enter the update directory   U9  flash partitions (junior platform)
//   U4  analyse the package          U10 stage the root filesystem
//   U5  reserve the MTD buffer       U11 migrate the running build's configuration
//   U6  start patching               U12 success lines, U13 roll back when needed
//
// On the junior platform the flash is written only after every partition is
// saved in "b@ckup" and "update.journal" says so (a group update too: it
// writes the same partitions and is cut off the same way); a run that finds
// a journal takes over the interrupted run (finishes it or rolls it back
// from its copy) before anything else. Both go only once an update or a
// roll-back has completed: a failed roll-back leaves them for the next run
// (or a restore by hand). On the boot-partition platform the saved images
// have their own record in "xetob@ckup", which goes at the same point.
//
// A failure jumps to the roll-back or to the end. The end always releases the
// MTD driver buffer, frees the partition list, returns to the starting
// directory and writes the final progress record: the letter of the stage in
// which the run stopped and the negated result code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"
#include "updater/boot_patch.h"
#include "updater/boot_stage.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"
#include "updater/common/message.h"
#include "updater/common/progress.h"
#include "updater/flash/mtd.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_adjust.h"
#include "updater/flash/patch_info.h"
#include "updater/flash/patch_journal.h"
#include "updater/migration/update_steps.h"
#include "updater/staging.h"
#include "updater/system_update.h"
#include "updater/version.h"

namespace {

constexpr char kUbootScript[] = "uboot_do_upd.sh";
constexpr char kBackupDir[] = "b@ckup";
constexpr char kMsgReboot[] = "Please reboot the system and upgrade immediately.";
constexpr char kMsgBadDirectory[] =
    "The flash partition table is inconsistent (partitions overlap or leave the flash). "
    "The update was not started.";
constexpr char kMsgBadJournal[] =
    "An interrupted update left a journal that cannot be used. The update was not started.";

// State of one run, owned by the sequence and released by its end.
struct Run {
    const UpdateOptions *opt;
    char stage = 'A';
    int rc = 0;
    xeto::UniqueFd startDir;
    xeto::UniqueMalloc<FisEntry> partitions;  // FIS directory image
    int partitionBytes = 0;
    PatchVersionInfo patch{};
    // The boot partition's images are to be put back: they did not verify,
    // or the system staged for them failed.
    bool fRestoreBoot = false;
    // "update.journal" of this run (or of the interrupted run it took over)
    // is on the disk: it goes only with an update or roll-back completed.
    bool fJournal = false;

    bool group() const { return gUpdateContext.fGroupUpdate != 0; }
    int partitionCount() const { return partitionBytes / static_cast<int>(sizeof(FisEntry)); }
    const FisEntry *fis() const { return partitions.get(); }
};

// U3: the update directory is where the program itself lies.
int enter_update_dir(const char *programPath) {
    const char *slash = programPath ? std::strrchr(programPath, '/') : nullptr;
    bool fit;
    if (slash == nullptr) {
        fit = xeto::FormatInto(gszUpdateDir, "%s/upd@te", gszVolumePath);
    } else {
        // "/updater" lies in "/", not in "".
        const int len = slash == programPath ? 1 : static_cast<int>(slash - programPath);
        fit = xeto::FormatInto(gszUpdateDir, "%.*s", len, programPath);
    }
    // A path that does not fit the buffer would name another directory.
    if (!fit) errno = ENAMETOOLONG;
    if (!fit || chdir(gszUpdateDir) != 0 || getcwd(gszUpdateDir, sizeof gszUpdateDir) == nullptr) {
        XETO_LOG_ERR("fail to chdir, errno = %d, %s", errno, std::strerror(errno));
        return 3;
    }
    return 0;
}

// The kernel's MTD driver buffer, reserved (1) or released (0). A kernel
// without the call (ENOSYS) needs no buffer: logged, not failed. Any other
// failure asks the user to reboot first. 0 or 23.
int mtd_driver_buffer(int reserve) {
    if (XETOMTDDriverBuffer(reserve) == 0) return 0;
    const int err = errno;
    XETO_LOG_ERR("fail to malloc mtd driver buffer, error = %d, %s", err, std::strerror(err));
    if (err == ENOSYS) return 0;
    UPDTSetMessage(kMsgReboot);
    return 23;
}

// U7: the package's own boot-loader script, when it carries one. Only a
// failure to run it counts; its exit status is the script's business.
int run_uboot_check_script() {
    struct stat st;
    if (stat(kUbootScript, &st) != 0) {
        XETO_LOG_ERR("%s(%d): Skip bootloader update, no %s exists", "XETORedBootUpdCheckAndApply",
                     __LINE__, kUbootScript);
        return 0;
    }
    xeto::ShellCommand cmd(256);
    cmd.Raw("/bin/sh ").Arg(kUbootScript);
    if (!cmd.ok() || std::system(cmd.c_str()) < 0) {
        XETO_LOG_ERR("%s(%d):Execute %s Error", "XETORedBootUpdCheckAndApply", __LINE__,
                     kUbootScript);
        XETO_LOG_ERR("fail to check if the uboot update is needed");
        return -1;
    }
    return 0;
}

// A roll-back that failed leaves partitions erased or half written: the
// saved copies in "b@ckup" stay, and the log, the update log and the message
// file say where they are, so that the flash can be restored by hand.
void keep_backup() {
    char backup[300];
    if (!xeto::JoinPath(backup, gszUpdateDir, kBackupDir)) return;
    char line[400];
    std::snprintf(line, sizeof line,
                  "The roll-back failed: the old flash partitions are kept in %s", backup);
    XETO_LOG_ERR("%s", line);
    UPDTLog(line);
    std::snprintf(line, sizeof line,
                  "The update failed and the old system could not be restored. Do not reboot; "
                  "its copy is kept in %s.",
                  backup);
    UPDTSetMessage(line);
}

// U9: the FIS directory as the flash holds it now, into run.partitions. 0,
// 18 or 21.
int read_fis_directory(Run &run) {
    run.partitions.reset();
    if (XETOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &run.partitionBytes) < 0) {
        XETO_LOG_ERR("fail to get partition info");
        return 18;
    }
    // A directory with no entries still gets a block, so that the list
    // is never null for the engine.
    run.partitions.reset(
        static_cast<FisEntry *>(std::malloc(run.partitionBytes > 0 ? run.partitionBytes : 1)));
    if (!run.partitions) {
        XETO_LOG_ERR("malloc fail, errno = %d, %s", errno, std::strerror(errno));
        return 21;
    }
    if (XETOMTDGetPartitionInfo(gszDevMtdPartition, run.partitions.get(), run.partitionBytes,
                                &run.partitionBytes) < 0) {
        XETO_LOG_ERR("fail to get partition info");
        return 18;
    }
    XETO_LOG_ERR("number of partitions = [%d]", run.partitionCount());
    for (int i = 0; i < run.partitionCount(); ++i) {
        const FisEntry &e = run.fis()[i];
        char name[17];
        FisEntryName(&e, name);
        XETO_LOG_ERR("[%s]  0x%08lX  0x%08lX  0x%08lX\n", name,
                     static_cast<unsigned long>(e.flash_base), static_cast<unsigned long>(e.size),
                     static_cast<unsigned long>(e.data_length));
    }
    return 0;
}

// The table of the partitions to write: rows from the directory and the
// package, then the blocks re-balanced where an image outgrew its
// partition. Nothing is written yet, so a failure needs no roll-back. 0, 19
// or 20.
int plan_partitions(Run &run) {
    if (UPDTInitPatchInfo(run.fis(), run.partitionCount()) != 0) {
        XETO_LOG_ERR("fail to initialize patch info ");
        return 19;
    }
    const int rows = std::clamp(gUpdateContext.nPatchEntries, 0, kPatchInfoMax);
    if (UPDTBalancePatchTable(gPatchInfo, rows) != 0) {
        XETO_LOG_ERR("fail to patch new binaries!!");
        return 20;
    }
    return 0;
}

void remove_backup_dir() {
    char backup[300];
    // Never remove a cut path: it would name another directory.
    const int rmRc = xeto::JoinPath(backup, gszUpdateDir, kBackupDir)
                         ? CORAProcExec("/bin/rm", "-rf", backup)
                         : -1;
    if (rmRc != 0) XETO_LOG_ERR("fail to remove %s [%d]", backup, rmRc);
}

enum class Takeover {
    kNone,    // no interrupted update: plan from the flash as it is
    kResume,  // same package, same plan: write the partitions again
    kUndone,  // the interrupted update was rolled back: start afresh
    kFailed,  // run.rc set; the journal and "b@ckup" stay
};

// An earlier run left its journal: it was cut off after it began to write
// the flash, and the directory the flash holds now may be half old, half
// new. Its "b@ckup" is the only whole copy of the old flash and stays; the
// plan comes from the journal's old directory. When this package plans the
// same table, the update is written again from the start; otherwise (another
// package, or the earlier run was already rolling back) the earlier run's
// changes are rolled back from its copy and the update starts afresh.
Takeover take_over_interrupted(Run &run) {
    std::unique_ptr<UpdateJournal> journal(new (std::nothrow) UpdateJournal);
    if (!journal) {
        run.rc = 21;
        return Takeover::kFailed;
    }
    const int found = UPDTJournalRead(journal.get());
    if (found == 0) return Takeover::kNone;
    if (found < 0) {
        XETO_LOG_ERR("the journal of an interrupted update cannot be used");
        UPDTSetMessage(kMsgBadJournal);
        run.rc = 19;
        return Takeover::kFailed;
    }
    XETO_LOG_ERR("taking over an interrupted update (stage %s)", journal->stage);
    UPDTLog("Taking over an interrupted update.");
    run.partitionBytes = journal->count * static_cast<int>(sizeof(FisEntry));
    run.partitions.reset(static_cast<FisEntry *>(std::malloc(run.partitionBytes)));
    if (!run.partitions) {
        run.rc = 21;
        return Takeover::kFailed;
    }
    std::memcpy(run.partitions.get(), journal->entries, run.partitionBytes);
    run.fJournal = true;
    if (UPDTCheckFisDirectory(run.fis(), run.partitionCount()) != 0) {
        UPDTSetMessage(kMsgBadJournal);
        run.rc = 19;
        return Takeover::kFailed;
    }
    UPDTResumeFromBackup();
    if (std::strcmp(journal->stage, kJournalStagePatch) == 0 && plan_partitions(run) == 0 &&
        UPDTJournalSamePlan(journal.get())) {
        return Takeover::kResume;
    }

    UPDTJournalLoadPlan(journal.get());
    if (UPDTJournalWrite(run.fis(), run.partitionCount(), kJournalStageRollBack) != 0) {
        XETO_LOG_ERR("fail to write the update journal");
    }
    if (UPDTRollBack(run.fis(), run.partitionCount()) != 0) {
        XETO_LOG_ERR("UPDTRollBack() fail");
        keep_backup();
        run.rc = 20;
        return Takeover::kFailed;
    }
    if (UPDTJournalRemove() != 0) {
        run.rc = 20;
        return Takeover::kFailed;
    }
    run.fJournal = false;
    remove_backup_dir();
    XETO_LOG_ERR("the interrupted update was rolled back");
    UPDTLog("The interrupted update was rolled back.");
    return Takeover::kUndone;
}

// Package files read by name besides the images of the patch table.
constexpr const char *kPackageFiles[] = {"VERSION", "RedBoot.msys", "checksum.xeto", "hda1.tgz",
                                         "indexdb.tgz"};

// Refuses `name` in the update directory (the current one) when it is there
// as anything but a regular file: a link could name any file of the system,
// a FIFO would hang the run, a device or folder is no image. A missing file
// is left to the stage that needs it. 0 or 7.
int check_package_file(const char *name) {
    struct stat st;
    if (lstat(name, &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return 0;
    XETO_LOG_ERR("package file %s/%s is not a regular file", gszUpdateDir, name);
    char text[128];
    if (xeto::FormatInto(text, "Invalid update package: %s is not a regular file.", name)) {
        UPDTSetMessage(text);
    }
    return 7;
}

// Every file of the package is checked before anything is written.
int check_package_files() {
    for (int i = 0; i < gUpdateContext.nPatchEntries && i < kPatchInfoMax; ++i) {
        if (gPatchInfo[i].file != nullptr && check_package_file(gPatchInfo[i].file) != 0) return 7;
    }
    for (const char *name : kPackageFiles) {
        if (check_package_file(name) != 0) return 7;
    }
    return 0;
}

}  // namespace

int UPDTSystemUpdate(const UpdateOptions *opt) {
    if (opt == nullptr) return -1;
    Run run;
    run.opt = opt;
    const bool group = gUpdateContext.fGroupUpdate != 0;

    // U1
    UPDTSelectPatchTable(opt->fUsbBoot);

    // U2
    run.startDir.reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!run.startDir) {
        XETO_LOG_ERR("fail to open current directory. errno=%d, %s", errno, std::strerror(errno));
        run.rc = 1;
        goto report;
    }

    // U3
    run.rc = enter_update_dir(opt->programPath);
    if (run.rc != 0) goto end;
    UPDTSetProgress('A', 10);
    run.rc = check_package_files();
    if (run.rc != 0) goto end;

    // U4
    if (!group && !opt->fRunR) {
        run.rc = UPDTAnalyzePackage(gUpdateContext.fNetworkInstall, &run.patch);
        if (run.rc != 0) {
            XETO_LOG_ERR("fail to analyze, error = %d, %s", run.rc, std::strerror(errno));
            goto end;
        }
        UPDTSetProgress('A', 100);
    }

    // U5
    run.rc = mtd_driver_buffer(1);
    if (run.rc != 0) goto end;

    // U6
    run.stage = 'P';
    UPDTSetProgress('P', 0);

    // U7
    if (run_uboot_check_script() != 0) {
        run.rc = 19;
        goto end;
    }

    if (opt->fUsbBoot) {
        // U8
        switch (UPDTPatchBootPartition(opt->fRunR, &run.rc)) {
            case BOOT_PATCH_CONTINUE:
                break;
            case BOOT_PATCH_END:
                goto end;
            case BOOT_PATCH_ROLLBACK:
                run.fRestoreBoot = true;
                goto rollback;
        }
    } else {
        // U9
    read_directory:
        run.rc = read_fis_directory(run);
        if (run.rc != 0) goto end;
        UPDTSetProgress('P', 10);
        switch (take_over_interrupted(run)) {
            case Takeover::kNone:
                break;
            case Takeover::kResume:
                goto write_partitions;
            case Takeover::kUndone:
                goto read_directory;
            case Takeover::kFailed:
                goto end;
        }
        if (UPDTCheckFisDirectory(run.fis(), run.partitionCount()) != 0) {
            XETO_LOG_ERR("the FIS directory overlaps itself or leaves the flash");
            UPDTSetMessage(kMsgBadDirectory);
            run.rc = 19;
            goto end;
        }
        run.rc = plan_partitions(run);
        if (run.rc != 0) goto end;
        UPDTSetProgress('P', 20);
        if (UPDTBackupOldPartition(run.fis(), run.partitionCount()) != 0) {
            XETO_LOG_ERR("fail to backup old patch info ");
            run.rc = 15;
            goto end;
        }
        // Before the first flash operation: a run cut off from here on is
        // finished or undone by the next one.
        if (UPDTJournalWrite(run.fis(), run.partitionCount(), kJournalStagePatch) != 0) {
            XETO_LOG_ERR("fail to write the update journal");
            run.rc = 15;
            goto remove_backup;
        }
        run.fJournal = true;
    write_partitions:
        UPDTSetProgress('P', 60);
        if (UPDTDoPatch(run.fis(), run.partitionCount()) != 0) {
            XETO_LOG_ERR("fail to patch new binaries!!");
            run.rc = 20;
            goto rollback;
        }
        UPDTSetProgress('P', 100);
        run.rc = 0;
    }

    // U10
    run.stage = 'C';
    UPDTSetProgress('C', 0);
    if (!group && !opt->fRunR && UPDTStageRootfs(opt->fDecompress, &run.patch) != 0) {
        run.rc = 26;
        run.fRestoreBoot = true;
        goto rollback;
    }

    // U11
    if (!gUpdateContext.fNetworkInstall && !group) {
        ConfigUpdateInfo info{};
        if (ConfigUpdateGetOrigInfo(kSysVersionFile, "all", &info) != 0) {
            if (run.rc != 0) goto rollback;
            goto remove_backup;
        }
        if (ConfigUpdateRunTable(info.buildNumber, info.eventCode, UpdateVersionSteps) != 0) {
            XETO_LOG_ERR("faile to do config update");
        }
    }

    // U12
    UPDTSetProgress('C', 100);
    UPDTSetProgress('R', 0);
    run.stage = 'R';
    XETO_LOG_ERR("Congratulation!! The update has been completed!!");
    UPDTLog("Congratulation!! The update has been completed!!");

    // U13
    if (run.rc == 0) goto remove_backup;

rollback:
    // R1: on the boot-partition platform only images that did not verify,
    // or whose system could not be staged, go back; a boot loader that
    // could not be replaced leaves the verified images and the staged system
    // that belongs to them. The junior platform's flash goes back from the
    // copies this run (or the run it took over) saved.
    if (opt->fUsbBoot) {
        if (run.fRestoreBoot && UPDTRollBackBootPartition() != 0) {
            // The saved images and their record stay for the next run.
            XETO_LOG_ERR("fail to roll back boot partition");
            goto end;
        }
    } else {
        if (run.fJournal &&
            UPDTJournalWrite(run.fis(), run.partitionCount(), kJournalStageRollBack) != 0) {
            XETO_LOG_ERR("fail to write the update journal");
        }
        if (UPDTRollBack(run.fis(), run.partitionCount()) != 0) {
            XETO_LOG_ERR("UPDTRollBack() fail");
            // The saved partitions are now the only copy of the old flash;
            // the journal tells the next run to restore them.
            keep_backup();
            goto end;
        }
    }

remove_backup:
    // The journal goes first: a saved copy without a journal is only
    // garbage for the next run, a journal without its copies would be a trap.
    if (run.fJournal && UPDTJournalRemove() != 0) goto end;
    if (opt->fUsbBoot && XETOBootPatchDone() != 0) goto end;
    remove_backup_dir();

end : {
    // Never remove a cut path: it would name another directory.

    // E1: also when U5 never ran.
    const int released = mtd_driver_buffer(0);
    if (released != 0) run.rc = released;
    // E2
    run.partitions.reset();
    run.partitionBytes = 0;
    // E3
    if (fchdir(run.startDir.get()) != 0) run.rc = 2;
    run.startDir.reset();
}

report:
    // E4
    if (run.rc != 0) {
        char line[64];
        std::snprintf(line, sizeof line, "Failed to accomplish the update! (errno = %d)", run.rc);
        XETO_LOG_ERR("%s", line);
        UPDTLog(line);
    }
    UPDTSetProgress(run.stage, -run.rc);
    return run.rc;
}
