// Migration steps of the backup applications' configuration, run through the
// real updater in the sandbox: rows of the migration fixture, and scenarios
// with real archive databases, a locked one, and a hostile share.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/file_lock.h"
#include "support/migration_fixture.h"
#include "support/migration_rows.h"
#include "support/migration_walk.h"
#include "support/task_store_text.h"

namespace xeto::test {
namespace {

namespace fs = std::filesystem;

// Paths inside the appliance sandbox, used as keys of the cases' before and after file maps: the
// local, network and S3 backup configurations, the scheduler task store and its persistent copy,
// the system crontab and the share configuration.
constexpr char kLocal[] = "/etc/xetolocalbkp.conf";
constexpr char kNet[] = "/etc/xetonetbkp.conf";
constexpr char kS3[] = "/etc/xetonetbkps3.conf";
// The task-command cases write the store and its persistent copy with the same content and expect
// both to be rewritten alike.
constexpr char kStore[] = "/tmp/scheduled_tasks";
constexpr char kStorePersist[] = "/usr/xeto/etc/scheduled_tasks";
// Starts empty in those cases; the expected result holds one TaskLine per rewritten task.
constexpr char kCrontab[] = "/etc/crontab";
constexpr char kShares[] = "/usr/xeto/etc/smb.conf";

// The engine's lines of a service-phase run from pre-upgrade build `from`,
// with `steps` after the engine's line of the row of build `row` (its first
// row of that build, or the second with `second`) and, when `failed`, that
// row's failure line after them.
std::vector<SyslogLine> Run(int from, int row = 0, std::vector<SyslogLine> steps = {},
                            bool failed = false, bool second = false) {
    // The first expected line is the engine's record of the run's starting point, with the same
    // before_service_start event that FolderBackupTest passes to the updater.
    std::vector<SyslogLine> lines = {
        Err("libconfigupdate:N Original info before upgrade, zpxversion: " + std::to_string(from) +
            ", smallfixnumber: -1, event: before_service_start")};
    // Counts the rows of build `row` passed so far. The short-circuit in the test below keeps rows
    // of other builds from raising it, so `second` selects the second row of that build.
    int seen = 0;
    // Lets the 2615 line appear only for the first row of that build, however many rows it has.
    int ntp = 0;
    // Only rows of builds at or above `from` run. Run(3764) yields no row of build 3763, which is
    // how the not-run-after-3763 case expects no step lines.
    for (int r : ServiceRowBuilds()) {
        if (r < from) continue;
        lines.push_back(Err("libconfigupdate:N update config for version: " + std::to_string(r)));
        // The time-service steps of other groups on a system configuration
        // without time-service keys.
        if (r == 2520) {
            lines.push_back(
                Err("updater_lib:N Failed to get run_ntpdate in /etc/xetoinfo.conf."
                    "[0x2000 file_get_key_value:N]"));
            // The step's own result line follows its key-lookup failure.
            lines.push_back(Err("updater_lib:N updater: UpdateNtpToNtpd, err=0"));
        }
        if (r == 2615 && ntp++ == 0) {
            lines.push_back(
                Err("updater_lib:N Failed to get run_ntpd in /etc/xetoinfo.conf. "
                    "[0x2000 file_get_key_value:N]"));
        }
        // Example: Run(3763, 3763, kBackupLines, false, true) inserts kBackupLines after the
        // second engine line for build 3763, the same row whose lines StepLines reads back.
        if (r == row && seen++ == (second ? 1 : 0)) {
            lines.insert(lines.end(), steps.begin(), steps.end());
            // The failure line comes after the step's own lines, as in the two ShareToFolder cases
            // that stop a file's pass.
            if (failed)
                lines.push_back(Err("libconfigupdate:N failed to exec " + std::to_string(r)));
        }
    }
    // The engine's row lines are handed with FactoryLines to WithAlwaysSteps, whose result is what
    // a case's .syslog holds.
    return WithAlwaysSteps(lines, FactoryLines());
}

// UpdateBkpShareToFolder (row 2173): share lists become folder lists in the
// local, network and S3 backup files.
// The system configuration after the time-service steps of other groups.
const std::string kInfoAfterNtp = std::string(kQuietInfo) + "run_ntp_server=\"no\"\n";

// Each share name gains a leading slash and commas become colons, so photo,video,music becomes
// /photo:/video:/music. An existing bkp_folders wins and the old bkp_shares is dropped, an empty
// list stays empty, and each task gains schedule_id="-1" right after its header. In the long case,
// 2000 + 1 + 2093 = 4094 bytes of shares would become 1 + 2000 + 1 + 1 + 2093 = 4096 bytes of
// folders, over 4095, so the task keeps bkp_shares. The binary case passes an explicit length of
// 21 because the literal holds a zero byte.
const MigrationCase kShareToFolderRows[] = {
    {.name = "shares_become_folders",
     .before = {{kLocal,
                 "[photos]\n\tbkp_shares=\"photo,video,music\"\n\tdest=\"usb1\"\n"
                 "[done]\n\tbkp_folders=\"/kept\"\n\tbkp_shares=\"old\"\n"
                 "[empty]\n\tbkp_shares=\"\"\n"},
                {kS3, "[cloud]\n\tbkp_shares=\"docs\"\n"}},
     .version = VersionFile(2173),
     .after = {{"/etc/xetoinfo.conf", kInfoAfterNtp},
               {kLocal,
                "[photos]\n\tschedule_id=\"-1\"\n\tdest=\"usb1\"\n"
                "\tbkp_folders=\"/photo:/video:/music\"\n"
                "[done]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"/kept\"\n"
                "[empty]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"\"\n"},
               {kS3, "[cloud]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"/docs\"\n"}},
     .status = 255,
     .syslog = Run(2173)},
    // A task with neither key stops its file; the file before it is done,
    // the one after it is not started, and the task keeps what it had.
    {.name = "shares_unconvertible_task_stops",
     .before =
         {{kLocal, "[a]\n\tbkp_shares=\"x,y\"\n"},
          {kNet,
           "[first]\n\tbkp_shares=\"n\"\n[broken]\n\tdest=\"nas\"\n[last]\n\tbkp_shares=\"m\"\n"},
          {kS3, "[cloud]\n\tbkp_shares=\"docs\"\n"}},
     .version = VersionFile(2173),
     .after = {{"/etc/xetoinfo.conf", kInfoAfterNtp},
               {kLocal, "[a]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"/x:/y\"\n"},
               {kNet,
                "[first]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"/n\"\n"
                "[broken]\n\tschedule_id=\"-1\"\n\tdest=\"nas\"\n"
                "[last]\n\tschedule_id=\"-1\"\n\tbkp_shares=\"m\"\n"},
               {kS3, "[cloud]\n\tschedule_id=\"-1\"\n\tbkp_shares=\"docs\"\n"}},
     .status = 255,
     .syslog =
         Run(2173, 2173,
             {Err("updater_lib:N Fail to convert bkp_share to bkp_folder in /etc/xetonetbkp.conf"),
              Err("updater_lib:N Failed to UpdateNetBkpConf")},
             true)},
    // A list that would not fit 4095 bytes as folders is refused, not cut.
    {.name = "shares_too_long_refused",
     .before = {{kLocal, "[big]\n\tbkp_shares=\"" + std::string(2000, 'a') + "," +
                             std::string(2093, 'b') + "\"\n"}},
     .version = VersionFile(2173),
     .after = {{"/etc/xetoinfo.conf", kInfoAfterNtp},
               {kLocal, "[big]\n\tschedule_id=\"-1\"\n\tbkp_shares=\"" + std::string(2000, 'a') +
                            "," + std::string(2093, 'b') + "\"\n"}},
     .status = 255,
     .syslog = Run(
         2173, 2173,
         {Err("updater_lib:N Fail to convert bkp_share to bkp_folder in /etc/xetolocalbkp.conf"),
          Err("updater_lib:N Failed to UpdateLocalBkpConf")},
         true)},
    // Binary, half-written: no section header, nothing to convert.
    {.name = "shares_binary_file_left_alone",
     .before = {{kLocal, std::string("\x7f"
                                     "ELF\x01\x00\x02 bkp_shares=a,b",
                                     21)}},
     .version = VersionFile(2173),
     .after = {{"/etc/xetoinfo.conf", kInfoAfterNtp}},
     .status = 255,
     .syslog = Run(2173)},
};

// The expected form of a stored task after its command is rewritten: the same app, action, week
// string and 2:00 run time that OldTask gives, with only the command differing. The S3 case builds
// the same fields directly with the S3 command.
BackupTask LocalTask(int id, const std::string &name, const std::string &cmd) {
    return {id, name, cmd, "XETO.VNP.BackupApp.LocalBackup", "#tree:leaf_usbbkp#", "0100000", 2, 0};
}

// A stored backup task of an older build: its command and concurrency flag
// as that build left them.
std::string OldTask(int id, const std::string &name, const std::string &cmd) {
    // Key order and spelling as the older build stored them. The rewrite is expected to turn each
    // such section into the StoreSection of a LocalTask with a new command.
    return StoreSection({{"id", std::to_string(id)},
                         {"type", "weekly"},
                         {"action", "#tree:leaf_usbbkp#"},
                         {"week", "0100000"},
                         {"app name", "#backup:app_name#"},
                         {"name", name},
                         {"can run app same time", "0"},
                         {"can run task same time", "0"},
                         {"cmd", cmd},
                         {"run hour", "2"},
                         {"app", "XETO.VNP.BackupApp.LocalBackup"},
                         {"run min", "0"},
                         {"can edit name", "0"},
                         {"can edit owner", "0"},
                         {"can run from ui", "0"}});
}

// A local task section named with quotes, a semicolon and a command substitution. The expected
// command puts it in single quotes, so the shell passes it as one word, and takes the name from
// the section header, not from the stored task, whose name stays evil. Sections with schedule_id
// -1 or 0, or none at all, get no task. The crontab gets day-of-week 1, matching the 1 at position
// 1 of the week string. In the unknown-task case, id 7 has no stored task: the local file fails
// without a failed-to-exec line, yet the S3 task still gets its --s3add command.
const char kHostile[] = "x\"; reboot; \"$(id)";

// UpdateBackupTaskCommand (row 3202): the tasks that have a scheduler task
// get this build's command, with the task name as one shell word.
const MigrationCase kTaskCommandRows[] = {
    {.name = "task_commands_rewritten",
     .before = {{kLocal, std::string("[daily]\n\tschedule_id=\"1\"\n[none]\n\tschedule_id=\"-1\"\n"
                                     "[zero]\n\tschedule_id=\"0\"\n[plain]\n\tdest=\"usb\"\n[") +
                             kHostile + "]\n\tschedule_id=\"2\"\n"},
                {kStore, Store({OldTask(1, "daily", "/usr/xeto/bin/xetolocalbkp -a \"daily\""),
                                OldTask(2, "evil", "/bin/true")})},
                {kStorePersist,
                 Store({OldTask(1, "daily", "/usr/xeto/bin/xetolocalbkp -a \"daily\""),
                        OldTask(2, "evil", "/bin/true")})},
                {kCrontab, ""}},
     .version = VersionFile(3202),
     .after = {{kStore,
                Store({StoreSection(LocalTask(1, "daily", "/usr/xeto/bin/xetolocalbkp -a 'daily'")),
                       StoreSection(LocalTask(2, "evil",
                                              std::string("/usr/xeto/bin/xetolocalbkp -a 'x\"; "
                                                          "reboot; \"$(id)'")))})},
               {kStorePersist,
                Store({StoreSection(LocalTask(1, "daily", "/usr/xeto/bin/xetolocalbkp -a 'daily'")),
                       StoreSection(LocalTask(2, "evil",
                                              std::string("/usr/xeto/bin/xetolocalbkp -a 'x\"; "
                                                          "reboot; \"$(id)'")))})},
               {kCrontab, TaskLine("0\t2\t*\t*\t1", 1) + TaskLine("0\t2\t*\t*\t1", 2)}},
     .syslog = Run(3202)},
    // A task id with no stored task ends that file's pass; the next file
    // still runs.
    {.name = "task_command_unknown_task_fails_its_kind",
     .before = {{kLocal, "[gone]\n\tschedule_id=\"7\"\n"},
                {kS3, "[cloud]\n\tschedule_id=\"1\"\n"},
                {kStore, Store({OldTask(1, "cloud", "old")})},
                {kStorePersist, Store({OldTask(1, "cloud", "old")})},
                {kCrontab, ""}},
     .version = VersionFile(3202),
     .after = {{kStore,
                Store({StoreSection(BackupTask{
                    1, "cloud", "/usr/xeto/bin/xetonetbkps3 --s3add 'cloud'",
                    "XETO.VNP.BackupApp.LocalBackup", "#tree:leaf_usbbkp#", "0100000", 2, 0})})},
               {kStorePersist,
                Store({StoreSection(BackupTask{
                    1, "cloud", "/usr/xeto/bin/xetonetbkps3 --s3add 'cloud'",
                    "XETO.VNP.BackupApp.LocalBackup", "#tree:leaf_usbbkp#", "0100000", 2, 0})})},
               {kCrontab, TaskLine("0\t2\t*\t*\t1", 1)}},
     .syslog = Run(3202, 3202,
                   {Err("sched_task_load:N No get_by_id backend is found for task [7] "),
                    Err("sched_task_load:N get task failed. [7] [0x2000 sched_task_load:N]"),
                    Err("updater_lib:N Failed to load schedule."),
                    Err("updater_lib:N UpdateBackupSchedSetting() failed, local backup.")})},
};

// ---- folder-based backups -------------------------------------------------------

constexpr char kArchive[] = "@app/_Xeto_NetShareArchive.db";

// An archive database whose share_archive_tb lists `folders`, as the bytes
// of its file.
std::string ArchiveDb(const std::vector<std::string> &folders) {
    // mkstemp needs a writable array, since it replaces the XXXXXX in place; the file is made on
    // the host, not in the sandbox.
    char path[] = "/tmp/archive-XXXXXX";
    const int fd = mkstemp(path);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function, which a
    // function returning std::string cannot do.
    EXPECT_GE(fd, 0);
    // Only the path is needed, since sqlite opens the file itself.
    close(fd);
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(path, &db), SQLITE_OK);
    // Two columns, path and version; each listed folder becomes one row with version 1, in the
    // given order.
    EXPECT_EQ(sqlite3_exec(db, "create table share_archive_tb (path text, version integer);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    for (const std::string &f : folders) {
        sqlite3_stmt *st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "insert into share_archive_tb values (?1, 1);", -1, &st,
                                     nullptr),
                  SQLITE_OK);
        // SQLITE_TRANSIENT makes sqlite copy the text before the bind returns.
        sqlite3_bind_text(st, 1, f.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }
    // Closing first makes sqlite finish the file before its bytes are read.
    sqlite3_close(db);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The temporary file is removed; the caller writes the returned bytes into the sandbox, as
    // kBackups and the FolderBackupTest cases do.
    unlink(path);
    return bytes.str();
}

// The lock files a run that reads the share configuration leaves behind.
std::map<std::string, std::optional<std::string>> LockFiles() {
    // Every path of g_lock_table maps to empty content, because the cases' after maps must list
    // those files as well.
    std::map<std::string, std::optional<std::string>> files;
    for (const LockEntry &e : g_lock_table) files[e.path] = "";
    return files;
}

template <typename M>
M Plus(M a, const M &b) {
    // std::map::insert leaves keys already in `a` alone, so on a duplicate path the left operand's
    // content wins.
    a.insert(b.begin(), b.end());
    return a;
}

// Shares that each take one branch of the step. photo, backup and archive are plain. usb points at
// a folder the cases never create, which gives the open failure. gone has no path. away carries
// share_state=3, and the expected results give its copy no marker even though its archive lists
// /volume1/photo/2012.
const std::string kShareConf =
    "[global]\n\tworkgroup=WORKGROUP\n"
    "[photo]\n\tpath=/volume1/photo\n"
    "[backup]\n\tpath=/volume1/backup\n"
    "[archive]\n\tpath=/volume1/archive\n"
    "[usb]\n\tpath=/volumeUSB1/usbshare\n"
    "[gone]\n\tcomment=no folder\n"
    "[usbsub]\n\tpath=/volumeUSB1/usbshare/sub\n"
    "[away]\n\tpath=/volume1/away\n\tshare_state=3\n";

// Only backup/dest1 has both the info file and a readable archive. Of its four folders,
// /volume1/photo is the share's top level and gets no marker, 2012 and 2012/summer get one, and
// missing has no copy, so its touch fails with errno 2. nodb lacks the archive, plain lacks the
// info file, and archive/old's archive is text, which gives the query failure.
const std::map<std::string, std::string> kBackups = {
    {kShares, kShareConf},
    {"/volume1/photo/2012/a.jpg", "x"},
    {"/volume1/backup/dest1/xetobkpinfo.db", ""},
    {std::string("/volume1/backup/dest1/") + kArchive,
     ArchiveDb({"/volume1/photo", "/volume1/photo/2012", "/volume1/photo/2012/summer",
                "/volume1/photo/missing"})},
    {"/volume1/backup/dest1/photo/2012/summer/a.jpg", "x"},
    {"/volume1/backup/nodb/xetobkpinfo.db", ""},
    {"/volume1/backup/plain/file.txt", ""},
    {"/volume1/archive/old/xetobkpinfo.db", ""},
    {std::string("/volume1/archive/old/") + kArchive, "not a database, just text\n"},
    {"/volume1/away/d/xetobkpinfo.db", ""},
    {std::string("/volume1/away/d/") + kArchive, ArchiveDb({"/volume1/photo/2012"})},
    {"/volume1/away/d/photo/2012/a.jpg", "x"},
};

// In the order the step logs them: the missing folder's touch, the text archive, the absent USB
// folder and the share without a path.
const std::vector<SyslogLine> kBackupLines = {
    Err("updater_lib:N Fail to invoke CORAFileTouch() "
        "(/volume1/backup/dest1/photo/missing/.MetaUpdate) (2)(No such file or directory)"),
    Err("updater_lib:N Fail to mark folder base backup"),
    Err("updater_lib:N Fail to query archive database"),
    Err("updater_lib:N Fail to check folder base backup"),
    Err("updater_lib:N Fail to open folder (/volumeUSB1/usbshare) (No such file or directory)"),
    Err("updater_lib:N Fail to get share path (gone)"),
};

// UpdateFolderBackupMetadata (row 3763): a marker in every backed-up
// folder below a share's top level, in each destination's copy.
const MigrationCase kFolderBackupRows[] = {
    {.name = "folder_backup_markers_made",
     .before = kBackups,
     .version = VersionFile(3763),
     .after = Plus(LockFiles(), {{"/volume1/backup/dest1/photo/2012/.MetaUpdate", ""},
                                 {"/volume1/backup/dest1/photo/2012/summer/.MetaUpdate", ""}}),
     .syslog = Run(3763, 3763, kBackupLines, false, true)},
    // A second run finds the markers and leaves them.
    {.name = "folder_backup_second_run_keeps_markers",
     .before = Plus(kBackups, {{"/volume1/backup/dest1/photo/2012/.MetaUpdate", ""},
                               {"/volume1/backup/dest1/photo/2012/summer/.MetaUpdate", ""}}),
     .version = VersionFile(3763),
     .after = LockFiles(),
     .syslog = Run(3763, 3763, kBackupLines, false, true)},
    // A share configuration that is no [section] file holds no share.
    {.name = "folder_backup_binary_share_config_no_shares",
     .before = {{kShares, std::string("\x7f"
                                      "ELF\x01\x00[photo\n\tpath=/volume1/photo\n",
                                      31)},
                {"/volume1/photo/d/xetobkpinfo.db", ""}},
     .version = VersionFile(3763),
     .after = LockFiles(),
     .status = 255,
     // The boot-table row of the file-sharing protocol limit cannot read
     // the file either.
     .syslog =
         [] {
             // The step logs nothing here because no share is read; the two appended lines come
             // after the whole of Run's list, ending with the engine's failure of build 3763.
             std::vector<SyslogLine> lines = Run(3763);
             lines.push_back(
                 Err("updater_lib:N CORAFileGetSection(/usr/xeto/etc/smb.conf, global) fail "
                     "(No such file or directory)[0x2000 file_set_key_value:N]"));
             lines.push_back(Err("libconfigupdate:N failed to update config for version: 3763"));
             return lines;
         }()},
    {.name = "folder_backup_no_shares_nothing_done",
     .before = {{"/volume1/backup/dest1/xetobkpinfo.db", ""}},
     .version = VersionFile(3763),
     .syslog = Run(3763)},
    {.name = "folder_backup_not_run_after_3763",
     .before = kBackups,
     .version = VersionFile(3764),
     .syslog = Run(3764)},
};

// Each case of the three suites below passes through WithQuietInfo before RunMigrationCase runs
// it.
TEST_P(MigrationTest, Backup) {
    RunMigrationCase(WithQuietInfo(GetParam()));
}

// OnFactory turns each row array into parameters; MigrationCaseName gives each test its case's
// name.
INSTANTIATE_TEST_SUITE_P(ShareToFolder, MigrationTest,
                         ::testing::ValuesIn(OnFactory(kShareToFolderRows)), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(FolderBackup, MigrationTest,
                         ::testing::ValuesIn(OnFactory(kFolderBackupRows)), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(TaskCommand, MigrationTest,
                         ::testing::ValuesIn(OnFactory(kTaskCommandRows)), MigrationCaseName);

// Everything of the appliance root outside `skip` (inside paths): each
// entry's path, type, mode, link target and content, so that any change
// shows.
std::string Snapshot(const Appliance &a, const std::vector<std::string> &skip) {
    std::string text;
    const fs::path root = a.Root();
    // The iterator does not follow directory links by default, so a link such as deep/a to / is
    // listed as a link, not walked.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const std::string inside = "/" + fs::relative(it->path(), root).string();
        bool skipped = false;
        // A prefix match, so /tmp also skips /tmpfoo, and a skipped directory's whole subtree goes
        // with it.
        for (const std::string &s : skip) skipped = skipped || inside.rfind(s, 0) == 0;
        if (skipped) {
            // is_directory follows links, so the link check limits disable_recursion_pending to
            // real directories.
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        // lstat reports a link itself, not its target; the target is listed under its own path.
        if (lstat(it->path().c_str(), &st) != 0) {
            ADD_FAILURE() << "cannot stat " << inside;
            continue;
        }
        // Mode and owner uid of each entry; directories add nothing more.
        text += inside + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid);
        if (S_ISLNK(st.st_mode)) {
            text += " -> " + fs::read_symlink(it->path()).string();
        } else if (S_ISREG(st.st_mode)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            // A hash of the content keeps lines short while a changed byte still changes the line.
            text += " " + std::to_string(std::hash<std::string>{}(bytes.str()));
        }
        text += "\n";
    }
    return text;
}

// Only the step's own lines of a run.
std::vector<std::string> StepLines(const Appliance &a) {
    // The step is the second row of build 3763: its lines follow the
    // engine's second line of that build, up to the next engine line.
    const std::string ran = "update config for version: ";
    std::vector<std::string> lines;
    int seen = 0;
    bool inside = false;
    for (const SyslogLine &l : a.Syslog()) {
        if (l.text.find(ran) != std::string::npos) {
            // Each engine line resets the window. ++seen only runs when the line names 3763, so it
            // counts rows of that build, and only the second one opens the window.
            inside = l.text.find(ran + "3763") != std::string::npos && ++seen == 2;
            continue;
        }
        // Lines of other programs, such as the engine, are dropped.
        if (!inside || l.text.rfind("updater_lib:", 0) != 0) continue;
        // Whatever follows updater_lib: up to the first space becomes N, as in the expected lists.
        lines.push_back("updater_lib:N" + l.text.substr(l.text.find(' ')));
    }
    return lines;
}

// Sets up a sandbox whose pre-upgrade build is 3763, so the updater runs build 3763's rows,
// including the marker step.
class FolderBackupTest : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        // A skipped base test leaves no sandbox to fill.
        if (IsSkipped()) return;
        a_.InstallUpdater("/usr/local/bin/updater");
        a_.WriteFile(kPreUpgradeVersionFile, VersionFile(3763));
        a_.WriteFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\n", 0644);
        // An empty /etc/cron.d gives the hostile archive a real target outside the share.
        a_.MakeDir("/etc/cron.d");
        a_.WriteFile("/etc/xetoinfo.conf", kQuietInfo);
        a_.WriteFile("/etc.defaults/xetoinfo.conf", "support_pci_wifi=\"no\"\n");
        AddFactoryFiles(a_);
    }
    // Uses the before_service_start event and the version file that the migration cases' engine
    // lines record.
    RunResult RunUpdater() {
        return a_.Run(
            {"/usr/local/bin/updater", "-c", "before_service_start", "-p", kPreUpgradeVersionFile});
    }
    Appliance a_;
};

// The marker is a plain empty file that everyone may write.
TEST_F(FolderBackupTest, MarkerIsEmptyFileWithMode0777) {
    // kFactorySmbGlobal supplies the global section that the boot-table row reads, which the
    // binary share case shows failing without it.
    a_.WriteFile(kShares, std::string(kFactorySmbGlobal) + "[backup]\n\tpath=/volume1/backup\n");
    a_.WriteFile("/volume1/backup/d/xetobkpinfo.db", "");
    a_.WriteFile(std::string("/volume1/backup/d/") + kArchive, ArchiveDb({"/volume1/photo/2012"}));
    // The backup copy of the listed folder must exist for the marker to be made in it.
    a_.MakeDir("/volume1/backup/d/photo/2012");
    EXPECT_EQ(RunUpdater().status, 0);
    struct stat st;
    ASSERT_EQ(lstat(a_.HostPath("/volume1/backup/d/photo/2012/.MetaUpdate").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The full 07777 mask also checks that no setuid, setgid or sticky bit is set and that the
    // umask did not narrow the mode.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(st.st_size, 0);
}

// A share's users control its content: names with "..", links to /etc and
// a marker planted as a link never make the step touch or chmod anything
// outside the share.
TEST_F(FolderBackupTest, HostileShareChangesNothingOutsideIt) {
    a_.WriteFile(kShares, std::string(kFactorySmbGlobal) + "[evil]\n\tpath=/volume1/evil\n");
    a_.WriteFile("/volume1/evil/d/xetobkpinfo.db", "");
    // Six entries, each refused with its own line. The two with .. are refused by name.
    // link/cron.d and deep/a/etc fail because the touch does not pass through the links to /etc
    // and /. The planted marker link fails with errno 40 instead of being followed. /etc/cron.d/x
    // fails because it lies in no share.
    a_.WriteFile(std::string("/volume1/evil/d/") + kArchive,
                 ArchiveDb({"/volume1/photo/../../../etc/cron.d", "/volume1/../etc/cron.d",
                            "/volume1/link/cron.d", "/volume1/photo2/2012", "/etc/cron.d/x",
                            "/volume1/deep/a/etc"}));
    // Symlink takes the target first and the link path second.
    a_.Symlink("/etc", "/volume1/evil/d/link");
    a_.MakeDir("/volume1/evil/d/photo2/2012");
    a_.Symlink("/etc/passwd", "/volume1/evil/d/photo2/2012/.MetaUpdate");
    a_.MakeDir("/volume1/evil/d/deep");
    a_.Symlink("/", "/volume1/evil/d/deep/a");
    // The IPsec row of the same run makes its folder.
    const std::vector<std::string> skip = {"/volume1/evil", "/tmp", "/var", "/proc",
                                           "/.proc",        "/dev", "/sys", "/usr/xeto/ipsec"};
    // The share itself, the runtime directories and the IPsec folder are left out; everything
    // else, including /etc/passwd behind the planted link, must stay as it was.
    const std::string before = Snapshot(a_, skip);

    // The refusals do not make the run fail.
    EXPECT_EQ(RunUpdater().status, 0);

    EXPECT_EQ(Snapshot(a_, skip), before);
    const std::vector<std::string> expected = {
        "updater_lib:N Refuse backed-up folder (/volume1/photo/../../../etc/cron.d)",
        "updater_lib:N Fail to mark folder base backup",
        "updater_lib:N Refuse backed-up folder (/volume1/../etc/cron.d)",
        "updater_lib:N Fail to mark folder base backup",
        "updater_lib:N Fail to invoke CORAFileTouch() (/volume1/evil/d/link/cron.d/.MetaUpdate) "
        "(20)(Not a directory)",
        "updater_lib:N Fail to mark folder base backup",
        "updater_lib:N Fail to invoke CORAFileTouch() (/volume1/evil/d/photo2/2012/.MetaUpdate) "
        "(40)(Too many levels of symbolic links)",
        "updater_lib:N Fail to mark folder base backup",
        "updater_lib:N Fail to invoke XETOShareNamePathGet()",
        "updater_lib:N Fail to mark folder base backup",
        "updater_lib:N Fail to invoke CORAFileTouch() (/volume1/evil/d/deep/a/etc/.MetaUpdate) "
        "(20)(Not a directory)",
        "updater_lib:N Fail to mark folder base backup",
    };
    // Each refusal is followed by the step's mark failure, in archive order.
    EXPECT_EQ(StepLines(a_), expected);
}

// A database that another program holds locked is reported and left; the
// next run marks its folders.
TEST_F(FolderBackupTest, LockedDatabaseSkippedThenMarkedNextRun) {
    a_.WriteFile(kShares, std::string(kFactorySmbGlobal) + "[backup]\n\tpath=/volume1/backup\n");
    a_.WriteFile("/volume1/backup/d/xetobkpinfo.db", "");
    const std::string dbPath = std::string("/volume1/backup/d/") + kArchive;
    a_.WriteFile(dbPath, ArchiveDb({"/volume1/photo/2012"}));
    a_.MakeDir("/volume1/backup/d/photo/2012");
    const std::string marker = "/volume1/backup/d/photo/2012/.MetaUpdate";

    // Opened from the host through HostPath, so this connection holds the lock while the updater
    // runs in the sandbox.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(a_.HostPath(dbPath).c_str(), &db), SQLITE_OK);
    // An exclusive transaction blocks the updater's reads of the archive.
    ASSERT_EQ(sqlite3_exec(db, "begin exclusive;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The step reports the lock, but the run still exits 0.
    EXPECT_EQ(RunUpdater().status, 0);
    EXPECT_EQ(StepLines(a_),
              (std::vector<std::string>{"updater_lib:N Fail to query archive database",
                                        "updater_lib:N Fail to check folder base backup"}));
    EXPECT_FALSE(a_.Exists(marker));
    // Releasing the lock before the second run lets that run query the archive.
    ASSERT_EQ(sqlite3_exec(db, "rollback;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    EXPECT_EQ(RunUpdater().status, 0);
    // No step lines: the query succeeds and the marker is made without error.
    EXPECT_EQ(StepLines(a_), std::vector<std::string>{});
    EXPECT_TRUE(a_.Exists(marker));
}

}  // namespace
}  // namespace xeto::test
