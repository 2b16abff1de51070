// The task record, its parameter table and the task store of the
// "xetoschedule" back-end: defaults, text form, both store copies, id
// allocation, loading and editing.
#include <cstdlib>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/file_whole.h"
#include "core/hash.h"
#include "sched/backend.h"
#include "sched/sched.h"
#include "sched/store.h"
#include "sched_test_util.h"

using schedtest::InAppliance;
using schedtest::Read;
using schedtest::Write;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Owns one table for the lifetime of a scope. Set passes &p so p stays current if the call changes
// the pointer. Its ASSERT only returns from Set, so the test continues after a failed Set.
struct Hash {
    SzHash *p = CORASzHashAlloc(1024);
    ~Hash() { CORASzHashFree(p); }
    void Set(const char *k, const char *v) { ASSERT_GE(CORASzHashSetValue(&p, k, v), 0); }
};

// A section holding every required key.
void FillRequired(Hash &h) {
    h.Set("id", "7");
    h.Set("name", "backup");
    h.Set("run hour", "3");
    h.Set("run min", "15");
    h.Set("app", "app");
    h.Set("app name", "#app#");
    h.Set("action", "run");
    h.Set("cmd", "");
    h.Set("state", "enabled");
    h.Set("type", "weekly");
}

// A record with every field zero, unlike XETOSchedTaskAlloc, which fills in defaults; such records
// are released with std::free.
XETO_SCHED_TASK *Zeroed() {
    return static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
}

}  // namespace

// In a fresh store the default name is "Task 1"; once task 1 exists the same allocation yields
// "Task 2", as the store tests show.
TEST(SchedTask, NewRecordHoldsTheDefaultTask) {
    InAppliance([] {
        XETO_SCHED_TASK *t = XETOSchedTaskAlloc();
        ASSERT_NE(t, nullptr);
        // id -1 marks a record that has not been stored yet; Save gives it the first free id.
        EXPECT_EQ(t->id, -1);
        // -2 is the number the backend registry gives "xetoschedule".
        EXPECT_EQ(t->backend, -2);
        EXPECT_STREQ(t->szName, "Task 1");
        EXPECT_EQ(t->state, XETO_SCHED_STATE_ENABLED);
        EXPECT_EQ(t->type, XETO_SCHED_TYPE_DAILY);
        EXPECT_STREQ(t->szWeek, "1111111");
        EXPECT_EQ(t->startYear + t->startMonth + t->startDay, 0u);
        EXPECT_EQ(t->runHour + t->runMin, 0u);
        EXPECT_STREQ(t->szEditDialog, "XETO.VNP.TaskScheduler.EditDialog");
        const int flags[] = {t->canEditOwner,      t->canEditName,        t->listable,
                             t->canRunFromUI,      t->canDeleteFromUI,    t->canEditFromUI,
                             t->canRunAppSameTime, t->canRunTaskSameTime, t->simpleEditForm};
        // All permission flags default to on except canRunTaskSameTime and simpleEditForm.
        EXPECT_THAT(flags, ElementsAre(1, 1, 1, 1, 1, 1, 1, 0, 0));
        EXPECT_STREQ(t->szNextTriggerTime, "");
        XETOSchedTaskFree(t);
    });
}

TEST(SchedTask, FromHashTakesDefaultsAndRefusesBadSections) {
    {
        Hash h;
        FillRequired(h);
        XETO_SCHED_TASK *t = Zeroed();
        ASSERT_EQ(XETOSchedTaskFromHashPlain(t, h.p), 0);
        // Start year 2012, start month 1 and an all-days week are filled in when the section omits
        // those keys.
        EXPECT_EQ(t->startYear, 2012u);
        EXPECT_EQ(t->startMonth, 1u);
        EXPECT_STREQ(t->szWeek, "1111111");
        EXPECT_EQ(t->type, XETO_SCHED_TYPE_WEEKLY);
        EXPECT_EQ(t->id, 7);
        std::free(t);
    }
    {
        Hash h;
        FillRequired(h);
        // Without "cmd" the section is refused by XETOSchedTaskFromHash.
        EXPECT_NE(CORASzHashRemoveKey(h.p, "cmd"), nullptr);
        XETO_SCHED_TASK *t = Zeroed();
        EXPECT_EQ(XETOSchedTaskFromHash(t, h.p), -1);
        std::free(t);
    }
    {
        Hash h;
        FillRequired(h);
        // Unsigned fields reject trailing characters, which sets the error code; contrast "5abc"
        // below, which a signed field reads as 5.
        h.Set("owner", "12x");
        XETO_SCHED_TASK *t = Zeroed();
        EXPECT_EQ(XETOSchedTaskFromHash(t, h.p), -1);
        EXPECT_EQ(CORAErrorCodeGet(), 0x4000);
        std::free(t);
    }
    {
        // Signed numbers ignore what follows them; an unknown enumeration
        // name keeps the field.
        Hash h;
        FillRequired(h);
        h.Set("listable", "5abc");
        h.Set("type", "hourly");
        XETO_SCHED_TASK *t = Zeroed();
        // The field is preset to monthly so the test can see that the unknown name "hourly" leaves
        // it unchanged.
        t->type = XETO_SCHED_TYPE_MONTHLY;
        EXPECT_EQ(XETOSchedTaskFromHashPlain(t, h.p), 0);
        EXPECT_EQ(t->listable, 5);
        EXPECT_EQ(t->type, XETO_SCHED_TYPE_MONTHLY);
        std::free(t);
    }
}

TEST(SchedTask, TextFormEncodesCmdAndKeepsValuesOnOneLine) {
    XETO_SCHED_TASK *t = Zeroed();
    // Numeric enumeration values; 3 is written out as "monthly", as checked below.
    t->state = 1;
    t->type = 3;
    ASSERT_EQ(XETOSchedTaskSetName(t, "two\nlines"), 0);
    ASSERT_EQ(XETOSchedTaskSetCmd(t, "echo a\necho b"), 0);
    // A value above INT_MAX must round-trip as unsigned text.
    t->owner = 4000000000u;
    t->id = -5;
    Hash h;
    ASSERT_EQ(XETOSchedTaskToHash(&h.p, t), 0);
    EXPECT_STREQ(CORASzHashGetValue(h.p, "name"), "two lines");
    // The command is stored in Base64, so its newline survives on one line; the name's newline is
    // replaced by a space instead.
    EXPECT_STREQ(CORASzHashGetValue(h.p, "cmd"), "ZWNobyBhCmVjaG8gYg==");
    EXPECT_STREQ(CORASzHashGetValue(h.p, "owner"), "4000000000");
    EXPECT_STREQ(CORASzHashGetValue(h.p, "id"), "-5");
    EXPECT_STREQ(CORASzHashGetValue(h.p, "type"), "monthly");
    EXPECT_EQ(CORASzHashGetValue(h.p, "backend"), nullptr);
    EXPECT_EQ(CORASzHashGetValue(h.p, "next trigger time"), nullptr);
    XETO_SCHED_TASK *back = Zeroed();
    ASSERT_EQ(XETOSchedTaskFromHash(back, h.p), 0);
    EXPECT_STREQ(back->szCmd, "echo a\necho b");
    EXPECT_STREQ(back->szName, "two lines");
    EXPECT_EQ(back->owner, 4000000000u);
    // An enumeration value without a name is left out.
    t->state = 9;
    ASSERT_EQ(XETOSchedTaskToHash(&h.p, t), 0);
    EXPECT_EQ(CORASzHashGetValue(h.p, "state"), nullptr);
    // Invalid Base64 does not load.
    h.Set("state", "enabled");
    h.Set("cmd", "not base64!");
    EXPECT_EQ(XETOSchedTaskFromHash(back, h.p), -1);
    std::free(t);
    std::free(back);
}

TEST(SchedTask, SettersAndGettersCheckArgumentsAndCut) {
    XETO_SCHED_TASK *t = Zeroed();
    EXPECT_EQ(XETOSchedTaskSetName(nullptr, "x"), -1);
    // The setter and getter families report different error file names, so the caller can tell
    // which side rejected the arguments.
    EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
    EXPECT_STREQ(CORAErrorFileGet(), "xetoschedsetter");
    EXPECT_EQ(XETOSchedTaskSetName(t, nullptr), -1);
    char buf[4];
    // A zero-size output buffer is refused before anything is copied.
    EXPECT_EQ(XETOSchedTaskGetName(buf, 0, t), -1);
    EXPECT_STREQ(CORAErrorFileGet(), "xetoschedgetter");
    // The week mask is cut to seven characters.
    ASSERT_EQ(XETOSchedTaskSetWeek(t, "0101010111"), 0);
    EXPECT_STREQ(t->szWeek, "0101010");
    ASSERT_EQ(XETOSchedTaskSetName(t, "abcdef"), 0);
    // A 4-byte buffer receives three characters plus the terminator.
    ASSERT_EQ(XETOSchedTaskGetName(buf, sizeof buf, t), 0);
    EXPECT_STREQ(buf, "abc");
    ASSERT_EQ(XETOSchedTaskSetTypeYearly(t), 0);
    int is = -1;
    ASSERT_EQ(XETOSchedTaskIsTypeYearly(&is, t), 0);
    EXPECT_EQ(is, 1);
    ASSERT_EQ(XETOSchedTaskIsTypeOnce(&is, t), 0);
    EXPECT_EQ(is, 0);
    ASSERT_EQ(XETOSchedTaskSetRunHour(t, 23), 0);
    unsigned h = 0;
    ASSERT_EQ(XETOSchedTaskGetRunHour(&h, t), 0);
    EXPECT_EQ(h, 23u);
    EXPECT_EQ(XETOSchedTaskGetRunHour(nullptr, t), -1);
    std::free(t);
}

TEST(SchedStore, SaveWritesBothCopiesAndTheCrontab) {
    InAppliance([] {
        XETO_SCHED_TASK *t = XETOSchedTaskAlloc();
        ASSERT_NE(t, nullptr);
        XETOSchedTaskSetRunHour(t, 3);
        XETOSchedTaskSetRunMin(t, 15);
        XETOSchedTaskSetCmd(t, "/bin/true");
        // The store starts empty, so the first gap is id 1.
        ASSERT_EQ(XETOSchedTaskSave(t), 0);
        EXPECT_EQ(t->id, 1);
        const std::string work = Read(kSchedTaskStore);
        EXPECT_EQ(work, Read(kSchedTaskStorePersist));
        EXPECT_THAT(work, HasSubstr("[1]\n"));
        EXPECT_THAT(work, HasSubstr("name=Task 1\n"));
        EXPECT_THAT(work, HasSubstr("cmd=L2Jpbi90cnVl\n"));
        // The crontab line lists minute, then hour, then three wildcards, then the user, then the
        // command carrying the task id, separated by tabs.
        EXPECT_THAT(schedtest::TaskLines(),
                    ElementsAre("15\t3\t*\t*\t*\troot\t/tmp/xetoschedtask --run id=1"));
        // rfind with position 0 tests only for a prefix, so the file must start with the SHELL
        // line.
        EXPECT_EQ(Read("/etc/crontab").rfind("SHELL=/bin/sh\n", 0), 0u);

        // A second new record with an empty name becomes "Task 2".
        ASSERT_EQ(XETOSchedTaskLoad(-1, t), 0);
        EXPECT_STREQ(t->szName, "Task 2");
        // An empty name on save is replaced by the default name for the id it receives.
        XETOSchedTaskSetName(t, "");
        ASSERT_EQ(XETOSchedTaskSave(t), 0);
        EXPECT_EQ(t->id, 2);
        XETO_SCHED_TASK *got = XETOSchedTaskAlloc();
        ASSERT_EQ(XETOSchedTaskLoad(2, got), 0);
        EXPECT_STREQ(got->szName, "Task 2");
        EXPECT_EQ(got->backend, -2);
        // The next trigger time is filled in on load even though the store never holds it.
        EXPECT_STRNE(got->szNextTriggerTime, "");

        // Removing task 1 frees its id for the next new task.
        ASSERT_EQ(XETOSchedTaskDelete(1), 1);
        EXPECT_EQ(XETOSchedTaskDelete(1), 0);
        EXPECT_EQ(Read(kSchedTaskStore).find("[1]"), std::string::npos);
        EXPECT_EQ(Read(kSchedTaskStore), Read(kSchedTaskStorePersist));
        long next = 0;
        ASSERT_EQ(XETOSchedStoreNextId(&next), 0);
        // With id 1 deleted, it becomes the first gap again.
        EXPECT_EQ(next, 1);
        EXPECT_THAT(schedtest::TaskLines(),
                    ElementsAre("0\t0\t*\t*\t*\troot\t/tmp/xetoschedtask --run id=2"));
        ASSERT_EQ(XETOSchedTaskDelete(2), 1);
        EXPECT_TRUE(schedtest::TaskLines().empty());
        // No private copy is left behind.
        EXPECT_EQ(Read("/tmp/scheduled_tasks.tmp." + std::to_string(getpid())), "<missing>");
        XETOSchedTaskFree(t);
        XETOSchedTaskFree(got);
    });
}

TEST(SchedStore, EditReplacesTheTaskAndUnknownIdsFail) {
    InAppliance([] {
        XETO_SCHED_TASK *t = XETOSchedTaskAlloc();
        XETOSchedTaskSetCmd(t, "echo one");
        ASSERT_EQ(XETOSchedTaskSave(t), 0);
        XETOSchedTaskSetName(t, "renamed");
        XETOSchedTaskSetState(t, XETO_SCHED_STATE_DISABLED);
        ASSERT_EQ(XETOSchedTaskSave(t), 0);
        XETO_SCHED_TASK *got = XETOSchedTaskAlloc();
        ASSERT_EQ(XETOSchedTaskLoad(t->id, got), 0);
        EXPECT_STREQ(got->szName, "renamed");
        EXPECT_STREQ(got->szCmd, "echo one");
        // A disabled task keeps its store entry but gets no crontab line.
        EXPECT_TRUE(schedtest::TaskLines().empty());  // disabled: no line
        // A negative id other than -1 and an unknown positive id fail with different error codes.
        EXPECT_EQ(XETOSchedTaskLoad(-2, got), -1);
        EXPECT_EQ(CORAErrorCodeGet(), 0x0D00);
        EXPECT_EQ(XETOSchedTaskLoad(42, got), -1);
        EXPECT_EQ(CORAErrorCodeGet(), 0x2000);
        t->id = 42;
        // Saving with an id that is not in the store fails rather than creating a task.
        EXPECT_EQ(XETOSchedTaskSave(t), -1);
        XETOSchedTaskFree(t);
        XETOSchedTaskFree(got);
    });
}

TEST(SchedStore, NextIdIsTheFirstGap) {
    struct Case {
        std::vector<int> ids;
        long next;
    };
    // The gap is found regardless of file order: {5, 1, 2} gives 3, and {3, 4} gives 1.
    const Case cases[] = {{{}, 1}, {{1, 2, 5}, 3}, {{1, 2, 3}, 4}, {{3, 4}, 1}, {{5, 1, 2}, 3}};
    for (const Case &c : cases) {
        InAppliance([&] {
            std::string store;
            for (int id : c.ids) {
                store += "[" + std::to_string(id) + "]\nid=" + std::to_string(id) +
                         "\nname=n\nrun hour=1\nrun min=2\napp=a\napp name=b\naction=c\ncmd=\n"
                         "state=enabled\ntype=daily\n";
            }
            // The empty case writes no store at all, so a missing file must yield 1.
            if (!c.ids.empty()) Write(kSchedTaskStore, store);
            long next = 0;
            ASSERT_EQ(XETOSchedStoreNextId(&next), 0);
            EXPECT_EQ(next, c.next) << ::testing::PrintToString(c.ids);
        });
    }
}

// Of four sections, [9] fails on its unsigned owner and [5] lacks most required keys, so only 4
// and 2 load, and the list comes back as 2, 4, the reverse of file order.
TEST(SchedStore, EnumerationSkipsBadSectionsAndReversesFileOrder) {
    InAppliance([] {
        const std::string good =
            "name=n\nrun hour=1\nrun min=2\napp=a\napp name=b\naction=c\ncmd=\nstate=enabled\n"
            "type=daily\n";
        Write(kSchedTaskStore, "[4]\nid=4\n" + good + "[9]\nid=9\nowner=12x\n" + good +
                                   "[2]\nid=2\n" + good + "[5]\nid=5\nname=no cmd\n");
        XETO_SCHED_TASK *list = nullptr;
        EXPECT_EQ(XETOSchedStoreEnum(&list, nullptr), 2);
        EXPECT_EQ(schedtest::Ids(list), (std::vector<long>{2, 4}));
        // A filter drops records; new ones go after the caller's.
        EXPECT_EQ(
            XETOSchedStoreEnum(&list, [](const XETO_SCHED_TASK *t) -> int { return t->id == 4; }),
            1);
        EXPECT_EQ(schedtest::Ids(list), (std::vector<long>{2, 4, 4}));
        // Freeing also resets the caller's head to null.
        XETOSchedTaskListFree(&list);
        EXPECT_EQ(list, nullptr);
    });
}

TEST(SchedStore, MissingWorkingCopyIsSeededFromThePersistentOne) {
    InAppliance([] {
        const std::string stored =
            "[1]\nid=1\nname=kept\nrun hour=1\nrun min=2\napp=a\napp name=b\naction=c\ncmd=\n"
            "state=enabled\ntype=daily\n";
        Write(kSchedTaskStorePersist, stored);
        XETO_SCHED_TASK *t = XETOSchedTaskAlloc();
        ASSERT_NE(t, nullptr);
        // The allocation already sees task 1 in the persistent copy, which shows the working copy
        // is seeded before the name is chosen.
        EXPECT_STREQ(t->szName, "Task 2");
        ASSERT_EQ(XETOSchedTaskSave(t), 0);
        EXPECT_EQ(t->id, 2);
        const std::string after = Read(kSchedTaskStorePersist);
        EXPECT_THAT(after, HasSubstr("name=kept"));
        EXPECT_THAT(after, HasSubstr("[2]"));
        EXPECT_EQ(after, Read(kSchedTaskStore));
        XETOSchedTaskFree(t);
    });
}

TEST(SchedStore, ReadingInOnePassMatchesReadingEachSection) {
    // Duplicate names repeat the first section's entries, as a lookup by
    // name reads them; text before the first header and broken headers
    // belong to no section.
    const char text[] = "x=1\n[1]\na = 1\n[1]\nb=2\n[bad\nc=3\n[2] \nd=\"4\"\n";
    // The size excludes the array's terminating zero byte, so the stream ends at the last newline.
    FILE *f = fmemopen(const_cast<char *>(text), sizeof text - 1, "r");
    ASSERT_NE(f, nullptr);
    std::vector<xeto::FileSection> s;
    ASSERT_TRUE(xeto::ReadAllSections(f, &s));
    std::fclose(f);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].name, "1");
    EXPECT_EQ(s[1].name, "1");
    EXPECT_EQ(s[2].name, "2");
    using E = std::vector<std::pair<std::string, std::string>>;
    // Spaces around '=' are trimmed, so "a = 1" reads as key a with value 1.
    EXPECT_EQ(s[0].entries, (E{{"a", "1"}}));
    EXPECT_EQ(s[1].entries, (E{{"a", "1"}}));
    // "[2] " with a trailing space still names section 2, and the quotes around 4 are removed.
    EXPECT_EQ(s[2].entries, (E{{"d", "4"}}));
}

TEST(SchedBackend, RegistryHoldsBothBackendsInOrder) {
    ASSERT_EQ(XETOSchedBackendInit(), 0);
    int n = 0;
    XETO_SCHED_BACKEND *list = XETOSchedBackendList(&n);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(list[0].szName, "xetoschedule");
    // The list order and numbers are fixed: xetoschedule is -2 and xetoautopower is -3.
    EXPECT_EQ(list[0].num, -2);
    EXPECT_EQ(list[0].fnIsOwner, nullptr);
    EXPECT_STREQ(list[1].szName, "xetoautopower");
    EXPECT_EQ(list[1].num, -3);
    // Only the second backend has an owner check; it accepts this owner value and rejects 5.
    EXPECT_NE(list[1].fnIsOwner(81272330), 0);
    EXPECT_EQ(list[1].fnIsOwner(5), 0);
    XETO_SCHED_BACKEND e{};
    // Each init function refuses a name other than its own.
    EXPECT_EQ(xetoschedule_init("xetoautopower", &e), -1);
    EXPECT_EQ(xetoautopower_init("other", &e), -1);
}

TEST(SchedBackend, RunReportsExitStatusAndSignal) {
    struct Case {
        const char *cmd;
        int status;
        const char *text;
    };
    const Case cases[] = {
        {"exit 0", 3, ""}, {"", 3, ""}, {"exit 2", 7, "2"}, {"kill -9 $$", 6, "9"}};
    ASSERT_EQ(XETOSchedBackendInit(), 0);
    XETO_SCHED_BACKEND *b = XETOSchedBackendFind(-2);
    ASSERT_NE(b, nullptr);
    XETO_SCHED_TASK *t = Zeroed();
    for (const Case &c : cases) {
        XETOSchedTaskSetCmd(t, c.cmd);
        int status = 0;
        // Prefilled with "junk" so the test can see that the text is always overwritten, even with
        // an empty string.
        char text[16] = "junk";
        ASSERT_EQ(b->fnRun(t, &status, text, sizeof text), 0);
        EXPECT_EQ(status, c.status) << c.cmd;
        EXPECT_STREQ(text, c.text) << c.cmd;
    }
    int status = 0;
    char text[4];
    // A zero-size text buffer makes the run fail.
    EXPECT_EQ(b->fnRun(t, &status, text, 0), -1);
    std::free(t);
}
