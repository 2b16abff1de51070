// Crash safety of the task store: a save killed at any point leaves each
// copy whole, either as it was or as the save makes it, and never the
// working copy newer than the persistent one.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "sched/sched.h"
#include "sched/store.h"
#include "sched_test_util.h"

using schedtest::InAppliance;
using schedtest::Read;
using schedtest::Write;

namespace {

int g_killAt = -1;

void kill_at(int step) {
    if (step == g_killAt) raise(SIGKILL);
}

const char kOld[] =
    "[1]\nid=1\nname=old\nrun hour=1\nrun min=2\napp=a\napp name=b\naction=c\ncmd=\n"
    "state=enabled\ntype=daily\n";

// Saves a new task in a child; the child is killed at step `killAt` of the
// store write (-1: not at all) or after `delayUs` microseconds (0: never).
void SaveInChild(int killAt, useconds_t delayUs) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        g_killAt = killAt;
        gpfnXetoSchedStoreStep = kill_at;
        XETO_SCHED_TASK *t = XETOSchedTaskAlloc();
        if (t == nullptr) _exit(1);
        XETOSchedTaskSetName(t, "new");
        _exit(XETOSchedTaskSave(t) == 0 ? 0 : 1);
    }
    if (delayUs > 0) {
        usleep(delayUs);
        kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (killAt < 0 && delayUs == 0) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

void Reset() {
    Write(kSchedTaskStore, kOld);
    Write(kSchedTaskStorePersist, kOld);
}

}  // namespace

TEST(SchedStoreFault, AKilledSaveLeavesEachCopyOldOrNew) {
    InAppliance([] {
        Reset();
        SaveInChild(-1, 0);
        const std::string fresh = Read(kSchedTaskStore);
        ASSERT_NE(fresh, kOld);
        ASSERT_EQ(Read(kSchedTaskStorePersist), fresh);

        struct Expect {
            int step;
            bool persistNew;
            bool workNew;
        };
        const Expect steps[] = {{XETO_SCHED_STORE_STEP_BEGIN, false, false},
                                {XETO_SCHED_STORE_STEP_PREPARED, false, false},
                                {XETO_SCHED_STORE_STEP_PERSISTED, true, false},
                                {XETO_SCHED_STORE_STEP_DONE, true, true}};
        for (const Expect &e : steps) {
            Reset();
            SaveInChild(e.step, 0);
            EXPECT_EQ(Read(kSchedTaskStorePersist), e.persistNew ? fresh : kOld) << e.step;
            EXPECT_EQ(Read(kSchedTaskStore), e.workNew ? fresh : kOld) << e.step;
            // A save after the crash still works and sees every stored task.
            SaveInChild(-1, 0);
            EXPECT_NE(Read(kSchedTaskStore).find("name=new"), std::string::npos);
        }

        // Kills at arbitrary moments, inside the copies too.
        for (useconds_t us = 50; us <= 3000; us += 50) {
            Reset();
            SaveInChild(-1, us);
            const std::string p = Read(kSchedTaskStorePersist);
            const std::string w = Read(kSchedTaskStore);
            EXPECT_TRUE(p == kOld || p == fresh) << us << "us: " << p;
            EXPECT_TRUE(w == kOld || w == fresh) << us << "us: " << w;
            EXPECT_FALSE(w == fresh && p == kOld) << us << "us";
        }
    });
}
