// The power schedule file and the "xetoautopower" back-end's task ids.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"
#include "sched/autopower.h"
#include "sched/backend.h"
#include "sched/sched.h"
#include "sched_test_util.h"
#include "system/power.h"

using schedtest::InAppliance;
using schedtest::Read;
using schedtest::Write;

// Each expected id adds the list base (80000000 for the off list, 60000000 for the on list),
// enabled times 10000000, the weekday mask times 10000, the hour times 100 and the minute, so the
// daily off entry gives 90000000 + 1270000 + 2300 + 30 = 91272330.
TEST(SchedAutoPower, TaskIdsEncodeTheEntry) {
    const XETO_POWER_SCHED offDaily{1, 127, 23, 30};
    EXPECT_EQ(XETOAutoPowerTaskId(XETO_POWER_LIST_OFF, &offDaily),
              80000000 + 10000000 + 127 * 10000 + 23 * 100 + 30);
    const XETO_POWER_SCHED onSunday{1, 1, 7, 5};
    EXPECT_EQ(XETOAutoPowerTaskId(XETO_POWER_LIST_ON, &onSunday),
              60000000 + 10000000 + 1 * 10000 + 7 * 100 + 5);
    // A disabled entry adds nothing for the enabled digit, leaving 60000000 + 2 * 10000.
    const XETO_POWER_SCHED disabled{0, 2, 0, 0};
    EXPECT_EQ(XETOAutoPowerTaskId(XETO_POWER_LIST_ON, &disabled), 60020000);
    // An enabled value other than 0 or 1 yields -1 instead of an id.
    const XETO_POWER_SCHED bad{2, 2, 0, 0};
    EXPECT_EQ(XETOAutoPowerTaskId(XETO_POWER_LIST_ON, &bad), -1);
}

// Each line under a section header is one entry packed as enabled<<24 | weekDays<<16 | hour<<8 |
// minute, the same packing the full-list test builds with shifts, so 16777473 is enabled with hour
// 1 and minute 1, and 25106206 is enabled, 127, 23, 30.
TEST(SchedAutoPower, ReadingTheFile) {
    const char text[] =
        "[Power On schedule]\n16777473\nnot a number\n\n17170437\n[Power Off schedule]\n"
        "25106206\n";
    struct Case {
        int list;
        int cap;
        int rc;
    };
    // The on section holds two numeric lines, so it returns 2 with room for 100 and 1 with a cap
    // of 1; the text line and the blank line are not counted.
    for (const Case c : {Case{0, 100, 2}, Case{0, 1, 1}, Case{1, 100, 1}}) {
        // The length passed leaves out the terminating NUL, so the parser sees only the text.
        FILE *f = fmemopen(const_cast<char *>(text), sizeof text - 1, "r");
        XETO_POWER_SCHED e[100]{};
        EXPECT_EQ(XETOAutoPowerConfRead(f, c.list, c.cap, e), c.rc);
        std::fclose(f);
        if (c.list == 1) {
            EXPECT_EQ(e[0].enabled, 1);
            EXPECT_EQ(e[0].weekDays, 127);
            EXPECT_EQ(e[0].hour, 23);
            EXPECT_EQ(e[0].minute, 30);
        } else {
            EXPECT_EQ(e[0].hour, 1);
            EXPECT_EQ(e[0].minute, 1);
        }
    }
    // A section absent from the file gives -1, not zero entries.
    const char noOff[] = "[Power On schedule]\n16777473\n";
    FILE *f = fmemopen(const_cast<char *>(noOff), sizeof noOff - 1, "r");
    XETO_POWER_SCHED e[4];
    EXPECT_EQ(XETOAutoPowerConfRead(f, XETO_POWER_LIST_OFF, 4, e), -1);
    std::fclose(f);
}

TEST(SchedAutoPower, WritingKeepsTheOtherListAndNeverWipesIt) {
    InAppliance([] {
        XETO_POWER_SCHED e[2];
        EXPECT_EQ(XETOAutoPowerConfGet(XETO_POWER_LIST_OFF, 2, e), 0);  // no file
        const XETO_POWER_SCHED off{1, 127, 23, 30};
        // Set returns the count of entries in the whole rewritten file: 1 here, then 3 once two on
        // entries sit beside the kept off entry.
        ASSERT_EQ(XETOAutoPowerConfSet(XETO_POWER_LIST_OFF, 1, &off), 1);
        // The all-ones entry is written as 8331071, that is enabled 0, weekDays 0x7F, hour 0x1F
        // and minute 0x3F.
        const XETO_POWER_SCHED on[2] = {{1, 1, 7, 5}, {0, 0xFF, 0xFF, 0xFF}};
        ASSERT_EQ(XETOAutoPowerConfSet(XETO_POWER_LIST_ON, 2, on), 3);
        // Fields are masked when written.
        EXPECT_EQ(Read(kPowerSchedConf),
                  "[Power On schedule]\n16844549\n8331071\n[Power Off schedule]\n25106206\n");
        ASSERT_EQ(XETOAutoPowerConfGet(XETO_POWER_LIST_ON, 2, e), 2);
        EXPECT_EQ(e[1].weekDays, 0x7F);
        EXPECT_EQ(e[1].hour, 0x1F);
        // A file that cannot be read is not written back with the other
        // list emptied.
        ::unlink(kPowerSchedConf);
        // With a directory in the file's place the old content cannot be read, so Set fails with
        // -1 and the directory is left as it was.
        ASSERT_EQ(::mkdir(kPowerSchedConf, 0755), 0);
        EXPECT_EQ(XETOAutoPowerConfSet(XETO_POWER_LIST_ON, 1, on), -1);
        struct stat st {};
        ASSERT_EQ(::stat(kPowerSchedConf, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ::rmdir(kPowerSchedConf);
        // A missing section holds nothing to lose.
        Write(kPowerSchedConf, "[Power On schedule]\n16844549\n");
        // The result 2 is the kept on entry plus the new off entry, and the missing off section is
        // appended after the on section.
        ASSERT_EQ(XETOAutoPowerConfSet(XETO_POWER_LIST_OFF, 1, &off), 2);
        EXPECT_EQ(Read(kPowerSchedConf),
                  "[Power On schedule]\n16844549\n[Power Off schedule]\n25106206\n");
        // No temporary file is left beside the file or under /tmp.
        EXPECT_EQ(Read("/tmp/power_sched.conf.tmp"), "<missing>");
    });
}

TEST(SchedAutoPower, AFullListRefusesAnAppend) {
    InAppliance([] {
        std::string text = "[Power On schedule]\n";
        for (int i = 0; i < 100; ++i) text += std::to_string((1 << 24) | (1 << 16) | i) + "\n";
        text += "[Power Off schedule]\n";
        Write(kPowerSchedConf, text);
        XETO_SCHED_TASK *t = XETOSchedTaskAlloc();
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(XETOSchedTaskSetBackend(t, -3), 0);
        // Loading id -1 through back-end -3 yields a task named "Power", which the setters below
        // turn into a power-on entry.
        ASSERT_EQ(XETOSchedTaskLoad(-1, t), 0);
        EXPECT_STREQ(t->szName, "Power");
        XETOSchedTaskSetAppArgs(t, "poweron");
        XETOSchedTaskSetWeek(t, "0000001");
        XETOSchedTaskSetRunHour(t, 6);
        // The on list already holds 100 entries, so the save fails with -1 and the file stays
        // byte-for-byte the same.
        EXPECT_EQ(XETOSchedTaskSave(t), -1);
        EXPECT_EQ(Read(kPowerSchedConf), text);
        XETOSchedTaskFree(t);
    });
}

TEST(SchedAutoPower, WakeupIsTheNearestScheduledMoment) {
    // UTC is pinned so the weekday and hour of the fixed timestamp are known; TZ is unset again at
    // the end.
    setenv("TZ", "UTC", 1);
    tzset();
    XETO_POWER_WAKEUP rec{};
    // Tuesday 2026-03-10 12:00 UTC.
    const time_t now = 1773144000;
    // A record that is not enabled gives -1.
    EXPECT_EQ(XETOPowerWakeupNext(&rec, now), -1);
    rec.enabled = 1;
    rec.count = 2;
    rec.times[0] = {0, 12, 0x04, 0};  // Tuesday 12:00: now, so next week
    rec.times[1] = {30, 6, 0x01, 0};  // Sunday 06:30
    // Sunday 06:30 lies 4 days 18 h 30 min after Tuesday noon, sooner than the Tuesday entry a
    // week on, so it wins.
    EXPECT_EQ(XETOPowerWakeupNext(&rec, now), now + 4 * 86400 + 18 * 3600 + 30 * 60);
    rec.times[1].weekDays = 0;
    // With that entry's weekday mask cleared it never fires, leaving the Tuesday entry 7 days
    // ahead.
    EXPECT_EQ(XETOPowerWakeupNext(&rec, now), now + 7 * 86400);
    unsetenv("TZ");
    tzset();
}
