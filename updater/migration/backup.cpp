// Migration steps of the backup applications' configuration: share lists
// become folder lists, the scheduler tasks of backups get the command of
// this build, and every folder kept by a folder-based backup on a share gets
// a marker that makes the backup refresh its metadata.
//
// Folder-based backups: a folder D of a share that holds "xetobkpinfo.db" is
// a backup destination; its archive database "D/@app/_Xeto_NetShareArchive.db"
// lists the backed-up folders (first column of share_archive_tb, full paths
// such as /volume1/photo/2012). The share's content belongs to its users,
// so names read from it never lead outside the share: the marker's folder is
// walked one name at a time below the share's open folder, never through a
// link or "..", and the marker is made and its mode set through its own
// descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "backup_conf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/file_test.h"
#include "core/file_text.h"
#include "core/format.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/string_util.h"
#include "core/sz_hash.h"
#include "core/sz_list.h"
#include "sched/sched.h"
#include "step_util.h"
#include "system/share_enum.h"
#include "system/volume.h"
#include "updater/migration/steps.h"

namespace {

using xeto::step::BackupKind;
using xeto::step::kBackupKinds;
using xeto::step::kQuotedSectionLine;

// ---- share lists to folder lists ----------------------------------------------

// "photo,video" -> "/photo:/video"; "" -> "". False when the result does
// not fit `out`.
bool shares_to_folders(const char *shares, char (&out)[4095]) {
    size_t n = 0;
    auto put = [&](char ch) {
        if (n + 1 >= sizeof out) return false;
        out[n++] = ch;
        return true;
    };
    if (shares[0] != '\0' && !put('/')) return false;
    for (const char *p = shares; *p != '\0'; ++p) {
        if (*p == ',') {
            if (!put(':') || !put('/')) return false;
        } else if (!put(*p)) {
            return false;
        }
    }
    out[n] = '\0';
    return true;
}

// Converts "bkp_shares" into "bkp_folders" in every section of `conf`. 0;
// -1 at the first section that cannot be converted (the sections before it
// stay converted).
int convert_bkp_conf(const char *conf) {
    if (CORAFileIsRegular(conf) != 1) return 0;
    xeto::file::HashGuard hash;
    hash.p = CORASzHashAlloc(1024);
    int n = 0;
    const xeto::step::ListPtr list = xeto::step::BackupTasks(conf, &n);
    if (hash.p == nullptr || !list) {
        STEP_LOG_ERR("Out of memory");
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const char *task = CORASzListGet(list.get(), i);
        if (task == nullptr) continue;
        CORASzHashClear(hash.p);
        // A section read only in part would be written back without the rest.
        if (CORAFileGetSection(conf, task, &hash.p) < 0) {
            STEP_LOG_ERR("Fail to convert bkp_share to bkp_folder in %s", conf);
            return -1;
        }
        if (CORASzHashGetValue(hash.p, "bkp_folders") == nullptr) {
            const char *shares = CORASzHashGetValue(hash.p, "bkp_shares");
            char folders[4095];
            if (shares == nullptr || !shares_to_folders(shares, folders) ||
                CORASzHashSetValue(&hash.p, "bkp_folders", folders) < 0) {
                STEP_LOG_ERR("Fail to convert bkp_share to bkp_folder in %s", conf);
                return -1;
            }
        }
        (void)CORASzHashRemoveKey(hash.p, "bkp_shares");
        // A failed rewrite leaves the file as it was.
        (void)CORAFileSetSection(conf, task, nullptr, hash.p, kQuotedSectionLine);
    }
    return 0;
}

// ---- commands of the backup tasks ------------------------------------------------

using xeto::step::TaskPtr;

// Gives every task of `bk` that has a scheduler task the command of this
// build. 0; -1 when a task cannot be had at all.
int update_backup_sched_setting(const BackupKind &bk) {
    int n = 0;
    const xeto::step::ListPtr list = xeto::step::BackupTasks(bk.conf, &n);
    if (!list) {
        STEP_LOG_ERR("Out of memory.");
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        const char *task = CORASzListGet(list.get(), i);
        if (task == nullptr) continue;
        char value[1024];
        if (CORAFileGetSectionValue(bk.conf, task, "schedule_id", value, sizeof value) != 0)
            continue;
        const long id = std::strtol(value, nullptr, 10);
        if (id <= 0) continue;
        TaskPtr rec(XETOSchedTaskAlloc());
        if (!rec) {
            STEP_LOG_ERR("Failed to malloc task");
            return -1;
        }
        if (XETOSchedTaskLoad(id, rec.get()) != 0) {
            STEP_LOG_ERR("Failed to load schedule.");
            return -1;
        }
        char pattern[1024];
        char command[1024];
        if (!xeto::step::BackupCommands(bk, task, pattern, command)) {
            STEP_LOG_ERR("Backup task name too long: %s", task);
            continue;
        }
        (void)XETOSchedTaskSetCmd(rec.get(), command);
        (void)XETOSchedTaskSetCanRunAppSameTime(rec.get(), 1);
        (void)XETOSchedTaskSetCanRunTaskSameTime(rec.get(), 1);
        if (XETOSchedTaskSave(rec.get()) != 0) {
            STEP_LOG_ERR("Save task failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        }
    }
    return 0;
}

// ---- markers of folder-based backups ---------------------------------------------

constexpr char kBkpInfo[] = "xetobkpinfo.db";
constexpr char kArchiveDb[] = "_Xeto_NetShareArchive.db";
constexpr char kMarker[] = ".MetaUpdate";

struct StrFree {
    void operator()(char *p) const { CORAStrFree(p); }
};

// Opens folder `name` below `dirFd` without following a link. -1 with errno.
int open_below(int dirFd, const char *name) {
    return XETO_RETRY_EINTR(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Creates the empty marker in the open folder `dirFd`, or takes the one
// there, and gives it mode 0777. `path` names it in the log lines.
bool make_marker(int dirFd, const char *path) {
    xeto::UniqueFd fd(XETO_RETRY_EINTR(
        ::openat(dirFd, kMarker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)));
    if (!fd && errno == EEXIST) {
        // Made by an earlier run: only a plain file is taken.
        fd.reset(XETO_RETRY_EINTR(
            ::openat(dirFd, kMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)));
        struct stat st;
        if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
            fd.reset();
            errno = EEXIST;
        }
    }
    if (!fd) {
        const int err = errno;
        STEP_LOG_ERR("Fail to invoke CORAFileTouch() (%s) (%d)(%s)", path, err, std::strerror(err));
        return false;
    }
    if (::fchmod(fd.get(), 0777) != 0) {
        const int err = errno;
        STEP_LOG_ERR("Fail to invoke chmod() (%s) (%d)(%s)", path, err, std::strerror(err));
        return false;
    }
    return true;
}

// Marks backed-up folder `folder` in destination `dest` of the share at
// `share` (open as `shareFd`). Whole shares get no marker.
bool mark_folder(int shareFd, const char *share, const char *dest, const char *folder) {
    if (share == nullptr || dest == nullptr || folder == nullptr || share[0] == '\0' ||
        dest[0] == '\0' || folder[0] == '\0') {
        STEP_LOG_ERR("Invalid parameter");
        return false;
    }
    char volume[1024];
    if (XETOShareNamePathGet(folder, volume, sizeof volume) != 0) {
        STEP_LOG_ERR("Fail to invoke XETOShareNamePathGet()");
        return false;
    }
    // Share name and sub-folders, one name each.
    std::string_view rest(folder + std::strlen(volume));
    std::vector<std::string> names;
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        if (name == "." || name == "..") {
            STEP_LOG_ERR("Refuse backed-up folder (%s)", folder);
            return false;
        }
        if (!name.empty()) names.emplace_back(name);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    if (names.size() < 2) return true;
    std::string relative = names[0];
    for (size_t i = 1; i < names.size(); ++i) relative += "/" + names[i];
    const std::unique_ptr<char, StrFree> path(
        CORAStrGet("%s/%s/%s/%s", share, dest, relative.c_str(), kMarker));
    if (!path) {
        STEP_LOG_ERR("Fail to invoke CORAStrGet()");
        return false;
    }
    xeto::UniqueFd dir(open_below(shareFd, dest));
    for (size_t i = 0; dir && i < names.size(); ++i) {
        dir.reset(open_below(dir.get(), names[i].c_str()));
    }
    if (!dir) {
        const int err = errno;
        STEP_LOG_ERR("Fail to invoke CORAFileTouch() (%s) (%d)(%s)", path.get(), err,
                     std::strerror(err));
        return false;
    }
    return make_marker(dir.get(), path.get());
}

struct DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt *st) const { sqlite3_finalize(st); }
};

// Marks every folder that the archive database of destination `dest` lists.
void mark_destination(int shareFd, const char *share, const char *dest, const char *dbPath) {
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(dbPath, &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, DbClose> db(raw);
    if (rc != SQLITE_OK) {
        STEP_LOG_ERR("Fail to open backup database (%s)", dbPath);
        STEP_LOG_ERR("Fail to check folder base backup");
        return;
    }
    sqlite3_stmt *rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), "select * from share_archive_tb;", -1, &rawStmt, nullptr) !=
        SQLITE_OK) {
        STEP_LOG_ERR("Fail to query archive database");
        STEP_LOG_ERR("Fail to check folder base backup");
        return;
    }
    const std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(rawStmt);
    int step = SQLITE_OK;
    while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const char *folder = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
        if (!mark_folder(shareFd, share, dest, folder)) {
            STEP_LOG_ERR("Fail to mark folder base backup");
        }
    }
    if (step != SQLITE_DONE) {
        STEP_LOG_ERR("sqlite3_step: [%d] %s\n", step, sqlite3_errmsg(db.get()));
    }
}

struct DirClose {
    void operator()(DIR *d) const { closedir(d); }
};

// Marks the folder-based backups kept on share `name`.
void scan_share(const char *name) {
    char share[1024];
    if (XETOSharePathGet(name, share, sizeof share) != 0) {
        STEP_LOG_ERR("Fail to get share path (%s)", name);
        return;
    }
    const int fd = XETO_RETRY_EINTR(::open(share, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::unique_ptr<DIR, DirClose> dir(fd >= 0 ? ::fdopendir(fd) : nullptr);
    if (!dir) {
        if (fd >= 0) ::close(fd);
        STEP_LOG_ERR("Fail to open folder (%s) (%m)", share);
        return;
    }
    const int shareFd = ::dirfd(dir.get());
    while (const dirent *e = ::readdir(dir.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        bool isDir = e->d_type == DT_DIR;
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            isDir =
                ::fstatat(shareFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!isDir) continue;
        char info[4096];
        char db[4096];
        if (!xeto::FormatInto(info, "%s/%s/%s", share, e->d_name, kBkpInfo) ||
            CORAFileIsRegular(info) != 1) {
            continue;
        }
        if (!xeto::FormatInto(db, "%s/%s/@app/%s", share, e->d_name, kArchiveDb) ||
            CORAFileIsRegular(db) != 1) {
            continue;
        }
        mark_destination(shareFd, share, e->d_name, db);
    }
}

// 0; -1 when the shares cannot be listed.
int scan_folder_backups() {
    SzList *raw = CORASzListAlloc(1024);
    if (raw == nullptr) {
        STEP_LOG_ERR("Out of memory");
        return -1;
    }
    const int found = XETOShareEnum(XETO_SHARE_ENUM_ALL, &raw);
    const xeto::step::ListPtr shares(raw);
    if (found < 0) {
        STEP_LOG_ERR("Fail to enum share folder");
        return -1;
    }
    const int n = CORASzListCount(shares.get());
    for (int i = 0; i < n; ++i) {
        const char *name = CORASzListGet(shares.get(), i);
        if (name != nullptr) scan_share(name);
    }
    return 0;
}

}  // namespace

int32_t UpdateBkpShareToFolder(void) {
    static constexpr const char *kFailed[] = {
        "Failed to UpdateLocalBkpConf", "Failed to UpdateNetBkpConf", "Failed to UpdateS3BkpConf"};
    for (size_t i = 0; i < std::size(kFailed); ++i) {
        if (convert_bkp_conf(kBackupKinds[i].conf) != 0) {
            STEP_LOG_ERR("%s", kFailed[i]);
            return -1;
        }
    }
    return 0;
}

int32_t UpdateBackupTaskCommand(void) {
    static constexpr const char *kFailed[] = {"UpdateBackupSchedSetting() failed, local backup.",
                                              "UpdateBackupSchedSetting() failed, network backup.",
                                              "UpdateBackupSchedSetting() failed, s3 backup",
                                              "UpdateBackupSchedSetting() failed, lun backup"};
    for (size_t i = 0; i < std::size(kBackupKinds); ++i) {
        if (update_backup_sched_setting(kBackupKinds[i]) != 0) STEP_LOG_ERR("%s", kFailed[i]);
    }
    return 0;
}

int32_t UpdateFolderBackupMetadata(void) {
    if (scan_folder_backups() != 0) {
        STEP_LOG_ERR("Fail to update folder base metadata");
        return -1;
    }
    return 0;
}
