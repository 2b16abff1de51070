// Layout helpers shared by the SzList and SzHash units (not a public API).
//
// Both containers address their strings by 32-bit offsets from the start of
// their block, so every figure of their layout is the same on a 32-bit
// appliance and on a 64-bit host. The helpers here turn offsets into
// pointers and back, and hold the few routines that more than one unit uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/hash.h"
#include "core/list.h"

namespace xeto::sz {

constexpr uint32_t kListHeader = sizeof(SzList);  // 24
constexpr uint32_t kListMinTotal = 512;
constexpr uint32_t kItemSize = 4;
constexpr uint32_t kHashHeader = sizeof(SzHash);  // 20
constexpr uint32_t kHashMinStrings = 512;
constexpr uint32_t kHashFirstSlots = 31;
// Blocks stay below 2 GiB so that every offset, position and count fits an int.
constexpr uint64_t kMaxBlock = 0x7FFFFFFFu;

inline char *Base(SzList *l) {
    return reinterpret_cast<char *>(l);
}
inline const char *Base(const SzList *l) {
    return reinterpret_cast<const char *>(l);
}
inline uint32_t *Items(SzList *l) {
    return reinterpret_cast<uint32_t *>(Base(l) + kListHeader);
}
inline const uint32_t *Items(const SzList *l) {
    return reinterpret_cast<const uint32_t *>(Base(l) + kListHeader);
}
inline const char *ItemText(const SzList *l, uint32_t idx) {
    return Base(l) + Items(l)[idx];
}
inline bool IsEmptyEntry(const SzList *l, uint32_t idx) {
    return Items(l)[idx] == l->offEmpty;
}

inline char *Base(SzHash *h) {
    return reinterpret_cast<char *>(h);
}
inline const char *Base(const SzHash *h) {
    return reinterpret_cast<const char *>(h);
}
inline SzHashSlot *Slots(SzHash *h) {
    return reinterpret_cast<SzHashSlot *>(Base(h) + kHashHeader);
}
inline const SzHashSlot *Slots(const SzHash *h) {
    return reinterpret_cast<const SzHashSlot *>(Base(h) + kHashHeader);
}
inline uint32_t StringStart(uint32_t nSlot) {
    return kHashHeader + nSlot * sizeof(SzHashSlot);
}
inline uint64_t HashBlockSize(uint64_t nSlot, uint64_t cbStrings) {
    return kHashHeader + nSlot * sizeof(SzHashSlot) + cbStrings;
}

// True when p points into the block [base, base + size).
inline bool PointsInto(const void *p, const void *base, size_t size) {
    auto q = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(base);
    return q >= b && q - b < size;
}

// Compares two strings by bytes (ignoreCase false) or with the case-insensitive
// collation; -1, 0, 1, or -2 when the case comparison fails (code already set).
int Compare(const char *a, const char *b, bool ignoreCase);

// Binary search over all items of a sorted list. Returns true and sets *pResult
// to the index of an equal item, or to ~insertion point (negative) when there
// is none; returns false when a comparison failed.
bool ListBinarySearch(const SzList *l, const char *key, bool ignoreCase, int *pResult);

// Home slot of a key of `len` bytes: its bytes as 32-bit little-endian words
// (the last one zero-padded), summed with wrap-around, modulo the slot count.
uint32_t HashHome(const char *key, size_t len, uint32_t nSlot);

// Slot that holds `key`, or -1 when absent.
int HashLookup(const SzHash *h, const char *key);

}  // namespace xeto::sz
