// SzList: an ordered list of strings kept in one heap block.
//
// The block holds a 24-byte header, the item array right after it and the
// bytes of every string, stored from the end of the block downwards. Items
// and the header's string positions are 32-bit byte offsets from the start of
// the block, so a list has exactly the same size, free space and growth
// points on a 32-bit appliance and on a 64-bit build host. A list is created,
// passed and freed as one allocation; operations that may grow it take the
// address of the caller's pointer and update it when the block moves.
//
// Item pointers handed out by the list belong to it and stay valid until the
// list is rebuilt (an insertion that grows it), cleared or freed.
#pragma once

#include <cstdint>

// Sort modes of a list (CORASzListSort).
enum : int {
    CORA_SZLIST_UNSORTED = 0x00,
    CORA_SZLIST_SORT_BYTE = 0x01,  // kept sorted by byte comparison (strcmp)
    CORA_SZLIST_SORT_CASE = 0x10,  // kept sorted by CORAUnicodeUTF8StrCaseCmp
};

// Header of the one-block list. Every position is a byte offset from the
// start of the block; the item array (uint32_t offsets) follows the header.
struct SzList {
    uint32_t cbTotal;    // size of the whole block in bytes
    uint32_t nItem;      // number of items
    uint32_t cbFree;     // bytes not taken between the item array and the strings
    uint32_t sortMode;   // CORA_SZLIST_UNSORTED / _SORT_BYTE / _SORT_CASE
    uint32_t offStrLow;  // lowest byte used by strings (== cbTotal when none)
    uint32_t offEmpty;   // the block's last byte, a NUL that empty items share
};
static_assert(sizeof(SzList) == 24, "the list header is six 32-bit fields");

// Allocates a list whose block is max(cbSize, 512) bytes. Returns the new list,
// or null with 0x0200 when memory is short.
[[nodiscard]] SzList *CORASzListAlloc(int cbSize);
// Frees a list; a null list is ignored.
void CORASzListFree(SzList *pList);

// Number of items of the list; -1 with 0x0D00 for a null list.
[[nodiscard]] int CORASzListCount(const SzList *pList);

// Copies `sz` into the list at position `pos` (items from there move up; past
// the end the gap is filled with empty items). A sorted list ignores `pos` and
// places the copy at its sorted position, before any equal item. May rebuild
// the list in a larger block and update *ppList. Returns the position used;
// -1 with 0x0D00 (bad argument) or 0x0200 (no memory; the list is unchanged).
[[nodiscard]] int CORASzListInsert(SzList **ppList, int pos, const char *sz);
// CORASzListInsert at position count.
[[nodiscard]] int CORASzListPush(SzList **ppList, const char *sz);

// Item `idx` (an empty item reads as ""), owned by the list. Null with 0x0D00
// for a null list or an index outside 0..count-1.
[[nodiscard]] const char *CORASzListGet(const SzList *pList, int idx);

// Index of the first item equal to `sz` (bytes); empty items are skipped.
// -1 when absent or on error (0x0D00 for null arguments or a list kept sorted
// without case).
[[nodiscard]] int CORASzListFind(const SzList *pList, const char *sz);
// Index of an item equal to `sz` ignoring case; -1 when absent or on error
// (0x0D00 for null arguments or a list kept in byte order; 0x8000 / 0x0200
// when a comparison fails).
[[nodiscard]] int CORASzListCaseFind(const SzList *pList, const char *sz);

// Removes item `idx` and returns its text, which stays readable in the block
// until the list is rebuilt or cleared. Null with 0x0D00 on a bad index.
const char *CORASzListRemove(SzList *pList, int idx);
// CORASzListRemove of the first item.
const char *CORASzListShift(SzList *pList);
// CORASzListRemove of the last item.
const char *CORASzListPop(SzList *pList);

// Drops every item: count 0 and all space free again; the block keeps its size.
void CORASzListClear(SzList *pList);

// Sets the sort mode. An unsorted list given a sorted mode loses its empty
// items and is sorted (byte order when bit 0x01 is set, else ignoring case);
// a list that is already sorted is not sorted again.
void CORASzListSort(SzList *pList, int mode);

// Joins the items with `szSep` into the heap buffer *ppBuf of *pcbBuf bytes,
// growing it (and updating both) when short. Returns the bytes needed (text
// length + separator length + 1); 0 for an empty list (buffer untouched);
// -1 with 0x0D00 or 0x0200 (after a failed growth *ppBuf is null).
[[nodiscard]] int CORASzListJoin(const SzList *pList, const char *szSep, char **ppBuf, int *pcbBuf);
