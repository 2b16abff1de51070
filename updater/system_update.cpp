// The system update: one straight sequence of stages, read top to bottom.
//
//   U1  platform and patch table     U7  boot-loader check script
//   U2  keep the starting directory  U8  boot partition (boot-partition platform)
//   U3  enter the update directory   U9  flash partitions (junior platform)
//   U4  analyse the package          U10 stage the root filesystem
//   U5  reserve the MTD buffer       U11 migrate the running build's configuration
//   U6  start patching               U12 success lines, U13 roll back when needed
//
// A failure jumps to the roll-back or to the end. The end always releases the
// MTD driver buffer, frees the partition list, returns to the starting
// directory and writes the final progress record: the letter of the stage in
// which the run stopped and the negated result code.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"
#include "updater/boot_stage.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"
#include "updater/common/message.h"
#include "updater/common/progress.h"
#include "updater/flash/mtd.h"
#include "updater/flash/patch.h"
#include "updater/flash/patch_info.h"
#include "updater/migration/update_steps.h"
#include "updater/staging.h"
#include "updater/system_update.h"
#include "updater/version.h"

namespace {

constexpr char kUbootScript[] = "uboot_do_upd.sh";
constexpr char kBackupDir[] = "b@ckup";
constexpr char kMsgReboot[] = "Please reboot the system and upgrade immediately.";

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
        if (XETOMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &run.partitionBytes) < 0) {
            XETO_LOG_ERR("fail to get partition info");
            run.rc = 18;
            goto end;
        }
        // A directory with no entries still gets a block, so that the list
        // is never null for the engine.
        run.partitions.reset(
            static_cast<FisEntry *>(std::malloc(run.partitionBytes > 0 ? run.partitionBytes : 1)));
        if (!run.partitions) {
            XETO_LOG_ERR("malloc fail, errno = %d, %s", errno, std::strerror(errno));
            run.rc = 21;
            goto end;
        }
        if (XETOMTDGetPartitionInfo(gszDevMtdPartition, run.partitions.get(), run.partitionBytes,
                                    &run.partitionBytes) < 0) {
            XETO_LOG_ERR("fail to get partition info");
            run.rc = 18;
            goto end;
        }
        XETO_LOG_ERR("number of partitions = [%d]", run.partitionCount());
        for (int i = 0; i < run.partitionCount(); ++i) {
            const FisEntry &e = run.fis()[i];
            char name[17];
            FisEntryName(&e, name);
            XETO_LOG_ERR(
                "[%s]  0x%08lX  0x%08lX  0x%08lX\n", name, static_cast<unsigned long>(e.flash_base),
                static_cast<unsigned long>(e.size), static_cast<unsigned long>(e.data_length));
        }
        UPDTSetProgress('P', 10);
        if (UPDTInitPatchInfo(run.fis(), run.partitionCount()) != 0) {
            XETO_LOG_ERR("fail to initialize patch info ");
            run.rc = 19;
            goto end;
        }
        UPDTSetProgress('P', 20);
        if (!group && UPDTBackupOldPartition(run.fis(), run.partitionCount()) != 0) {
            XETO_LOG_ERR("fail to backup old patch info ");
            run.rc = 15;
            goto end;
        }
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
    // R1: a group update saved nothing to roll back to. On the boot-partition
    // platform only images that did not verify, or whose system could not be
    // staged, go back; a boot loader that could not be replaced leaves the
    // verified images and the staged system that belongs to them.
    if (!group && opt->fUsbBoot) {
        if (run.fRestoreBoot && UPDTRollBackBootPartition() != 0) {
            XETO_LOG_ERR("fail to roll back boot partition");
        }
    } else if (!group && UPDTRollBack(run.fis(), run.partitionCount()) != 0) {
        XETO_LOG_ERR("UPDTRollBack() fail");
    }

remove_backup : {
    // R2
    char backup[300];
    // Never remove a cut path: it would name another directory.
    const int rmRc = xeto::JoinPath(backup, gszUpdateDir, kBackupDir)
                         ? CORAProcExec("/bin/rm", "-rf", backup)
                         : -1;
    if (rmRc != 0) XETO_LOG_ERR("fail to remove %s [%d]", backup, rmRc);
}

end : {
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
