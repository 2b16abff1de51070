// Command line of the appliance sandbox launcher: what the simulated
// appliance is made of (fixture root, shims, volumes, binds, device nodes,
// the answer of system call 405) and the command to run inside it.
#pragma once

#include <string>
#include <vector>

namespace sandbox {

// Exit statuses of the launcher itself; any other status is the command's.
inline constexpr int kExitCannotSandbox = 77;  // this machine cannot host the sandbox
inline constexpr int kExitBadSetup = 125;      // bad option or fixture
inline constexpr int kExitNotExecutable = 126;
inline constexpr int kExitNotFound = 127;

struct VolumeSpec {
    std::string path;  // inside, e.g. "/volume1"
    std::string size;  // tmpfs size, e.g. "64M"
};

struct BindSpec {
    std::string source;  // host path
    std::string target;  // inside
    bool readOnly = false;
};

struct NodeSpec {
    std::string path;  // inside
    char type = 'b';   // 'b' block, 'c' character
    unsigned major = 0;
    unsigned minor = 0;
};

struct Options {
    std::string root;        // fixture directory: the appliance's root file system
    std::string shims;       // laid out like /usr; overlaid over the host's /usr
    std::string syslogFile;  // capture of /dev/log ("" drops the messages)
    std::string workDir;     // scratch mount point ("" makes a temporary one)
    std::string cwd = "/";
    std::string hostname = "appliance";
    std::string tz;
    std::string preload;
    std::vector<VolumeSpec> volumes;
    std::vector<BindSpec> binds;
    std::vector<NodeSpec> nodes;
    std::vector<std::string> env;       // NAME=VALUE
    std::vector<std::string> liveProc;  // further live /proc entries
    unsigned procPids = 4096;           // /proc/1 ... /proc/N shown live
    bool filter405 = false;             // install the system call 405 rule
    int errno405 = 0;                   // its answer: 0 = success, else -1 with this errno
    std::vector<std::string> command;
};

// The usage text printed by --help and after a command-line error.
extern const char kUsage[];

// Parses the launcher's command line. Returns true with `out` filled, or
// false with a one-line reason in `error`; `help` is set for --help.
bool ParseOptions(int argc, char **argv, Options *out, bool *help, std::string *error);

// True for an absolute path without "." or ".." components.
bool IsCleanAbsolutePath(const std::string &path);

}  // namespace sandbox
