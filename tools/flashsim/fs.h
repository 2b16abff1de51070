// The FUSE file system that presents a simulated flash as the appliance's
// MTD character devices and kernel files.
#pragma once

#include <string>
#include <vector>

namespace flashsim {

struct ServeOptions {
    std::string image;
    std::string mountpoint;
    bool foreground = false;
    std::string pidfile;           // written once mounted, removed at exit
    int ready_fd = -1;             // "ready\n" is written to it once mounted
    std::vector<std::string> ctl;  // control lines applied before mounting
    std::string trace_file;        // host file that mirrors the trace
};

// Mounts and serves until unmounted or sent SIGTERM/SIGINT/SIGHUP; then saves
// the table. Without `foreground`, returns in the parent once the mount is
// up (0) or has failed (1), and the child serves. Returns the exit status.
int serve(const ServeOptions &opts);

}  // namespace flashsim
