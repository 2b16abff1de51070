// Runs a piece of a unit test in a forked child that has its own mount
// namespace, with empty tmpfs file systems over the fixed appliance paths
// the code under test writes ("/tmp", "/var/log", ...). The test can then
// call library functions that use their real absolute paths without touching
// this machine's files; a folder missing here (such as "/usr/xeto/etc") is
// made on a private tmpfs, never on this machine. Needs root; tests skip when it is not available.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace xeto::test {

// True when private mounts can be made here; otherwise `why` says why.
bool PrivateMountsAvailable(std::string *why);

// Forks; the child unshares its mount namespace, mounts a tmpfs on each of
// `dirs` and runs `body`, whose gtest assertions are
// reported on the shared output. Returns true when the body ran without a
// failed assertion.
bool InPrivateMounts(const std::vector<std::string> &dirs, const std::function<void()> &body);

}  // namespace xeto::test
