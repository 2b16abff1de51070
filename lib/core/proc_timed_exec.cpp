// Execution bounded by a time limit.
//
// The parent sleeps in poll on a pipe whose write end a SIGCHLD handler
// feeds, so it wakes as soon as a child ends or the time is up. A wake-up
// may come from another child of the caller; the loop then checks its own
// child without blocking and goes back to sleep for the time that is left,
// so a stray SIGCHLD never turns the limit into an unbounded wait. A child
// still running at the limit gets SIGTERM and, half a millisecond later,
// SIGKILL.
//
// The pipe and the handler are unit-wide: one timed execution at a time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>

#include "core/error.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"

namespace {

constexpr int kMaxArgs = 30;
constexpr useconds_t kTermToKillUs = 500;
constexpr size_t kDrainChunk = 4096;

volatile sig_atomic_t g_pipe_rd = -1;
volatile sig_atomic_t g_pipe_wr = -1;

void on_sigchld(int) {
    const int saved = errno;
    const int fd = g_pipe_wr;
    if (fd >= 0) {
        const char zero = 0;
        if (write(fd, &zero, 1) < 0) {
            // Pipe full: a wake-up is already pending.
        }
    }
    errno = saved;
}

uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void drain_pipe() {
    char buf[kDrainChunk];
    while (read(g_pipe_rd, buf, sizeof buf) > 0) {
    }
}

// Result of child `pid` when it ends within `seconds`; 0 with 0x2E00 after
// ending it at the limit.
int wait_bounded(pid_t pid, unsigned long seconds) {
    // Any limit past a century is as good as none; keeps the sum in range.
    constexpr unsigned long kMaxSeconds = 100ul * 366 * 24 * 3600;
    const uint64_t deadline =
        now_ms() + static_cast<uint64_t>(seconds < kMaxSeconds ? seconds : kMaxSeconds) * 1000u;
    for (;;) {
        const uint64_t now = now_ms();
        if (now >= deadline) break;
        const uint64_t left = deadline - now;
        struct pollfd p = {g_pipe_rd, POLLIN, 0};
        const int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r == 0) continue;
        if (r < 0 && errno != EINTR) return xeto::ProcWaitResult(pid);
        if (r > 0) drain_pipe();

        int status = 0;
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (w < 0 && errno != EINTR) return errno == ECHILD ? 0 : -1;
    }
    kill(pid, SIGTERM);
    usleep(kTermToKillUs);
    kill(pid, SIGKILL);
    CORA_ERROR_SET(CORA_ERR_TIMEOUT);
    // Only reaps the killed child; its status says nothing more.
    (void)xeto::ProcWaitResult(pid);
    return 0;
}

}  // namespace

int CORAProcTimedExecWithEnv(unsigned long ulSecTimeout, const char *szfProg, ...) {
    CORA_CHECK_ARG(0 < ulSecTimeout, -1);
    CORA_CHECK_ARG(((void *)0) != szfProg, -1);
    CORA_CHECK_ARG(0 != *szfProg, -1);

    const char *argv[kMaxArgs + 2] = {szfProg};
    int argc = 1;
    va_list ap;
    va_start(ap, szfProg);
    while (argc <= kMaxArgs) {
        const char *a = va_arg(ap, const char *);
        if (a == nullptr) break;
        argv[argc++] = a;
    }
    va_end(ap);
    argv[argc] = nullptr;

    struct sigaction saved;
    sigaction(SIGCHLD, nullptr, &saved);
    struct sigaction waitable = saved;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    sigaction(SIGCHLD, &waitable, nullptr);

    int result = -1;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        g_pipe_rd = fds[0];
        g_pipe_wr = fds[1];
        struct sigaction handler = {};
        handler.sa_handler = on_sigchld;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = 0;
        sigaction(SIGCHLD, &handler, nullptr);

        const pid_t pid = fork();
        if (pid == 0) {
            xeto::ProcStdioToDevNull();
            xeto::ProcDetach();
            execv(szfProg, const_cast<char *const *>(argv));
            _exit(255);
        }
        if (pid > 0) result = wait_bounded(pid, ulSecTimeout);
    }

    sigaction(SIGCHLD, &saved, nullptr);
    if (result == -1) CORA_ERROR_SET(CORA_ERR_CHILD);
    if (g_pipe_rd >= 0) close(g_pipe_rd);
    if (g_pipe_wr >= 0) close(g_pipe_wr);
    g_pipe_rd = -1;
    g_pipe_wr = -1;
    return result;
}
