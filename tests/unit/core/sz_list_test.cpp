// Tests of the one-block string list and the string helpers that fill lists
// (splitting, key-value splitting, joining), trimming, formatting and buffer
// growth. Layout figures (total, free, offsets) are checked exactly: they
// must come out the same on 32-bit ARM and on x86_64.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/list.h"
#include "core/string_util.h"
#include "support/case_name.h"

// Allocation-failure cases ask for impossible sizes; under AddressSanitizer
// those must fail with null as they do in production, not abort the test.
extern "C" const char *__asan_default_options() {
    // The sanitizer runtime looks up this exact extern "C" name and reads the option string once
    // at start-up. Builds without the sanitizer never call it.
    return "allocator_may_return_null=1";
}

namespace {

// Owns a list for one test; `pp()` is the address the growing operations take.
class List {
  public:
    // The request goes straight to CORASzListAlloc. As the size table below shows, zero, negative
    // and small requests all come back as a 512-byte block.
    explicit List(int size = 0) : l_(CORASzListAlloc(size)) {}
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    // CORASzListFree accepts null (see the null-argument test), so a List whose allocation failed
    // still destructs without harm.
    ~List() { CORASzListFree(l_); }
    SzList *get() const { return l_; }
    // Push, Insert, StrSep and StrTok may rebuild the block at a new address and write it back
    // through this pointer. Always reread get() after such a call rather than keeping an old
    // SzList pointer.
    SzList **pp() { return &l_; }
    SzList *operator->() const { return l_; }

  private:
    SzList *l_;
};

// Empty gap items come back as "" rather than being skipped, because this reads through Count and
// Get by index.
std::vector<std::string> items(const SzList *l) {
    std::vector<std::string> out;
    for (int i = 0; i < CORASzListCount(l); ++i) out.emplace_back(CORASzListGet(l, i));
    return out;
}

using Strings = std::vector<std::string>;

class SzListTest : public ::testing::Test {
  protected:
    // The error code is shared state that survives between tests. Several cases expect it to still
    // be 0 after a call that succeeds, so each test starts from 0.
    void SetUp() override { CORAErrorCodeSet(0); }
};

// ---- allocation and layout ------------------------------------------------

struct AllocCase {
    int request;
    uint32_t total;
};

class SzListAllocTest : public ::testing::TestWithParam<AllocCase> {};

// Layout of an empty list: a 24-byte header, so cbFree is the total minus 24. offStrLow equals the
// total, meaning no string yet. The last byte, at offEmpty, is a NUL that serves as the list's own
// empty string.
TEST_P(SzListAllocTest, BlockFigures) {
    const AllocCase c = GetParam();
    List l(c.request);
    ASSERT_NE(l.get(), nullptr);
    EXPECT_EQ(l->cbTotal, c.total);
    EXPECT_EQ(l->nItem, 0u);
    EXPECT_EQ(l->cbFree, c.total - 24);
    EXPECT_EQ(l->sortMode, 0u);
    EXPECT_EQ(l->offStrLow, c.total);
    EXPECT_EQ(l->offEmpty, c.total - 1);
    EXPECT_EQ(reinterpret_cast<const char *>(l.get())[c.total - 1], '\0');
}

// Requests below 512 (100, 0, -7) are raised to 512; 1000 is kept as asked.
INSTANTIATE_TEST_SUITE_P(Sizes, SzListAllocTest,
                         ::testing::Values(AllocCase{100, 512}, AllocCase{0, 512},
                                           AllocCase{-7, 512}, AllocCase{512, 512},
                                           AllocCase{1000, 1000}),
                         [](const auto &info) {
                             return "request" + xeto::test::NumberName(info.param.request);
                         });

TEST_F(SzListTest, PushTakesLengthPlusFiveAndSharesTheFirstNul) {
    List l(100);
    // "abc" is charged 3 + 5 = 8 bytes: a 4-byte item slot plus the text and its NUL. Placed at
    // 508..510, it ends on the shared empty-string byte at 511, so offStrLow drops only 4.
    ASSERT_EQ(CORASzListPush(l.pp(), "abc"), 0);
    EXPECT_EQ(l->cbFree, 488u - 8);
    // The first string ends on the list's empty-string byte.
    EXPECT_EQ(l->offStrLow, 512u - 4);
    // "de" is charged 2 + 5 = 7 and gets its own NUL, so its text and NUL sit at 505..507 and
    // offStrLow moves down by 3.
    ASSERT_EQ(CORASzListPush(l.pp(), "de"), 1);
    EXPECT_EQ(l->cbFree, 488u - 8 - 7);
    EXPECT_EQ(l->offStrLow, 512u - 7);
    EXPECT_EQ(items(l.get()), (Strings{"abc", "de"}));
}

TEST_F(SzListTest, InsertPastTheEndFillsTheGapWithEmptyItems) {
    List l(100);
    // Inserting at 3 into an empty list creates three empty items, each costing only its 4-byte
    // slot, plus "x" at 4 + 2. That gives 12 + 6 = 18, matching 2 + 4 * 4. The return value is the
    // index where "x" landed.
    ASSERT_EQ(CORASzListInsert(l.pp(), 3, "x"), 3);
    EXPECT_EQ(items(l.get()), (Strings{"", "", "", "x"}));
    EXPECT_EQ(l->cbFree, 488u - (2 + 4 * 4));
    // Gap items are not searchable text, so Find reports -1 for "" even though Get returns "".
    EXPECT_EQ(CORASzListFind(l.get(), ""), -1);
    EXPECT_EQ(CORASzListFind(l.get(), "x"), 3);
}

TEST_F(SzListTest, InsertInsideShiftsTheFollowingItems) {
    List l;
    EXPECT_GE(CORASzListPush(l.pp(), "a"), 0);
    EXPECT_GE(CORASzListPush(l.pp(), "c"), 0);
    // Inserting at an existing index shifts that item and the ones after it up by one. [a, c]
    // becomes [a, b, c], then inserting at 0 puts "0" first.
    EXPECT_EQ(CORASzListInsert(l.pp(), 1, "b"), 1);
    EXPECT_EQ(CORASzListInsert(l.pp(), 0, "0"), 0);
    EXPECT_EQ(items(l.get()), (Strings{"0", "a", "b", "c"}));
}

// ---- growth ----------------------------------------------------------------

TEST_F(SzListTest, GrowthDoublesTheBlockAndMovesIt) {
    List l;
    const SzList *first = l.get();
    Strings want;
    // "item%04d" costs 9 + 4 bytes: 37 fit in 488 free bytes (7 left).
    for (int i = 0; i < 37; ++i) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "item%04d", i);
        want.emplace_back(buf);
        ASSERT_EQ(CORASzListPush(l.pp(), buf), i);
    }
    EXPECT_EQ(l.get(), first);
    EXPECT_EQ(l->cbTotal, 512u);
    EXPECT_EQ(l->cbFree, 7u);

    // Needing 13 bytes with 7 free doubles the block to 1024 and moves it. The new free count is
    // 1024 - 24 - 38 * 13 = 506, and the empty-string byte moves to the new last byte, 1023.
    ASSERT_EQ(CORASzListPush(l.pp(), "item0037"), 37);
    want.emplace_back("item0037");
    EXPECT_NE(l.get(), first);
    EXPECT_EQ(l->cbTotal, 1024u);
    EXPECT_EQ(l->cbFree, 1024u - 24 - 38 * 13);
    EXPECT_EQ(l->offEmpty, 1023u);
    EXPECT_EQ(items(l.get()), want);
}

TEST_F(SzListTest, GrowthKeepsEmptyItemsAndDropsRemovedText) {
    List l;
    // Two 4-byte gap slots, plus "tail" at 4 + 5, make 17 bytes.
    ASSERT_EQ(CORASzListInsert(l.pp(), 2, "tail"), 2);  // "", "", "tail": 5 + 12
    std::string big(200, 'r');
    ASSERT_EQ(CORASzListPush(l.pp(), big.c_str()), 3);
    // Pop returns the item's 4-byte slot to cbFree but not its 201 text bytes. Free is therefore
    // 488 - 17 - 201 = 270, not 475.
    ASSERT_NE(CORASzListPop(l.get()), nullptr);  // 201 bytes of dead text stay
    EXPECT_EQ(l->cbFree, 488u - 17 - 201);

    std::string huge(300, 'h');  // needs 305 > 270 free: rebuild at 1024
    // 305 needed against 270 free triggers a rebuild into 1024 bytes. The rebuild copies only live
    // items, so the 201 dead bytes are not carried over.
    ASSERT_EQ(CORASzListPush(l.pp(), huge.c_str()), 3);
    EXPECT_EQ(l->cbTotal, 1024u);
    // Live: two empty items (4 each), "tail" (5 + 4), and the new string.
    EXPECT_EQ(l->cbFree, 1024u - 24 - (4 + 4 + 9) - 305);
    EXPECT_EQ(items(l.get()), (Strings{"", "", "tail", huge}));
    // Empty items still point at the list's own empty string: Find skips them.
    EXPECT_EQ(CORASzListFind(l.get(), ""), -1);
}

// One push of 3000 characters needs 3005 bytes. 512 and then 1024 and 2048 are too small (2048 -
// 24 = 2024 < 3005), so the block doubles three times in one call to 4096, leaving 4096 - 24 -
// 3005 = 1067 free.
TEST_F(SzListTest, OneInsertCanDoubleSeveralTimes) {
    List l;
    std::string big(3000, 'b');
    ASSERT_EQ(CORASzListPush(l.pp(), big.c_str()), 0);
    EXPECT_EQ(l->cbTotal, 4096u);
    EXPECT_EQ(l->cbFree, 4096u - 24 - 3005);
    EXPECT_EQ(items(l.get()), (Strings{big}));
}

TEST_F(SzListTest, PushingAnItemOfTheListItselfSurvivesTheRebuild) {
    List l;
    std::string big(400, 's');
    // 405 bytes taken leaves 83 free, so the second 405-byte push must rebuild.
    ASSERT_EQ(CORASzListPush(l.pp(), big.c_str()), 0);
    // The source text lives in the block that the rebuild replaces.
    ASSERT_EQ(CORASzListPush(l.pp(), CORASzListGet(l.get(), 0)), 1);
    // After the rebuild, 1024 - 24 - 2 * 405 = 190 bytes stay free. The item text is still right
    // even though its source pointer pointed into the old block.
    EXPECT_EQ(l->cbTotal, 1024u);
    EXPECT_EQ(items(l.get()), (Strings{big, big}));
}

TEST_F(SzListTest, ImpossibleGrowthFailsWithNoMemoryAndKeepsTheList) {
    List l;
    EXPECT_GE(CORASzListPush(l.pp(), "keep"), 0);
    const SzList *before = l.get();
    // Inserting at INT_MAX would need an impossible slot array. The call fails with -1 and
    // CORA_ERR_NO_MEMORY, and the block, its address and its free count (488 - 9 for "keep") are
    // left as they were.
    EXPECT_EQ(CORASzListInsert(l.pp(), INT_MAX, "x"), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_NO_MEMORY);
    EXPECT_EQ(l.get(), before);
    EXPECT_EQ(items(l.get()), (Strings{"keep"}));
    EXPECT_EQ(l->cbFree, 488u - 9);
}

// ---- sorted lists ------------------------------------------------------------

struct SortedInsertCase {
    const char *name;
    // Mode handed to CORASzListSort before any push: 1 means byte order, 0x10 means ignoring case.
    int mode;
    Strings pushes;
    // Index each insert is expected to return, in push order; the final layout is in `order`.
    std::vector<int> positions;
    Strings order;
};

class SzListSortedInsertTest : public ::testing::TestWithParam<SortedInsertCase> {};

TEST_P(SzListSortedInsertTest, PlacesEachStringInOrder) {
    const SortedInsertCase &c = GetParam();
    List l;
    // Setting the mode on the still-empty list makes every following insert a sorted insert.
    CORASzListSort(l.get(), c.mode);
    std::vector<int> got;
    // Sorted lists ignore the position the caller asks for.
    for (const std::string &s : c.pushes) got.push_back(CORASzListInsert(l.pp(), 0, s.c_str()));
    EXPECT_EQ(got, c.positions);
    EXPECT_EQ(items(l.get()), c.order);
}

// In byte mode "B" (66) sorts before "a" (97) and "b" (98), so the pushes b, B, a, A land at 0, 0,
// 1 and 0. In case mode, "STRASSE" and "straße" compare equal to "strasse" because ß compares as
// SS, so each lands at 0 in front of its equal.
INSTANTIATE_TEST_SUITE_P(
    Modes, SzListSortedInsertTest,
    ::testing::Values(
        SortedInsertCase{"bytes_duplicate", 1, {"b", "a", "b"}, {0, 0, 1}, {"a", "b", "b"}},
        SortedInsertCase{
            "bytes_upper_first", 1, {"b", "B", "a", "A"}, {0, 0, 1, 0}, {"A", "B", "a", "b"}},
        // Equal ignoring case goes right before the equal item; accents sort
        // after the bare letter.
        SortedInsertCase{"case_non_ascii",
                         0x10,
                         {"b", "\xc3\x84", "a", "A"},
                         {0, 0, 0, 0},
                         {"A", "a", "\xc3\x84", "b"}},
        SortedInsertCase{"case_sharp_s",
                         0x10,
                         {"strasse", "STRASSE",
                          "stra\xc3\x9f"
                          "e"},
                         {0, 0, 0},
                         {"stra\xc3\x9f"
                          "e",
                          "STRASSE", "strasse"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SzListTest, SortCompactsEmptyItemsAndSortsByBytes) {
    List l;
    // This builds ["", "", "c", "a", "", "B"]: the insert at 5 leaves one more gap at index 4, so
    // three of the six items are empty.
    EXPECT_GE(CORASzListInsert(l.pp(), 2, "c"), 0);
    EXPECT_GE(CORASzListPush(l.pp(), "a"), 0);
    EXPECT_GE(CORASzListInsert(l.pp(), 5, "B"), 0);
    ASSERT_EQ(CORASzListCount(l.get()), 6);
    const uint32_t freeBefore = l->cbFree;
    // Sorting drops the three empty items and gives their 4-byte slots back, which is the 3 * 4
    // rise in cbFree. The remaining texts end in byte order B < a < c.
    CORASzListSort(l.get(), 1);
    EXPECT_EQ(items(l.get()), (Strings{"B", "a", "c"}));
    EXPECT_EQ(l->cbFree, freeBefore + 3 * 4);
    EXPECT_EQ(l->sortMode, 1u);
    EXPECT_EQ(CORASzListFind(l.get(), "c"), 2);
    // Byte mode is exact: "b" is absent even though "B" is present.
    EXPECT_EQ(CORASzListFind(l.get(), "b"), -1);
}

TEST_F(SzListTest, SortIgnoringCaseThenInByteOrderResorts) {
    List l;
    for (const char *s : {"b", "C", "a", "D"}) EXPECT_GE(CORASzListPush(l.pp(), s), 0);
    // Ignoring case, the order is a, b, C, D, and CaseFind matches "c" to "C" at index 2.
    CORASzListSort(l.get(), 0x10);
    EXPECT_EQ(items(l.get()), (Strings{"a", "b", "C", "D"}));
    EXPECT_EQ(CORASzListCaseFind(l.get(), "c"), 2);
    // Switching order must re-sort, or byte searches would miss items.
    CORASzListSort(l.get(), 1);
    EXPECT_EQ(items(l.get()), (Strings{"C", "D", "a", "b"}));
    EXPECT_EQ(CORASzListFind(l.get(), "a"), 2);
    // Back to unsorted keeps the order; pushes then append.
    CORASzListSort(l.get(), 0);
    EXPECT_GE(CORASzListPush(l.pp(), "A"), 0);
    EXPECT_EQ(items(l.get()), (Strings{"C", "D", "a", "b", "A"}));
}

TEST_F(SzListTest, SortRejectsUnknownModes) {
    List l;
    EXPECT_GE(CORASzListPush(l.pp(), "b"), 0);
    EXPECT_GE(CORASzListPush(l.pp(), "a"), 0);
    // 0x11 sets both known flags together and is refused with CORA_ERR_BAD_PARAMETER. Mode and
    // item order stay unchanged.
    CORASzListSort(l.get(), 0x11);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    EXPECT_EQ(l->sortMode, 0u);
    EXPECT_EQ(items(l.get()), (Strings{"b", "a"}));
}

TEST_F(SzListTest, CaseSortPutsInvalidUtf8LastInByteOrder) {
    List l;
    for (const char *s : {"\xff"
                          "b",
                          "b", "\xfe", "A"})
        EXPECT_GE(CORASzListPush(l.pp(), s), 0);
    // In case mode, valid UTF-8 items ("A", "b") come first. Items that are not valid UTF-8 follow
    // in byte order, with 0xfe before 0xff.
    CORASzListSort(l.get(), 0x10);
    EXPECT_EQ(items(l.get()), (Strings{"A", "b", "\xfe",
                                       "\xff"
                                       "b"}));
}

TEST_F(SzListTest, InsertIntoCaseSortedListFailsOnInvalidUtf8) {
    List l;
    CORASzListSort(l.get(), 0x10);
    EXPECT_GE(CORASzListPush(l.pp(), "a"), 0);
    // "\xc3" is a lead byte with no continuation, so a case-sorted insert cannot compare it. The
    // push fails with CORA_ERR_UTF8 and adds nothing.
    EXPECT_EQ(CORASzListPush(l.pp(), "\xc3"), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_UTF8);
    EXPECT_EQ(items(l.get()), (Strings{"a"}));
}

// ---- searching ----------------------------------------------------------------

struct FindCase {
    const char *name;
    int mode;
    const char *key;
    // Expected index, or -1 for not found or refused.
    int find;      // CORASzListFind
    int findCode;  // error code after it (0: untouched)
    int caseFind;  // CORASzListCaseFind
    int caseCode;
};

class SzListFindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(SzListFindTest, ByModeAndKey) {
    const FindCase &c = GetParam();
    List l;
    for (const char *s : {"stra\xc3\x9f"
                          "e",
                          "\xc3\x89"
                          "cole",
                          "b", "B", "a"}) {
        EXPECT_GE(CORASzListPush(l.pp(), s), 0);
    }
    CORASzListSort(l.get(), c.mode);
    const Strings order = items(l.get());
    // For a found item, the check is that it is the same text as the wanted index.
    auto expect_index = [&](int got, int want) {
        if (want < 0) {
            EXPECT_EQ(got, -1);
        } else {
            ASSERT_GE(got, 0);
            // Report by text: the index depends on the sort order.
            EXPECT_EQ(order[got], order[want]);
        }
    };
    // The code is cleared before each search so the expected code belongs to that one call.
    CORAErrorCodeSet(0);
    // On an unsorted list both searches scan: Find exactly, CaseFind ignoring case (so "STRASSE"
    // finds "straße"). A byte-sorted list refuses CaseFind, and a case-sorted list refuses Find,
    // both with CORA_ERR_BAD_PARAMETER. A key that is not valid UTF-8 fails CaseFind with
    // CORA_ERR_UTF8.
    expect_index(CORASzListFind(l.get(), c.key), c.find);
    EXPECT_EQ(CORAErrorCodeGet(), c.findCode);
    CORAErrorCodeSet(0);
    expect_index(CORASzListCaseFind(l.get(), c.key), c.caseFind);
    EXPECT_EQ(CORAErrorCodeGet(), c.caseCode);
}

// Unsorted order: 0 "straße", 1 "École", 2 "b", 3 "B", 4 "a".
// Byte order:     0 "B", 1 "a", 2 "b", 3 "straße", 4 "École".
// Case order:     0 "a", 1 "b"/"B", 2 "B"/"b", 3 "École", 4 "straße".
INSTANTIATE_TEST_SUITE_P(
    Modes, SzListFindTest,
    ::testing::Values(FindCase{"unsorted_exact", 0, "B", 3, 0, 2, 0},
                      FindCase{"unsorted_non_ascii", 0, "STRASSE", -1, 0, 0, 0},
                      FindCase{"unsorted_accent", 0,
                               "\xc3\xa9"
                               "COLE",
                               -1, 0, 1, 0},
                      FindCase{"unsorted_accent_matters", 0, "ecole", -1, 0, -1, 0},
                      FindCase{"bytes_found", 1, "b", 2, 0, -1, CORA_ERR_BAD_PARAMETER},
                      FindCase{"bytes_absent", 1, "c", -1, 0, -1, CORA_ERR_BAD_PARAMETER},
                      FindCase{"case_found", 0x10,
                               "\xc3\xa9"
                               "cole",
                               -1, CORA_ERR_BAD_PARAMETER, 3, 0},
                      FindCase{"case_sharp_s", 0x10, "STRASSE", -1, CORA_ERR_BAD_PARAMETER, 4, 0},
                      FindCase{"case_absent", 0x10, "c", -1, CORA_ERR_BAD_PARAMETER, -1, 0},
                      FindCase{"case_invalid_key", 0x10, "\xff", -1, CORA_ERR_BAD_PARAMETER, -1,
                               CORA_ERR_UTF8}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(SzListTest, CaseFindOnSortedListFindsEveryItem) {
    List l;
    CORASzListSort(l.get(), 0x10);
    Strings words{"delta", "Alpha", "\xc3\xa9t\xc3\xa9", "charlie", "Bravo", "echo", "\xc3\x9f"};
    for (const std::string &w : words) ASSERT_GE(CORASzListPush(l.pp(), w.c_str()), 0);
    for (const std::string &w : words) {
        // Each word, mixed ASCII and non-ASCII, must be found on the case-sorted list and map back
        // to exactly its own text.
        const int i = CORASzListCaseFind(l.get(), w.c_str());
        ASSERT_GE(i, 0) << w;
        EXPECT_EQ(CORASzListGet(l.get(), i), w);
    }
    // "ß" upper-cases to "SS".
    const int ss = CORASzListCaseFind(l.get(), "SS");
    ASSERT_GE(ss, 0);
    EXPECT_STREQ(CORASzListGet(l.get(), ss), "\xc3\x9f");
}

// ---- reading, removing, clearing -------------------------------------------

TEST_F(SzListTest, RemoveShiftAndPopReturnTheRemovedText) {
    List l;
    for (const char *s : {"a", "bb", "ccc", "dddd"}) EXPECT_GE(CORASzListPush(l.pp(), s), 0);
    const uint32_t freeBefore = l->cbFree;
    // Remove, Shift and Pop return the removed text, which stays readable because string bytes are
    // not reclaimed until a rebuild.
    EXPECT_STREQ(CORASzListRemove(l.get(), 1), "bb");
    EXPECT_STREQ(CORASzListShift(l.get()), "a");
    EXPECT_STREQ(CORASzListPop(l.get()), "dddd");
    EXPECT_EQ(items(l.get()), (Strings{"ccc"}));
    EXPECT_EQ(l->cbFree, freeBefore + 3 * 4);  // only item slots come back
    EXPECT_STREQ(CORASzListPop(l.get()), "ccc");
    // Popping an empty list returns null and sets CORA_ERR_BAD_PARAMETER.
    EXPECT_EQ(CORASzListPop(l.get()), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
}

TEST_F(SzListTest, ClearFreesAllSpaceAndKeepsTheBlock) {
    List l;
    CORASzListSort(l.get(), 1);
    for (const char *s : {"x", "y", "z"}) EXPECT_GE(CORASzListPush(l.pp(), s), 0);
    const SzList *block = l.get();
    // Clear resets free space to 488 and offStrLow to 512 in the same block. The sort mode is
    // kept, so the list stays byte-sorted.
    CORASzListClear(l.get());
    EXPECT_EQ(l.get(), block);
    EXPECT_EQ(CORASzListCount(l.get()), 0);
    EXPECT_EQ(l->cbFree, 488u);
    EXPECT_EQ(l->offStrLow, 512u);
    EXPECT_EQ(l->sortMode, 1u);
    ASSERT_EQ(CORASzListPush(l.pp(), "w"), 0);
    // "w" again costs 1 + 5 = 6, the first-string figure of an empty list.
    EXPECT_EQ(l->cbFree, 488u - 6);
}

struct BadIndexCase {
    int count;
    int index;
};

class SzListBadIndexTest : public ::testing::TestWithParam<BadIndexCase> {};

TEST_P(SzListBadIndexTest, GetAndRemoveRefuse) {
    const BadIndexCase c = GetParam();
    List l;
    for (int i = 0; i < c.count; ++i) EXPECT_GE(CORASzListPush(l.pp(), "v"), 0);
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORASzListGet(l.get(), c.index), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORASzListRemove(l.get(), c.index), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    // A refused Get or Remove leaves the count unchanged.
    EXPECT_EQ(CORASzListCount(l.get()), c.count);
}

// The bad indexes are index 0 of an empty list, an index equal to the count, -1, and INT_MIN.
INSTANTIATE_TEST_SUITE_P(Indexes, SzListBadIndexTest,
                         ::testing::Values(BadIndexCase{0, 0}, BadIndexCase{2, 2},
                                           BadIndexCase{2, -1}, BadIndexCase{2, INT_MIN}),
                         [](const auto &info) {
                             return "count" + xeto::test::NumberName(info.param.count) + "_index" +
                                    xeto::test::NumberName(info.param.index);
                         });

TEST_F(SzListTest, NullArgumentsAreRefused) {
    List l;
    SzList *none = nullptr;
    struct {
        const char *what;
        int rc;
    } cases[] = {
        {"insert null address", CORASzListInsert(nullptr, 0, "a")},
        {"insert null list", CORASzListInsert(&none, 0, "a")},
        {"insert null string", CORASzListInsert(l.pp(), 0, nullptr)},
        {"insert negative position", CORASzListInsert(l.pp(), -1, "a")},
        {"push null list", CORASzListPush(&none, "a")},
        {"find null list", CORASzListFind(nullptr, "a")},
        {"find null string", CORASzListFind(l.get(), nullptr)},
        {"case find null string", CORASzListCaseFind(l.get(), nullptr)},
        {"count null list", CORASzListCount(nullptr)},
    };
    for (const auto &c : cases) EXPECT_EQ(c.rc, -1) << c.what;
    // This sees only the code left by the last refused call, the null-list Count; the earlier
    // calls are checked by their -1 alone.
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    EXPECT_EQ(CORASzListCount(l.get()), 0);
    // These return nothing; they must simply accept null.
    CORASzListFree(nullptr);
    CORASzListClear(nullptr);
    CORASzListSort(nullptr, 1);
}

// ---- joining ----------------------------------------------------------------

struct JoinCase {
    Strings items;
    const char *sep;
    int startSize;
    const char *text;
    // Bytes the join needs: each item plus one separator per item (even the last), plus the NUL.
    // For example "a", "b" with "," gives 1 + 1 + 1 + 1 + 1 = 5, and an empty list gives 0.
    int result;
    // The buffer size afterwards: raised to the needed size when it was smaller (1 becomes 5),
    // otherwise unchanged (16 stays 16).
    int endSize;
};

class SzListJoinTest : public ::testing::TestWithParam<JoinCase> {};

TEST_P(SzListJoinTest, JoinsAndGrows) {
    const JoinCase &c = GetParam();
    List l;
    for (const std::string &s : c.items) EXPECT_GE(CORASzListPush(l.pp(), s.c_str()), 0);
    int size = c.startSize;
    // The buffer holds "untouched", cut to fit, so a join that writes nothing can be told apart.
    // std::min(size, 10) copies at most the 9 letters plus NUL.
    char *buf = static_cast<char *>(std::malloc(size));
    std::memcpy(buf, "untouched", std::min(size, 10));
    buf[size - 1] = '\0';
    const std::string before(buf);
    EXPECT_EQ(CORASzListJoin(l.get(), c.sep, &buf, &size), c.result);
    // When the result is 0, nothing was written and the buffer must still match its old content.
    EXPECT_EQ(c.result == 0 ? before : std::string(buf), c.text);
    EXPECT_EQ(size, c.endSize);
    std::free(buf);
}

INSTANTIATE_TEST_SUITE_P(Cases, SzListJoinTest,
                         ::testing::Values(JoinCase{{"a", "b"}, ",", 16, "a,b", 5, 16},
                                           JoinCase{{"a", "b"}, ",", 1, "a,b", 5, 5},
                                           JoinCase{{"one"}, ", ", 2, "one", 6, 6},
                                           JoinCase{{"a", "", "b"}, "::", 64, "a::::b", 9, 64},
                                           JoinCase{{"ab", "cd"}, "", 3, "abcd", 5, 5},
                                           JoinCase{{}, ",", 10, "untouched", 0, 10}),
                         [](const auto &info) {
                             return xeto::test::CaseName(std::string(info.param.text) + " from " +
                                                             std::to_string(info.param.startSize),
                                                         info.index);
                         });

TEST_F(SzListTest, JoinRefusesBadArguments) {
    List l;
    EXPECT_GE(CORASzListPush(l.pp(), "a"), 0);
    // A valid buffer and size, so each refusal below comes from the one bad argument alone.
    int size = 8;
    char *buf = static_cast<char *>(std::malloc(size));
    char *none = nullptr;
    int negative = -1;
    EXPECT_EQ(CORASzListJoin(nullptr, ",", &buf, &size), -1);
    EXPECT_EQ(CORASzListJoin(l.get(), nullptr, &buf, &size), -1);
    EXPECT_EQ(CORASzListJoin(l.get(), ",", nullptr, &size), -1);
    EXPECT_EQ(CORASzListJoin(l.get(), ",", &none, &size), -1);
    EXPECT_EQ(CORASzListJoin(l.get(), ",", &buf, nullptr), -1);
    // A negative recorded size is refused like a null one.
    EXPECT_EQ(CORASzListJoin(l.get(), ",", &buf, &negative), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    std::free(buf);
}

// ---- splitting --------------------------------------------------------------

struct SplitCase {
    const char *text;
    const char *delims;
    Strings sep;  // CORAStrSep
    Strings tok;  // CORAStrTok
};

class StrSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(StrSplitTest, SepKeepsEmptyTokensTokSkipsThem) {
    const SplitCase &c = GetParam();
    List a;
    List b;
    // The return value is the number of tokens pushed. StrSep keeps every empty token, including
    // leading and trailing ones and the single "" from empty text; StrTok drops them all. With no
    // delimiters, the whole text is one token.
    EXPECT_EQ(CORAStrSep(c.text, c.delims, a.pp()), static_cast<int>(c.sep.size()));
    EXPECT_EQ(items(a.get()), c.sep);
    EXPECT_EQ(CORAStrTok(c.text, c.delims, b.pp()), static_cast<int>(c.tok.size()));
    EXPECT_EQ(items(b.get()), c.tok);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrSplitTest,
    ::testing::Values(SplitCase{"a,,b", ",", {"a", "", "b"}, {"a", "b"}},
                      SplitCase{"", ",", {""}, {}},
                      SplitCase{",a;b,", ",;", {"", "a", "b", ""}, {"a", "b"}},
                      SplitCase{"no delimiter", ",", {"no delimiter"}, {"no delimiter"}},
                      SplitCase{"x y", "", {"x y"}, {"x y"}}),
    [](const auto &info) {
        return xeto::test::CaseName(std::string(info.param.text) + " by " + info.param.delims,
                                    info.index);
    });

TEST_F(SzListTest, SplitAppendsToAnExistingListAndGrowsIt) {
    List l;
    EXPECT_GE(CORASzListPush(l.pp(), "first"), 0);
    std::string text;
    for (int i = 0; i < 100; ++i) text += "token" + std::to_string(i) + ",";
    // Only the 100 new tokens are counted; the trailing comma adds no empty token with StrTok. The
    // existing "first" stays at index 0, so "token99" lands at 100.
    EXPECT_EQ(CORAStrTok(text.c_str(), ",", l.pp()), 100);
    EXPECT_EQ(CORASzListCount(l.get()), 101);
    EXPECT_STREQ(CORASzListGet(l.get(), 100), "token99");
    // 100 tokens of 6 to 7 characters plus 5 bytes each exceed the 488 free bytes, so the list
    // grew.
    EXPECT_GT(l->cbTotal, 512u);
}

TEST_F(SzListTest, SepSkipEmptyWalksNonEmptyTokens) {
    // A writable array, because the walk cuts tokens in the text itself and moves `rest` forward.
    char text[] = ",,a,,b,";
    char *rest = text;
    EXPECT_STREQ(CORAStrSepSkipEmpty(&rest, ","), "a");
    EXPECT_STREQ(CORAStrSepSkipEmpty(&rest, ","), "b");
    // Once the text is used up, further calls keep returning null.
    EXPECT_EQ(CORAStrSepSkipEmpty(&rest, ","), nullptr);
    EXPECT_EQ(CORAStrSepSkipEmpty(&rest, ","), nullptr);
    char *none = nullptr;
    // A null `rest` or a null pointer to it yields null.
    EXPECT_EQ(CORAStrSepSkipEmpty(&none, ","), nullptr);
    EXPECT_EQ(CORAStrSepSkipEmpty(nullptr, ","), nullptr);
}

TEST_F(SzListTest, SplitRefusesNullArguments) {
    List l;
    SzList *none = nullptr;
    EXPECT_EQ(CORAStrSep(nullptr, ",", l.pp()), -1);
    EXPECT_EQ(CORAStrSep("a", nullptr, l.pp()), -1);
    EXPECT_EQ(CORAStrTok("a", ",", &none), -1);
    EXPECT_EQ(CORAStrTok("a", ",", nullptr), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    // Refused splits push nothing into the list.
    EXPECT_EQ(CORASzListCount(l.get()), 0);
}

struct PairCase {
    const char *text;
    int rc;
    Strings pushed;
};

class StrSepPairTest : public ::testing::TestWithParam<PairCase> {};

TEST_P(StrSepPairTest, SplitsAtTheFirstEquals) {
    const PairCase &c = GetParam();
    List l;
    CORAErrorCodeSet(0);
    // On success the key then the value are pushed, each trimmed as CORAStrTrimSpace does, so one
    // pair of surrounding quotes and a trailing newline go. Only the first '=' splits, so "a=b"
    // survives in the value. An empty value is allowed, but an empty key (also after trimming, as
    // in "  =v") or a missing '=' is refused.
    EXPECT_EQ(CORAStrSepPair(c.text, l.pp()), c.rc);
    EXPECT_EQ(items(l.get()), c.pushed);
    // Success leaves the code at 0; every failure sets CORA_ERR_BAD_PARAMETER.
    EXPECT_EQ(CORAErrorCodeGet(), c.rc == 0 ? 0 : CORA_ERR_BAD_PARAMETER);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrSepPairTest,
    ::testing::Values(PairCase{" k = v ", 0, {"k", "v"}}, PairCase{"k=\"a=b\"\n", 0, {"k", "a=b"}},
                      PairCase{"k=", 0, {"k", ""}}, PairCase{"=v", -1, {}}, PairCase{"k", -1, {}},
                      PairCase{"  =v", -1, {}}, PairCase{"", -1, {}}),
    [](const auto &info) { return xeto::test::CaseName(info.param.text, info.index); });

// ---- trimming ---------------------------------------------------------------

struct TrimCase {
    const char *in;
    const char *out;
};

class StrTrimSpaceTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(StrTrimSpaceTest, InPlaceAndIntoABuffer) {
    const TrimCase &c = GetParam();
    const int want = static_cast<int>(std::strlen(c.out));
    std::string in(c.in);
    // The output is prefilled with 'X' so a missing terminator or stray byte shows.
    std::vector<char> out(in.size() + 1, 'X');
    // Three calling forms must agree: a separate buffer (input left alone), a null output (trim in
    // place), and the input itself as the output.
    EXPECT_EQ(CORAStrTrimSpace(in.c_str(), out.data()), want);
    EXPECT_STREQ(out.data(), c.out);
    EXPECT_EQ(in, c.in);  // the input is untouched
    EXPECT_EQ(CORAStrTrimSpace(in.data(), nullptr), want);
    EXPECT_STREQ(in.c_str(), c.out);
    std::string same(c.in);
    EXPECT_EQ(CORAStrTrimSpace(same.data(), same.data()), want);
    EXPECT_STREQ(same.c_str(), c.out);
}

// Only space, tab, CR and LF are trimmed, so "\va\f" is kept whole. After trimming, one pair of
// double quotes is removed only when they stand at both ends: "\"\"x\"\"" loses one pair, a lone
// quote stays, and "\"a\" b" is untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrTrimSpaceTest,
    ::testing::Values(TrimCase{"  \"a b\"  ", "a b"}, TrimCase{" \t\r\n ", ""}, TrimCase{"", ""},
                      TrimCase{"\"\"", ""}, TrimCase{"\"", "\""}, TrimCase{" \" ", "\""},
                      TrimCase{"\"a\" b", "\"a\" b"}, TrimCase{"\"\"x\"\"", "\"x\""},
                      TrimCase{"\va\f", "\va\f"}, TrimCase{"\tvalue\r\n", "value"}),
    [](const auto &info) { return xeto::test::CaseName(info.param.in, info.index); });

TEST_F(SzListTest, TrimRefusesAnOutputInsideTheInput) {
    char text[] = "  abc  ";
    // text + 1 and text + 7 (the position of the NUL) both lie inside the input and are refused;
    // the text is unchanged.
    EXPECT_EQ(CORAStrTrimSpace(text, text + 1), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    EXPECT_EQ(CORAStrTrimSpace(text, text + 7), -1);  // the terminating NUL
    EXPECT_STREQ(text, "  abc  ");
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORAStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    // Just past the input is outside it.
    char two[16] = "  ab";
    // "  ab" occupies two[0..4] with its NUL at 4, so two + 5 is outside the input and accepted,
    // giving length 2.
    EXPECT_EQ(CORAStrTrimSpace(two, two + 5), 2);
    EXPECT_STREQ(two + 5, "ab");
}

// ---- formatting and buffers ----------------------------------------------------

TEST_F(SzListTest, StrGetFormatsShortAndLongTexts) {
    // The result is a newly allocated string that must be released with CORAStrFree.
    char *s = CORAStrGet("%s/%s/%d", "/volume1", "share", 7);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "/volume1/share/7");
    CORAStrFree(s);

    const std::string longer(1000, 'p');
    // 1002 bytes do not fit the first 256-byte buffer, so the full text must still come back.
    s = CORAStrGet("[%s]", longer.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), "[" + longer + "]");
    CORAStrFree(s);

    const std::string edge(255, 'e');  // 255 + NUL exactly fills the first buffer
    s = CORAStrGet("%s", edge.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::string(s), edge);
    CORAStrFree(s);
    // CORAStrFree accepts null.
    CORAStrFree(nullptr);
}

TEST_F(SzListTest, StrGetRefusesANullFormat) {
    const char *format = nullptr;
    EXPECT_EQ(CORAStrGet(format), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
}

TEST_F(SzListTest, CheckAndReallocAllocatesGrowsAndKeeps) {
    char *buf = nullptr;
    size_t size = 0;
    // With a null buffer of recorded size 0, a buffer of exactly the asked size is allocated,
    // zero-filled.
    ASSERT_EQ(CORACheckAndRealloc(&buf, &size, 8), 0);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));  // fresh buffers are zeroed
    std::memcpy(buf, "abcdefg", 8);
    // A request no larger than the recorded size leaves buffer and size as they are.
    ASSERT_EQ(CORACheckAndRealloc(&buf, &size, 4), 0);  // big enough: unchanged
    EXPECT_EQ(size, 8u);
    // Growing sets the size to exactly the request and keeps the old bytes.
    ASSERT_EQ(CORACheckAndRealloc(&buf, &size, 100), 0);
    EXPECT_EQ(size, 100u);
    EXPECT_STREQ(buf, "abcdefg");
    std::free(buf);
}

TEST_F(SzListTest, CheckAndReallocErrors) {
    char *buf = static_cast<char *>(std::malloc(4));
    size_t size = 0;
    // A non-null buffer recorded as size 0 is refused.
    EXPECT_EQ(CORACheckAndRealloc(&buf, &size, 8), -1);  // a buffer of recorded size 0
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    size = 4;
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORACheckAndRealloc(&buf, &size, 0), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORACheckAndRealloc(&buf, nullptr, 8), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    // A resize that cannot succeed frees the buffer and leaves no dangling pointer.
    CORAErrorCodeSet(0);
    // The failed resize frees the buffer, sets the pointer to null and the size to 0, so the
    // malloc(4) buffer needs no further free here.
    EXPECT_EQ(CORACheckAndRealloc(&buf, &size, SIZE_MAX / 2), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_NO_MEMORY);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(SzListTest, ReallocfFreesOnFailureAndOnZero) {
    // A null pointer makes this allocate, as realloc does.
    void *p = CORAReallocf(nullptr, 16);
    ASSERT_NE(p, nullptr);
    p = CORAReallocf(p, 32);
    ASSERT_NE(p, nullptr);
    // A size of 0 frees the block and returns null.
    EXPECT_EQ(CORAReallocf(p, 0), nullptr);  // freed: the sanitizer lane sees a leak otherwise
    void *q = std::malloc(8);
    // When the resize fails, the old block is freed before null is returned, so q is not freed
    // again here.
    EXPECT_EQ(CORAReallocf(q, SIZE_MAX / 2), nullptr);  // freed as well
}

}  // namespace
