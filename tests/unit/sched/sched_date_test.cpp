// Next trigger time and list sorting. The clock is fixed through the
// scheduler's own clock hook and TZ names a real zone from the host's
// zoneinfo, so month ends, leap years and daylight-saving changes are
// those of the calendar.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/hash.h"
#include "sched/backend.h"
#include "sched/sched.h"
#include "sched_test_util.h"

namespace {

// Epoch seconds that FixedNow hands to the scheduler; each table row stores its own value here
// before the call, and the clock-failure test stores -1.
time_t g_now = 0;
// Installed as the scheduler's clock hook in SetUp, so every "now" the scheduler reads during a
// test is whatever g_now holds at that moment.
time_t FixedNow() {
    return g_now;
}

// Fixture that pins the zone and the clock for each test and restores both afterwards, so the
// table's dates mean Berlin wall time whatever zone the host runs in.
class SchedDate : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied into saved_ at once, because a later setenv may overwrite the
        // storage that getenv's pointer refers to.
        const char *tz = std::getenv("TZ");
        if (tz != nullptr) saved_ = tz;
        // had_ keeps "TZ was unset" apart from "TZ was empty", so TearDown can unset the variable
        // rather than leave it set to an empty string.
        had_ = tz != nullptr;
        setenv("TZ", "Europe/Berlin", 1);
        // tzset makes mktime and the library's local-time conversions read the new TZ instead of a
        // zone loaded earlier.
        tzset();
        XETOSchedClockSet(FixedNow);
    }
    void TearDown() override {
        // The hook is cleared first so that tests run later read the real clock again.
        XETOSchedClockSet(nullptr);
        if (had_) {
            setenv("TZ", saved_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

// Epoch of a local wall-clock time in the test zone (not inside a DST gap
// or overlap).
time_t Local(int y, int mo, int d, int h, int mi) {
    // Value-initialised so that seconds and every field not set below are zero.
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // -1 lets mktime choose between standard and summer offset from the zone rules; for example
    // 2026-03-10 gets CET while 2026-10-25 02:30 could land in either pass, which is why the
    // header excludes gaps and overlaps.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// One table row: the label, the fixed now, the schedule type, the start date, the run time, the
// repeat step and last work hour, a seven-character day mask whose first character is Sunday, and
// the expected next-trigger text ("N/A" when there is none).
struct Case {
    const char *what;
    time_t now;
    int type;
    unsigned sy, sm, sd;
    unsigned hour, min, repeat, last;
    const char *week;
    const char *expect;
};

}  // namespace

TEST_F(SchedDate, NextTriggerTable) {
    using namespace schedtest::types;
    // Repeat rows trace as follows: a 10:00 run every 2 hours up to hour 15 fires at 10, 12 and
    // 14, so 11:30 gives 12:00, 12:00 itself gives 14:00, and 14:05 gives 16:00, which is past 15,
    // so the answer is 10:00 the next day. A monthly 31st skips April and lands on May 1. A yearly
    // Feb 29 lands on Mar 1 in common years.
    const Case cases[] = {
        {"repeat: next run today", Local(2026, 3, 10, 11, 30), D, 0, 0, 0, 10, 0, 2, 15, "1111111",
         "2026-03-10 12:00"},
        {"repeat: past the last work hour", Local(2026, 3, 10, 14, 5), D, 0, 0, 0, 10, 0, 2, 15,
         "1111111", "2026-03-11 10:00"},
        {"a run now is not next", Local(2026, 3, 10, 12, 0), D, 0, 0, 0, 10, 0, 2, 15, "1111111",
         "2026-03-10 14:00"},
        {"last work hour below run hour", Local(2026, 3, 10, 22, 30), D, 0, 0, 0, 22, 0, 3, 5,
         "1111111", "2026-03-11 22:00"},
        {"daily over the year end", Local(2026, 12, 31, 23, 59), D, 0, 0, 0, 23, 59, 0, 0,
         "1111111", "2027-01-01 23:59"},
        {"daily over February's end", Local(2026, 2, 28, 23, 0), D, 0, 0, 0, 22, 0, 0, 0, "1111111",
         "2026-03-01 22:00"},
        {"daily into a leap day", Local(2028, 2, 28, 23, 0), D, 0, 0, 0, 22, 0, 0, 0, "1111111",
         "2028-02-29 22:00"},
        {"weekly without a day", Local(2026, 3, 10, 9, 0), W, 0, 0, 0, 8, 0, 0, 0, "0000000",
         "2026-03-18 08:00"},
        {"weekly: Tuesday to Friday", Local(2026, 3, 10, 9, 0), W, 0, 0, 0, 8, 0, 0, 0, "0100010",
         "2026-03-13 08:00"},
        {"weekly: later today", Local(2026, 3, 10, 7, 0), W, 0, 0, 0, 8, 0, 0, 0, "0010000",
         "2026-03-10 08:00"},
        {"weekly: over the month end", Local(2026, 3, 31, 9, 0), W, 0, 0, 0, 8, 0, 0, 0, "1000000",
         "2026-04-05 08:00"},
        {"monthly 31st in April", Local(2026, 4, 15, 9, 0), M, 2026, 1, 31, 10, 0, 0, 0, "1111111",
         "2026-05-01 10:00"},
        {"monthly on its day, passed", Local(2026, 3, 31, 23, 0), M, 2026, 1, 31, 10, 0, 0, 0,
         "1111111", "2026-05-01 10:00"},
        {"monthly on its day, later", Local(2026, 3, 31, 9, 0), M, 2026, 1, 31, 10, 0, 0, 0,
         "1111111", "2026-03-31 10:00"},
        {"start date ahead", Local(2026, 3, 10, 9, 0), M, 2026, 6, 30, 10, 5, 0, 0, "1111111",
         "2026-06-30 10:05"},
        {"once, passed", Local(2026, 3, 10, 9, 0), O, 2026, 3, 9, 10, 0, 0, 0, "1111111", "N/A"},
        {"once, later today", Local(2026, 3, 10, 9, 0), O, 2026, 3, 10, 10, 0, 0, 0, "1111111",
         "2026-03-10 10:00"},
        {"once, earlier today", Local(2026, 3, 10, 11, 0), O, 2026, 3, 10, 10, 0, 0, 0, "1111111",
         "N/A"},
        {"once, ahead", Local(2026, 3, 10, 9, 0), O, 2026, 12, 24, 8, 0, 0, 0, "1111111",
         "2026-12-24 08:00"},
        {"yearly on its day", Local(2026, 12, 24, 7, 0), Y, 2020, 12, 24, 8, 0, 0, 0, "1111111",
         "2026-12-24 08:00"},
        {"yearly later this year", Local(2026, 3, 10, 9, 0), Y, 2020, 12, 24, 8, 0, 0, 0, "1111111",
         "2026-12-24 08:00"},
        {"yearly leap day, common year", Local(2026, 3, 1, 9, 0), Y, 2024, 2, 29, 8, 0, 0, 0,
         "1111111", "2027-03-01 08:00"},
        {"yearly leap day, leap year", Local(2027, 6, 1, 9, 0), Y, 2024, 2, 29, 8, 0, 0, 0,
         "1111111", "2028-02-29 08:00"},
        // 2026-03-28 23:30 UTC is already 29 March in Berlin.
        {"local date, not UTC", 1774740600, D, 0, 0, 0, 1, 0, 0, 0, "1111111", "2026-03-29 01:00"},
        // Spring forward: 03:10 CEST, an hour after the change.
        {"after the spring change", 1774746600, D, 0, 0, 0, 3, 5, 0, 0, "1111111",
         "2026-03-30 03:05"},
        {"after the spring change, later", 1774746600, D, 0, 0, 0, 3, 15, 0, 0, "1111111",
         "2026-03-29 03:15"},
        {"run time inside the skipped hour", Local(2026, 3, 28, 22, 0), D, 0, 0, 0, 2, 30, 0, 0,
         "1111111", "2026-03-29 02:30"},
        // Fall back: 02:30 CEST (first pass), then 02:50 CET (second pass).
        {"before the autumn change", 1792888200, D, 0, 0, 0, 2, 45, 0, 0, "1111111",
         "2026-10-25 02:45"},
        {"after the autumn change", 1792893000, D, 0, 0, 0, 2, 45, 0, 0, "1111111",
         "2026-10-26 02:45"},
    };
    // A fresh zeroed record is used for each row, so no field from the previous row carries over,
    // and fields the table does not set stay zero.
    for (const Case &c : cases) {
        // calloc rather than XETOSchedTaskAlloc, so none of the allocator's defaults take part in
        // the result; only the fields copied from the row do.
        XETO_SCHED_TASK *t = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof *t));
        ASSERT_NE(t, nullptr);
        // The clock must be set before the call, because the scheduler reads "now" through the
        // hook while it computes the next trigger.
        g_now = c.now;
        t->type = c.type;
        t->startYear = c.sy;
        t->startMonth = c.sm;
        t->startDay = c.sd;
        t->runHour = c.hour;
        t->runMin = c.min;
        t->repeatHour = c.repeat;
        t->lastWorkHour = c.last;
        // Every mask in the table is seven characters, so the copy writes eight bytes including
        // the terminator.
        std::strcpy(t->szWeek, c.week);
        EXPECT_EQ(XETOSchedTaskNextTrigger(t), 0) << c.what;
        // The expected text is the local wall time in "YYYY-MM-DD HH:MM" form, so a row checks
        // both the date arithmetic and the formatting.
        EXPECT_STREQ(t->szNextTriggerTime, c.expect) << c.what;
        std::free(t);
    }
}

// A clock that returns (time_t)-1, the value time() reports on failure, must make the computation
// fail and set the error code rather than produce a date.
TEST_F(SchedDate, UnreadableClockFails) {
    g_now = static_cast<time_t>(-1);
    XETO_SCHED_TASK *t = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof *t));
    // Only the type is set, so the failure can come from nothing but the clock.
    t->type = XETO_SCHED_TYPE_DAILY;
    EXPECT_EQ(XETOSchedTaskNextTrigger(t), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x2A00);
    std::free(t);
}

namespace {

// One sort scenario: the parameter name to sort on, the text given to records 0 to 3 under that
// name, and the expected ascending order as record indices.
struct SortCase {
    const char *key;
    const char *values[4];
    std::vector<long> ascending;  // indices of the four records
};

// Four records that differ in `key` only, listed as 0..3.
std::vector<XETO_SCHED_TASK *> MakeList(const SortCase &c) {
    // Records are kept in creation order, and a record's index in this vector is its identity when
    // Order reads a sorted list back.
    std::vector<XETO_SCHED_TASK *> made;
    for (int i = 0; i < 4; ++i) {
        // Each record is parsed from its own table, which is freed straight after parsing.
        SzHash *h = CORASzHashAlloc(1024);
        // The base values supply the keys a section needs in order to load. The key under test is
        // stored after them, so for "name", "app", "type" and similar keys it replaces the base
        // value.
        const std::pair<const char *, const char *> base[] = {
            {"id", "0"},          {"name", "n"},     {"run hour", "1"}, {"run min", "2"},
            {"app", "a"},         {"app name", "b"}, {"action", "c"},   {"cmd", "x"},
            {"state", "enabled"}, {"type", "daily"}};
        for (const auto &[k, v] : base) EXPECT_GE(CORASzHashSetValue(&h, k, v), 0);
        EXPECT_GE(CORASzHashSetValue(&h, c.key, c.values[i]), 0);
        auto *t = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
        EXPECT_EQ(XETOSchedTaskFromHashPlain(t, h), 0) << c.key;
        CORASzHashFree(h);
        // The two keys that are never stored are set directly.
        if (std::strcmp(c.key, "backend") == 0) t->backend = std::atoi(c.values[i]);
        if (std::strcmp(c.key, "next trigger time") == 0) {
            std::strcpy(t->szNextTriggerTime, c.values[i]);
        }
        // The records are chained in creation order: record 0 is the head, and the last next
        // pointer stays null from calloc.
        if (i > 0) made.back()->next = t;
        made.push_back(t);
    }
    return made;
}

// Walks the list from t and maps each node back to its index in made, giving the list order as
// indices; a node that is not in made adds nothing.
std::vector<long> Order(const XETO_SCHED_TASK *t, const std::vector<XETO_SCHED_TASK *> &made) {
    std::vector<long> out;
    for (; t != nullptr; t = t->next) {
        for (size_t i = 0; i < made.size(); ++i) {
            if (made[i] == t) out.push_back(static_cast<long>(i));
        }
    }
    return out;
}

}  // namespace

TEST(SchedSort, EveryKeyOrdersByItsKind) {
    // As signed numbers these ascend -1, 2, 10, 33, which gives indices 3, 1, 0, 2.
    const char *const sig[4] = {"10", "2", "33", "-1"};
    const std::vector<long> sigOrder{3, 1, 0, 2};
    // "-1" read as unsigned is the largest value.
    const std::vector<long> unsOrder{1, 0, 2, 3};
    const char *const txt[4] = {"b", "B", "ab", "a"};
    // Byte-wise comparison: "B" comes before every lowercase string, and "a" comes before its
    // extension "ab", which gives 1, 3, 2, 0.
    const std::vector<long> txtOrder{1, 3, 2, 0};
    std::vector<SortCase> cases;
    for (const char *k : {"id", "backend", "can edit owner", "can edit name", "listable",
                          "can run from ui", "can delete from ui", "can edit from ui",
                          "can run app same time", "can run task same time", "simple edit form"}) {
        cases.push_back({k, {sig[0], sig[1], sig[2], sig[3]}, sigOrder});
    }
    for (const char *k : {"owner", "start year", "start month", "start day", "run hour", "run min",
                          "repeat hour", "last work hour"}) {
        cases.push_back({k, {sig[0], sig[1], sig[2], sig[3]}, unsOrder});
    }
    for (const char *k : {"name", "edit form", "edit dialog", "app", "app name", "app args",
                          "action", "week", "cmd", "next trigger time"}) {
        cases.push_back({k, {txt[0], txt[1], txt[2], txt[3]}, txtOrder});
    }
    // Records 0 and 3 hold equal values; ascending keeps 0 first, and the descending check expects
    // them swapped as well, so descending is the exact reverse of ascending.
    cases.push_back({"state", {"enabled", "disabled", "NotExisted", "enabled"}, {1, 0, 3, 2}});
    // The expected order once, daily, weekly, yearly is not alphabetical (daily would come first),
    // so this key sorts by the stored enumeration value, not by its name.
    cases.push_back({"type", {"yearly", "once", "weekly", "daily"}, {1, 3, 2, 0}});
    for (const SortCase &c : cases) {
        const std::vector<XETO_SCHED_TASK *> made = MakeList(c);
        XETO_SCHED_TASK *list = made.front();
        // The sort relinks the nodes and writes the new head through &list; 1 asks for ascending
        // order and 0 for descending.
        ASSERT_EQ(XETOSchedTaskListSort(&list, c.key, 1), 0) << c.key;
        EXPECT_EQ(Order(list, made), c.ascending) << c.key;
        ASSERT_EQ(XETOSchedTaskListSort(&list, c.key, 0), 0) << c.key;
        const std::vector<long> desc(c.ascending.rbegin(), c.ascending.rend());
        EXPECT_EQ(Order(list, made), desc) << c.key << " descending";
        // Frees the four records through the list; made holds the same pointers and is not used
        // after this.
        XETOSchedTaskListFree(&list);
    }
    XETO_SCHED_TASK *list = nullptr;
    // An unknown key fails even on an empty list, so the key is checked before any records are
    // looked at.
    EXPECT_EQ(XETOSchedTaskListSort(&list, "no such key", 1), -1);
    EXPECT_EQ(XETOSchedTaskListSort(nullptr, "id", 1), -1);
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
    // An empty list with a known key succeeds and leaves nothing to reorder.
    EXPECT_EQ(XETOSchedTaskListSort(&list, "id", 1), 0);  // an empty list
}
