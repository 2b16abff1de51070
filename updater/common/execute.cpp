// The update program's shell-command runner: every command line of the
// update sequence (dd, cp, mv, tar, xz ...) goes through here, and any
// outcome other than a normal exit with status 0 is logged and reported as
// failure.
#include "updater/common/execute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/raii.h"
#include "updater/common/log_unit.h"

namespace {
void log_failure(int line, const char *cmd, int ret) {
    syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", kUpdaterLogUnit, line,
           "UPDTExecute", line, cmd, ret);
}
}  // namespace

int UPDTExecute(const char *szCmd) {
    if (szCmd == nullptr) return -1;
    const int status = std::system(szCmd);
    if (status == -1) {
        log_failure(__LINE__, szCmd, -1);
        return -1;
    }
    // A command ended by a signal (killed, out of memory) has not done its
    // work even though its status is below 256.
    if (WIFSIGNALED(status)) {
        log_failure(__LINE__, szCmd, -1);
        return -1;
    }
    const int code = status / 256;
    if (code == 0) return 0;
    log_failure(__LINE__, szCmd, code);
    return -1;
}

int UPDTCreateFresh(const char *szPath) {
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (::unlink(szPath) != 0 && errno != ENOENT) return -1;
    return XETO_RETRY_EINTR(
        ::open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

int UPDTClearNonRegular(const char *szPath) {
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (::lstat(szPath, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (S_ISREG(st.st_mode)) return 0;
    const int removed = S_ISDIR(st.st_mode) ? ::rmdir(szPath) : ::unlink(szPath);
    return removed == 0 || errno == ENOENT ? 0 : -1;
}

int UPDTOpenRegular(const char *szPath) {
    // Two rounds: something planted again between the clean-up and the
    // open is cleared once more; a third find gives up.
    for (int round = 0; round < 2; ++round) {
        if (UPDTClearNonRegular(szPath) != 0) return -1;
        // O_NONBLOCK: a FIFO planted in between must not hang the open.
        xeto::UniqueFd fd(XETO_RETRY_EINTR(
            ::open(szPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644)));
        if (!fd) {
            if (errno == ELOOP) continue;
            return -1;
        }
        struct stat st;
        if (::fstat(fd.get(), &st) != 0) return -1;
        if (!S_ISREG(st.st_mode)) continue;
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags == -1 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return -1;
        return fd.release();
    }
    errno = EEXIST;
    return -1;
}
