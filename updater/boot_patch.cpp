// The boot-image patch of the boot-partition platform: which images the
// package brings, their backup to the volume, their installation on the
// mounted boot partition with the rebuild of its checksum file, and the
// restore after a failed installation. The check of the result lives in
// boot_patch_verify.
//
// The boot partition must stay bootable whatever fails, so the steps keep a
// little record per image: whether this run saved the old copy, whether the
// partition had the image before, and whether the installation has started
// to overwrite it. The restore works from that record alone: it never puts
// back a copy that an earlier run left in "xetob@ckup" (it may belong to an
// older system), never deletes an image that was there before, and leaves
// images the installation never reached as they are. The checksum file is
// replaced in one rename, so a failure while writing it leaves the old one;
// the backup saves it with the images, and the restore puts it back with
// them once the installation has changed it.
//
// Once the copies are saved (and synced) and before the first image is
// overwritten, "install.journal" in "xetob@ckup" records what this run saved
// and which images the partition had. It goes when the install is undone or
// the update is done. A run that finds it was cut off while installing: the
// partition may hold torn images, so that run's copies are the only whole set
// of the old ones. They go back first (never replaced by what the partition
// holds now), and the update then starts afresh. The journal goes only once
// what the partition holds is on its disk (synced, or unmounted by the
// lock; synced when the unmount failed): until then a power cut can still
// leave the torn images there.
//
// The volume path comes from the command line, so every command line quotes
// its paths.
#include "updater/boot_patch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/io.h"
#include "core/line_reader.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/shell_quote.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"
#include "updater/flash/boot_lock.h"
#include "updater/flash/patch_info.h"
#include "updater/version.h"

namespace {

constexpr size_t kPathMax = 4096;
// The package's lines for the installed images are gathered here.
constexpr char kCksumRebuild[] = "/tmp/checksum.xeto.tmp";
// Beside the boot partition's checksum file, renamed over it when complete.
constexpr char kCksumNewSuffix[] = ".new";
// In the backup folder: the record of an install under way.
constexpr char kJournalFile[] = "install.journal";
constexpr char kJournalMagic[] = "xeto-boot-journal 1";

struct RowState {
    bool backedUp;  // this run saved the boot partition's copy
    bool existed;   // the boot partition had the image before it was installed
    bool touched;   // the installation has started to overwrite it
};
RowState gRowState[kPatchInfoMax];
// The boot partition's checksum file: saved by this run's backup, and
// replaced or edited by the installation.
bool gfCksumSaved = false;
bool gfCksumTouched = false;

// Rows of the table in use, or -1 when the count is not a table's.
int row_count() {
    const int n = gUpdateContext.nPatchEntries;
    return n > 0 && n <= kPatchInfoMax ? n : -1;
}

// Disk space a file takes: its allocated 512-byte blocks.
int32_t allocated(const struct stat &st) {
    const long long bytes = static_cast<long long>(st.st_blocks) * 512;
    return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

bool run(const xeto::ShellCommand &cmd) {
    return cmd.ok() && UPDTExecute(cmd.c_str()) == 0;
}

const char *text_of(const xeto::ShellCommand &cmd) {
    return cmd.ok() ? cmd.c_str() : "(command line too long)";
}

// Writes `line` and a line feed unless it ends in one. False on error.
bool put_line(FILE *f, std::string_view line) {
    if (std::fwrite(line.data(), 1, line.size(), f) != line.size()) return false;
    if (line.empty() || line.back() != '\n') return std::fputc('\n', f) != EOF;
    return true;
}

// "<volume>/xetob@ckup/<name>".
bool backup_path(char (&out)[kPathMax], const char *szName) {
    return xeto::FormatInto(out, "%s/%s/%s", gszVolumePath, kBootImageBackupDir, szName);
}

bool sync_file(const char *szPath, int flags) {
    xeto::UniqueFd fd(XETO_RETRY_EINTR(::open(szPath, flags | O_NOFOLLOW | O_CLOEXEC)));
    return fd && ::fsync(fd.get()) == 0;
}

// Records what this run saved, after syncing the copies it vouches for:
//   xeto-boot-journal 1
//   row FILE SAVED EXISTED      one per image to install (0 or 1 each)
//   cksum SAVED                 the checksum file was saved (0 or 1)
//   end
bool write_journal() {
    std::string text = std::string(kJournalMagic) + "\n";
    char path[kPathMax];
    for (int k = 0; k < row_count(); ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        if (!row.fneedupdate || row.file == nullptr) continue;
        if (gRowState[k].backedUp && (!backup_path(path, row.file) || !sync_file(path, O_RDONLY)))
            return false;
        text += "row " + std::string(row.file) + (gRowState[k].backedUp ? " 1" : " 0") +
                (gRowState[k].existed ? " 1\n" : " 0\n");
    }
    if (gfCksumSaved && (!backup_path(path, kBootCksumFile) || !sync_file(path, O_RDONLY)))
        return false;
    text += std::string("cksum ") + (gfCksumSaved ? "1" : "0") + "\nend\n";
    char dir[kPathMax], tmp[kPathMax];
    if (!backup_path(path, kJournalFile) || !xeto::FormatInto(tmp, "%s.tmp", path) ||
        !xeto::JoinPath(dir, gszVolumePath, kBootImageBackupDir)) {
        return false;
    }
    {
        xeto::UniqueFd fd(XETO_RETRY_EINTR(
            ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)));
        if (!fd || !xeto::WriteFull(fd.get(), text.data(), text.size()) || ::fsync(fd.get()) != 0) {
            ::unlink(tmp);
            return false;
        }
    }
    if (std::rename(tmp, path) != 0) {
        ::unlink(tmp);
        return false;
    }
    return sync_file(dir, O_RDONLY | O_DIRECTORY);
}

// Reads the record of an interrupted install into the row states: every
// image it names counts as touched. 1 when there is a whole one, 0 when
// there is none, -1 (logged) when it cannot be used.
int read_journal() {
    char path[kPathMax];
    if (!backup_path(path, kJournalFile)) return -1;
    xeto::UniqueFile in(std::fopen(path, "re"));
    if (!in) {
        if (errno == ENOENT) return 0;
        XETO_LOG_ERR("Failed to open %s [%m]", path);
        return -1;
    }
    xeto::LineReader lines(in.get());
    bool first = true, end = false, ok = true;
    while (ok && !end && lines.Next()) {
        std::string line(lines.Line());
        if (!line.empty() && line.back() == '\n') line.pop_back();
        if (first) {
            ok = line == kJournalMagic;
            first = false;
            continue;
        }
        char name[64];
        int saved = -1, existed = -1;
        char extra;
        if (line == "end") {
            end = true;
        } else if (std::sscanf(line.c_str(), "row %63s %d %d %c", name, &saved, &existed, &extra) ==
                       3 &&
                   (saved == 0 || saved == 1) && (existed == 0 || existed == 1)) {
            int k = 0;
            while (k < row_count() && std::strcmp(gPatchInfo[k].file, name) != 0) ++k;
            ok = k < row_count();
            if (ok) gRowState[k] = {saved == 1, existed == 1, true};
        } else if (std::sscanf(line.c_str(), "cksum %d %c", &saved, &extra) == 1 &&
                   (saved == 0 || saved == 1)) {
            gfCksumSaved = saved == 1;
            gfCksumTouched = true;
        } else {
            ok = false;
        }
    }
    if (!ok || !end || lines.Failed()) {
        XETO_LOG_ERR("%s cannot be read or is not whole", path);
        return -1;
    }
    return 1;
}

// Writes the boot partition's cached changes to its disk. The journal says
// that the partition may hold torn images; it may go only once what replaced
// them is on the disk for good, or a power cut right after would leave torn
// or new images with no record that they are not the old ones.
bool sync_boot_partition() {
    xeto::UniqueFd fd(
        XETO_RETRY_EINTR(::open(kBootMountPoint, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    return fd && ::syncfs(fd.get()) == 0;
}

int remove_journal() {
    char path[kPathMax], dir[kPathMax];
    if (!backup_path(path, kJournalFile) ||
        !xeto::JoinPath(dir, gszVolumePath, kBootImageBackupDir)) {
        return -1;
    }
    if (::unlink(path) != 0 && errno != ENOENT) {
        XETO_LOG_ERR("Failed to remove %s [%m]", path);
        return -1;
    }
    (void)sync_file(dir, O_RDONLY | O_DIRECTORY);
    return 0;
}

// The end of an update: the lock has unmounted the boot partition, which
// wrote it to its disk, unless the unmount failed (another process holds it
// busy) and the installed images may still be only in the cache. The journal
// goes once they are on the disk.
int patch_done() {
    if (XETOBootPartitionMounted() != 0 && !sync_boot_partition()) {
        XETO_LOG_ERR("Failed to sync %s [%m]", kBootMountPoint);
        return -1;
    }
    return remove_journal();
}

int restore_patch();

int init_patch() {
    const int n = row_count();
    CORA_CHECK_ARG(n > 0, -1);
    std::memset(gRowState, 0, sizeof gRowState);
    gfCksumSaved = false;
    gfCksumTouched = false;
    for (int k = 0; k < n; ++k) {
        PATCHINFO &row = gPatchInfo[k];
        CORA_CHECK_ARG(row.file != nullptr, -1);
        struct stat st;
        if (::stat(row.file, &st) == 0) {
            row.fneedupdate = 1;
            row.datalen = allocated(st);
            continue;
        }
        if (errno != ENOENT && errno != ENOTDIR) {
            XETO_LOG_ERR("%s(%d): failed to stat file %s", "XETOBootInitPatch", __LINE__, row.file);
            return -1;
        }
        row.fneedupdate = 0;
        if (row.frequired != 0) {
            XETO_LOG_ERR("Lake of %s for upgrade", row.file);
            return -1;
        }
        // Not in the package: the row describes what the boot partition holds.
        char path[kPathMax];
        if (!xeto::JoinPath(path, kBootMountPoint, row.file)) {
            XETO_LOG_ERR("Failed to stat file %s/%s", kBootMountPoint, row.file);
            return -1;
        }
        if (::stat(path, &st) == 0) {
            row.datalen = allocated(st);
        } else if (errno == ENOENT) {
            row.datalen = 0;
        } else {
            XETO_LOG_ERR("Failed to stat file %s", path);
            return -1;
        }
    }
    return 0;
}

int backup_patch() {
    const int n = row_count();
    CORA_CHECK_ARG(n > 0, -1);
    char dir[kPathMax];
    xeto::ShellCommand mkdir("/bin/mkdir -p ");
    if (!xeto::JoinPath(dir, gszVolumePath, kBootImageBackupDir) || !run(mkdir.Arg(dir))) {
        XETO_LOG_ERR("fail to create %s.", kBootImageBackupDir);
        return -1;
    }
    const int interrupted = read_journal();
    if (interrupted < 0) return -1;
    if (interrupted == 1) {
        XETO_LOG_ERR("putting back the images of an interrupted install");
        if (restore_patch() != 0) return -1;
        std::memset(gRowState, 0, sizeof gRowState);
        gfCksumSaved = false;
        gfCksumTouched = false;
    }
    for (int k = 0; k < n; ++k) {
        PATCHINFO &row = gPatchInfo[k];
        if (!row.fneedupdate || row.file == nullptr) continue;
        char src[kPathMax], dst[kPathMax];
        xeto::ShellCommand cp("cp -f ");
        const bool paths =
            xeto::JoinPath(src, kBootMountPoint, row.file) && xeto::JoinPath(dst, dir, row.file);
        if (paths) cp.Arg(src).Raw(" ").Arg(dst);
        if (paths && run(cp)) {
            gRowState[k].backedUp = true;
        } else if (row.frequired != 0) {
            XETO_LOG_ERR("fail to backup images. %s", text_of(cp));
            return -1;
        }
        // An optional image the boot partition may not have: no copy, no error.
    }
    // The checksum file that goes with the saved images; a boot partition
    // without one has nothing to save.
    char src[kPathMax], dst[kPathMax];
    struct stat st;
    if (!xeto::JoinPath(src, kBootMountPoint, kBootCksumFile) ||
        !xeto::JoinPath(dst, dir, kBootCksumFile)) {
        XETO_LOG_ERR("fail to backup images. %s", kBootCksumFile);
        return -1;
    }
    if (::lstat(src, &st) == 0) {
        xeto::ShellCommand cp("cp -f ");
        if (!run(cp.Arg(src).Raw(" ").Arg(dst))) {
            XETO_LOG_ERR("fail to backup images. %s", text_of(cp));
            return -1;
        }
        gfCksumSaved = true;
    }
    if (!write_journal()) {
        XETO_LOG_ERR("fail to backup images. %s", kJournalFile);
        return -1;
    }
    return 0;
}

// Replaces the boot partition's checksum file by szSource (the rebuilt one,
// or the saved one): a copy beside it, then one rename, so it is never seen
// half written.
bool replace_cksum_file(const char *szSource, const char *szTarget) {
    char fresh[kPathMax];
    const bool named = xeto::FormatInto(fresh, "%s%s", szTarget, kCksumNewSuffix);
    xeto::ShellCommand cp("/bin/cp -f ");
    cp.Arg(szSource).Raw(" ").Arg(named ? fresh : "");
    if (named && run(cp) && std::rename(fresh, szTarget) == 0) return true;
    XETO_LOG_ERR("Cmd [%s] fail, ret = %d [%m]", text_of(cp), -1);
    if (named) ::unlink(fresh);
    return false;
}

int install_patch(int fRunR) {
    const int n = row_count();
    CORA_CHECK_ARG(n > 0, -1);
    SysVersionInfo sys{};
    PatchVersionInfo patch{};
    int err = 0;
    if (UPDTGetSysVersion("/", &sys, &err) != 0) {
        XETO_LOG_ERR("Failed to get sys (/) info");
        return err != 0 ? err : -1;
    }
    if (UPDTGetPatchVersion(gszUpdateDir, &patch, &err) != 0) {
        XETO_LOG_ERR("Failed to get patch (%s) info", gszUpdateDir);
        return err != 0 ? err : -1;
    }
    const bool sameBuild = sys.buildNumber == patch.buildNumber;

    // The package's lines are gathered by appending redirections; the file
    // they go to is this run's own.
    xeto::UniqueFd rebuild(UPDTCreateFresh(kCksumRebuild));
    if (!rebuild) {
        XETO_LOG_ERR("Failed to open %s [%m]", kCksumRebuild);
        return -1;
    }
    rebuild.reset();
    char target[kPathMax];
    if (!xeto::JoinPath(target, kBootMountPoint, kBootCksumFile)) return -1;

    for (int k = 0; k < n; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        if (!row.fneedupdate || row.file == nullptr) continue;
        if (std::strcmp(row.file, kBootCksumFile) == 0) continue;
        if (!fRunR) {
            // Every line of the package's checksum file that names the
            // image, in any letter case.
            xeto::ShellCommand grep("/bin/grep -i ");
            grep.Arg(row.file).Raw(" ").Arg(kBootCksumFile).Raw(" >> ").Raw(kCksumRebuild);
            if (!run(grep)) {
                XETO_LOG_ERR("Fail to get checksum. [%s]", text_of(grep));
                return -1;
            }
        } else if (sameBuild) {
            gfCksumTouched = true;
            if (XETOBootReplaceLine(kBootCksumFile, target, row.file) != 0) {
                XETO_LOG_ERR("Fail to get update [%s] to checksum.xeto.", row.file);
                return -1;
            }
        }
        char image[kPathMax];
        struct stat st;
        if (!xeto::JoinPath(image, kBootMountPoint, row.file)) return -1;
        gRowState[k].existed = ::lstat(image, &st) == 0;
        gRowState[k].touched = true;
        xeto::ShellCommand cp("/bin/cp -f ");
        if (!run(cp.Arg(row.file).Raw(" ").Arg(kBootMountPoint))) {
            XETO_LOG_ERR("fail to install patch.");
            return -1;
        }
    }
    if (fRunR) return 0;
    gfCksumTouched = true;
    return replace_cksum_file(kCksumRebuild, target) ? 0 : -1;
}

int restore_patch() {
    const int n = row_count();
    CORA_CHECK_ARG(n > 0, -1);
    bool failed = false;
    for (int k = 0; k < n; ++k) {
        const PATCHINFO &row = gPatchInfo[k];
        const RowState &state = gRowState[k];
        // The installation never got to it: it is as it was.
        if (row.file == nullptr || !state.touched) continue;
        char saved[kPathMax], image[kPathMax];
        bool ok =
            xeto::FormatInto(saved, "%s/%s/%s", gszVolumePath, kBootImageBackupDir, row.file) &&
            xeto::JoinPath(image, kBootMountPoint, row.file);
        if (ok && state.backedUp && ::access(saved, F_OK) == 0) {
            xeto::ShellCommand cp("/bin/cp -f ");
            ok = run(cp.Arg(saved).Raw(" ").Arg(image));
        } else if (ok && !state.existed) {
            // The image was new: the boot partition gets back to not having it.
            ok = ::unlink(image) == 0 || errno == ENOENT;
        } else {
            // It was there, but this run holds no copy of it (a group update
            // saves none): nothing trustworthy to put back.
            ok = false;
        }
        if (!ok) {
            XETO_LOG_ERR("Restore [%s] fail, remove it from xetoboot", row.file);
            failed = true;
        }
    }
    if (gfCksumTouched) {
        // The old checksum file goes with the old images.
        char saved[kPathMax], target[kPathMax];
        const bool ok = gfCksumSaved &&
                        xeto::FormatInto(saved, "%s/%s/%s", gszVolumePath, kBootImageBackupDir,
                                         kBootCksumFile) &&
                        xeto::JoinPath(target, kBootMountPoint, kBootCksumFile) &&
                        replace_cksum_file(saved, target);
        if (!ok) {
            XETO_LOG_ERR("Restore [%s] fail, remove it from xetoboot", kBootCksumFile);
            failed = true;
        }
    }
    // The old set is whole again: once it is on the disk, nothing is left
    // for the next run to undo.
    if (failed) return -1;
    if (!sync_boot_partition()) {
        XETO_LOG_ERR("Failed to sync %s [%m]", kBootMountPoint);
        return -1;
    }
    return remove_journal() != 0 ? -1 : 0;
}

// Writes the lines of szDest that do not contain szPattern to `out`, then
// `found`, and syncs. 1 when done, 0 on a write error, -1 (logged) when
// szDest cannot be opened.
int write_replaced(FILE *out, const char *szDest, const char *szPattern, const std::string &found) {
    xeto::UniqueFile dest(std::fopen(szDest, "re"));
    if (!dest) {
        XETO_LOG_ERR("Failed to open %s [%m]", szDest);
        return -1;
    }
    xeto::LineReader lines(dest.get());
    bool ok = true;
    while (ok && lines.Next()) {
        const std::string_view line = lines.Line();
        if (line.find(szPattern) == std::string_view::npos) ok = put_line(out, line);
    }
    ok = ok && !lines.Failed() && put_line(out, found);
    ok = ok && std::fflush(out) == 0 && ::fsync(::fileno(out)) == 0;
    return ok ? 1 : 0;
}

int replace_line(const char *szSource, const char *szDest, const char *szPattern) {
    if (szSource == nullptr || szDest == nullptr || szPattern == nullptr) {
        XETO_LOG_ERR("Bad parameter");
        return -1;
    }
    std::string found;
    {
        xeto::UniqueFile src(std::fopen(szSource, "re"));
        if (!src) {
            XETO_LOG_ERR("Failed to open %s [%m]", szSource);
            return -1;
        }
        xeto::LineReader lines(src.get());
        bool present = false;
        while (lines.Next()) {
            const std::string_view line = lines.Line();
            if (line.find(szPattern) != std::string_view::npos) {
                found.assign(line);
                present = true;
                break;
            }
        }
        if (!present) {
            XETO_LOG_ERR("Pattern [%s] doesn't present in [%s]", szPattern, szSource);
            return -1;
        }
    }

    char tmp[kPathMax];
    if (!xeto::FormatInto(tmp, "%s.tmp.%d", szSource, static_cast<int>(::getpid()))) {
        XETO_LOG_ERR("Failed to open %s.tmp.%d [%s]", szSource, static_cast<int>(::getpid()),
                     std::strerror(ENAMETOOLONG));
        return -1;
    }
    // A name left by an earlier run of the same pid is ours to replace.
    ::unlink(tmp);
    const int fd =
        XETO_RETRY_EINTR(::open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    FILE *out = fd >= 0 ? ::fdopen(fd, "w") : nullptr;
    if (out == nullptr) {
        XETO_LOG_ERR("Failed to open %s [%m]", tmp);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(tmp);
        }
        return -1;
    }
    const int written = write_replaced(out, szDest, szPattern, found);
    const bool closed = std::fclose(out) == 0;
    int rc = -1;
    if (written == 1 && closed) {
        xeto::ShellCommand mv("mv -f ");
        rc = run(mv.Arg(tmp).Raw(" ").Arg(szDest)) ? 0 : -1;
    } else if (written != -1) {
        XETO_LOG_ERR("Failed to write %s [%m]", tmp);
    }
    // Gone already after a successful move.
    ::unlink(tmp);
    return rc;
}

}  // namespace

int XETOBootInitPatch(void) {
    try {
        return init_patch();
    } catch (...) {
        return -1;
    }
}

int XETOBootBackupPatch(void) {
    try {
        return backup_patch();
    } catch (...) {
        return -1;
    }
}

int XETOBootInstallPatch(int fRunR) {
    try {
        return install_patch(fRunR);
    } catch (...) {
        return -1;
    }
}

int XETOBootRestorePatch(void) {
    try {
        return restore_patch();
    } catch (...) {
        return -1;
    }
}

int XETOBootPatchDone(void) {
    try {
        return patch_done();
    } catch (...) {
        return -1;
    }
}

int XETOBootReplaceLine(const char *szSource, const char *szDest, const char *szPattern) {
    try {
        return replace_line(szSource, szDest, szPattern);
    } catch (...) {
        return -1;
    }
}
