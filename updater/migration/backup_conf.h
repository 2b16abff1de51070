// The backup applications' configuration files, shared by the backup and
// schedule migration steps: one [section] per backup task, named after the
// task, and the command line that runs a task.
#pragma once

#include <cstddef>
#include <memory>

#include "core/sz_list.h"
#include "sched/sched.h"

namespace xeto::step {

// Entry lines of the backup configuration files: tab, key="value".
inline constexpr char kQuotedSectionLine[] = "\t%s=\"%s\"\n";

// One kind of backup: its configuration file, its tool and the option that
// runs one task.
struct BackupKind {
    const char *conf;
    const char *tool;
    const char *option;  // "-a", "--s3add", "--eq"
};

// Local, network, S3, LUN: the order in which the steps take them.
inline constexpr BackupKind kBackupKinds[] = {
    {"/etc/xetolocalbkp.conf", "/usr/xeto/bin/xetolocalbkp", "-a"},
    {"/etc/xetonetbkp.conf", "/usr/xeto/bin/xetonetbkp", "-a"},
    {"/etc/xetonetbkps3.conf", "/usr/xeto/bin/xetonetbkps3", "--s3add"},
    {"/usr/xeto/etc/lunbkp/lunbkptask.conf", "/usr/xeto/bin/xetolunbkp", "--eq"},
};

// The command lines of backup task `task`: `pattern` is the form the old
// crontab lines hold, TOOL OPTION "TASK", only ever searched for; `command`
// is what a scheduler task runs, with the task name as one quoted shell
// word. False when either does not fit its 1024 bytes or the name cannot be
// quoted.
[[nodiscard]] bool BackupCommands(const BackupKind &kind, const char *task, char (&pattern)[1024],
                                  char (&command)[1024]);

struct ListFree {
    void operator()(SzList *p) const { CORASzListFree(p); }
};
// A string list owned by a step.
using ListPtr = std::unique_ptr<SzList, ListFree>;

struct TaskFree {
    void operator()(XETO_SCHED_TASK *p) const { (void)XETOSchedTaskFree(p); }
};
// A scheduler task record owned by a step.
using TaskPtr = std::unique_ptr<XETO_SCHED_TASK, TaskFree>;

// The section names of `conf`, in file order; null when the list cannot be
// allocated. A file that is missing or unreadable gives an empty list.
[[nodiscard]] ListPtr BackupTasks(const char *conf, int *pCount);

}  // namespace xeto::step
