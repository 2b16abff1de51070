// Forked children with private tmpfs mounts (see the header).
#include "support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

namespace xeto::test {

bool PrivateMountsAvailable(std::string *why) {
    static int state = -1;
    static std::string reason;
    if (state < 0) {
        const pid_t pid = fork();
        if (pid == 0) {
            const bool ok = unshare(CLONE_NEWNS) == 0 &&
                            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                            mount("tmpfs", "/tmp", "tmpfs", 0, "size=1m") == 0;
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        state = (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                 WEXITSTATUS(status) == 0)
                    ? 1
                    : 0;
        if (!state) reason = "private mount namespaces need root (unshare/mount failed)";
    }
    if (why) *why = reason;
    return state == 1;
}

namespace {

// The source and build trees stay visible below a covered folder (a clone in
// /tmp must still find its tools and files under a private /tmp).
std::vector<std::string> kept_trees() {
    std::vector<std::string> trees;
#ifdef XETO_SOURCE_DIR
    trees.emplace_back(XETO_SOURCE_DIR);
#endif
#ifdef XETO_BINARY_DIR
    trees.emplace_back(XETO_BINARY_DIR);
#endif
    return trees;
}

// Makes the folder `d` exist inside this mount namespace only. When part
// of it is missing, the nearest existing ancestor gets a writable overlay
// whose upper layer lives on a tmpfs at `scratch`, so the missing folders
// are made there and never on the machine's file system (where an empty
// "/usr/xeto" left behind would change what every later sandbox run sees).
bool make_private_dir(const std::string &d, const std::string &scratch, int *overlays) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(d, ec)) return true;
    fs::path ancestor = fs::path(d).parent_path();
    while (!fs::exists(ancestor, ec)) ancestor = ancestor.parent_path();
    if (*overlays == 0 && mount("tmpfs", scratch.c_str(), "tmpfs", 0, "size=1m") != 0) {
        return false;
    }
    const std::string layer = scratch + "/" + std::to_string((*overlays)++);
    const std::string upper = layer + "/upper", work = layer + "/work";
    if (!fs::create_directories(upper, ec) || !fs::create_directories(work, ec)) return false;
    const std::string data =
        "lowerdir=" + ancestor.string() + ",upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", ancestor.c_str(), "overlay", 0, data.c_str()) != 0) return false;
    return fs::create_directories(d, ec) || fs::is_directory(d, ec);
}

bool below(const std::string &path, const std::string &dir) {
    const std::string prefix = dir.back() == '/' ? dir : dir + "/";
    return path.rfind(prefix, 0) == 0;
}

}  // namespace

bool InPrivateMounts(const std::vector<std::string> &dirs, const std::function<void()> &body) {
    // Where the child keeps the upper layers of folders it has to make.
    char scratch[] = "/tmp/private-mounts.XXXXXX";
    if (mkdtemp(scratch) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder";
        return false;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        rmdir(scratch);
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "private mounts: unshare failed\n");
            _exit(2);
        }
        // Every mount point first: a tmpfs over "/tmp" would hide `scratch`.
        int overlays = 0;
        for (const std::string &d : dirs) {
            if (!make_private_dir(d, scratch, &overlays)) {
                std::fprintf(stderr, "private mounts: cannot make %s\n", d.c_str());
                _exit(2);
            }
        }
        for (const std::string &d : dirs) {
            std::error_code ec;
            // Hold on to the trees that the tmpfs is about to cover.
            std::vector<std::pair<std::string, int>> held;
            for (const std::string &tree : kept_trees()) {
                if (!below(tree, d)) continue;
                const int fd = open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (fd >= 0) held.emplace_back(tree, fd);
            }
            if (mount("tmpfs", d.c_str(), "tmpfs", 0, "size=16m,mode=1777") != 0) {
                std::fprintf(stderr, "private mounts: cannot mount tmpfs on %s\n", d.c_str());
                _exit(2);
            }
            for (const auto &[tree, fd] : held) {
                std::filesystem::create_directories(tree, ec);
                const std::string source = "/proc/self/fd/" + std::to_string(fd);
                if (mount(source.c_str(), tree.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
                    std::fprintf(stderr, "private mounts: cannot keep %s visible\n", tree.c_str());
                    _exit(2);
                }
                close(fd);
            }
        }
        body();
        std::fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const bool reaped = waitpid(pid, &status, 0) == pid;
    rmdir(scratch);
    if (!reaped) return false;
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << "the test body in the private mount namespace failed (status " << status
                    << ")";
    return ok;
}

}  // namespace xeto::test
