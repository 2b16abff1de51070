// Host-side shell helpers for scenarios that prepare or inspect fixtures with
// the host's own tools (mkfs, losetup, xz, tar, debugfs) outside the sandbox.
#pragma once

#include <string>

namespace xeto::test {

// `s` as one single-quoted word for the host's shell ("it's" -> 'it'\''s').
std::string ShellWord(const std::string &s);

// Output (stdout) of `command` run by the host's /bin/sh; *status, when given,
// is its exit status, or -1 when the shell did not exit normally or could not
// be started.
std::string HostShell(const std::string &command, int *status = nullptr);

}  // namespace xeto::test
