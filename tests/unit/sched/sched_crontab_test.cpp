// Crontab lines of the task scheduler: the task lines of the
// "xetoschedule" back-end and the single schedule lines of a command.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "sched/crontab.h"
#include "sched/sched.h"
#include "sched/store.h"
#include "sched_test_util.h"

using schedtest::InAppliance;
using schedtest::Read;
using schedtest::Write;

namespace {

// One task shape per row: fields copied into a zeroed task, the expected return, and the expected
// crontab line, where nullptr means only the line's length is checked.
struct TaskLineCase {
    const char *what;
    int type;
    int state;
    unsigned hour, min, repeat, last, month, day;
    const char *week;
    int rc;
    const char *line;
};

}  // namespace

TEST(SchedCrontab, TaskLines) {
    using namespace schedtest::types;
    // Repeat runs go from the run hour in steps up to the last hour, so 8 every 2 up to 13 gives
    // 8,10,12, and a last hour below the run hour leaves only 8. Position i set in szWeek lists
    // weekday i, so "0100010" gives 1,5. An empty week or a disabled task returns 0 with no line.
    // Yearly and once fill day and month, monthly only the day.
    const TaskLineCase cases[] = {
        {"daily", D, 1, 3, 15, 0, 0, 0, 0, "1111111", 1,
         "15\t3\t*\t*\t*\troot\t/tmp/xetoschedtask --run id=4"},
        {"repeat", D, 1, 8, 0, 2, 13, 0, 0, "1111111", 1,
         "0\t8,10,12\t*\t*\t*\troot\t/tmp/xetoschedtask --run id=4"},
        {"last below run", D, 1, 8, 0, 2, 5, 0, 0, "1111111", 1,
         "0\t8\t*\t*\t*\troot\t/tmp/xetoschedtask --run id=4"},
        {"weekly", W, 1, 6, 30, 0, 0, 0, 0, "0100010", 1,
         "30\t6\t*\t*\t1,5\troot\t/tmp/xetoschedtask --run id=4"},
        {"weekly, no day", W, 1, 6, 30, 0, 0, 0, 0, "0000000", 0, ""},
        {"yearly", Y, 1, 7, 0, 0, 0, 12, 24, "1111111", 1,
         "0\t7\t24\t12\t*\troot\t/tmp/xetoschedtask --run id=4"},
        {"once", O, 1, 7, 0, 0, 0, 5, 2, "1111111", 1,
         "0\t7\t2\t5\t*\troot\t/tmp/xetoschedtask --run id=4"},
        {"monthly", M, 1, 7, 0, 0, 0, 12, 24, "1111111", 1,
         "0\t7\t24\t*\t*\troot\t/tmp/xetoschedtask --run id=4"},
        {"disabled", D, 0, 3, 15, 0, 0, 0, 0, "1111111", 0, ""},
        {"huge repeat window stays bounded", D, 1, 0, 0, 1, 4000000000u, 0, 0, "1111111", 1,
         nullptr},
    };
    for (const TaskLineCase &c : cases) {
        // calloc zeroes every field a case does not set.
        auto *t = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
        t->id = 4;
        t->type = c.type;
        t->state = c.state;
        t->runHour = c.hour;
        t->runMin = c.min;
        t->repeatHour = c.repeat;
        t->lastWorkHour = c.last;
        t->startMonth = c.month;
        t->startDay = c.day;
        std::strcpy(t->szWeek, c.week);
        char line[8192] = "";
        // The function returns 1 when it wrote a line and 0 when the task yields none.
        EXPECT_EQ(XETOSchedCrontabTaskLine(t, line, sizeof line), c.rc) << c.what;
        if (c.rc == 1 && c.line != nullptr) {
            EXPECT_STREQ(line, c.line) << c.what;
        }
        // The huge window only has to stay bounded; even all 24 hours listed fit well under 200
        // bytes.
        if (c.line == nullptr) {
            EXPECT_LT(std::strlen(line), 200u) << c.what;
        }
        std::free(t);
    }
}

TEST(SchedCrontab, TaskLinesReplaceOnlyTheRunnerLines) {
    InAppliance([] {
        // An old runner line for id 9 and an unrelated job, the last one without a newline.
        Write("/etc/crontab",
              "SHELL=/bin/sh\n0\t1\t*\t*\t*\troot\t/tmp/xetoschedtask --run id=9\n"
              "5\t2\t*\t*\t*\troot\t/usr/bin/other");
        chmod("/etc/crontab", 0640);
        auto *t = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
        t->id = 3;
        t->state = 1;
        t->type = XETO_SCHED_TYPE_DAILY;
        t->runHour = 4;
        // The old runner line is dropped, the unrelated line is kept with a newline added, the new
        // task's line is appended and the 0640 mode survives.
        ASSERT_EQ(XETOSchedCrontabWriteTasks(t), 0);
        EXPECT_EQ(Read("/etc/crontab"),
                  "SHELL=/bin/sh\n5\t2\t*\t*\t*\troot\t/usr/bin/other\n"
                  "0\t4\t*\t*\t*\troot\t/tmp/xetoschedtask --run id=3\n");
        struct stat st {};
        ASSERT_EQ(stat("/etc/crontab", &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        std::free(t);
    });
}

namespace {
struct ParseCase {
    const char *line;
    int rc;
    int days, first, last, step, minute, count;
    const char *command;
};
}  // namespace

TEST(SchedCrontab, ScheduleLineParse) {
    // "2-22/4" gives first 2, last 22, step 4 and runs at 2,6,10,14,18,22, so the count is 6; a
    // single hour has step 0 and count 1. In "0,,7,9,6" only bits 0 and 6 are set, giving 0x41; 7,
    // 9 and the empty item add no other bit. Hours above 23, a range ending at 30 and an empty
    // weekday field give -1. The command stops at its first space.
    const ParseCase cases[] = {
        {"30\t2-22/4\t*\t*\t*\troot\t/usr/bin/job --x", 1, 127, 2, 22, 4, 30, 6, "/usr/bin/job"},
        {"5\t7\t*\t*\t1,3,5\troot\tcmd", 1, 0x2A, 7, 7, 0, 5, 1, "cmd"},
        {"5\t7\t*\t*\t0,,7,9,6\troot\tcmd", 1, 0x41, 7, 7, 0, 5, 1, "cmd"},
        {"5\t123\t*\t*\t*\troot\tcmd", -1, 0, 0, 0, 0, 0, 0, ""},
        {"5\t24\t*\t*\t*\troot\tcmd", -1, 0, 0, 0, 0, 0, 0, ""},
        {"5\t1-30/2\t*\t*\t*\troot\tcmd", -1, 0, 0, 0, 0, 0, 0, ""},
        {"5\t7\t*\t*\t\troot\tcmd", -1, 0, 0, 0, 0, 0, 0, ""},
        // Fields longer than their 20-byte buffers are malformed.
        {"5\t1-2/1xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\t*\t*\t*\troot\tcmd", -1, 0, 0, 0, 0, 0, 0, ""},
        {"5\t7\t*\t*\t0,1,2,3,4,5,6,0,1,2,3,4,5,6\troot\tcmd", -1, 0, 0, 0, 0, 0, 0, ""},
        {"5\t1-2/1xxxxxxxxxxxxxx*\t*\t*\t*\troot\tcmd", -1, 0, 0, 0, 0, 0, 0, ""},
    };
    // A fresh zeroed schedule per case; fields are compared only when parsing succeeded.
    for (const ParseCase &c : cases) {
        XETOSCHEDULE s{};
        EXPECT_EQ(XETOScheduleParseLine(c.line, &s), c.rc) << c.line;
        if (c.rc != 1) continue;
        EXPECT_EQ(s.weekDays, c.days) << c.line;
        EXPECT_EQ(s.firstHour, c.first) << c.line;
        EXPECT_EQ(s.lastHour, c.last) << c.line;
        EXPECT_EQ(s.hourStep, c.step) << c.line;
        EXPECT_EQ(s.minute, c.minute) << c.line;
        EXPECT_EQ(s.runCount, c.count) << c.line;
        EXPECT_STREQ(s.szCommand, c.command) << c.line;
    }
}

TEST(SchedCrontab, ScheduleLinesSetGetRemove) {
    InAppliance([] {
        XETOSCHEDULE s{};
        s.weekDays = 0;
        s.firstHour = s.lastHour = 1;
        s.minute = 30;
        std::strcpy(s.szCommand, "/usr/bin/job");
        // An empty weekday mask is refused with -1 and error code 0x0D00.
        EXPECT_EQ(XETOScheduleSetNoHup(&s, 0), -1);
        EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
        s.weekDays = 127;
        // With all 127 days set the weekday field is written as *.
        ASSERT_EQ(XETOScheduleSetNoHup(&s, 0), 0);
        EXPECT_EQ(Read("/etc/crontab"), "SHELL=/bin/sh\n30\t1\t*\t*\t*\troot\t/usr/bin/job\n");
        // Without the append flag the command's line is replaced ...
        s.weekDays = 0x22;
        s.lastHour = 21;
        s.hourStep = 4;
        // Mask 0x22 is written as 1,5 and step 4 as 1-21/4.
        ASSERT_EQ(XETOScheduleSetNoHup(&s, 0), 0);
        EXPECT_EQ(Read("/etc/crontab"),
                  "SHELL=/bin/sh\n30\t1-21/4\t*\t*\t1,5\troot\t/usr/bin/job\n");
        XETOSCHEDULE got{};
        ASSERT_EQ(XETOScheduleGet("/usr/bin/job", &got), 1);
        EXPECT_EQ(got.weekDays, 0x22);
        // The hours 1,5,9,13,17,21 give the count of 6.
        EXPECT_EQ(got.runCount, 6);
        // ... with it a second line is added.
        ASSERT_EQ(XETOScheduleSetNoHup(&s, 1), 0);
        EXPECT_EQ(Read("/etc/crontab"),
                  "SHELL=/bin/sh\n30\t1-21/4\t*\t*\t1,5\troot\t/usr/bin/job\n"
                  "30\t1-21/4\t*\t*\t1,5\troot\t/usr/bin/job\n");
        // A command that would start a line of its own is refused.
        std::strcpy(s.szCommand, "/usr/bin/job\n* * * * * root /bin/evil");
        EXPECT_EQ(XETOScheduleSetNoHup(&s, 1), -1);
        // Removal deletes both duplicate lines; removing again, or through XETOScheduleRemove,
        // when nothing matches still returns 0.
        ASSERT_EQ(XETOScheduleRemoveNoHup("/usr/bin/job"), 0);
        ASSERT_EQ(XETOScheduleRemoveNoHup("/usr/bin/job"), 0);
        ASSERT_EQ(XETOScheduleRemove("/usr/bin/job"), 0);
        EXPECT_EQ(Read("/etc/crontab"), "SHELL=/bin/sh\n");
        // An absent command gives 0 and sets error 0x2000, and a null command gives -1.
        EXPECT_EQ(XETOScheduleGet("/usr/bin/job", &got), 0);
        EXPECT_EQ(CORAErrorCodeGet(), 0x2000);
        EXPECT_EQ(XETOScheduleGet(nullptr, &got), -1);
    });
}

TEST(SchedCrontab, HangupGoesOnlyToACronDaemon) {
    InAppliance([] {
        // No pid file: nothing to signal.
        EXPECT_EQ(XETOCrondHup(), 0);
        // A stale pid file naming this test program is not signalled.
        Write(kCrondPidFile, std::to_string(getpid()) + "\n");
        // Because the pid does not belong to a cron daemon, the call returns -1 rather than 0.
        EXPECT_EQ(XETOCrondHup(), -1);
        Write(kCrondPidFile, "junk\n");
        // A pid file that does not parse also gives -1.
        EXPECT_EQ(XETOCrondHup(), -1);
    });
}
