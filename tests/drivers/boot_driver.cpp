// Test driver of the boot-partition platform's operations, run inside the
// appliance sandbox at the appliance's real paths: the boot-partition lock,
// the boot-image patch in the order the update sequence runs it, and the
// boot-loader update. Prints what each step returned and what it left
// behind, so that scenarios can check it.
//
//   boot_driver [options] COMMAND...
//     -d DIR      update directory (entered; gszUpdateDir)
//     -v VOL      volume path (gszVolumePath)
//     -g          group update
//     -r          the -r run of the updater
//     --tag T     prefix of every output line ("T unlock 0")
//     --log FILE  also append every output line to FILE
//     --device D  unlock D through XETOBootPartitionSetLock (default: the wrapper)
//   Commands, run one after another in this process:
//     unlock           XETOBootPartitionUnlock
//     lock             XETOBootPartitionLock
//     hold             unlock, wait until another process waits for the
//                      semaphore, then lock
//     patch            the boot-partition stage: unlock, init, backup,
//                      install (restore on failure), verify, lock
//     patch+uboot      the same, then the boot-loader update
//     uboot            UpdateUBootWithXetobootPresent
//     fillup NAME LEN  FillupPatchInfoWithSpecifiedMTD on a record of part
//                      NAME and datalen LEN
//
// Lines: "unlock RC", "lock RC" (each followed by "sem N|none" = the
// semaphore's value, none before the set exists, "mount TYPE|none" and "counter TEXT|none"),
// "waiter N", "locking" (before the lock of hold), "init RC", "backup RC", "install RC", "restore
// RC", "verify RC", "uboot RC", "row K FILE update=U datalen=D", "fillup RC start=0x.. size=0x..
// balance=B update=U". Exit status 0; 2 on a usage error.
#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "updater/boot_patch.h"
#include "updater/common/context.h"
#include "updater/flash/boot_lock.h"
#include "updater/flash/patch_info.h"
#include "updater/flash/uboot_update.h"

namespace {

std::string gTag;
std::string gLog;
std::string gDevice;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    const std::string line = (gTag.empty() ? "" : gTag + " ") + text + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    if (!gLog.empty()) {
        const int fd = open(gLog.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            if (write(fd, line.data(), line.size()) < 0) std::perror("log");
            close(fd);
        }
    }
}

std::string slurp(const char *path, bool *ok) {
    std::ifstream in(path);
    *ok = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int sem_ctl(int cmd) {
    const int semid = semget(kBootSemKey, 1, 0);
    return semid < 0 ? -1 : semctl(semid, 0, cmd);
}

// The semaphore, the mount and the counter as they are now.
void report_state() {
    const int value = sem_ctl(GETVAL);
    if (value < 0) {
        say("sem none");
    } else {
        say("sem %d", value);
    }
    bool ok = false;
    std::istringstream mounts(slurp("/proc/mounts", &ok));
    std::string dev, dir, type, rest, found = "none";
    while (mounts >> dev >> dir >> type && std::getline(mounts, rest)) {
        if (dir == kBootMountPoint) found = type;
    }
    say("mount %s", found.c_str());
    std::string counter = slurp(kInstallFlagFile, &ok);
    while (!counter.empty() && counter.back() == '\n') counter.pop_back();
    say("counter %s", ok ? counter.c_str() : "none");
}

void print_rows() {
    for (int k = 0; k < gUpdateContext.nPatchEntries; ++k) {
        const PATCHINFO &r = gPatchInfo[k];
        say("row %d %s update=%d datalen=%d", k, r.file, static_cast<int>(r.fneedupdate),
            static_cast<int>(r.datalen));
    }
}

// The boot-partition stage in the order of the update sequence.
void patch(bool fRunR, bool fUboot) {
    const bool group = gUpdateContext.fGroupUpdate != 0;
    UPDTSelectPatchTable(1);
    const int unlocked = XETOBootPartitionUnlock();
    say("unlock %d", unlocked);
    if (unlocked != 0) return;
    const int init = XETOBootInitPatch();
    say("init %d", init);
    print_rows();
    bool ok = init == 0;
    if (ok) {
        const int rc = XETOBootBackupPatch();
        say("backup %d", rc);
        ok = rc == 0;
    }
    if (ok) {
        const int rc = XETOBootInstallPatch(fRunR ? 1 : 0);
        say("install %d", rc);
        if (rc != 0) {
            say("restore %d", XETOBootRestorePatch());
            ok = false;
        }
    }
    if (ok && !group && !fRunR) {
        const int rc = XETOBootVerifyPatch();
        say("verify %d", rc);
        ok = rc == 0;
    }
    say("lock %d", XETOBootPartitionLock());
    // The update sequence drops the record of the install once it is done.
    if (ok && XETOBootPatchDone() != 0) say("done -1");
    if (ok && fUboot) say("uboot %d", UpdateUBootWithXetobootPresent());
}

int usage() {
    std::fputs(
        "usage: boot_driver [-d DIR] [-v VOL] [-g] [-r] [--tag T] [--log FILE] [--device D] "
        "COMMAND...\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    bool fRunR = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string opt = argv[i];
        const bool hasValue = i + 1 < argc;
        if (opt == "-g") {
            gUpdateContext.fGroupUpdate = 1;
        } else if (opt == "-r") {
            fRunR = true;
        } else if (opt == "-d" && hasValue) {
            const char *dir = argv[++i];
            if (chdir(dir) != 0 || getcwd(gszUpdateDir, sizeof gszUpdateDir) == nullptr) {
                std::perror(dir);
                return 2;
            }
        } else if (opt == "-v" && hasValue) {
            std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", argv[++i]);
        } else if (opt == "--tag" && hasValue) {
            gTag = argv[++i];
        } else if (opt == "--device" && hasValue) {
            gDevice = argv[++i];
        } else if (opt == "--log" && hasValue) {
            gLog = argv[++i];
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();
    // Commands run one after another in this process.
    while (i < argc) {
        const std::string cmd = argv[i++];
        if (cmd == "unlock") {
            const int rc = gDevice.empty() ? XETOBootPartitionUnlock()
                                           : XETOBootPartitionSetLock(gDevice.c_str(), 1);
            say("unlock %d", rc);
            report_state();
        } else if (cmd == "lock") {
            say("lock %d", XETOBootPartitionLock());
            report_state();
        } else if (cmd == "hold") {
            say("unlock %d", XETOBootPartitionUnlock());
            // Up to a minute for the other process to start waiting.
            int waiting = 0;
            for (int t = 0; t < 6000 && (waiting = sem_ctl(GETNCNT)) < 1; ++t) usleep(10000);
            say("waiter %d", waiting);
            say("locking");
            say("lock %d", XETOBootPartitionLock());
        } else if (cmd == "patch") {
            patch(fRunR, false);
        } else if (cmd == "patch+uboot") {
            patch(fRunR, true);
        } else if (cmd == "uboot") {
            UPDTSelectPatchTable(1);
            say("uboot %d", UpdateUBootWithXetobootPresent());
        } else if (cmd == "fillup" && i + 2 <= argc) {
            UPDTSelectPatchTable(1);
            PATCHINFO row{};
            row.part = argv[i];
            row.file = kBootLoaderFile;
            row.datalen = std::atoi(argv[i + 1]);
            i += 2;
            const int rc = FillupPatchInfoWithSpecifiedMTD(&row);
            say("fillup %d start=0x%X size=0x%X balance=%d update=%d", rc,
                static_cast<unsigned>(row.start), static_cast<unsigned>(row.size),
                static_cast<int>(row.balance), static_cast<int>(row.fneedupdate));
        } else {
            return usage();
        }
    }
    return 0;
}
