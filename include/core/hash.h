// SzHash: a map from string keys to string values kept in one heap block.
//
// The block holds a 20-byte header, the slot array (one pair of 32-bit key
// and value offsets per slot, 8 bytes) and the string space, filled upwards.
// Offsets are counted from the start of the block, offset 0 meaning "none",
// so a hash has the same slot counts, free space and rebuild points on a
// 32-bit appliance and on a 64-bit build host. Keys are found by an additive
// word hash with linear probing; removed entries leave tombstones. Operations
// that may rebuild the hash take the address of the caller's pointer.
//
// Value and key pointers handed out belong to the hash and stay valid until
// it is rebuilt (a set that needs room), cleared or freed.
#pragma once

#include <cstdint>

#include "core/list.h"

// Header of the one-block hash; the slot array (SzHashSlot) follows it.
struct SzHash {
    uint32_t cbTotal;    // bytes of string space
    uint32_t cbFree;     // string bytes not yet taken
    uint32_t nSlot;      // number of slots
    uint32_t nItem;      // number of live entries
    uint32_t offStrTop;  // next free string byte
};
static_assert(sizeof(SzHash) == 20, "the hash header is five 32-bit fields");

// One slot: never used when both are 0, live when offKey is set, a tombstone
// when only offValue is set.
struct SzHashSlot {
    uint32_t offKey;
    uint32_t offValue;
};
static_assert(sizeof(SzHashSlot) == 8, "a slot is two 32-bit offsets");

// Allocates a hash with 31 slots and max(cbSize, 512) bytes of string space.
// Returns it, or null with 0x0200 when memory is short.
[[nodiscard]] SzHash *CORASzHashAlloc(int cbSize);
// Frees a hash; a null hash is ignored.
void CORASzHashFree(SzHash *pHash);

// Value stored for `szKey`, owned by the hash; null when absent or when an
// argument is null.
[[nodiscard]] const char *CORASzHashGetValue(const SzHash *pHash, const char *szKey);

// Sets `szKey` to a copy of `szValue`, rebuilding the hash in a larger block
// when it needs room (and updating *ppHash). Returns the slot index used; -1
// on null arguments or when a rebuild fails (0x0200; the hash is unchanged).
[[nodiscard]] int CORASzHashSetValue(SzHash **ppHash, const char *szKey, const char *szValue);

// Removes `szKey`. Returns the old value (non-null; readable until the hash is
// rebuilt or cleared) when it was removed; null when absent or on null
// arguments.
[[nodiscard]] const char *CORASzHashRemoveKey(SzHash *pHash, const char *szKey);

// Counts the live keys in slot order and, when ppList is not null, pushes each
// onto *ppList. Returns the count; -1 for a null hash or a failing push.
[[nodiscard]] int CORASzHashEnumKey(const SzHash *pHash, SzList **ppList);

// Removes every entry; the block keeps its size and all string space is free.
void CORASzHashClear(SzHash *pHash);

// Number of live entries; -1 with 0x0D00 for a null hash.
[[nodiscard]] int CORASzHashCount(const SzHash *pHash);
// Number of slots (for walking the hash in slot order); -1 with 0x0D00 for a
// null hash.
[[nodiscard]] int CORASzHashSlotCount(const SzHash *pHash);
// Key of slot `slot`, or null when the slot is not live or the arguments are
// bad (a bad argument also sets 0x0D00).
[[nodiscard]] const char *CORASzHashSlotKey(const SzHash *pHash, int slot);
// Value of slot `slot` when the slot is live; null otherwise (a bad argument
// also sets 0x0D00).
[[nodiscard]] const char *CORASzHashSlotValue(const SzHash *pHash, int slot);
