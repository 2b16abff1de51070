// Pid files: read the pid a daemon stored, signal it, test that it lives.
//
// Only a pid of 1 or more is ever signalled: kill() with 0 or a negative
// number would reach a whole process group or every process.
#include <signal.h>

#include <cstdio>

#include "core/error.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"

int CORAProcPidFileRead(const char *szPidFile) {
    if (szPidFile == nullptr) return -1;
    xeto::UniqueFile f(std::fopen(szPidFile, "re"));
    if (!f) return -1;
    unsigned int pid = 0;
    if (std::fscanf(f.get(), "%u\n", &pid) != 1) return 0;
    return static_cast<int>(pid);
}

int CORAProcSignalByPidFile(const char *szPidFile, int sig) {
    if (szPidFile == nullptr || sig < 0) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    const int pid = CORAProcPidFileRead(szPidFile);
    if (pid < 1) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    if (kill(pid, sig) != 0) {
        CORA_ERROR_SET(CORA_ERR_SYSCALL);
        return -1;
    }
    return 0;
}

int CORAProcIsAliveByPidFile(const char *szPidFile) {
    return CORAProcSignalByPidFile(szPidFile, 0) == 0 ? 1 : 0;
}
