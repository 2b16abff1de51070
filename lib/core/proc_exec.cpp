// Direct and vector execution of a program, waited for.
//
// A caller that has set SA_NOCLDWAIT (or ignores SIGCHLD) would have its
// children reaped by the kernel, and waitpid would then report ECHILD
// instead of the exit code. Both operations therefore lift that for the
// duration of the call and put the caller's action back afterwards.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"

namespace xeto {

ChildWaitable::ChildWaitable() noexcept {
    if (sigaction(SIGCHLD, nullptr, &saved_) != 0) return;
    struct sigaction now = saved_;
    bool lift = false;
    if ((now.sa_flags & SA_NOCLDWAIT) != 0) {
        now.sa_flags &= ~SA_NOCLDWAIT;
        lift = true;
    }
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) {
        now.sa_handler = SIG_DFL;
        lift = true;
    }
    changed_ = lift && sigaction(SIGCHLD, &now, nullptr) == 0;
}

ChildWaitable::~ChildWaitable() {
    if (changed_) sigaction(SIGCHLD, &saved_, nullptr);
}

int ProcWaitResult(pid_t pid) noexcept {
    int status = 0;
    const pid_t r = XETO_RETRY_EINTR(waitpid(pid, &status, 0));
    if (r < 0) return errno == ECHILD ? 0 : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace xeto

int CORAProcExec(const char *szProg, const char *a1, const char *a2, const char *a3,
                 const char *a4) {
    CORA_CHECK_ARG(nullptr != szProg, -1);

    // Everything the child needs is prepared here, so that between fork and
    // exec it only calls async-signal-safe functions.
    const char *argv[6] = {szProg};
    int argc = 1;
    for (const char *a : {a1, a2, a3, a4}) {
        if (a == nullptr) break;
        argv[argc++] = a;
    }
    argv[argc] = nullptr;

    const char *path = getenv("PATH");
    xeto::UniqueMalloc<char> pathEntry;
    if (path != nullptr) {
        const size_t n = std::strlen(path) + sizeof "PATH=";
        pathEntry.reset(static_cast<char *>(std::malloc(n)));
        if (!pathEntry) {
            CORA_ERROR_SET(CORA_ERR_CHILD);
            return -1;
        }
        std::memcpy(pathEntry.get(), "PATH=", 5);
        std::memcpy(pathEntry.get() + 5, path, n - 5);
    }
    char *envp[2] = {pathEntry.get(), nullptr};

    int result;
    {
        xeto::ChildWaitable waitable;
        const pid_t pid = fork();
        if (pid == 0) {
            xeto::ProcStdioToDevNull();
            xeto::ProcDetach();
            execve(szProg, const_cast<char *const *>(argv), envp);
            _exit(255);
        }
        result = pid < 0 ? -1 : xeto::ProcWaitResult(pid);
    }
    if (result == -1) CORA_ERROR_SET(CORA_ERR_CHILD);
    return result;
}

int CORAProcExecv(const char *szProg, char *const argv[], int fWait) {
    CORA_CHECK_ARG(nullptr != szProg, -1);
    CORA_CHECK_ARG(nullptr != argv, -1);

    xeto::ChildWaitable waitable;
    const pid_t pid = fork();
    if (pid == 0) {
        xeto::ProcStdioToDevNull();
        execv(szProg, argv);
        // Abort so that a waiting parent sees -1, without leaving a core.
        const struct rlimit none = {0, 0};
        setrlimit(RLIMIT_CORE, &none);
        abort();
    }
    if (pid < 0) return -1;
    if (!fWait) return 0;
    return xeto::ProcWaitResult(pid);
}
