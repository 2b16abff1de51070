// Migration steps that move schedules of older builds into the task
// scheduler or rewrite their crontab lines: backup schedules and the disk
// self-test list become scheduler tasks, and the power-off and update-check
// lines run the programs of this build.
//
// A crontab line of a backup task was written by the old backup tools as
// TOOL -a "TASK"; that form is only ever searched for. The command of the
// new scheduler task quotes the task name as one shell word, since the task
// runner hands it to the shell.
//
// The steps write the new line or task first and remove the old line only
// once that is done, so a failure never leaves a schedule behind in neither
// place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "backup_conf.h"
#include "core/error.h"
#include "core/file.h"
#include "core/file_test.h"
#include "core/format.h"
#include "core/line_reader.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/sz_list.h"
#include "sched/crontab.h"
#include "sched/sched.h"
#include "smart_tasks.h"
#include "step_util.h"
#include "system/disk.h"
#include "system/lunbkp.h"
#include "updater/migration/steps.h"

namespace {

using xeto::step::BackupKind;
using xeto::step::kBackupKinds;
using xeto::step::SmartLine;

using xeto::step::TaskPtr;

// Kinds of a moved backup task: which application owns it in the scheduler.
enum MoveKind { kMoveLocal = 0, kMoveNet = 1, kMoveS3 = 2, kMoveLunLocal = 3, kMoveLunNet = 4 };

struct MoveApp {
    const char *app;
    const char *action;
};
constexpr MoveApp kMoveApps[] = {
    {"XETO.VNP.BackupApp.LocalBackup", "#tree:leaf_usbbkp#"},
    {"XETO.VNP.BackupApp.NetBackup", "#netbackup:netbkp_subject#"},
    {"XETO.VNP.BackupApp.S3Backup", "#netbackup:netbkp_s3_main_subject#"},
    {"XETO.VNP.BackupApp.LUNBackup", "#lunbkp:local_lunbkp#"},
    {"XETO.VNP.BackupApp.LUNBackup", "#lunbkp:net_lunbkp#"},
};

constexpr char kScheduleId[] = "schedule_id";

// Read-and-remove loops over crontab lines stop after this many, so a line
// that will not go cannot keep a step running.
constexpr int kMaxCrontabLines = 1024;

// Week text, Sunday first, from crontab week-day bits.
void week_text(int32_t days, char (&week)[8]) {
    for (int d = 0; d < 7; ++d) week[d] = (days & (1 << d)) != 0 ? '1' : '0';
    week[7] = '\0';
}

// XETOScheduleGet, quiet when there is no crontab at all: no line then.
int crontab_schedule(const char *pattern, XETOSCHEDULE *sched) {
    if (CORAFileIsRegular(kCrontabFile) != 1) return 0;
    return XETOScheduleGet(pattern, sched);
}

// True when section `task` of `conf` already points at a scheduler task.
bool has_schedule_id(const char *conf, const char *task) {
    char value[1024] = {};
    if (CORAFileGetSectionValue(conf, task, kScheduleId, value, sizeof value) != 0) return false;
    return std::strtol(value, nullptr, 10) > 0;
}

// Fills a new scheduler task for backup task `task` from its crontab
// schedule and saves it; the task's id on success, -1 on failure.
long save_backup_task(const XETOSCHEDULE &sched, const char *command, const char *task,
                      MoveKind kind) {
    TaskPtr rec(XETOSchedTaskAlloc());
    if (!rec) {
        STEP_LOG_ERR("Failed to new task. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    char week[8];
    week_text(sched.weekDays, week);
    XETO_SCHED_TASK *t = rec.get();
    // The setters fail only for a null record or text.
    (void)XETOSchedTaskSetId(t, -1);
    (void)XETOSchedTaskSetCmd(t, command);
    (void)XETOSchedTaskSetState(t, XETO_SCHED_STATE_ENABLED);
    (void)XETOSchedTaskSetName(t, task);
    (void)XETOSchedTaskSetAppName(t, "#backup:app_name#");
    (void)XETOSchedTaskSetApp(t, kMoveApps[kind].app);
    (void)XETOSchedTaskSetAction(t, kMoveApps[kind].action);
    (void)XETOSchedTaskSetWeek(t, week);
    // Weekly also for every day: the backup tools edit weekly tasks only.
    (void)XETOSchedTaskSetTypeWeekly(t);
    (void)XETOSchedTaskSetRunHour(t, static_cast<unsigned>(sched.firstHour));
    (void)XETOSchedTaskSetRunMin(t, static_cast<unsigned>(sched.minute));
    if (sched.lastHour > 0) (void)XETOSchedTaskSetLastWorkHour(t, sched.lastHour);
    if (sched.hourStep > 0) (void)XETOSchedTaskSetRepeatHour(t, sched.hourStep);
    (void)XETOSchedTaskSetCanRunAppSameTime(t, 1);
    (void)XETOSchedTaskSetCanRunTaskSameTime(t, 1);
    (void)XETOSchedTaskSetCanRunFromUI(t, 0);
    (void)XETOSchedTaskSetOwner(t, 0);
    (void)XETOSchedTaskSetCanEditName(t, 0);
    (void)XETOSchedTaskSetCanEditOwner(t, 0);
    if (XETOSchedTaskSave(t) != 0) {
        STEP_LOG_ERR("Save task failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    long id = -1;
    if (XETOSchedTaskGetId(&id, t) != 0) {
        STEP_LOG_ERR("Get schedule id failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return id;
}

// Moves the crontab schedule of one backup task (old line `pattern`) into a
// scheduler task running `command`, and records the task's id in the
// task's section of `conf`. 0; -1.
int move_backup_task(const char *pattern, const char *command, const char *conf, const char *task,
                     MoveKind kind) {
    long id = -1;
    XETOSCHEDULE sched{};
    if (crontab_schedule(pattern, &sched) == 1) {
        id = save_backup_task(sched, command, task, kind);
        if (id < 0) return -1;
        (void)XETOScheduleRemove(pattern);
    } else if (has_schedule_id(conf, task)) {
        // Moved by an earlier run: the id stays the task's link to its schedule.
        return 0;
    }
    char text[32];
    if (!xeto::FormatInto(text, "%ld", id) ||
        CORAFileSetSectionValue(conf, task, kScheduleId, text, xeto::step::kQuotedSectionLine) !=
            0) {
        STEP_LOG_ERR("CORAFileSetSectionValue() failed!! task=[%s], xetoerr=[0x%04X]", task,
                     CORAErrorCodeGet());
        return -1;
    }
    if (kind == kMoveLunLocal || kind == kMoveLunNet) {
        if (CORAFileSetSectionValue(conf, task, "dest_type", kind == kMoveLunLocal ? "0" : "1",
                                    xeto::step::kQuotedSectionLine) != 0) {
            STEP_LOG_ERR("CORAFileSetSectionValue() failed!! task=[%s], xetoerr=[0x%04X]", task,
                         CORAErrorCodeGet());
        }
    }
    return 0;
}

// Moves every task of one backup configuration. -1 when the list cannot be
// had or a task could not be moved (the others still are).
int move_backup_conf(const BackupKind &bk, MoveKind kind, bool lun) {
    int n = 0;
    const xeto::step::ListPtr list = xeto::step::BackupTasks(bk.conf, &n);
    if (!list) return -1;
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        const char *task = CORASzListGet(list.get(), i);
        if (task == nullptr) continue;
        MoveKind k = kind;
        if (lun) {
            XETO_LUNBKP_TASK lt;
            if (XETOLunBkpTaskGet(task, &lt) <= 0) {
                STEP_LOG_ERR("Failed to get task config, task = %s", task);
                ok = false;
                continue;
            }
            k = (lt.szBkpIp[0] != '\0' || lt.szBkpServer[0] != '\0') ? kMoveLunNet : kMoveLunLocal;
        }
        char pattern[1024];
        char command[1024];
        if (!xeto::step::BackupCommands(bk, task, pattern, command)) {
            STEP_LOG_ERR("Backup task name too long: %s", task);
            ok = false;
            continue;
        }
        if (move_backup_task(pattern, command, bk.conf, task, k) != 0) ok = false;
    }
    return ok ? 0 : -1;
}

constexpr char kSmartTasks[] = "/usr/xeto/etc/smarttasks.info";
constexpr char kSmartTest[] = "/usr/xeto/bin/xeto_smart_test";
constexpr char kSmartctl[] = "/usr/xeto/bin/smartctl";

// The task name shown for a self-test of `disks`.
bool smart_task_name(const char *disks, char (&name)[256]) {
    XETO_DISK_PATH disk{};
    if (XETODiskPathParse(disks, &disk) != 0) disk.kind = XETO_DISK_KIND_UNKNOWN;
    switch (disk.kind) {
        case XETO_DISK_KIND_EUNIT: {
            char unit[128];
            if (XETOEunitNameGet(disks, unit, sizeof unit) != 0) return false;
            return xeto::FormatInto(name, "Test on %s disk %d", unit, disk.number);
        }
        case XETO_DISK_KIND_ESATA:
            return xeto::FormatInto(name, "Test on eSata");
        case XETO_DISK_KIND_INTERNAL:
            return xeto::FormatInto(name, "Test on disk %d", disk.number);
        default:
            return xeto::FormatInto(name, "Test on %s", disks);
    }
}

// Fills the loaded default task `t` as the scheduler task of one self-test.
bool fill_smart_task(XETO_SCHED_TASK *t, const SmartLine &s) {
    const bool quick = std::strcmp(s.type, "quick") == 0;
    char name[256];
    char cmd[256];
    char args[256];
    if (!smart_task_name(s.disks, name) ||
        !xeto::FormatInto(cmd, "%s --type=%s --disk=sel %s", kSmartTest, s.type, s.disks) ||
        !xeto::FormatInto(
            args, "{\"selected_disks\":\"%s\",\"test_range\":\"sel\",\"test_style\":\"%s\"}",
            s.disks, s.type)) {
        return false;
    }
    char week[8];
    week_text(static_cast<int32_t>(s.mask), week);
    if (s.mask == 0x7F) {
        (void)XETOSchedTaskSetTypeDaily(t);
    } else {
        (void)XETOSchedTaskSetTypeWeekly(t);
    }
    (void)XETOSchedTaskSetName(t, name);
    (void)XETOSchedTaskSetState(t, XETO_SCHED_STATE_ENABLED);
    (void)XETOSchedTaskSetOwner(t, 0);
    (void)XETOSchedTaskSetWeek(t, week);
    (void)XETOSchedTaskSetRunHour(t, static_cast<unsigned>(s.hour));
    (void)XETOSchedTaskSetRunMin(t, static_cast<unsigned>(s.minute));
    (void)XETOSchedTaskSetRepeatHour(t, 0);
    (void)XETOSchedTaskSetLastWorkHour(t, static_cast<unsigned>(s.hour));
    (void)XETOSchedTaskSetSimpleEditForm(t, 0);
    (void)XETOSchedTaskSetCanEditName(t, 1);
    (void)XETOSchedTaskSetCanEditOwner(t, 0);
    (void)XETOSchedTaskSetCanRunAppSameTime(t, 1);
    (void)XETOSchedTaskSetCanRunFromUI(t, 1);
    (void)XETOSchedTaskSetListable(t, 1);
    (void)XETOSchedTaskSetApp(t, "XETO.VNP.TaskScheduler.SMART");
    (void)XETOSchedTaskSetAppName(t, "#smart:smart_toolbar_smart_test#");
    (void)XETOSchedTaskSetAppArgs(t, args);
    (void)XETOSchedTaskSetAction(
        t, quick ? "\"#smart:smart_desc_quick_sel#\"" : "\"#smart:smart_desc_extend_sel#\"");
    (void)XETOSchedTaskSetCmd(t, cmd);
    return true;
}

// Turns every line of the open self-test list into a scheduler task. 0; -1.
int move_smart_tasks(FILE *f) {
    TaskPtr rec(XETOSchedTaskAlloc());
    if (!rec) {
        STEP_LOG_ERR("Failed to new task. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    xeto::LineReader reader(f);
    while (reader.Next()) {
        if (XETOSchedTaskLoad(-1, rec.get()) != 0) {
            STEP_LOG_ERR("Load default task failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
            return -1;
        }
        SmartLine s;
        if (reader.Line().size() > 4095 || reader.Line().find('\0') != std::string_view::npos ||
            !xeto::step::ParseSmartLine(reader.CStr(), &s)) {
            STEP_LOG_ERR("Skip malformed line of %s", kSmartTasks);
            continue;
        }
        if (!fill_smart_task(rec.get(), s)) {
            STEP_LOG_ERR("Skip malformed line of %s", kSmartTasks);
            continue;
        }
        if (XETOSchedTaskSave(rec.get()) != 0) {
            STEP_LOG_ERR("Save task failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
            return -1;
        }
    }
    if (reader.Failed()) {
        STEP_LOG_ERR("Fail to read %s", kSmartTasks);
        return -1;
    }
    // The old daemon's lines; bounded, so a line that will not go cannot
    // keep the step here.
    for (int i = 0; i < kMaxCrontabLines; ++i) {
        XETOSCHEDULE sched{};
        if (crontab_schedule(kSmartctl, &sched) != 1) break;
        if (XETOScheduleRemoveNoHup(kSmartctl) != 0) break;
    }
    return 0;
}

}  // namespace

namespace xeto::step {

bool ParseSmartLine(const char *line, SmartLine *out) {
    char tail = '\0';
    *out = {};
    const int n = std::sscanf(line, "%15s\t%15s\t%x\t%d:%d%c", out->disks, out->type, &out->mask,
                              &out->hour, &out->minute, &tail);
    if (n < 5 || (n == 6 && tail != '\n')) return false;
    // Each text field whole and ended by one tab: a longer one is not cut.
    const size_t cbDisks = std::strlen(out->disks);
    const size_t cbType = std::strlen(out->type);
    if (std::strncmp(line, out->disks, cbDisks) != 0 || line[cbDisks] != '\t' ||
        std::strncmp(line + cbDisks + 1, out->type, cbType) != 0 ||
        line[cbDisks + 1 + cbType] != '\t') {
        return false;
    }
    return (out->mask & 0x7F) != 0 && out->mask <= 0x7F && out->hour >= 0 && out->hour <= 23 &&
           out->minute >= 0 && out->minute <= 59;
}

}  // namespace xeto::step

int32_t UpdateBackupSchedToTask(void) {
    bool ok = true;
    const MoveKind kinds[] = {kMoveLocal, kMoveNet, kMoveS3, kMoveLunLocal};
    for (size_t i = 0; i < std::size(kBackupKinds); ++i) {
        const bool lun = kinds[i] == kMoveLunLocal;
        if (move_backup_conf(kBackupKinds[i], kinds[i], lun) != 0) ok = false;
    }
    return ok ? 0 : -1;
}

int32_t UpdateSmartTasksToScheduler(void) {
    xeto::UniqueFile f(std::fopen(kSmartTasks, "re"));
    if (!f) {
        (void)CORAFileUnlink(kSmartTasks);
        return 0;
    }
    const int result = move_smart_tasks(f.get());
    f.reset();
    // Also after a failure part-way: a later run must not add the tasks
    // moved so far a second time.
    (void)CORAFileUnlink(kSmartTasks);
    if (result != 0) STEP_LOG_ERR("Failed to move smarttasks.info to task scheduler");
    return result;
}

int32_t UpdatePoweroffSchedule(void) {
    static constexpr char kPoweroff[] = "/sbin/poweroff";
    static constexpr char kFeasible[] = "/usr/xeto/bin/xeto_poweroff_feasible_check";
    for (int i = 0; i < kMaxCrontabLines; ++i) {
        XETOSCHEDULE sched{};
        const int found = crontab_schedule(kPoweroff, &sched);
        if (found == 0) return 0;
        if (found < 0) break;
        if (!xeto::FormatInto(sched.szCommand, "%s", kFeasible) ||
            XETOScheduleSetNoHup(&sched, 1) != 0) {
            STEP_LOG_ERR("Fail to set poweroff schedule. " XETO_ERR_FMT, XETO_ERR_ARGS);
            return -1;
        }
        if (XETOScheduleRemoveNoHup(kPoweroff) != 0) {
            STEP_LOG_ERR("Fail to remove poweroff schedule. " XETO_ERR_FMT, XETO_ERR_ARGS);
            return -1;
        }
    }
    STEP_LOG_ERR("Failed to get poweroff task");
    return -1;
}

int32_t UpdateAutoUpdateSchedule(void) {
    static constexpr char kOld[] = "/usr/xeto/bin/autoupdate.php";
    static constexpr char kNew[] = "/usr/xeto/sbin/xetoupgrade --fetch-all";
    XETOSCHEDULE sched{};
    if (crontab_schedule(kOld, &sched) <= 0) return 0;
    if (!xeto::FormatInto(sched.szCommand, "%s", kNew) || XETOScheduleSet(&sched, 0) != 0) {
        STEP_LOG_ERR("Fail to set autoupdate schedule. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    if (XETOScheduleRemove(kOld) != 0) {
        STEP_LOG_ERR("Fail to remove autoupdate schedule. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}
