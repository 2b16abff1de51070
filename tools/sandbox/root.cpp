// Assembles the appliance's root on a private tmpfs. Only mount points live
// on that tmpfs: every fixture folder and file is bind-mounted from the
// fixture, so what the command writes lands in the fixture, where tests read
// it after the run; the host's /usr comes read-only through an overlay whose
// upper lower layers (shims, then the fixture's own /usr) replace host
// programs inside this mount namespace only.
#include "root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/raii.h"

namespace sandbox {

namespace {

// Top-level names that must stay the host's: replacing them would take the
// shell and the C library away from every program.
constexpr const char *kHostTopLevel[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};
// Host device files bound into /dev unless the fixture's own /dev already provides the name.
constexpr const char *kHostDevices[] = {"null", "zero", "full", "random", "urandom"};
// Live /proc entries shown unless the fixture provides its own.
constexpr const char *kLiveProc[] = {"mounts",  "self", "thread-self", "filesystems", "meminfo",
                                     "cpuinfo", "stat", "uptime",      "loadavg",     "version"};

// Always returns false so that a caller can write `return fail(...)` in one step.
bool fail(Failure *f, int status, const std::string &line) {
    f->status = status;
    f->line = line;
    return false;
}

bool fail_errno(Failure *f, int status, const std::string &what) {
    // It reads errno, so it must be called right after the failing call, before anything else that
    // could change errno.
    return fail(f, status, what + ": " + std::strerror(errno));
}

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A folder that cannot be opened reads as empty, with no error.
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    closedir(d);
    // Sorting gives a fixed order of mounts and links from run to run, whatever order readdir
    // returns.
    std::sort(names.begin(), names.end());
    return names;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// mkdir -p; an existing folder is fine.
bool make_dirs(const std::string &path, mode_t mode) {
    // Each pass makes one more prefix: for "/a/b", "/a" and then "/a/b"; the loop ends after the
    // pass where find returns npos and the prefix is the whole path.
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        const std::string part = path.substr(0, pos);
        // Guards against an empty prefix; with an empty path this pass also ends the loop, because
        // pos is already npos.
        if (part.empty()) continue;
        if (mkdir(part.c_str(), mode) != 0 && !(errno == EEXIST && is_dir(part))) {
            // A file in the way reports ENOTDIR instead of EEXIST, so fail_errno gives a
            // meaningful reason.
            if (errno == EEXIST) errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    // "/a" gives "/" and "/a/b" gives "/a"; a name without a slash also gives "/".
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// An empty folder or file for a bind mount to cover.
bool make_mount_point(const std::string &path, bool dir) {
    if (!make_dirs(parent_of(path), 0755)) return false;
    if (dir) return mkdir(path.c_str(), 0755) == 0 || (errno == EEXIST && is_dir(path));
    // O_NOFOLLOW makes an existing symbolic link at the mount point fail to open instead of being
    // followed.
    xeto::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    return static_cast<bool>(fd);
}

bool bind(const std::string &src, const std::string &dst, bool recursive, bool readOnly) {
    // Folders are bound recursively so that mounts below the source come along.
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) !=
        0) {
        return false;
    }
    // A read-only bind needs this second remount, because the kernel ignores MS_RDONLY on the
    // first bind.
    return !readOnly ||
           mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

bool copy_symlink(const std::string &src, const std::string &dst) {
    char target[4096];
    // One byte is kept back for the terminator, which readlink does not write.
    const ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    return symlink(target, dst.c_str()) == 0;
}

// Places one fixture entry at `dst`: folders and files bound (writable),
// symbolic links copied.
bool place_entry(const std::string &src, const std::string &dst, Failure *f) {
    struct stat st;
    if (lstat(src.c_str(), &st) != 0) return fail_errno(f, kExitBadSetup, "cannot read " + src);
    if (S_ISLNK(st.st_mode)) {
        if (!copy_symlink(src, dst)) return fail_errno(f, kExitBadSetup, "cannot copy link " + src);
        return true;
    }
    const bool dir = S_ISDIR(st.st_mode);
    // Folders are bound as a whole here, so anything later created inside one lands in the
    // fixture.
    if (!make_mount_point(dst, dir) || !bind(src, dst, dir, false)) {
        return fail_errno(f, kExitBadSetup, "cannot bind " + src);
    }
    return true;
}

// Rebuilds `src` under `dst` folder by folder with each file bound on its
// own, so that entries added to `dst` later do not land in the fixture.
bool mirror(const std::string &src, const std::string &dst, Failure *f) {
    for (const std::string &name : list_dir(src)) {
        const std::string s = src + "/" + name;
        const std::string d = dst + "/" + name;
        // is_dir uses lstat, so a link to a folder is copied as a link by place_entry instead of
        // being walked.
        if (is_dir(s)) {
            // EEXIST is tolerated because the destination may already hold the folder, as the
            // sandbox's /dev or /proc does.
            if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
                return fail_errno(f, kExitBadSetup, "cannot make " + d);
            }
            if (!mirror(s, d, f)) return false;
        } else if (!place_entry(s, d, f)) {
            return false;
        }
    }
    return true;
}

bool place_fixture_top_level(const Options &o, const std::string &root, Failure *f) {
    if (!is_dir(o.root)) {
        return fail(f, kExitBadSetup, "the fixture root " + o.root + " is not a folder");
    }
    for (const std::string &name : list_dir(o.root)) {
        // These three are assembled by place_usr, place_dev and place_proc, which read the fixture
        // folders themselves.
        if (name == "usr" || name == "dev" || name == "proc") {
            if (!is_dir(o.root + "/" + name)) {
                return fail(f, kExitBadSetup, "the fixture's /" + name + " must be a folder");
            }
            continue;  // merged with the host's or the sandbox's own below
        }
        // place_proc creates the hidden procfs folder itself, so a fixture entry of the same path
        // is refused.
        if ("/" + name == kHiddenProc) {
            return fail(f, kExitBadSetup, "the fixture may not hold " + std::string(kHiddenProc));
        }
        for (const char *host : kHostTopLevel) {
            if (name == host) {
                return fail(f, kExitBadSetup,
                            "the fixture's /" + name +
                                " would hide the host's programs; put replacements in the shim "
                                "folder");
            }
        }
        // A volume is seeded by copy and copied back; binding its fixture
        // folder underneath would show a second mount of the same path.
        bool isVolume = false;
        // A volume path matches only a top-level name here; the volume is mounted and seeded later
        // by place_volumes.
        for (const VolumeSpec &v : o.volumes) isVolume = isVolume || v.path == "/" + name;
        if (isVolume) continue;
        if (!place_entry(o.root + "/" + name, root + "/" + name, f)) return false;
    }
    return true;
}

// /bin, /sbin and /lib* as the host has them: links into /usr on a merged
// host, read-only binds otherwise.
bool place_host_top_level(const std::string &root, Failure *f) {
    for (const char *name : kHostTopLevel) {
        const std::string host = std::string("/") + name;
        struct stat st;
        // Names the host lacks are left out, and entries that are neither links nor folders are
        // ignored.
        if (lstat(host.c_str(), &st) != 0) continue;
        const std::string dst = root + host;
        // On a host where /bin and similar are links into /usr, the copied link resolves inside
        // the chroot to the overlaid /usr, so shims also replace /bin programs.
        if (S_ISLNK(st.st_mode)) {
            if (!copy_symlink(host, dst)) return fail_errno(f, kExitBadSetup, "cannot link " + dst);
        } else if (S_ISDIR(st.st_mode)) {
            if (!make_mount_point(dst, true) || !bind(host, dst, true, true)) {
                // Failing to bind a host folder is the machine's problem, not the fixture's, so it
                // reports kExitCannotSandbox.
                return fail_errno(f, kExitCannotSandbox, "cannot bind the host's " + host);
            }
        }
    }
    return true;
}

bool place_usr(const Options &o, const std::string &root, Failure *f) {
    const std::string fixtureUsr = o.root + "/usr";
    // Overlay stacks lower layers left to right, top first, so shims hide the fixture's /usr,
    // which hides the host's.
    std::vector<std::string> layers;
    if (!o.shims.empty()) {
        if (!is_dir(o.shims))
            return fail(f, kExitBadSetup, "--shims " + o.shims + " is not a folder");
        layers.push_back(o.shims);
    }
    if (is_dir(fixtureUsr)) layers.push_back(fixtureUsr);
    layers.emplace_back("/usr");

    const std::string dst = root + "/usr";
    if (mkdir(dst.c_str(), 0755) != 0) return fail_errno(f, kExitBadSetup, "cannot make " + dst);
    // With only the host's /usr there is nothing to merge, so a read-only bind stands in for the
    // overlay.
    if (layers.size() == 1) {
        if (!bind("/usr", dst, true, true)) {
            return fail_errno(f, kExitCannotSandbox, "cannot bind the host's /usr read-only");
        }
        return true;
    }
    std::string data = "lowerdir=";
    // For shims S and a fixture F this builds "lowerdir=S:F/usr:/usr".
    for (size_t i = 0; i < layers.size(); ++i) data += (i ? ":" : "") + layers[i];
    // An overlay made of lower layers only has no upper layer and cannot be written; MS_RDONLY
    // states that for the mount as well.
    if (mount("overlay", dst.c_str(), "overlay", MS_RDONLY, data.c_str()) != 0) {
        return fail_errno(f, kExitCannotSandbox, "cannot mount an overlay over /usr");
    }
    // What the fixture adds beside the host's folders (/usr/xeto) must be
    // writable like the rest of the fixture: bind it over the merged view.
    for (const std::string &name : list_dir(fixtureUsr)) {
        // Only names the host's /usr lacks are bound; the ones it also has stay read-only in the
        // merged view.
        if (exists("/usr/" + name)) continue;
        const std::string src = fixtureUsr + "/" + name;
        struct stat st;
        // Links are left to the overlay, which already shows them.
        if (lstat(src.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
        // Shims of the same name would sit under this bind and never be seen, so the run is
        // refused instead.
        if (!o.shims.empty() && exists(o.shims + "/" + name)) {
            return fail(f, kExitBadSetup,
                        "shims under /usr/" + name +
                            " would be hidden by the fixture's writable /usr/" + name +
                            "; put them in the fixture");
        }
        // The merged view already holds the name through the fixture layer, so the bind target
        // exists.
        if (!bind(src, dst + "/" + name, S_ISDIR(st.st_mode), false)) {
            return fail_errno(f, kExitBadSetup, "cannot bind " + src);
        }
    }
    return true;
}

bool place_dev(const Options &o, const std::string &root, Failure *f) {
    const std::string dev = root + "/dev";
    if (mkdir(dev.c_str(), 0755) != 0) return fail_errno(f, kExitBadSetup, "cannot make " + dev);
    // The fixture's /dev is mirrored first, so its entries take precedence over the host devices
    // and links below, which are skipped when the name exists.
    if (is_dir(o.root + "/dev") && !mirror(o.root + "/dev", dev, f)) return false;
    for (const char *name : kHostDevices) {
        const std::string host = std::string("/dev/") + name;
        const std::string dst = dev + "/" + name;
        if (exists(dst) || !exists(host)) continue;
        if (!make_mount_point(dst, false) || !bind(host, dst, false, false)) {
            return fail_errno(f, kExitCannotSandbox, "cannot bind " + host);
        }
    }
    // These absolute targets resolve inside the chroot through /proc/self, which place_proc links
    // to the namespace's procfs.
    const std::pair<const char *, const char *> links[] = {{"fd", "/proc/self/fd"},
                                                           {"stdin", "/proc/self/fd/0"},
                                                           {"stdout", "/proc/self/fd/1"},
                                                           {"stderr", "/proc/self/fd/2"}};
    for (const auto &[name, target] : links) {
        const std::string dst = dev + "/" + name;
        if (!exists(dst) && symlink(target, dst.c_str()) != 0) {
            return fail_errno(f, kExitBadSetup, "cannot link " + dst);
        }
    }
    const std::string shm = dev + "/shm";
    if (!exists(shm)) {
        // The tmpfs mode option sets 1777 on the mounted root whatever the umask did to the mkdir.
        if (mkdir(shm.c_str(), 01777) != 0 ||
            mount("tmpfs", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
            return fail_errno(f, kExitCannotSandbox, "cannot mount a tmpfs at /dev/shm");
        }
    }
    return true;
}

bool place_proc(const Options &o, const std::string &root, Failure *f) {
    const std::string proc = root + "/proc";
    // The hidden folder is where RunInit mounts the new PID namespace's procfs; until then every
    // link made below dangles.
    const std::string hidden = root + kHiddenProc;
    if (mkdir(proc.c_str(), 0755) != 0 || mkdir(hidden.c_str(), 0555) != 0) {
        return fail_errno(f, kExitBadSetup, "cannot make " + proc);
    }
    // Fixture entries are placed first, so a fixture file named like a live entry wins and no link
    // is made for it.
    if (is_dir(o.root + "/proc") && !mirror(o.root + "/proc", proc, f)) return false;
    std::vector<std::string> live(std::begin(kLiveProc), std::end(kLiveProc));
    live.insert(live.end(), o.liveProc.begin(), o.liveProc.end());
    // PID folders cannot be linked as they appear; the namespace hands out
    // PIDs from 1 upwards, so links for the first ones cover a scenario (and
    // a sanitizer's look at /proc/<pid>/task). Links of PIDs not in use dangle.
    for (unsigned pid = 1; pid <= o.procPids; ++pid) live.push_back(std::to_string(pid));
    // exists skips duplicates too, so a --proc-live name already in the default list is linked
    // once.
    for (const std::string &name : live) {
        const std::string dst = proc + "/" + name;
        if (!exists(dst) &&
            symlink((std::string(kHiddenProc) + "/" + name).c_str(), dst.c_str()) != 0) {
            return fail_errno(f, kExitBadSetup, "cannot link " + dst);
        }
    }
    return true;
}

bool place_volumes(const Options &o, const std::string &root, Failure *f) {
    for (const VolumeSpec &v : o.volumes) {
        const std::string dst = root + v.path;
        // The mount point is made on the scratch tmpfs, since place_fixture_top_level skips a
        // top-level fixture folder of the same name.
        if (!make_dirs(dst, 0755)) {
            return fail_errno(f, kExitBadSetup, "cannot make the volume mount point " + v.path);
        }
        const std::string data = "size=" + v.size + ",mode=0755";
        // The size text passes to tmpfs unchanged; "64M" gives "size=64M,mode=0755".
        if (mount("tmpfs", dst.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, data.c_str()) != 0) {
            return fail_errno(f, kExitBadSetup, "cannot mount the volume " + v.path);
        }
        const std::string seed = o.root + v.path;
        if (is_dir(seed) && !list_dir(seed).empty() &&
            RunHostProgram({"/bin/cp", "-a", "--", seed + "/.", dst + "/"}) != 0) {
            return fail(f, kExitBadSetup, "cannot copy " + seed + " into the volume " + v.path);
        }
    }
    return true;
}

bool place_binds(const Options &o, const std::string &root, Failure *f) {
    for (const BindSpec &b : o.binds) {
        struct stat st;
        if (stat(b.source.c_str(), &st) != 0) {
            // stat follows links, so a link as source binds what it points to, and the mount point
            // takes that type.
            return fail_errno(f, kExitBadSetup, "cannot bind " + b.source);
        }
        const std::string dst = root + b.target;
        const bool dir = S_ISDIR(st.st_mode);
        if (!make_mount_point(dst, dir)) {
            return fail_errno(f, kExitBadSetup, "cannot make the mount point " + b.target);
        }
        if (!bind(b.source, dst, dir, b.readOnly)) {
            return fail_errno(f, kExitBadSetup, "cannot bind " + b.source + " at " + b.target);
        }
    }
    return true;
}

bool place_nodes(const Options &o, const std::string &root, Failure *f) {
    for (const NodeSpec &n : o.nodes) {
        const std::string dst = root + n.path;
        // Mode 0660 is still reduced by the umask; a node that already exists makes mknod fail
        // with EEXIST.
        const mode_t type = n.type == 'b' ? S_IFBLK : S_IFCHR;
        if (!make_dirs(parent_of(dst), 0755) ||
            mknod(dst.c_str(), type | 0660, makedev(n.major, n.minor)) != 0) {
            return fail_errno(f, kExitBadSetup, "cannot make the device node " + n.path);
        }
    }
    return true;
}

}  // namespace

int RunHostProgram(const std::vector<std::string> &argv) {
    // execv does not search PATH, so only absolute program paths are run; -1 also reports fork
    // failure, wait failure and death by signal.
    if (argv.empty() || argv[0].empty() || argv[0][0] != '/') return -1;
    std::vector<char *> args;
    // The pointers stay valid because argv outlives the child's execv.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execv(args[0], args.data());
        // _exit skips atexit handlers and stdio flushing, so the child cannot write the parent's
        // buffered output a second time.
        _exit(127);
    }
    int status = 0;
    if (XETO_RETRY_EINTR(waitpid(pid, &status, 0)) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool BuildRoot(const Options &o, const std::string &root, Failure *f) {
    // The order matters: fixture entries first, then host top-level folders, /usr, /dev and /proc,
    // each skipping names already placed.
    if (!place_fixture_top_level(o, root, f) || !place_host_top_level(root, f) ||
        !place_usr(o, root, f) || !place_dev(o, root, f) || !place_proc(o, root, f)) {
        return false;
    }
    const std::string tmp = root + "/tmp";
    // chmod sets the sticky mode exactly, which mkdir would reduce by the umask.
    if (!exists(tmp) && (mkdir(tmp.c_str(), 0755) != 0 || chmod(tmp.c_str(), 01777) != 0)) {
        return fail_errno(f, kExitBadSetup, "cannot make " + tmp);
    }
    // Volumes, binds and nodes come last so that they cover what the base layout placed; a bind
    // inside a volume path lands on the volume's tmpfs.
    return place_volumes(o, root, f) && place_binds(o, root, f) && place_nodes(o, root, f);
}

// Runs in the launcher's mount namespace, where the volume tmpfs is still mounted below the
// scratch root.
bool CopyVolumesBack(const Options &o, const std::string &root, Failure *f) {
    for (const VolumeSpec &v : o.volumes) {
        const std::string dst = o.root + v.path;
        if (!make_dirs(dst, 0755)) return fail_errno(f, kExitBadSetup, "cannot make " + dst);
        // Empty the fixture folder first: what the command deleted must go.
        for (const std::string &name : list_dir(dst)) {
            std::error_code ec;
            // The error_code overload reports a failure through ec instead of throwing, so it
            // becomes a one-line failure like the others.
            std::filesystem::remove_all(dst + "/" + name, ec);
            if (ec) return fail(f, kExitBadSetup, "cannot empty " + dst + ": " + ec.message());
        }
        // An empty volume leaves the fixture folder empty, matching what the command left behind.
        if (RunHostProgram({"/bin/cp", "-a", "--", root + v.path + "/.", dst + "/"}) != 0) {
            return fail(f, kExitBadSetup, "cannot copy the volume " + v.path + " back to " + dst);
        }
    }
    return true;
}

}  // namespace sandbox
