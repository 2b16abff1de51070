// Fixtures of the task-scheduler tests: scenarios run in a forked child
// whose "/tmp", "/etc", "/usr/xeto/etc" and "/run" are empty private tmpfs
// mounts, so the scheduler's real paths (the two store copies, the crontab,
// the cron pid file, the power schedule) never touch this machine.
#pragma once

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
    xeto::test::InPrivateMounts({"/tmp", "/etc", "/usr/xeto/etc", "/run"}, [&] {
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

// Ids of a task list in list order.
inline std::vector<long> Ids(const XETO_SCHED_TASK *t) {
    std::vector<long> ids;
    for (; t != nullptr; t = t->next) ids.push_back(t->id);
    return ids;
}

}  // namespace schedtest
