// A six-instruction seccomp program: calls of the native ABI numbered 405
// get a fixed answer; every other call (and every call of a foreign ABI,
// where 405 is something else) goes through untouched.
#include "seccomp_405.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>

namespace sandbox {

namespace {

#if defined(__x86_64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kNativeArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned kNativeArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr unsigned kNativeArch = AUDIT_ARCH_I386;
#else
#error "unknown architecture for the system call 405 filter"
#endif

constexpr unsigned kMtdBufferSyscall = 405;

}  // namespace

int Install405Filter(int err) {
    if (err < 0 || err > static_cast<int>(SECCOMP_RET_DATA)) {
        errno = EINVAL;
        return -1;
    }
    sock_filter prog[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMtdBufferSyscall, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog fprog{static_cast<unsigned short>(sizeof prog / sizeof prog[0]), prog};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog, 0, 0);
}

}  // namespace sandbox
