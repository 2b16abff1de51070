// Tests of the one-block string hash: slot choice, probing past collisions
// and tombstones, the two kinds of rebuild (slot growth, string space) with
// their exact figures, in-place and appended value updates, removal, clear
// and enumeration. Slot order is what section writers print, so it is
// checked exactly; the figures must hold on 32-bit ARM and x86_64 alike.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/hash.h"
#include "core/list.h"
#include "support/case_name.h"

namespace {

class Hash {
  public:
    explicit Hash(int size = 0) : h_(CORASzHashAlloc(size)) {}
    Hash(const Hash &) = delete;
    Hash &operator=(const Hash &) = delete;
    ~Hash() { CORASzHashFree(h_); }
    SzHash *get() const { return h_; }
    SzHash **pp() { return &h_; }
    SzHash *operator->() const { return h_; }

  private:
    SzHash *h_;
};

using Strings = std::vector<std::string>;

// Live keys in slot order, read through the slot accessors.
Strings slot_keys(const SzHash *h) {
    Strings out;
    for (int i = 0; i < CORASzHashSlotCount(h); ++i) {
        if (const char *k = CORASzHashSlotKey(h, i)) out.emplace_back(k);
    }
    return out;
}

Strings enum_keys(const SzHash *h) {
    SzList *l = CORASzListAlloc(0);
    Strings out;
    if (CORASzHashEnumKey(h, &l) >= 0) {
        for (int i = 0; i < CORASzListCount(l); ++i) out.emplace_back(CORASzListGet(l, i));
    }
    CORASzListFree(l);
    return out;
}

// Home slot computed independently of the library: bytes as little-endian
// words, summed modulo 2^32, then taken modulo the slot count.
uint32_t home(const std::string &key, uint32_t slots) {
    uint64_t sum = 0;
    for (size_t i = 0; i < key.size(); ++i) {
        sum += static_cast<uint64_t>(static_cast<unsigned char>(key[i])) << (8 * (i % 4));
    }
    return static_cast<uint32_t>(sum & 0xFFFFFFFFu) % slots;
}

// String bytes an entry takes.
uint32_t cost(const std::string &k, const std::string &v) {
    return static_cast<uint32_t>(k.size() + v.size() + 2);
}

class SzHashTest : public ::testing::Test {
  protected:
    void SetUp() override { CORAErrorCodeSet(0); }
};

TEST_F(SzHashTest, NewHashFigures) {
    for (int request : {0, 100, 512, 1024}) {
        Hash h(request);
        ASSERT_NE(h.get(), nullptr);
        const uint32_t strings = request > 512 ? request : 512;
        EXPECT_EQ(h->cbTotal, strings);
        EXPECT_EQ(h->cbFree, strings);
        EXPECT_EQ(h->nSlot, 31u);
        EXPECT_EQ(h->nItem, 0u);
        EXPECT_EQ(h->offStrTop, 20u + 31 * 8);  // strings start after the slot array
    }
}

struct HomeCase {
    const char *key;
    int slot;
};

class SzHashHomeTest : public ::testing::TestWithParam<HomeCase> {};

TEST_P(SzHashHomeTest, FirstKeyLandsInItsHomeSlot) {
    const HomeCase c = GetParam();
    Hash h;
    EXPECT_EQ(CORASzHashSetValue(h.pp(), c.key, "v"), c.slot);
    EXPECT_EQ(home(c.key, 31), static_cast<uint32_t>(c.slot));
}

// Expected slots worked out by hand from the word sums.
INSTANTIATE_TEST_SUITE_P(Keys, SzHashHomeTest,
                         ::testing::Values(HomeCase{"", 0}, HomeCase{"a", 4}, HomeCase{"abcd", 13},
                                           HomeCase{"abcde", 21}, HomeCase{"key", 10},
                                           // sum 2464408794: above 2^31, taken unsigned
                                           HomeCase{"run hour", 27},
                                           // sum wraps past 2^32
                                           HomeCase{"\xff\xff\xff\xff\xff\xff\xff\xff", 2},
                                           HomeCase{"\xc3\xa9", 28}, HomeCase{"share_name_1", 14}),
                         [](const auto &info) {
                             return xeto::test::CaseName(info.param.key, info.index);
                         });

TEST_F(SzHashTest, CollisionsProbeOnwardAndRemovalLeavesATombstone) {
    Hash h;
    // "a" (97), "B" (66) and "#" (35) all have home slot 4 of 31.
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "a", "1"), 4);
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "B", "2"), 5);
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "#", "3"), 6);
    EXPECT_EQ(CORASzHashCount(h.get()), 3);

    const char *old = CORASzHashRemoveKey(h.get(), "B");
    ASSERT_NE(old, nullptr);
    EXPECT_STREQ(old, "2");
    EXPECT_EQ(CORASzHashCount(h.get()), 2);
    EXPECT_EQ(CORASzHashGetValue(h.get(), "B"), nullptr);
    EXPECT_EQ(CORASzHashRemoveKey(h.get(), "B"), nullptr);
    // "#" lies past the tombstone and must still be found, and setting it
    // again must update it rather than fill the tombstone with a duplicate.
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "#"), "3");
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "#", "4"), 6);
    EXPECT_EQ(CORASzHashCount(h.get()), 2);
    // A new colliding key takes the tombstone.
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "B", "5"), 5);
    EXPECT_EQ(slot_keys(h.get()), (Strings{"a", "B", "#"}));
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "#"), "4");
}

TEST_F(SzHashTest, ProbingWrapsFromTheLastSlotToTheFirst) {
    Hash h;
    // "\x1e" (30) and "=" (61) both have home slot 30, the last one.
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "\x1e", "x"), 30);
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "=", "y"), 0);
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "="), "y");
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "\x1e"), "x");
    // "]" (93) has home 0: it passes "=" and stops at the never-used slot 1.
    EXPECT_EQ(CORASzHashGetValue(h.get(), "]"), nullptr);
}

TEST_F(SzHashTest, ShorterValueIsWrittenInPlaceLongerOneAppended) {
    Hash h;
    ASSERT_GE(CORASzHashSetValue(h.pp(), "name", "abcdef"), 0);
    const uint32_t freeAfterFirst = h->cbFree;
    EXPECT_EQ(freeAfterFirst, 512u - cost("name", "abcdef"));

    ASSERT_GE(CORASzHashSetValue(h.pp(), "name", "xyz"), 0);
    EXPECT_EQ(h->cbFree, freeAfterFirst);
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "name"), "xyz");

    // Same length as the current text still fits; the longer first text no longer counts.
    ASSERT_GE(CORASzHashSetValue(h.pp(), "name", "abc"), 0);
    EXPECT_EQ(h->cbFree, freeAfterFirst);
    ASSERT_GE(CORASzHashSetValue(h.pp(), "name", "abcd"), 0);
    EXPECT_EQ(h->cbFree, freeAfterFirst - 5);

    ASSERT_GE(CORASzHashSetValue(h.pp(), "name", "longer value"), 0);
    EXPECT_EQ(h->cbFree, freeAfterFirst - 5 - 13);
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "name"), "longer value");
    EXPECT_EQ(CORASzHashCount(h.get()), 1);
}

TEST_F(SzHashTest, TwentyFifthKeyGrowsTo119SlotsInNewSlotOrder) {
    Hash h(1024);
    Strings keys;
    uint32_t used = 0;
    // Keys "k00".."k24": distinct home slots in 119, so slot order is home order.
    for (int i = 0; i < 24; ++i) {
        char k[16];
        std::snprintf(k, sizeof k, "k%02d", i);
        keys.emplace_back(k);
        ASSERT_GE(CORASzHashSetValue(h.pp(), k, "v"), 0);
        used += cost(k, "v");
    }
    const SzHash *before = h.get();
    EXPECT_EQ(h->nSlot, 31u);
    EXPECT_EQ(h->cbFree, 1024u - used);

    ASSERT_GE(CORASzHashSetValue(h.pp(), "k24", "v"), 0);
    keys.emplace_back("k24");
    used += cost("k24", "v");
    EXPECT_NE(h.get(), before);
    EXPECT_EQ(h->nSlot, 119u);
    EXPECT_EQ(h->cbTotal, 1024u);  // room was enough: the string space stays
    EXPECT_EQ(h->cbFree, 1024u - used);
    EXPECT_EQ(h->nItem, 25u);
    EXPECT_EQ(h->offStrTop, 20u + 119 * 8 + used);

    std::vector<std::pair<uint32_t, std::string>> byHome;
    for (const std::string &k : keys) byHome.emplace_back(home(k, 119), k);
    std::sort(byHome.begin(), byHome.end());
    Strings want;
    for (size_t i = 0; i < byHome.size(); ++i) {
        if (i > 0) {
            ASSERT_NE(byHome[i].first, byHome[i - 1].first) << "pick other keys";
        }
        want.push_back(byHome[i].second);
    }
    EXPECT_EQ(enum_keys(h.get()), want);
    EXPECT_EQ(slot_keys(h.get()), want);
    for (const std::string &k : keys) EXPECT_STREQ(CORASzHashGetValue(h.get(), k.c_str()), "v");
}

TEST_F(SzHashTest, SlotCountsFollowFourTimesMinusFive) {
    Hash h;
    std::vector<uint32_t> seen{h->nSlot};
    for (int i = 0; i < 2000; ++i) {
        const std::string k = "key" + std::to_string(i);
        ASSERT_GE(CORASzHashSetValue(h.pp(), k.c_str(), k.c_str()), 0);
        if (h->nSlot != seen.back()) {
            seen.push_back(h->nSlot);
            // The rebuild happens on the key that would pass three quarters.
            EXPECT_EQ(static_cast<uint32_t>(i), seen[seen.size() - 2] * 3 / 4 + 1) << h->nSlot;
        }
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{31, 119, 471, 1879, 7511}));
    for (int i = 0; i < 2000; ++i) {
        const std::string k = "key" + std::to_string(i);
        ASSERT_STREQ(CORASzHashGetValue(h.get(), k.c_str()), k.c_str());
    }
}

TEST_F(SzHashTest, FullStringSpaceGrowsByTheAverageEntryPerFreeSlot) {
    Hash h;
    const std::string value(100, 'v');
    for (int i = 0; i < 4; ++i) {
        const std::string k = "k" + std::to_string(i);
        ASSERT_GE(CORASzHashSetValue(h.pp(), k.c_str(), value.c_str()), 0);
    }
    EXPECT_EQ(h->cbFree, 512u - 4 * 104);  // 96 left; the next entry needs 104
    ASSERT_GE(CORASzHashSetValue(h.pp(), "k4", value.c_str()), 0);
    // 512 + (512 / 4) * (31 - 4) + 104
    EXPECT_EQ(h->cbTotal, 4072u);
    EXPECT_EQ(h->nSlot, 31u);
    EXPECT_EQ(h->cbFree, 4072u - 5 * 104);
}

TEST_F(SzHashTest, ExactlyFullStringSpaceStillRebuilds) {
    Hash h;
    // First entry: "a" and 506 bytes take 509; 3 left, exactly what "b"="" needs.
    const std::string value(506, 'x');
    ASSERT_GE(CORASzHashSetValue(h.pp(), "a", value.c_str()), 0);
    EXPECT_EQ(h->cbFree, 3u);
    const SzHash *before = h.get();
    ASSERT_GE(CORASzHashSetValue(h.pp(), "b", ""), 0);
    EXPECT_NE(h.get(), before);
    EXPECT_EQ(h->cbTotal, 512u + 512 * 30 + 3);
    EXPECT_EQ(h->cbFree, h->cbTotal - 509 - 3);
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "b"), "");
}

TEST_F(SzHashTest, LongerValueOfAnExistingKeyCanRebuild) {
    Hash h;
    ASSERT_GE(CORASzHashSetValue(h.pp(), "k", "short"), 0);
    ASSERT_GE(CORASzHashSetValue(h.pp(), "other", "o"), 0);
    const std::string big(600, 'B');
    const int slot = CORASzHashSetValue(h.pp(), "k", big.c_str());
    EXPECT_EQ(slot, static_cast<int>(home("k", 31)));
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "k"), big.c_str());
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "other"), "o");
    EXPECT_EQ(CORASzHashCount(h.get()), 2);
    // The rebuild copies the old value too, then appends the new one.
    const uint32_t total = 512 + (512 / 2) * 29 + 601;
    EXPECT_EQ(h->cbTotal, total);
    EXPECT_EQ(h->cbFree, total - cost("k", "short") - cost("other", "o") - 601);
}

TEST_F(SzHashTest, SettingFromTextInsideTheHashSurvivesTheRebuild) {
    Hash h;
    const std::string big(450, 'q');
    ASSERT_GE(CORASzHashSetValue(h.pp(), "src", big.c_str()), 0);
    // Key and value both point into the block that the rebuild frees.
    const char *value = CORASzHashGetValue(h.get(), "src");
    ASSERT_GE(CORASzHashSetValue(h.pp(), value, value), 0);
    EXPECT_STREQ(CORASzHashGetValue(h.get(), big.c_str()), big.c_str());
    EXPECT_EQ(CORASzHashCount(h.get()), 2);
}

TEST_F(SzHashTest, ClearLeavesNoEntryAndTheHashStaysUsable) {
    Hash h;
    for (const char *k : {"a", "B", "c"}) EXPECT_GE(CORASzHashSetValue(h.pp(), k, "v"), 0);
    const SzHash *block = h.get();
    CORASzHashClear(h.get());
    EXPECT_EQ(h.get(), block);
    EXPECT_EQ(CORASzHashCount(h.get()), 0);
    EXPECT_EQ(h->cbFree, h->cbTotal);
    EXPECT_EQ(h->offStrTop, 20u + 31 * 8);
    EXPECT_EQ(CORASzHashGetValue(h.get(), "a"), nullptr);
    EXPECT_EQ(CORASzHashGetValue(h.get(), "\x23\x1f"), nullptr);  // home 4: passes tombstones
    EXPECT_EQ(CORASzHashEnumKey(h.get(), nullptr), 0);
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "B", "w"), 4);  // first tombstone on its path
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "a", "x"), 5);
    EXPECT_STREQ(CORASzHashGetValue(h.get(), "a"), "x");
    EXPECT_EQ(h->cbFree, h->cbTotal - cost("B", "w") - cost("a", "x"));
}

TEST_F(SzHashTest, EnumKeyCountsAndPushesInSlotOrder) {
    Hash h;
    for (const char *k : {"c", "a", "b"}) EXPECT_GE(CORASzHashSetValue(h.pp(), k, "v"), 0);
    EXPECT_EQ(CORASzHashEnumKey(h.get(), nullptr), 3);
    SzList *l = CORASzListAlloc(0);
    EXPECT_GE(CORASzListPush(&l, "before"), 0);
    EXPECT_EQ(CORASzHashEnumKey(h.get(), &l), 3);
    ASSERT_EQ(CORASzListCount(l), 4);
    // "a" 97 -> 4, "b" 98 -> 5, "c" 99 -> 6.
    EXPECT_STREQ(CORASzListGet(l, 1), "a");
    EXPECT_STREQ(CORASzListGet(l, 3), "c");
    CORASzListFree(l);
    EXPECT_EQ(CORASzHashEnumKey(nullptr, nullptr), -1);
}

TEST_F(SzHashTest, SlotAccessorsReportLiveSlotsOnly) {
    Hash h;
    EXPECT_GE(CORASzHashSetValue(h.pp(), "a", "1"), 0);
    EXPECT_GE(CORASzHashSetValue(h.pp(), "B", "2"), 0);
    EXPECT_NE(CORASzHashRemoveKey(h.get(), "a"), nullptr);
    EXPECT_EQ(CORASzHashSlotKey(h.get(), 4), nullptr);  // tombstone
    EXPECT_EQ(CORASzHashSlotValue(h.get(), 4), nullptr);
    EXPECT_STREQ(CORASzHashSlotKey(h.get(), 5), "B");
    EXPECT_STREQ(CORASzHashSlotValue(h.get(), 5), "2");
    EXPECT_EQ(CORASzHashSlotKey(h.get(), 0), nullptr);  // never used
    CORAErrorCodeSet(0);
    EXPECT_EQ(CORASzHashSlotKey(h.get(), 31), nullptr);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    EXPECT_EQ(CORASzHashSlotValue(h.get(), -1), nullptr);
    EXPECT_EQ(CORASzHashSlotCount(nullptr), -1);
}

TEST_F(SzHashTest, NullArgumentsAreRefused) {
    Hash h;
    SzHash *none = nullptr;
    EXPECT_EQ(CORASzHashSetValue(nullptr, "k", "v"), -1);
    EXPECT_EQ(CORASzHashSetValue(&none, "k", "v"), -1);
    EXPECT_EQ(CORASzHashSetValue(h.pp(), nullptr, "v"), -1);
    EXPECT_EQ(CORASzHashSetValue(h.pp(), "k", nullptr), -1);
    EXPECT_EQ(CORAErrorCodeGet(), CORA_ERR_BAD_PARAMETER);
    EXPECT_EQ(CORASzHashGetValue(nullptr, "k"), nullptr);
    EXPECT_EQ(CORASzHashGetValue(h.get(), nullptr), nullptr);
    EXPECT_EQ(CORASzHashRemoveKey(nullptr, "k"), nullptr);
    EXPECT_EQ(CORASzHashRemoveKey(h.get(), nullptr), nullptr);
    EXPECT_EQ(CORASzHashCount(nullptr), -1);
    EXPECT_EQ(CORASzHashCount(h.get()), 0);
    CORASzHashClear(nullptr);
    CORASzHashFree(nullptr);
}

}  // namespace
