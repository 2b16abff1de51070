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
#include "support/task_store_text.h"

namespace xeto::test {
namespace {

namespace fs = std::filesystem;

constexpr char kLocal[] = "/etc/xetolocalbkp.conf";
constexpr char kNet[] = "/etc/xetonetbkp.conf";
constexpr char kS3[] = "/etc/xetonetbkps3.conf";
constexpr char kStore[] = "/tmp/scheduled_tasks";
constexpr char kStorePersist[] = "/usr/xeto/etc/scheduled_tasks";
constexpr char kCrontab[] = "/etc/crontab";
constexpr char kShares[] = "/usr/xeto/etc/smb.conf";

// Build numbers of the service-phase rows of the version table, in order.
constexpr int kServiceRows[] = {2170, 2173, 2177, 2178, 2198, 2201, 2205, 2205, 2520,
                                2532, 2534, 2558, 2615, 2615, 2636, 3199, 3134, 3142,
                                3157, 3174, 3174, 3186, 3187, 3202, 3716, 3736, 3744,
                                3763, 3763, 3767, 3768, 3790, 3792, 3798};

// The engine's lines of a service-phase run from pre-upgrade build `from`,
// with `steps` after the engine's line of the row of build `row` (its first
// row of that build, or the second with `second`) and, when `failed`, that
// row's failure line after them.
std::vector<SyslogLine> Run(int from, int row = 0, std::vector<SyslogLine> steps = {},
                            bool failed = false, bool second = false) {
    std::vector<SyslogLine> lines = {
        Err("libconfigupdate:N Original info before upgrade, zpxversion: " + std::to_string(from) +
            ", smallfixnumber: -1, event: before_service_start")};
    int seen = 0;
    for (int r : kServiceRows) {
        if (r < from) continue;
        lines.push_back(Err("libconfigupdate:N update config for version: " + std::to_string(r)));
        if (r == row && seen++ == (second ? 1 : 0)) {
            lines.insert(lines.end(), steps.begin(), steps.end());
            if (failed)
                lines.push_back(Err("libconfigupdate:N failed to exec " + std::to_string(r)));
        }
    }
    return lines;
}

// UpdateBkpShareToFolder (row 2173): share lists become folder lists in the
// local, network and S3 backup files.
const MigrationCase kShareToFolderRows[] = {
    {.name = "shares_become_folders",
     .before = {{kLocal,
                 "[photos]\n\tbkp_shares=\"photo,video,music\"\n\tdest=\"usb1\"\n"
                 "[done]\n\tbkp_folders=\"/kept\"\n\tbkp_shares=\"old\"\n"
                 "[empty]\n\tbkp_shares=\"\"\n"},
                {kS3, "[cloud]\n\tbkp_shares=\"docs\"\n"}},
     .version = VersionFile(2173),
     .after = {{kLocal,
                "[photos]\n\tschedule_id=\"-1\"\n\tdest=\"usb1\"\n"
                "\tbkp_folders=\"/photo:/video:/music\"\n"
                "[done]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"/kept\"\n"
                "[empty]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"\"\n"},
               {kS3, "[cloud]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"/docs\"\n"}},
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
     .after = {{kLocal, "[a]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"/x:/y\"\n"},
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
     .after = {{kLocal, "[big]\n\tschedule_id=\"-1\"\n\tbkp_shares=\"" + std::string(2000, 'a') +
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
     .syslog = Run(2173)},
};

BackupTask LocalTask(int id, const std::string &name, const std::string &cmd) {
    return {id, name, cmd, "XETO.VNP.BackupApp.LocalBackup", "#tree:leaf_usbbkp#", "0100000", 2, 0};
}

// A stored backup task of an older build: its command and concurrency flag
// as that build left them.
std::string OldTask(int id, const std::string &name, const std::string &cmd) {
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

TEST_P(MigrationTest, Backup) {
    RunMigrationCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(ShareToFolder, MigrationTest, ::testing::ValuesIn(kShareToFolderRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(TaskCommand, MigrationTest, ::testing::ValuesIn(kTaskCommandRows),
                         MigrationCaseName);

}  // namespace
}  // namespace xeto::test
