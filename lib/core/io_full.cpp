// Whole reads and writes on a descriptor (see core/io.h).
#include <unistd.h>

#include <cerrno>

#include "core/io.h"
#include "core/raii.h"

namespace xeto {

// ReadFull returns fewer than cb bytes only when end of file comes first. A read error returns -1,
// whatever was read before it.
ssize_t ReadFull(int fd, void *buf, size_t cb) {
    char *p = static_cast<char *>(buf);
    size_t done = 0;
    while (done < cb) {
        const ssize_t n = XETO_RETRY_EINTR(::read(fd, p + done, cb - done));
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool WriteFull(int fd, const void *buf, size_t cb) {
    const char *p = static_cast<const char *>(buf);
    while (cb > 0) {
        const ssize_t n = XETO_RETRY_EINTR(::write(fd, p, cb));
        if (n < 0) return false;
        // A write that accepts zero bytes would make this loop spin forever, so it is reported as
        // EIO instead.
        if (n == 0) {
            errno = EIO;
            return false;
        }
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace xeto
