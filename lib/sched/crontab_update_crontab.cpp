// One line of "/etc/crontab" replaced, appended or removed by pattern, and
// the hang-up that makes the cron daemon reread the file.
//
// The hang-up goes only to a running cron daemon: a stale pid file after a
// reboot may name any other process, which must not get the signal.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/file_test.h"
#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "sched/crontab.h"

namespace {

// Sized only to learn whether a matching line exists; the probed text itself is never used.
constexpr size_t kLineProbe = 128;
// Program names a cron daemon runs under.
constexpr const char *kCronNames[] = {"crond", "cron"};

// Reads /proc/<pid>/comm, the kernel's short program name for the process, and compares its first
// line with each name in kCronNames. Any failure to open or read counts as not cron.
bool is_cron_daemon(int pid) {
    char path[64];
    if (!xeto::FormatInto(path, "/proc/%d/comm", pid)) return false;
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return false;
    char comm[64] = "";
    const bool got = std::fgets(comm, sizeof comm, f) != nullptr;
    std::fclose(f);
    if (!got) return false;
    // comm ends in a line feed, which is stripped before comparing.
    comm[std::strcspn(comm, "\n")] = '\0';
    for (const char *name : kCronNames) {
        if (std::strcmp(comm, name) == 0) return true;
    }
    return false;
}

}  // namespace

// Returns 0 without a signal when CORAFileIsRegular reports 0 for the pid file. Otherwise it
// returns -1 with CORA_ERR_OPEN for an unusable pid, CORA_ERR_NOT_FOUND when the process is not
// cron, and CORA_ERR_SYSCALL when kill fails.
int XETOCrondHup(void) {
    if (CORAFileIsRegular(kCrondPidFile) == 0) return 0;
    const int pid = CORAProcPidFileRead(kCrondPidFile);
    if (pid <= 0) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    if (!is_cron_daemon(pid)) {
        syslog(LOG_ERR, "%s:%d pid %d of %s is no cron daemon; not signalled", XETO_UNIT, __LINE__,
               pid, kCrondPidFile);
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    if (kill(pid, SIGHUP) != 0) {
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    return 0;
}

// A null szLine removes the lines matching szPattern. Otherwise the matching line is replaced, or
// szLine is appended when CORAFileGetLine finds none.
int XETOUpdateCrontab(const char *szPattern, const char *szLine, int fHup) {
    if (szPattern == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (szLine == nullptr) {
        if (CORAFileSetLine(kCrontabFile, szPattern, nullptr, 0) < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to remove line in crontab (0x%x)", "XETOUpdateCrontab",
                   __LINE__, CORAErrorCodeGet());
            return -1;
        }
    } else {
        char probe[kLineProbe];
        const int found = CORAFileGetLine(kCrontabFile, szPattern, probe, sizeof probe, 0);
        if (found < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to get line in crontab (0x%x)", "XETOUpdateCrontab",
                   __LINE__, CORAErrorCodeGet());
            return -1;
        }
        if (found > 0) {
            if (CORAFileSetLine(kCrontabFile, szPattern, szLine, 0) < 0) {
                syslog(LOG_ERR, "%s (%d) Failed to set line in crontab (0x%x)", "XETOUpdateCrontab",
                       __LINE__, CORAErrorCodeGet());
                return -1;
            }
        } else if (XETOCrontabAppendLine(szLine) != 0) {
            syslog(LOG_ERR, "%s (%d) Failed to add line in crontab (0x%x)", "XETOUpdateCrontab",
                   __LINE__, CORAErrorCodeGet());
            return -1;
        }
    }
    // The mode is reset to 0644 after every change, and the result of chmod is not checked.
    chmod(kCrontabFile, 0644);
    // Only fHup equal to exactly 1 signals crond; a failed hang-up is logged and does not change
    // the return value.
    if (fHup == 1 && XETOCrondHup() != 0) {
        syslog(LOG_ERR, "%s (%d) Failed to hup crond", "XETOUpdateCrontab", __LINE__);
    }
    return 0;
}
