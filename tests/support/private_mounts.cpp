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

bool below(const std::string &path, const std::string &dir) {
    const std::string prefix = dir.back() == '/' ? dir : dir + "/";
    return path.rfind(prefix, 0) == 0;
}

// Makes `dir` exist in this mount namespace without creating anything on the
// machine's own file systems: when it is missing, its nearest existing
// ancestor is covered by a tmpfs that shows the ancestor's entries again
// (folders and files bound from the originals, links recreated), and the
// missing folders are made on that tmpfs. Returns false on a failure.
bool make_private_dir(const std::string &dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return true;
    fs::path ancestor = fs::path(dir).parent_path();
    while (!fs::is_directory(ancestor, ec) && ancestor.has_relative_path()) {
        ancestor = ancestor.parent_path();
    }
    struct Entry {
        std::string name;
        fs::file_type type;
        std::string link;
        int fd;
    };
    std::vector<Entry> entries;
    for (const fs::directory_entry &e : fs::directory_iterator(ancestor, ec)) {
        Entry entry{e.path().filename().string(), e.symlink_status(ec).type(), {}, -1};
        if (entry.type == fs::file_type::symlink) {
            entry.link = fs::read_symlink(e.path(), ec).string();
        } else {
            entry.fd = open(e.path().c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW);
        }
        entries.push_back(entry);
    }
    if (mount("tmpfs", ancestor.c_str(), "tmpfs", 0, "size=16m,mode=755") != 0) return false;
    for (const Entry &e : entries) {
        const fs::path at = ancestor / e.name;
        if (e.type == fs::file_type::symlink) {
            fs::create_symlink(e.link, at, ec);
            continue;
        }
        if (e.fd < 0) continue;
        if (e.type == fs::file_type::directory) {
            fs::create_directory(at, ec);
        } else {
            close(open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        }
        const std::string source = "/proc/self/fd/" + std::to_string(e.fd);
        mount(source.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        close(e.fd);
    }
    return fs::create_directories(dir, ec) || fs::is_directory(dir, ec);
}

}  // namespace

bool InPrivateMounts(const std::vector<std::string> &dirs, const std::function<void()> &body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return false;
    }
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            std::fprintf(stderr, "private mounts: unshare failed\n");
            _exit(2);
        }
        for (const std::string &d : dirs) {
            std::error_code ec;
            if (!make_private_dir(d)) {
                std::fprintf(stderr, "private mounts: cannot make %s\n", d.c_str());
                _exit(2);
            }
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
    if (waitpid(pid, &status, 0) != pid) return false;
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(ok) << "the test body in the private mount namespace failed (status " << status
                    << ")";
    return ok;
}

}  // namespace xeto::test
