// The exclusion lock of the updater's long run modes (see the header). The
// lock directory is the appliance's shared "/tmp/lock" (the configuration
// file locks live there too); the lock file is never followed through a
// link.
#include "updater/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/io.h"
#include "core/log.h"

namespace {

// Held from UPDTTakeRunLock to the end of the process.
int gRunLockFd = -1;

// One line on stderr and the same in the system log.
void refuse(const char *line) {
    std::fprintf(stderr, "%s\n", line);
    std::fflush(stderr);
    XETO_LOG_ERR("%s", line);
}

void refuse_errno(const char *what, const char *path, int err) {
    char line[256];
    std::snprintf(line, sizeof line, "updater: cannot %s %s: %s; nothing done", what, path,
                  std::strerror(err));
    refuse(line);
}

}  // namespace

int UPDTTakeRunLock(void) {
    if (gRunLockFd >= 0) return 0;
    if (mkdir(kRunLockDir, 0755) != 0 && errno != EEXIST) {
        refuse_errno("create", kRunLockDir, errno);
        return -1;
    }
    const int fd = open(kRunLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        refuse_errno("open", kRunLockFile, errno);
        return -1;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        close(fd);
        if (err == EWOULDBLOCK) {
            refuse(
                "updater: another update or configuration migration is running (it holds "
                "/tmp/lock/updater.lock); nothing done");
        } else {
            refuse_errno("lock", kRunLockFile, err);
        }
        return -1;
    }
    gRunLockFd = fd;
    return 0;
}

int UPDTRunLockNoteWrite(const char *szNote) {
    if (gRunLockFd < 0 || szNote == nullptr) return -1;
    const size_t len = std::strlen(szNote);
    if (ftruncate(gRunLockFd, 0) != 0 || lseek(gRunLockFd, 0, SEEK_SET) != 0) return -1;
    return xeto::WriteFull(gRunLockFd, szNote, len) ? 0 : -1;
}

int UPDTRunLockNoteRead(char *szNote, size_t cbNote) {
    if (gRunLockFd < 0 || szNote == nullptr || cbNote == 0) return -1;
    if (lseek(gRunLockFd, 0, SEEK_SET) != 0) return -1;
    const ssize_t got = xeto::ReadFull(gRunLockFd, szNote, cbNote - 1);
    if (got < 0) return -1;
    szNote[got] = '\0';
    return static_cast<int>(got);
}
