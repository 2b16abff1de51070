// Forked children with private tmpfs mounts (see the header).
#include "support/private_mounts.h"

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
            std::filesystem::create_directories(d, ec);
            if (mount("tmpfs", d.c_str(), "tmpfs", 0, "size=16m,mode=1777") != 0) {
                std::fprintf(stderr, "private mounts: cannot mount tmpfs on %s\n", d.c_str());
                _exit(2);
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
