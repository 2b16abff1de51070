// The appliance kernel's system call 405 (reserve or release the MTD driver
// buffer), played by a seccomp filter so both of the caller's paths run.
#pragma once

namespace sandbox {

// Installs a filter on the calling thread (inherited by exec'd programs)
// that makes system call 405 of the native ABI return -1 with `err`, or 0
// when `err` is 0, without reaching the kernel. Returns 0 or -1 with errno.
int Install405Filter(int err);

}  // namespace sandbox
