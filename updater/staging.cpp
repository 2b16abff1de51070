// Staging of the root-filesystem archive, the add-on packages and the index
// database on the data volume, where the next boot picks them up, and the
// backup of the system image files onto the system disk for a later system
// migration.
//
// The archive is decompressed now when asked to (-x) or when the volume has
// room for it; otherwise it is only moved, so that a short volume still gets
// its update. The decompression runs in a child process while this process
// reports how far the target has grown, once a second; the child's end is
// noticed at once rather than at the next whole second. Whatever fails while
// staging the archive removes what this run may have left on the volume, so
// the next boot never finds a half-written archive. The image backup is a
// convenience for system migration: its failures are logged and ignored.
//
// The update directory and the volume come from the command line and the
// program path, so every command line quotes them. Sizes go through the
// 64-bit stat calls: on a 32-bit build the plain ones fail on a data volume
// of more than 2^32 blocks and on an archive of more than 2 GiB.
#include "updater/staging.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"
#include "core/shell_quote.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"
#include "updater/common/progress.h"
#include "updater/root_partition.h"

namespace {

constexpr char kArchive[] = "hda1.tgz";
constexpr char kPackages[] = "packages";
constexpr char kIndexdb[] = "indexdb.tgz";
constexpr char kBackupCksum[] = "boot_cksum.xeto";
constexpr const char *kPatchFiles[] = {"zImage", "rd.bin", "updater", "VERSION"};
constexpr int64_t kMarginKiB = 10240;
// The last 'C' value of staging; the decompression reports its share of it.
constexpr int kStagedProgress = 70;
constexpr size_t kPathMax = 4096;
constexpr size_t kBackupPathMax = 1024;
constexpr std::chrono::milliseconds kProgressPeriod{1000};
constexpr std::chrono::milliseconds kWaitStep{10};

bool exists(const char *path) {
    struct stat64 st;
    return stat64(path, &st) == 0;
}

// Runs `cmd` through the shell and gives its exit status (-1 when it could
// not be run or a signal ended it).
int shell_status(const xeto::ShellCommand &cmd) {
    if (!cmd.ok()) return -1;
    char sh[] = "sh";
    char dashC[] = "-c";
    char *const argv[] = {sh, dashC, const_cast<char *>(cmd.c_str()), nullptr};
    return CORAProcExecv("/bin/sh", argv, 1);
}

// Runs `cmd` with UPDTExecute and logs the staging's failure line.
bool execute_logged(const xeto::ShellCommand &cmd) {
    if (cmd.ok() && UPDTExecute(cmd.c_str()) == 0) return true;
    XETO_LOG_ERR("UPDTExecute(%s) fail.", cmd.ok() ? cmd.c_str() : "(command line too long)");
    return false;
}

// Decide between decompressing and moving from the free space of the volume.
bool room_to_decompress(const PatchVersionInfo *patch) {
    int64_t need = 0;
    if (__builtin_add_overflow(patch->extractSize, patch->packageExtractSize, &need) ||
        __builtin_add_overflow(need, patch->indexdbExtractSize, &need)) {
        // Sizes that do not even add up cannot fit anywhere.
        need = INT64_MAX - kMarginKiB;
    }
    if (need < 1) {
        XETO_LOG_ERR("Bad parameters %lld", static_cast<long long>(need));
        return false;
    }
    struct statfs64 fs;
    if (statfs64(gszVolumePath, &fs) != 0) {
        XETO_LOG_ERR("Failed to statfs %s [%m]", gszVolumePath);
        return false;
    }
    const unsigned long long freeKiB = static_cast<unsigned long long>(fs.f_bsize) *
                                       static_cast<unsigned long long>(fs.f_bavail) / 1024;
    if (static_cast<unsigned long long>(need) + (kMarginKiB - 1) < freeKiB) return true;
    XETO_LOG_ERR("Require %llu KB > free space %llu KB",
                 static_cast<unsigned long long>(need) + kMarginKiB, freeKiB);
    return false;
}

enum class ChildState { kRunning, kEnded, kLost };

// Waits at most `budget` for child `pid` to end, looking every few
// milliseconds, so that its end is seen at once. kEnded with *status set.
ChildState wait_child(pid_t pid, int *status, std::chrono::milliseconds budget) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return ChildState::kEnded;
        if (r < 0 && errno != EINTR) return ChildState::kLost;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return ChildState::kRunning;
        const auto step = std::min<std::chrono::steady_clock::duration>(left, kWaitStep);
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(step).count();
        struct timespec ts = {static_cast<time_t>(ns / 1000000000),
                              static_cast<long>(ns % 1000000000)};
        nanosleep(&ts, nullptr);
    }
}

// The 'C' value for a target of `sizeKiB` out of `expectKiB`: the share of
// 70 that the target has reached (more once it outgrows the estimate).
int32_t decompress_progress(int64_t sizeKiB, int64_t expectKiB) {
    // Without an estimate there is no share to show.
    if (expectKiB <= 0) return 0;
    int64_t percent = sizeKiB * 100 / expectKiB;
    if (percent > INT32_MAX) percent = INT32_MAX;
    const int64_t value = percent * kStagedProgress / 100;
    return static_cast<int32_t>(value);
}

// Decompresses the archive into `target` in a child process, writing 'C'
// progress while it runs. True when the child exited with status 0.
bool decompress(const char *source, const char *target, int64_t expectKiB) {
    xeto::ShellCommand cmd("/usr/bin/xz -cd ");
    cmd.Arg(source);
    // The log names the output as the redirection it stands for.
    xeto::ShellCommand shown("/usr/bin/xz -cd ");
    shown.Arg(source).Raw(" > ").Arg(target);
    if (!cmd.ok() || !shown.ok()) {
        XETO_LOG_ERR("UPDTExecute(%s) fail.", "(command line too long)");
        return false;
    }
    // The target is created afresh by this process and handed to the
    // decompression as its output: whatever lay under its name (a link to a
    // system file above all) is never written through.
    xeto::UniqueFd out(UPDTCreateFresh(target));
    if (!out || fchmod(out.get(), 0644) != 0) {
        XETO_LOG_ERR("create %s fail [%m]", target);
        return false;
    }
    // A caller that ignores SIGCHLD would lose the decompression's status.
    const xeto::ChildWaitable waitable;
    const int pid = CORAProcFork();
    if (pid < 0) {
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        XETO_LOG_ERR("CORAProcFork fail" XETO_ERR_FMT, XETO_ERR_ARGS);
        return false;
    }
    if (pid == 0) {
        if (dup2(out.get(), STDOUT_FILENO) < 0) _exit(1);
        if (UPDTExecute(cmd.c_str()) == 0) _exit(0);
        XETO_LOG_ERR("UPDTExecute(%s) fail.", shown.c_str());
        _exit(1);
    }

    // At least one record, also when the child is done before it is first
    // looked at (a damaged archive fails at once): the stage's progress must
    // not depend on how fast the child ran.
    int64_t sizeKiB = 0;
    int status = 0;
    ChildState state = ChildState::kRunning;
    do {
        // A target that cannot be examined keeps the last size seen.
        struct stat64 st;
        if (stat64(target, &st) == 0) sizeKiB = static_cast<int64_t>(st.st_size) / 1024;
        UPDTSetProgress('C', decompress_progress(sizeKiB, expectKiB));
        state = wait_child(pid, &status, kProgressPeriod);
    } while (state == ChildState::kRunning);
    if (state == ChildState::kLost) {
        XETO_LOG_ERR("lost the decompression process %d: %m", pid);
        return false;
    }
    if (WIFSIGNALED(status)) {
        XETO_LOG_ERR("decompression process %d ended by signal %d", pid, WTERMSIG(status));
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The tools a group install needs, taken from the decompressed archive.
bool extract_group_tools(const char *tar) {
    XETO_LOG_ERR("Get tools for group install");
    xeto::ShellCommand tools("/bin/tar -xf ");
    tools.Arg(tar).Raw(" -C ").Arg(gszVolumePath).Raw(" sbin/lvm usr/xeto/bin/spacetool");
    if (!execute_logged(tools)) return false;
    // Volumes without device-mapper support do without the module.
    xeto::ShellCommand module("/bin/tar -xf ");
    module.Arg(tar).Raw(" -C ").Arg(gszVolumePath).Raw(" lib/modules/dm-mod.ko");
    if (module.ok()) (void)UPDTExecute(module.c_str());
    return true;
}

// Removes the staged item `name` of an earlier run from the volume.
void remove_staged(const char *name) {
    char path[kPathMax];
    if (!xeto::JoinPath(path, gszVolumePath, name) || !exists(path)) return;
    struct stat64 st;
    if (lstat64(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (CORAProcExec("/bin/rm", "-rf", path) != 0) XETO_LOG_ERR("remove %s fail [%m]", path);
    } else if (unlink(path) != 0) {
        XETO_LOG_ERR("unlink %s fail [%m]", path);
    }
}

// Decompresses or moves the archive. False when it could not be staged.
// An archive of the other form left by an earlier run goes first: the next
// boot must not take an old root filesystem for the new one.
bool stage_archive(int fDecompress, const PatchVersionInfo *patch) {
    char source[kPathMax];
    char tar[kPathMax];
    if (!xeto::JoinPath(source, gszUpdateDir, kArchive) ||
        !xeto::JoinPath(tar, gszVolumePath, kStagedTar)) {
        return false;
    }
    if (fDecompress || room_to_decompress(patch)) {
        XETO_LOG_ERR("Decompress hda1.tgz to XetoUpgrade.tar");
        remove_staged(kStagedTarGz);
        remove_staged(kStagedTar);
        if (!decompress(source, tar, patch->extractSize)) return false;
        return !exists(kGroupInstallLock) || extract_group_tools(tar);
    }
    XETO_LOG_ERR("Move hda1.tgz to XetoUpgrade.tar.gz");
    remove_staged(kStagedTar);
    // "mv" onto a folder would move the archive into it.
    remove_staged(kStagedTarGz);
    char gz[kPathMax];
    if (!xeto::JoinPath(gz, gszVolumePath, kStagedTarGz)) return false;
    xeto::ShellCommand mv("/bin/mv -f ");
    mv.Arg(source).Raw(" ").Arg(gz);
    return execute_logged(mv);
}

// Moves "packages" or "indexdb.tgz" to its staged name, if the package has
// it; a failure only logs `failText`. A staged folder of an earlier run is
// removed first: "mv" would move the new one into it, where the next boot
// does not look.
void stage_extra(const char *name, const char *staged, const char *failText) {
    char source[kPathMax];
    char target[kPathMax];
    if (!xeto::JoinPath(source, gszUpdateDir, name) || !exists(source)) return;
    if (!xeto::JoinPath(target, gszVolumePath, staged)) return;
    remove_staged(staged);
    xeto::ShellCommand mv("/bin/mv -f ");
    mv.Arg(source).Raw(" ").Arg(target);
    if (!mv.ok() || UPDTExecute(mv.c_str()) != 0) XETO_LOG_ERR("%s", failText);
}

// Removes whatever a failed staging may have left on the volume.
void clean_volume() {
    char path[kPathMax];
    for (const char *name : {kStagedTar, kStagedTarGz}) {
        if (xeto::JoinPath(path, gszVolumePath, name) && exists(path) && unlink(path) != 0) {
            XETO_LOG_ERR("unlink %s fail [%m]", path);
        }
    }
    if (xeto::JoinPath(path, gszVolumePath, kStagedPackages) && exists(path) &&
        CORAProcExec("/bin/rm", "-rf", path) != 0) {
        XETO_LOG_ERR("remove %s fail [%m]", path);
    }
    XETO_LOG_ERR("Fail to move/extract hda1 and packages!!");
}

// Free bytes on "/tmpRoot" minus the files to back up, logged when short.
// False when the file system cannot be asked.
bool backup_space_known(const char *names, int count) {
    struct statfs64 fs;
    if (statfs64(kDiskRoot, &fs) != 0) {
        XETO_LOG_ERR("failed to statfs %s", kDiskRoot);
        XETO_LOG_ERR("not enough space for backup xeto image.");
        return false;
    }
    int64_t left = static_cast<int64_t>(fs.f_bsize) * static_cast<int64_t>(fs.f_bavail);
    for (int i = 0; i < count; ++i) {
        const char *name = names + static_cast<size_t>(i) * kPatchFileSlot;
        struct stat64 st;
        if (stat64(name, &st) != 0) {
            // Without its size the sum says nothing; the copy below fails
            // on the same file and stops the backup there.
            XETO_LOG_ERR("can't stat file %s", name);
            return true;
        }
        left -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (left < 0) XETO_LOG_ERR("not enough space.");
    return true;
}

// Copies the image files of the update directory (the current directory) to
// "/tmpRoot/.xeto/patch"; "/tmpRoot" is mounted. Failures are logged.
void backup_images_to_root(const char *names, int count) {
    char dir[kBackupPathMax];
    if (!xeto::FormatInto(dir, "%s%s", kDiskRoot, kPatchBackupDir)) return;
    if (!backup_space_known(names, count)) return;

    xeto::ShellCommand clear("/bin/rm -rf ", kBackupPathMax);
    clear.Arg(dir);
    int rc = shell_status(clear);
    if (rc != 0) XETO_LOG_ERR("fail to clear xeto boot folder (%s). WEXITSTATUS()=%d", dir, rc);

    xeto::ShellCommand mkdir("/bin/mkdir -p ", kBackupPathMax);
    mkdir.Arg(dir);
    rc = shell_status(mkdir);
    if (rc != 0) {
        XETO_LOG_ERR("fail to create xeto boot folder (%s). WEXITSTATUS()=%d", dir, rc);
        XETO_LOG_ERR("fail to make xeto boot folder (%s).", dir);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const char *name = names + static_cast<size_t>(i) * kPatchFileSlot;
        xeto::ShellCommand cp("/bin/cp -f ", kBackupPathMax);
        cp.Arg(name).Raw(" ").Arg(dir);
        rc = shell_status(cp);
        if (rc != 0) {
            XETO_LOG_ERR("fail to backup image files. file(%s), to path(%s), WEXITSTATUS()=%d",
                         name, dir, rc);
            XETO_LOG_ERR("fail to back up image to %s", dir);
            return;
        }
    }
    XETO_LOG_ERR("successfully backup image for System Migration in path (%s).", dir);
}

// The image backup for a later system migration. Never fails the staging.
void backup_images() {
    char names[16 * kPatchFileSlot] = {};
    int count = 0;
    if (system_patch_file_get(names, sizeof names, &count) != 0) {
        XETO_LOG_ERR("fail to get system patch file names");
    } else {
        char dev[256];
        if (disk_sys_device_path_get(dev, sizeof dev) != 0 || MountRootPartition(dev) != 0) {
            XETO_LOG_ERR("fail to mount root partition at %s", kDiskRoot);
        } else {
            backup_images_to_root(names, count);
        }
    }
    (void)UmountRootPartition();
}

}  // namespace

int system_patch_file_get(char *buf, size_t cbBuf, int *pCount) {
    if (buf == nullptr || cbBuf == 0 || pCount == nullptr) {
        XETO_LOG_ERR("parameter cannot be NULL");
        return -1;
    }
    const size_t slots = cbBuf / kPatchFileSlot;
    int count = 0;
    auto add = [&](const char *name) {
        if (static_cast<size_t>(count) >= slots) return;
        char *slot = buf + static_cast<size_t>(count) * kPatchFileSlot;
        std::memset(slot, 0, kPatchFileSlot);
        std::snprintf(slot, kPatchFileSlot, "%s", name);
        ++count;
    };
    for (const char *name : kPatchFiles) add(name);
    if (manutil_is_usb_boot() != 0) add(kBackupCksum);
    *pCount = count;
    return 0;
}

int UPDTStageRootfs(int fDecompress, const PatchVersionInfo *patch) {
    CORA_CHECK_ARG(patch != nullptr, -1);
    CORA_CHECK_ARG(gszUpdateDir[0] != '\0' && gszVolumePath[0] != '\0', -1);

    char archive[kPathMax];
    if (!xeto::JoinPath(archive, gszUpdateDir, kArchive)) return -1;
    if (exists(archive) && !stage_archive(fDecompress, patch)) {
        clean_volume();
        return -1;
    }
    UPDTSetProgress('C', kStagedProgress);

    char text[kPathMax];
    std::snprintf(text, sizeof text, "mv packages to %s/%s fail.", gszVolumePath, kStagedPackages);
    stage_extra(kPackages, kStagedPackages, text);
    std::snprintf(text, sizeof text, "mv indexdb.tgz to %s/%s fail.", gszVolumePath,
                  kStagedIndexdb);
    stage_extra(kIndexdb, kStagedIndexdb, text);

    backup_images();
    return 0;
}
