// Fixtures of the task-scheduler tests: scenarios run in a forked child
// whose "/tmp", "/etc" and "/run" are empty private tmpfs mounts and whose
// "/usr" is a writable overlay of this machine's (changes kept in "/run"),
// so the scheduler's real paths (the two store copies, the crontab, the
// cron pid file, the power schedule) never touch this machine.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sched/sched.h"
#include "support/private_mounts.h"

namespace schedtest {

inline void Write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Contents of a file; "<missing>" when it cannot be read.
inline std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `body` with private, empty appliance folders and an empty crontab.
inline void InAppliance(const std::function<void()> &body) {
    std::string why;
    if (!xeto::test::PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    xeto::test::InPrivateMounts({"/tmp", "/etc", "/run"}, [&] {
        ASSERT_EQ(::mkdir("/run/.usr", 0755), 0);
        ASSERT_EQ(::mkdir("/run/.usr/upper", 0755), 0);
        ASSERT_EQ(::mkdir("/run/.usr/work", 0755), 0);
        ASSERT_EQ(::mount("overlay", "/usr", "overlay", 0,
                          "lowerdir=/usr,upperdir=/run/.usr/upper,workdir=/run/.usr/work"),
                  0)
            << std::strerror(errno);
        for (const char *dir : {"/usr/xeto", "/usr/xeto/etc"}) {
            ASSERT_TRUE(::mkdir(dir, 0755) == 0 || errno == EEXIST) << dir;
        }
        Write("/etc/crontab", "SHELL=/bin/sh\n");
        body();
    });
}

// Lines of the crontab that start the task runner.
inline std::vector<std::string> TaskLines() {
    std::vector<std::string> out;
    std::istringstream in(Read("/etc/crontab"));
    for (std::string line; std::getline(in, line);) {
        if (line.find("/tmp/xetoschedtask") != std::string::npos) out.push_back(line);
    }
    return out;
}

// Short names of the schedule types for tables of cases.
namespace types {
enum : int {
    O = XETO_SCHED_TYPE_ONCE,
    D = XETO_SCHED_TYPE_DAILY,
    W = XETO_SCHED_TYPE_WEEKLY,
    M = XETO_SCHED_TYPE_MONTHLY,
    Y = XETO_SCHED_TYPE_YEARLY,
};
}  // namespace types

// Ids of a task list in list order.
inline std::vector<long> Ids(const XETO_SCHED_TASK *t) {
    std::vector<long> ids;
    for (; t != nullptr; t = t->next) ids.push_back(t->id);
    return ids;
}

}  // namespace schedtest
