// The sandbox's PID 1: enters the root, starts the command and reaps
// everything until the command ends.
#pragma once

#include <string>
#include <vector>

namespace sandbox {

struct Launch {
    std::string root;               // host path of the assembled root
    std::string cwd;                // working directory inside
    std::vector<std::string> argv;  // the command
    std::vector<std::string> env;   // its whole environment
    bool filter405 = false;
    int errno405 = 0;
};

// Runs as the first process of the new PID namespace: mounts the namespace's
// procfs at the hidden path, chroots, forks the command and exits with its
// status (128+N for a death by signal N). Signals sent to it are passed on
// to the command. Never returns.
[[noreturn]] void RunInit(const Launch &launch);

}  // namespace sandbox
