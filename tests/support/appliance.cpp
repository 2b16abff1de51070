// Temporary appliance roots for sandbox scenarios (see the header). The
// builder only writes files and collects launcher options; the launcher
// does every mount, in a namespace of its own, so a crashed test leaves at
// most a temporary folder behind, never a mount on the host.
#include "support/appliance.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/raii.h"

namespace xeto::test {

namespace {

namespace fs = std::filesystem;

// Result of run_program: status stays -1 when a pipe, the fork or waitpid fails; timedOut marks a
// kill at the deadline; out and err hold everything read from the child's stdout and stderr.
struct RawRun {
    int status = -1;
    bool timedOut = false;
    std::string out, err;
};

// Runs a host program with pipes on stdout and stderr; kills it at the
// deadline. The child dies with this process (PR_SET_PDEATHSIG).
[[maybe_unused]] RawRun run_program(const std::vector<std::string> &argv,
                                    std::chrono::seconds timeout) {
    RawRun r;
    int outPipe[2], errPipe[2];
    // Both pipes are O_CLOEXEC so no pipe end leaks into the exec'd program; dup2 clears the flag
    // on the copies installed as stdout and stderr.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return r;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return r;
    }
    std::vector<char *> args;
    // The pointers borrow the strings of `argv`, which outlive the exec; the vector is built
    // before fork, so the child does no allocation.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // The kernel sends SIGKILL to the child if this process dies, so a crashed test leaves no
        // sandbox running.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int devNull = open("/dev/null", O_RDONLY);
        // Exit code 126 marks a failed redirection and 127 a failed execv, both seen later through
        // WEXITSTATUS.
        if (devNull < 0 || dup2(devNull, STDIN_FILENO) < 0 || dup2(outPipe[1], STDOUT_FILENO) < 0 ||
            dup2(errPipe[1], STDERR_FILENO) < 0) {
            _exit(126);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent closes the write ends, otherwise read would never return 0 (end of file) after
    // the child exits. UniqueFd then owns the read ends, closing them on every return, the
    // failed-fork one included.
    close(outPipe[1]);
    close(errPipe[1]);
    xeto::UniqueFd outFd(outPipe[0]), errFd(errPipe[0]);
    if (pid < 0) return r;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    // Loops until both streams are closed: a reset UniqueFd tests false and its fd becomes
    // negative, which poll ignores and the loop below skips.
    while (outFd || errFd) {
        pollfd fds[2] = {{outFd.get(), POLLIN, 0}, {errFd.get(), POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is recomputed on each pass; at zero the child is killed and the loop ends
        // without draining, and waitpid below reaps the killed child.
        if (left.count() <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        // Each poll waits at most 1000 ms, so a silent child still has the deadline checked every
        // second; EINTR just starts the next pass.
        if (poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000))) < 0 &&
            errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, n);
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? outFd : errFd).reset();
            }
        }
    }
    int status = 0;
    // Maps the wait status as RunResult documents: exit 3 gives 3, death by SIGKILL (9) gives 137.
    if (XETO_RETRY_EINTR(waitpid(pid, &status, 0)) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return r;
}

// Accepts only absolute paths with no "." or ".." component, so appending to root_ cannot climb
// out of it: "/etc/../x" is refused, while "/etc//x" passes because empty parts are allowed.
bool is_clean_inside(const std::string &path) {
    if (path.empty() || path[0] != '/') return false;
    std::stringstream parts(path);
    std::string part;
    while (std::getline(parts, part, '/')) {
        if (part == "." || part == "..") return false;
    }
    return true;
}

void write_host_file(const std::string &host, const std::string &content, mode_t mode) {
    std::error_code ec;
    // Errors here are ignored; a missing parent then makes open fail and the test fails there.
    fs::create_directories(fs::path(host).parent_path(), ec);
    xeto::UniqueFd fd(open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    // fchmod after the write applies the exact mode, since open's mode is narrowed by the umask
    // and ignored for a file that already exists.
    if (!fd ||
        write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        fchmod(fd.get(), mode) != 0) {
        ADD_FAILURE() << "cannot write " << host << ": " << std::strerror(errno);
    }
}

// Mount points listed in /proc/self/mountinfo (octal escapes decoded).
std::vector<std::string> mount_points() {
    std::vector<std::string> points;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, rootField, point;
        // Mountinfo fields are mount id, parent id, major:minor, root and mount point; lines with
        // fewer fields are skipped.
        if (!(fields >> id >> parent >> devno >> rootField >> point)) continue;
        std::string decoded;
        for (size_t i = 0; i < point.size(); ++i) {
            // The kernel writes a space, tab, newline or backslash as a backslash and three octal
            // digits, e.g. "\040" decodes to a space; i then skips the digits.
            if (point[i] == '\\' && i + 3 < point.size()) {
                decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += point[i];
            }
        }
        points.push_back(decoded);
    }
    return points;
}

// Deletes what `dirFd` holds, staying on device `dev`.
bool remove_contents(int dirFd, dev_t dev) {
    // dirFd is duplicated because closedir closes the descriptor fdopendir adopted, and the
    // caller's dirFd is still needed for fstatat and unlinkat.
    const int listFd = dup(dirFd);
    if (listFd < 0) return false;
    DIR *d = fdopendir(listFd);
    if (d == nullptr) {
        close(listFd);
        return false;
    }
    // Names are collected and the listing closed before anything is deleted, so removals do not
    // disturb readdir.
    std::vector<std::string> names;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    // A failure does not stop the walk: every entry is still attempted, and ok only records that
    // something stayed.
    bool ok = true;
    for (const std::string &name : names) {
        struct stat st;
        // AT_SYMLINK_NOFOLLOW stats a symbolic link itself, so links are unlinked as files and
        // never followed.
        if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (st.st_dev != dev) {  // still mounted: never delete through it
                ok = false;
                continue;
            }
            xeto::UniqueFd sub(
                openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The subdirectory is emptied through its own descriptor, then removed by name; if
            // emptying failed, the rmdir fails as well and is counted too.
            if (!sub || !remove_contents(sub.get(), dev)) ok = false;
            sub.reset();
            if (unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) ok = false;
        } else if (unlinkat(dirFd, name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    return ok;
}

}  // namespace

bool RemoveTree(const std::string &path) {
    // Refuses "" and "/". The "path/" prefix keeps "/tmp/a" from matching a mount at "/tmp/ab".
    if (path.empty() || path == "/") return false;
    std::vector<std::string> below;
    for (const std::string &p : mount_points()) {
        if (p == path || p.rfind(path + "/", 0) == 0) below.push_back(p);
    }
    // Longest paths first, so nested mounts detach before their parents. MNT_DETACH removes busy
    // mounts from the tree at once, and results are ignored because a mount that stays is caught
    // by the st_dev check in remove_contents.
    std::sort(below.begin(), below.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &p : below) umount2(p.c_str(), MNT_DETACH);

    xeto::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A missing path counts as removed; a symbolic link at `path` fails O_NOFOLLOW and gives
    // false.
    if (!fd) return errno == ENOENT;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return false;
    // The device of the top folder fixes the one file system the walk may delete on.
    bool ok = remove_contents(fd.get(), st.st_dev);
    fd.reset();
    if (rmdir(path.c_str()) != 0) ok = false;
    return ok;
}

int SourceLineOf(const std::string &relPath, const std::string &needle) {
    // An unreadable file gives 0, the same as a needle that never occurs; lines count from 1.
    std::ifstream in(std::string(XETO_SOURCE_DIR) + "/" + relPath);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find(needle) != std::string::npos) return n;
    }
    return 0;
}

Appliance::Appliance() {
    const char *tmp = std::getenv("TMPDIR");
    // TMPDIR is used only when set and non-empty. mkdtemp replaces the XXXXXX inside pattern's own
    // buffer, so pattern then names the created folder.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/xeto-appliance.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder: " << std::strerror(errno);
        // base_ stays empty, which makes the destructor skip removal.
        return;
    }
    base_ = pattern;
    root_ = base_ + "/root";
    shims_ = base_ + "/shims";
    work_ = base_ + "/work";
    syslog_ = base_ + "/syslog.txt";
    for (const std::string &dir : {root_, shims_, work_}) mkdir(dir.c_str(), 0755);
    for (const char *dir : {"/etc", "/etc.defaults", "/var/log", "/initrd"}) MakeDir(dir);
    // Sticky and writable by all, like a host /tmp; MakeDir's chmod sets this despite the umask.
    MakeDir("/tmp", 01777);
    // A plain file below root_/proc; any scenario can overwrite it through SetProc.
    SetProc("sys/kernel/xeto_dyn_module", "0\n");
}

Appliance::~Appliance() {
    if (!base_.empty() && !RemoveTree(base_)) {
        ADD_FAILURE() << "could not remove the appliance root " << base_;
    }
}

std::string Appliance::HostPath(const std::string &inside) const {
    if (!is_clean_inside(inside)) {
        ADD_FAILURE() << "not an absolute path inside the appliance: '" << inside << "'";
        // The test already fails; the returned path keeps the caller's write inside the fixture
        // root.
        return root_ + "/.invalid";
    }
    return inside == "/" ? root_ : root_ + inside;
}

void Appliance::WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    write_host_file(HostPath(path), content, mode);
}

void Appliance::MakeDir(const std::string &path, mode_t mode) {
    const std::string host = HostPath(path);
    std::error_code ec;
    // create_directories also succeeds on an existing folder; chmod sets the mode of the last
    // component only.
    fs::create_directories(host, ec);
    if (ec || chmod(host.c_str(), mode) != 0) ADD_FAILURE() << "cannot make " << host;
}

void Appliance::Symlink(const std::string &target, const std::string &path) {
    const std::string host = HostPath(path);
    std::error_code ec;
    fs::create_directories(fs::path(host).parent_path(), ec);
    if (symlink(target.c_str(), host.c_str()) != 0) ADD_FAILURE() << "cannot link " << host;
}

void Appliance::Remove(const std::string &path) {
    const std::string host = HostPath(path);
    struct stat st;
    // A missing path returns quietly. lstat does not follow links, so a link to a folder is
    // unlinked, not emptied.
    if (lstat(host.c_str(), &st) != 0) return;
    const bool ok = S_ISDIR(st.st_mode) ? RemoveTree(host) : unlink(host.c_str()) == 0;
    if (!ok) ADD_FAILURE() << "cannot remove " << host;
}

bool Appliance::Exists(const std::string &path) const {
    struct stat st;
    // lstat, so a dangling symbolic link still counts as existing.
    return lstat(HostPath(path).c_str(), &st) == 0;
}

std::string Appliance::ReadFile(const std::string &path) const {
    std::ifstream in(HostPath(path), std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << " of the appliance";
        return "";
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void Appliance::SetProc(const std::string &name, const std::string &content) {
    WriteFile("/proc/" + name, content);
}

void Appliance::AddShim(const std::string &path, const std::string &script, mode_t mode) {
    if (!is_clean_inside(path)) {
        ADD_FAILURE() << "bad shim path '" << path << "'";
        return;
    }
    // /bin, /sbin and /lib* are links into /usr on the appliance as on the host.
    std::string usrPath;
    for (const char *top : {"/bin/", "/sbin/", "/lib/", "/lib64/", "/lib32/"}) {
        // E.g. "/bin/get_key_value" becomes "/usr/bin/get_key_value".
        if (path.rfind(top, 0) == 0) usrPath = "/usr" + path;
    }
    if (path.rfind("/usr/", 0) == 0) usrPath = path;
    if (usrPath.empty()) {
        ADD_FAILURE() << "shims replace programs below /bin, /sbin, /lib or /usr, not " << path;
        return;
    }
    // A folder of /usr that the host lacks (/usr/xeto) belongs to the fixture.
    const std::string child = usrPath.substr(0, usrPath.find('/', 5));
    struct stat st;
    if (lstat(child.c_str(), &st) != 0) {
        // The host lacks the folder, so the script goes into the fixture root itself and no
        // --shims is needed.
        WriteFile(usrPath, script, mode);
        return;
    }
    // substr(4) drops "/usr": "/usr/bin/cksum" is written to shims_/bin/cksum.
    write_host_file(shims_ + usrPath.substr(4), script, mode);
    hasShims_ = true;
}

void Appliance::InstallUpdater(const std::string &path) {
    const std::string host = HostPath(path);
    std::error_code ec;
    fs::create_directories(fs::path(host).parent_path(), ec);
    // copy_file overwrites ec, so only the copy's error is reported; an earlier install at the
    // same path is replaced.
    fs::copy_file(XETO_UPDATER_BIN, host, fs::copy_options::overwrite_existing, ec);
    if (ec || chmod(host.c_str(), 0755) != 0) {
        ADD_FAILURE() << "cannot copy the updater to " << host << ": " << ec.message();
    }
}

void Appliance::AddVolume(const std::string &path, const std::string &size) {
    MakeDir(path);
    // Passed to the launcher as "--volume path:size"; the folder exists now so files written
    // before the run have a place.
    volumes_.push_back(path + ":" + size);
}

void Appliance::AddBind(const std::string &hostPath, const std::string &inside, bool readOnly) {
    binds_.push_back(hostPath + ":" + inside + (readOnly ? ":ro" : ""));
}

void Appliance::AddNode(const std::string &path, char type, unsigned major, unsigned minor) {
    // Drops any entry starting with "path:", so the newest node at a path wins; an entry reads
    // like "/dev/xetoboot2:b:7:0".
    std::erase_if(nodes_, [&](const std::string &n) { return n.rfind(path + ":", 0) == 0; });
    nodes_.push_back(path + ":" + type + ":" + std::to_string(major) + ":" + std::to_string(minor));
}

RunResult Appliance::Run([[maybe_unused]] const std::vector<std::string> &argv,
                         [[maybe_unused]] std::chrono::seconds timeout) {
    RunResult result;
#ifndef XETO_SANDBOX_BIN
    ADD_FAILURE() << "the sandbox launcher is not built";
    return result;
#else
    // Launcher options come first and "--" last, so the command's own arguments are never read as
    // options.
    std::vector<std::string> args = {XETO_SANDBOX_BIN, "--root", root_, "--work", work_,
                                     "--syslog",       syslog_};
    if (hasShims_) args.insert(args.end(), {"--shims", shims_});
    for (const std::string &v : volumes_) args.insert(args.end(), {"--volume", v});
    for (const std::string &b : binds_) args.insert(args.end(), {"--bind", b});
    for (const std::string &n : nodes_) args.insert(args.end(), {"--mknod", n});
    if (!sys405_.empty()) args.insert(args.end(), {"--sys405", sys405_});
    if (!tz_.empty()) args.insert(args.end(), {"--tz", tz_});
    if (!preload_.empty()) args.insert(args.end(), {"--preload", preload_});
    // env_ is a std::map, so the --env options come in name order and a repeated SetEnv keeps only
    // its last value.
    for (const auto &[name, value] : env_) args.insert(args.end(), {"--env", name + "=" + value});
    args.emplace_back("--");
    args.insert(args.end(), argv.begin(), argv.end());

    RawRun raw = run_program(args, timeout);
    if (raw.timedOut)
        ADD_FAILURE() << "the sandboxed command did not end within " << timeout.count() << " s";
    // Exit 77 with this message means the launcher itself could not start; other exits of 77 are
    // left to the test.
    if (raw.status == 77 && raw.err.find("sandbox: cannot run here") != std::string::npos) {
        ADD_FAILURE() << "the sandbox failed to start: " << raw.err;
    }
    result.status = raw.status;
    result.out = std::move(raw.out);
    result.err = std::move(raw.err);
    return result;
#endif
}

std::vector<SyslogLine> Appliance::Syslog() const {
    std::vector<SyslogLine> lines;
    std::ifstream in(syslog_);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        // Each capture line is "PRIORITY<TAB>MESSAGE"; the message keeps any further tabs. A
        // missing capture file yields no lines.
        if (tab == std::string::npos || tab == 0) {
            ADD_FAILURE() << "malformed syslog capture line: " << line;
            continue;
        }
        lines.push_back({std::atoi(line.substr(0, tab).c_str()), line.substr(tab + 1)});
    }
    return lines;
}

bool Appliance::Available(std::string *why) {
    static std::once_flag once;
    static bool ok = false;
    static std::string reason;
    // The probe runs on the first call only; later calls return the cached ok and reason.
    std::call_once(once, [] {
#ifndef XETO_SANDBOX_BIN
        reason = "the sandbox launcher is not built (XETO_BUILD_TOOLS=OFF)";
#else
        if (geteuid() != 0) {
            reason = "sandbox scenarios need root";
            return;
        }
        // A throwaway Appliance supplies the root and work folders; its destructor removes them
        // when the lambda ends.
        Appliance probe;
        const RawRun r = run_program({XETO_SANDBOX_BIN, "--root", probe.root_, "--work",
                                      probe.work_, "--", "/bin/true"},
                                     std::chrono::seconds(60));
        ok = r.status == 0;
        if (!ok) {
            // Only the first stderr line is kept, one line for GTEST_SKIP; an empty stderr falls
            // back to the exit status.
            reason = r.err.substr(0, r.err.find('\n'));
            if (reason.empty()) reason = "the sandbox launcher exited " + std::to_string(r.status);
        }
#endif
    });
    if (why != nullptr) *why = reason;
    return ok;
}

}  // namespace xeto::test
