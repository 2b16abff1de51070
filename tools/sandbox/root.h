// Building the appliance's root file system inside the launcher's private
// mount namespace, and carrying volume contents back to the fixture.
#pragma once

#include <string>

#include "options.h"

namespace sandbox {

// Why a setup step failed: the exit status to leave with (kExitCannotSandbox
// or kExitBadSetup) and one line for the user.
struct Failure {
    int status = 0;
    std::string line;
};

// Hidden mount point of the sandbox's own procfs inside the root.
inline constexpr char kHiddenProc[] = "/.proc";

// Builds the root at `root` (an empty folder on a private tmpfs): fixture
// binds, the /usr overlay with shims, /dev, /proc, volumes, binds and nodes.
// Must run in a private mount namespace. False with `failure` filled.
bool BuildRoot(const Options &o, const std::string &root, Failure *failure);

// Copies each volume's final contents back to the fixture folder of the same
// path, replacing what was there. False with `failure` filled.
bool CopyVolumesBack(const Options &o, const std::string &root, Failure *failure);

// Runs a host program with `argv` (argv[0] an absolute path), waits for it
// and returns its exit status, or -1 when it could not be run.
int RunHostProgram(const std::vector<std::string> &argv);

}  // namespace sandbox
