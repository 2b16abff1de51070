// PID 1 of the sandbox. The command does not run as PID 1 itself: the
// kernel ignores default-action signals for a namespace's init and orphans
// are reparented to it, neither of which an appliance program expects. When
// the command ends this process exits, and the kernel ends whatever the
// command left running in the namespace.
#include "init.h"

#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "options.h"
#include "root.h"
#include "seccomp_405.h"

extern char **environ;

namespace sandbox {

namespace {

volatile sig_atomic_t g_command = 0;

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

void forward(int sig) {
    if (g_command > 0) kill(g_command, sig);
}

// One line on stderr; no stdio, which another thread may have held at fork.
[[noreturn]] void die(int status, const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) n = 0;
    if (n > static_cast<int>(sizeof line) - 2) n = sizeof line - 2;
    line[n] = '\n';
    ssize_t ignored = write(STDERR_FILENO, line, n + 1);
    (void)ignored;
    _exit(status);
}

[[noreturn]] void exec_command(const Launch &l, const sigset_t &oldMask) {
    for (int sig : kForwarded) signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    if (l.filter405 && Install405Filter(l.errno405) != 0) {
        die(kExitCannotSandbox, "sandbox: cannot run here: cannot install the seccomp filter: %s",
            std::strerror(errno));
    }
    std::vector<char *> argv;
    for (const std::string &a : l.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> env;
    for (const std::string &e : l.env) env.push_back(const_cast<char *>(e.c_str()));
    env.push_back(nullptr);
    environ = env.data();  // execvp searches the PATH of this environment
    execvp(argv[0], argv.data());
    const int err = errno;
    die(err == ENOENT ? kExitNotFound : kExitNotExecutable, "sandbox: cannot run %s: %s", argv[0],
        std::strerror(err));
}

}  // namespace

void RunInit(const Launch &l) {
    // The launcher owns the namespace; if it dies, so does everything here.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t all, oldMask;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &oldMask);

    const std::string proc = l.root + kHiddenProc;
    if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        die(kExitCannotSandbox, "sandbox: cannot run here: cannot mount a procfs: %s",
            std::strerror(errno));
    }
    if (chroot(l.root.c_str()) != 0) {
        die(kExitCannotSandbox, "sandbox: cannot run here: chroot: %s", std::strerror(errno));
    }
    if (chdir(l.cwd.c_str()) != 0) {
        die(kExitBadSetup, "sandbox: cannot enter %s inside: %s", l.cwd.c_str(),
            std::strerror(errno));
    }

    const pid_t pid = fork();
    if (pid < 0)
        die(kExitCannotSandbox, "sandbox: cannot run here: fork: %s", std::strerror(errno));
    if (pid == 0) exec_command(l, oldMask);

    g_command = pid;
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kForwarded) sigaction(sig, &sa, nullptr);
    sigprocmask(SIG_SETMASK, &oldMask, nullptr);

    for (;;) {
        int status = 0;
        const pid_t done = waitpid(-1, &status, 0);
        if (done == pid) {
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (done < 0 && errno != EINTR)
            die(kExitBadSetup, "sandbox: lost the command: %s", std::strerror(errno));
    }
}

}  // namespace sandbox
