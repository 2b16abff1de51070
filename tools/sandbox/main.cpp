// The appliance sandbox launcher: runs one command inside a simulated
// appliance so that tests exercise the product's real paths and system
// calls. The launcher enters private mount, IPC and UTS namespaces itself,
// assembles the root there, serves /dev/log from a thread, and starts the
// sandbox's PID 1 in a new PID namespace; when that ends it drains the log,
// copies volumes back to the fixture and leaves with the command's status.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/raii.h"
#include "init.h"
#include "options.h"
#include "root.h"
#include "syslog_sink.h"

namespace {

using namespace sandbox;

constexpr char kAppliancePath[] =
    "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/xeto/sbin:/usr/xeto/bin:/usr/local/sbin:/usr/local/"
    "bin";

volatile sig_atomic_t g_init = 0;

void forward_to_init(int sig) {
    if (g_init > 0) kill(g_init, sig);
}

// The scratch mount point: the caller's --work folder or a temporary one.
class Scratch {
  public:
    ~Scratch() { Release(); }
    bool Make(const std::string &workDir, std::string *error) {
        if (!workDir.empty()) {
            path_ = workDir;
        } else {
            const char *tmp = std::getenv("TMPDIR");
            std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/xeto-sandbox.XXXXXX";
            if (mkdtemp(pattern.data()) == nullptr) {
                *error = "cannot make a scratch folder: " + std::string(std::strerror(errno));
                return false;
            }
            path_ = pattern;
            created_ = true;
        }
        if (mount("tmpfs", path_.c_str(), "tmpfs", 0, "mode=0755") != 0) {
            *error = "cannot mount a tmpfs at " + path_ + ": " + std::strerror(errno);
            return false;
        }
        mounted_ = true;
        return true;
    }
    const std::string &path() const { return path_; }
    // Detaches everything below the scratch folder and removes a temporary one.
    void Release() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
        if (created_) rmdir(path_.c_str());
        mounted_ = created_ = false;
    }

  private:
    std::string path_;
    bool created_ = false;
    bool mounted_ = false;
};

int say(int status, const std::string &line) {
    std::fprintf(stderr, "sandbox: %s\n", line.c_str());
    return status;
}

int cannot_sandbox(const std::string &why) {
    return say(kExitCannotSandbox, "cannot run here: " + why);
}

std::vector<std::string> command_environment(const Options &o) {
    std::vector<std::string> env = {kAppliancePath, "HOME=/root", "SHELL=/bin/sh", "USER=root",
                                    "LOGNAME=root"};
    if (!o.tz.empty()) env.push_back("TZ=" + o.tz);
    if (!o.preload.empty()) env.push_back("LD_PRELOAD=" + o.preload);
    for (const std::string &e : o.env) {
        // A later definition replaces an earlier one of the same name.
        const std::string name = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string &x) { return x.rfind(name, 0) == 0; });
        env.push_back(e);
    }
    return env;
}

int run(int argc, char **argv) {
    Options o;
    bool help = false;
    std::string error;
    if (!ParseOptions(argc, argv, &o, &help, &error)) {
        say(kExitBadSetup, error);
        std::fputs(kUsage, stderr);
        return kExitBadSetup;
    }
    if (help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (geteuid() != 0) return cannot_sandbox("needs root (namespaces, mounts and chroot)");

    // The PID namespace of the launcher, to return to once the sandbox's
    // init is gone (a namespace without init accepts no new processes).
    xeto::UniqueFd ownPidNs(open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC));
    if (!ownPidNs)
        return cannot_sandbox("no /proc/self/ns/pid: " + std::string(std::strerror(errno)));
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
        return cannot_sandbox("cannot make namespaces: " + std::string(std::strerror(errno)));
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return cannot_sandbox("cannot make mounts private: " + std::string(std::strerror(errno)));
    }
    if (sethostname(o.hostname.c_str(), o.hostname.size()) != 0) {
        return cannot_sandbox("cannot set the host name: " + std::string(std::strerror(errno)));
    }

    Scratch scratch;
    if (!scratch.Make(o.workDir, &error)) return cannot_sandbox(error);
    const std::string root = scratch.path() + "/root";
    if (mkdir(root.c_str(), 0755) != 0) return cannot_sandbox("cannot make " + root);
    Failure failure;
    if (!BuildRoot(o, root, &failure)) return say(failure.status, failure.line);

    SyslogSink sink;
    if (!sink.Start(root + "/dev/log", o.syslogFile, &error)) return cannot_sandbox(error);

    Launch launch{root, o.cwd, o.command, command_environment(o), o.filter405, o.errno405};
    if (unshare(CLONE_NEWPID) != 0) {
        return cannot_sandbox("cannot make a PID namespace: " + std::string(std::strerror(errno)));
    }
    std::fflush(nullptr);
    const pid_t init = fork();
    if (init < 0) return cannot_sandbox("fork: " + std::string(std::strerror(errno)));
    if (init == 0) RunInit(launch);

    g_init = init;
    struct sigaction sa {};
    sa.sa_handler = forward_to_init;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);

    int status = 0;
    if (XETO_RETRY_EINTR(waitpid(init, &status, 0)) != init) {
        return say(kExitBadSetup, "lost the sandbox's init: " + std::string(std::strerror(errno)));
    }
    g_init = 0;
    const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    sink.Stop();
    // Back to the launcher's own PID namespace: the sandbox's has no init any
    // more, and copying volumes (or a sanitizer's exit check) needs children.
    if (setns(ownPidNs.get(), CLONE_NEWPID) != 0) {
        return say(kExitBadSetup, "cannot return to the launcher's PID namespace: " +
                                      std::string(std::strerror(errno)));
    }
    if (!CopyVolumesBack(o, root, &failure)) return say(failure.status, failure.line);
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        return say(kExitBadSetup, std::string("internal error: ") + e.what());
    }
}
