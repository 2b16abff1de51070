// Forking helpers of the process-execution family: the child-side steps
// every operation shares (standard streams on "/dev/null", detaching), a
// plain fork with closed standard streams, and the double fork that leaves
// a background worker which the caller never has to reap.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_lock.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"

namespace xeto {

void ProcStdioToDevNull() noexcept {
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    dup2(fd, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO) close(fd);
}

void ProcDetach() noexcept {
    LockTableCloseAll();
    setsid();
    if (chdir("/") != 0) {
        // Nothing to fall back to: the child keeps the parent's directory.
    }
}

}  // namespace xeto

int CORAProcFork(void) {
    const pid_t pid = fork();
    if (pid < 0) {
        XETO_LOG_ERR("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) xeto::ProcStdioToDevNull();
    return pid;
}

int CORAProcForkNoWaitChild(void) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        // Wait for our own intermediate child only: waiting for any child
        // could take the exit status of another child of the caller.
        int status;
        XETO_RETRY_EINTR(waitpid(pid, &status, 0));
        return 1;
    }
    const pid_t grandchild = fork();
    if (grandchild < 0) {
        XETO_LOG_ERR("Failed to fork(). errno=[%d/%m]", errno);
        _exit(255);
    }
    if (grandchild > 0) _exit(0);
    xeto::ProcStdioToDevNull();
    sleep(1);
    return 0;
}
