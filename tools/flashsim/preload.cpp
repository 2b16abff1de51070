// Preload interposer that carries the single-device flash requests to the
// simulator.
//
// The appliance kernel's three single-device requests cannot cross FUSE as
// the updater issues them: the format request passes its value (967) in
// place of a pointer, and the partition and table requests move 32 and 64
// bytes under a number that encodes 4. Loaded with LD_PRELOAD, this library
// overrides ioctl(); for those three numbers on a file of a FUSE mount it
// issues the simulator's honestly encoded twins instead, on the same
// descriptor. Every other request, and these three on any other file (or when
// the simulator does not know the twin), go to the kernel unchanged.
//
// No C++ runtime is used, so the library adds nothing to the programs it is
// preloaded into beyond libc.
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "records.h"

namespace {

constexpr long kFuseSuperMagic = 0x65735546;

long raw_ioctl(int fd, unsigned long request, void *arg) {
    return syscall(SYS_ioctl, fd, request, arg);
}

bool on_fuse(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && fs.f_type == kFuseSuperMagic;
}

// Issues the twin; true when the simulator answered it (rc holds the result).
bool forward(int fd, unsigned long twin, void *arg, long *rc) {
    int saved = errno;
    *rc = raw_ioctl(fd, twin, arg);
    if (*rc == -1 && errno == ENOTTY) {
        errno = saved;
        return false;
    }
    return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    long rc = 0;
    // The request word is 32 bits on the appliance; callers may leave
    // garbage above it on 64-bit hosts.
    switch (static_cast<uint32_t>(request)) {
        case flashsim::kFormatSingle: {
            // The value travels in the pointer's place.
            uint32_t units = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
            if (on_fuse(fd) && forward(fd, flashsim::kSimFormatSingle, &units, &rc))
                return static_cast<int>(rc);
            break;
        }
        case flashsim::kPartitionSingle:
            if (arg && on_fuse(fd) && forward(fd, flashsim::kSimPartitionSingle, arg, &rc))
                return static_cast<int>(rc);
            break;
        case flashsim::kReadSingleTable:
            if (arg && on_fuse(fd) && forward(fd, flashsim::kSimReadSingleTable, arg, &rc))
                return static_cast<int>(rc);
            break;
        default:
            break;
    }
    return static_cast<int>(raw_ioctl(fd, request, arg));
}
