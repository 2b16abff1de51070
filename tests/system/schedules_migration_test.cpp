// Migration steps that move old crontab schedules into the task scheduler
// or rewrite their lines, run through the real updater in the sandbox (rows
// of the migration fixture). The expected task stores and crontab lines are
// the scheduler's own text forms.
#include <gtest/gtest.h>

#include "support/migration_fixture.h"
#include "support/migration_rows.h"
#include "support/migration_walk.h"
#include "support/task_store_text.h"

namespace xeto::test {
namespace {

constexpr char kSvc[] = "before_service_start";
constexpr char kCrontab[] = "/etc/crontab";
constexpr char kStore[] = "/tmp/scheduled_tasks";
constexpr char kStorePersist[] = "/usr/xeto/etc/scheduled_tasks";
constexpr char kSmart[] = "/usr/xeto/etc/smarttasks.info";
constexpr char kLocal[] = "/etc/xetolocalbkp.conf";
constexpr char kLun[] = "/usr/xeto/etc/lunbkp/lunbkptask.conf";

// The engine's lines of a service-phase run from pre-upgrade build `from`;
// `failed` names the rows whose step fails.
std::vector<SyslogLine> Engine(int from, std::vector<int> failed = {}) {
    std::vector<SyslogLine> lines = {
        Err("libconfigupdate:N Original info before upgrade, zpxversion: " + std::to_string(from) +
            ", smallfixnumber: -1, event: before_service_start")};
    for (int row : ServiceRowBuilds()) {
        if (row < from) continue;
        lines.push_back(Err("libconfigupdate:N update config for version: " + std::to_string(row)));
        for (int &f : failed) {
            if (f != row) continue;
            lines.push_back(Err("libconfigupdate:N failed to exec " + std::to_string(row)));
            f = 0;  // the first row of that build only
        }
    }
    return WithAlwaysSteps(lines, FactoryLines());
}

// Lines `steps` inserted after the engine's line of row `row`.
std::vector<SyslogLine> With(std::vector<SyslogLine> lines, int row,
                             const std::vector<SyslogLine> &steps) {
    const std::string marker =
        "libconfigupdate:N update config for version: " + std::to_string(row);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].text == marker) {
            lines.insert(lines.begin() + static_cast<long>(i) + 1, steps.begin(), steps.end());
            break;
        }
    }
    return lines;
}

// The crontab reader's line for an hour outside 0-23.
SyslogLine HourFieldExceeded() {
    return Err(
        "XETOScheduleGet(" +
        std::to_string(SourceLineOf("lib/sched/crontab_schedule_get.cpp", "hour field exceeded")) +
        "): hour field exceeded. : ");
}

const char kOtherLine[] = "0\t3\t*\t*\t*\troot\t/usr/sbin/logrotate /etc/logrotate.conf\n";

// UpdatePoweroffSchedule (row 3174): every /sbin/poweroff line becomes a
// line of the feasibility check at the end of the crontab, same time.
const MigrationCase kPoweroffRows[] = {
    {.name = "poweroff_two_lines_replaced",
     .before = {{kCrontab, std::string("30\t23\t*\t*\t1,3\troot\t/sbin/poweroff\n") + kOtherLine +
                               "15\t1\t*\t*\t*\troot\t/sbin/poweroff\n"}},
     .version = VersionFile(3174),
     .after = {{kCrontab,
                std::string(kOtherLine) +
                    "30\t23\t*\t*\t1,3\troot\t/usr/xeto/bin/xeto_poweroff_feasible_check\n"
                    "15\t1\t*\t*\t*\troot\t/usr/xeto/bin/xeto_poweroff_feasible_check\n"}},
     .syslog = Engine(3174)},
    {.name = "poweroff_none_changes_nothing",
     .before = {{kCrontab, kOtherLine}},
     .version = VersionFile(3174),
     .syslog = Engine(3174)},
    // An unreadable line: the step fails and the crontab stays as it was.
    {.name = "poweroff_malformed_line_fails",
     .before = {{kCrontab, std::string("30\t99\t*\t*\t1\troot\t/sbin/poweroff\n") + kOtherLine}},
     .version = VersionFile(3174),
     .status = 255,
     .syslog = With(Engine(3174, {3174}), 3174,
                    {HourFieldExceeded(), Err("updater_lib:N Failed to get poweroff task")})},
};

// UpdateAutoUpdateSchedule (row 3736): the update-check line runs the
// upgrade tool at the same time.
const MigrationCase kAutoUpdateRows[] = {
    {.name = "autoupdate_line_replaced",
     .before = {{kCrontab,
                 std::string("10\t4\t*\t*\t*\troot\t/usr/xeto/bin/autoupdate.php\n") + kOtherLine}},
     .version = VersionFile(3736),
     .after = {{kCrontab, std::string(kOtherLine) +
                              "10\t4\t*\t*\t*\troot\t/usr/xeto/sbin/xetoupgrade --fetch-all\n"}},
     .syslog = Engine(3736)},
    // A line of the new command already there is replaced, not doubled.
    {.name = "autoupdate_existing_new_line_replaced",
     .before = {{kCrontab,
                 "10\t4\t*\t*\t2\troot\t/usr/xeto/bin/autoupdate.php\n"
                 "50\t5\t*\t*\t*\troot\t/usr/xeto/sbin/xetoupgrade --fetch-all\n"}},
     .version = VersionFile(3736),
     .after = {{kCrontab, "10\t4\t*\t*\t2\troot\t/usr/xeto/sbin/xetoupgrade --fetch-all\n"}},
     .syslog = Engine(3736)},
    {.name = "autoupdate_none_changes_nothing",
     .before = {{kCrontab, kOtherLine}},
     .version = VersionFile(3736),
     .syslog = Engine(3736)},
    {.name = "autoupdate_not_run_after_3736",
     .before = {{kCrontab, "10\t4\t*\t*\t*\troot\t/usr/xeto/bin/autoupdate.php\n"}},
     .version = VersionFile(3737),
     .syslog = Engine(3737)},
};

const std::string kSmartStore = Store(
    {SmartTask(1, "Test on disk 1", "/dev/sda", "quick", "1111111", 3, 15),
     SmartTask(2, "Test on Expansion Unit 1 disk 2", "/dev/eunit1/sdb", "extend", "1000001", 22, 5),
     SmartTask(3, "Test on eSata", "/dev/esata1", "quick", "0100000", 0, 0),
     SmartTask(4, "Test on /dev/md0", "/dev/md0", "quick", "0010000", 1, 30)});
const std::string kSmartOneStore =
    Store({SmartTask(1, "Test on disk 2", "/dev/sdb", "quick", "1111111", 3, 15)});
const SyslogLine kSkipSmartLine =
    Err("updater_lib:N Skip malformed line of /usr/xeto/etc/smarttasks.info");

// UpdateSmartTasksToScheduler (row 3134): every line of the old self-test
// list becomes a scheduler task; the list goes, and so do the old daemon's
// crontab lines.
const MigrationCase kSmartRows[] = {
    {.name = "smart_tasks_moved",
     .before = {{kSmart,
                 "/dev/sda\tquick\t7f\t3:15\n"
                 "/dev/eunit1/sdb\textend\t41\t22:05\n"
                 "/dev/esata1\tquick\t2\t0:00\n"
                 "/dev/md0\tquick\t4\t1:30\n"},
                {kCrontab, std::string("0\t2\t*\t*\t*\troot\t/usr/xeto/bin/smartctl -t short\n") +
                               kOtherLine +
                               "0\t4\t*\t*\t0\troot\t/usr/xeto/bin/smartctl -t long\n"}},
     .version = VersionFile(3134),
     .after = {{kSmart, std::nullopt},
               {kStore, kSmartStore},
               {kStorePersist, kSmartStore},
               {kCrontab, std::string(kOtherLine) + TaskLine("15\t3\t*\t*\t*", 1) +
                              TaskLine("5\t22\t*\t*\t0,6", 2) + TaskLine("0\t0\t*\t*\t1", 3) +
                              TaskLine("30\t1\t*\t*\t2", 4)}},
     .syslog = Engine(3134)},
    {.name = "smart_no_list_leaves_crontab",
     .before = {{kCrontab, "0\t2\t*\t*\t*\troot\t/usr/xeto/bin/smartctl -t short\n"}},
     .version = VersionFile(3134),
     .syslog = Engine(3134)},
    // Lines that are no self-test are logged and skipped; the others move.
    {.name = "smart_malformed_lines_skipped",
     .before = {{kSmart,
                 std::string("garbage\n/dev/sda\tquick\t80\t3:15\n/dev/sdc\tquick\t1\t25:00\n") +
                     std::string("\x7f"
                                 "ELF\x01\x00\x02\n",
                                 8) +
                     "/dev/sdb\tquick\t7f\t3:15\n"},
                {kCrontab, kOtherLine}},
     .version = VersionFile(3134),
     .after = {{kSmart, std::nullopt},
               {kStore, kSmartOneStore},
               {kStorePersist, kSmartOneStore},
               {kCrontab, std::string(kOtherLine) + TaskLine("15\t3\t*\t*\t*", 1)}},
     .syslog = With(Engine(3134), 3134,
                    {kSkipSmartLine, kSkipSmartLine, kSkipSmartLine, kSkipSmartLine})},
};

const std::string kLocalMoved =
    "[weekly]\n\tschedule_id=\"1\"\n\tbkp_folders=\"/photo\"\n"
    "[daily]\n\tschedule_id=\"2\"\n\tbkp_folders=\"/video\"\n"
    "[manual]\n\tschedule_id=\"-1\"\n\tbkp_folders=\"/music\"\n";
const std::string kLunMoved =
    "[lunnet]\n\tschedule_id=\"3\"\n\tlunname=\"LUN-1\"\n\tdest_type=\"1\"\n"
    "\tbkp_server=\"nas2\"\n"
    "[lunlocal]\n\tschedule_id=\"4\"\n\tlunname=\"LUN-2\"\n\tbkp_ip=\"\"\n\tdest_type=\"0\"\n";
const std::string kBackupStore = Store({
    StoreSection(BackupTask{1, "weekly", "/usr/xeto/bin/xetolocalbkp -a 'weekly'",
                            "XETO.VNP.BackupApp.LocalBackup", "#tree:leaf_usbbkp#", "0101000", 3, 0,
                            3}),
    StoreSection(BackupTask{2, "daily", "/usr/xeto/bin/xetolocalbkp -a 'daily'",
                            "XETO.VNP.BackupApp.LocalBackup", "#tree:leaf_usbbkp#", "1111111", 1,
                            30, 13, 4}),
    StoreSection(BackupTask{3, "lunnet", "/usr/xeto/bin/xetolunbkp --eq 'lunnet'",
                            "XETO.VNP.BackupApp.LUNBackup", "#lunbkp:net_lunbkp#", "0000001", 2, 45,
                            2}),
    StoreSection(BackupTask{4, "lunlocal", "/usr/xeto/bin/xetolunbkp --eq 'lunlocal'",
                            "XETO.VNP.BackupApp.LUNBackup", "#lunbkp:local_lunbkp#", "1000000", 5,
                            45, 5}),
});
const std::string kBackupCrontab = std::string(kOtherLine) + TaskLine("0\t3\t*\t*\t1,3", 1) +
                                   TaskLine("30\t1,5,9,13\t*\t*\t0,1,2,3,4,5,6", 2) +
                                   TaskLine("45\t2\t*\t*\t6", 3) + TaskLine("45\t5\t*\t*\t0", 4);

const std::string kGoodLunStore = Store({StoreSection(
    BackupTask{1, "good", "/usr/xeto/bin/xetolunbkp --eq 'good'", "XETO.VNP.BackupApp.LUNBackup",
               "#lunbkp:local_lunbkp#", "1000000", 5, 45, 5})});

// UpdateBackupSchedToTask (row 3187): each backup task's crontab line
// becomes a scheduler task whose id the task's section keeps.
const MigrationCase kBackupSchedRows[] = {
    {.name = "backup_schedules_moved",
     .before = {{kLocal,
                 "[weekly]\n\tbkp_folders=\"/photo\"\n"
                 "[daily]\n\tbkp_folders=\"/video\"\n"
                 "[manual]\n\tbkp_folders=\"/music\"\n"},
                {kLun,
                 "[lunnet]\n\tlunname=\"LUN-1\"\n\tbkp_server=\"nas2\"\n"
                 "[lunlocal]\n\tlunname=\"LUN-2\"\n\tbkp_ip=\"\"\n"},
                {kCrontab,
                 std::string("0\t3\t*\t*\t1,3\troot\t/usr/xeto/bin/xetolocalbkp -a \"weekly\"\n") +
                     kOtherLine +
                     "30\t1-13/4\t*\t*\t*\troot\t/usr/xeto/bin/xetolocalbkp -a \"daily\"\n"
                     "45\t2\t*\t*\t6\troot\t/usr/xeto/bin/xetolunbkp --eq \"lunnet\"\n"
                     "45\t5\t*\t*\t0\troot\t/usr/xeto/bin/xetolunbkp --eq \"lunlocal\"\n"}},
     .version = VersionFile(3187),
     .after = {{kLocal, kLocalMoved},
               {kLun, kLunMoved},
               {kStore, kBackupStore},
               {kStorePersist, kBackupStore},
               {kCrontab, kBackupCrontab}},
     .syslog = Engine(3187)},
    // A LUN task whose section cannot be read is logged and keeps its
    // crontab line; the step reports the failure, the other task moves.
    {.name = "backup_schedule_unreadable_lun_task_fails",
     .before = {{kLun,
                 "[bad]\n\tbkp_ip=\"" + std::string(100, '1') + "\"\n[good]\n\tlunname=\"L\"\n"},
                {kCrontab,
                 "45\t2\t*\t*\t6\troot\t/usr/xeto/bin/xetolunbkp --eq \"bad\"\n"
                 "45\t5\t*\t*\t0\troot\t/usr/xeto/bin/xetolunbkp --eq \"good\"\n"}},
     .version = VersionFile(3187),
     .after = {{kLun, "[bad]\n\tbkp_ip=\"" + std::string(100, '1') +
                          "\"\n[good]\n\tschedule_id=\"1\"\n\tlunname=\"L\"\n\tdest_type=\"0\"\n"},
               {kStore, kGoodLunStore},
               {kStorePersist, kGoodLunStore},
               {kCrontab, "45\t2\t*\t*\t6\troot\t/usr/xeto/bin/xetolunbkp --eq \"bad\"\n" +
                              TaskLine("45\t5\t*\t*\t0", 1)}},
     .status = 255,
     .syslog = With(Engine(3187, {3187}), 3187,
                    {Err("updater_lib:N Failed to get task config, task = bad")})},
    // A second run finds no crontab line: the ids stay and no task is added.
    {.name = "backup_schedules_second_run_keeps_ids",
     .before = {{kLocal, kLocalMoved},
                {kLun, kLunMoved},
                {kStore, kBackupStore},
                {kStorePersist, kBackupStore},
                {kCrontab, kBackupCrontab}},
     .version = VersionFile(3187),
     .syslog = Engine(3187)},
};

TEST_P(MigrationTest, Schedules) {
    RunMigrationCase(WithQuietInfo(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Poweroff, MigrationTest, ::testing::ValuesIn(OnFactory(kPoweroffRows)),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Smart, MigrationTest, ::testing::ValuesIn(OnFactory(kSmartRows)),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(BackupSched, MigrationTest,
                         ::testing::ValuesIn(OnFactory(kBackupSchedRows)), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(AutoUpdate, MigrationTest, ::testing::ValuesIn(OnFactory(kAutoUpdateRows)),
                         MigrationCaseName);

}  // namespace
}  // namespace xeto::test
