// Insertion into the one-block string list, and the rebuild that grows it.
//
// A string costs its length + 1 bytes, stored downwards from the end of the
// block, plus a 4-byte item offset. When the free space between the item
// array and the strings is too small, the list is rebuilt in a block twice
// as large (as often as needed); the rebuild carries over only the live
// items, so the text of removed items is dropped then. The old block is
// released only after the new string is in place, so a caller may insert a
// string that lives in the list itself.
#include <cstdlib>
#include <cstring>

#include "core/list.h"
#include "core/log.h"
#include "sz_block.h"

using namespace xeto::sz;

namespace {

// Bytes the live items take in a freshly built block.
uint64_t live_cost(const SzList *l) {
    uint64_t cost = 0;
    for (uint32_t i = 0; i < l->nItem; ++i) {
        cost += kItemSize;
        if (!IsEmptyEntry(l, i)) cost += std::strlen(ItemText(l, i)) + 1;
    }
    return cost;
}

// Copies the live items of `old` into a new block of `total` bytes.
SzList *rebuild(const SzList *old, uint32_t total) {
    auto *l = static_cast<SzList *>(std::calloc(1, total));
    if (l == nullptr) return nullptr;
    l->cbTotal = total;
    l->nItem = old->nItem;
    l->sortMode = old->sortMode;
    l->cbFree = total - kListHeader;
    l->offStrLow = total;
    l->offEmpty = total - 1;
    uint32_t *items = Items(l);
    for (uint32_t i = 0; i < old->nItem; ++i) {
        if (IsEmptyEntry(old, i)) {
            items[i] = l->offEmpty;
            l->cbFree -= kItemSize;
            continue;
        }
        const char *text = ItemText(old, i);
        const auto len = static_cast<uint32_t>(std::strlen(text));
        l->offStrLow -= len + 1;
        std::memcpy(Base(l) + l->offStrLow, text, len + 1);
        items[i] = l->offStrLow;
        l->cbFree -= len + 1 + kItemSize;
    }
    return l;
}

}  // namespace

int CORASzListInsert(SzList **ppList, int pos, const char *sz) {
    CORA_CHECK_ARG(((void *)0) != ppList, -1);
    CORA_CHECK_ARG(((void *)0) != *ppList, -1);
    CORA_CHECK_ARG(((void *)0) != sz, -1);
    CORA_CHECK_ARG(0 <= pos, -1);

    SzList *l = *ppList;
    if (l->sortMode == CORA_SZLIST_SORT_BYTE || l->sortMode == CORA_SZLIST_SORT_CASE) {
        int found = 0;
        if (!ListBinarySearch(l, sz, l->sortMode == CORA_SZLIST_SORT_CASE, &found)) return -1;
        pos = found >= 0 ? found : ~found;
    }

    const uint64_t len = std::strlen(sz);
    const uint64_t p = static_cast<uint32_t>(pos);
    const uint64_t count = l->nItem;
    const uint64_t need = p < count ? len + 1 + kItemSize : len + 1 + kItemSize * (p - count + 1);

    SzList *old = nullptr;
    if (l->cbFree < need) {
        // Double until the live items and the new string fit, then rebuild once:
        // rebuilding twice in a row gives the same layout as one larger rebuild.
        const uint64_t live = live_cost(l);
        uint64_t total = l->cbTotal;
        do {
            total *= 2;
        } while (total <= kMaxBlock && total - kListHeader - live < need);
        if (total > kMaxBlock) {
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
            return -1;
        }
        SzList *grown = rebuild(l, static_cast<uint32_t>(total));
        if (grown == nullptr) {
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
            return -1;
        }
        old = l;
        l = grown;
    }

    // `sz` may point into the old block, which is still allocated here.
    l->offStrLow -= static_cast<uint32_t>(len + 1);
    std::memmove(Base(l) + l->offStrLow, sz, len + 1);

    uint32_t *items = Items(l);
    if (p < count) {
        std::memmove(items + p + 1, items + p, (count - p) * kItemSize);
        l->nItem += 1;
    } else {
        for (uint64_t i = count; i < p; ++i) items[i] = l->offEmpty;
        l->nItem = static_cast<uint32_t>(p + 1);
    }
    items[p] = l->offStrLow;
    l->cbFree -= static_cast<uint32_t>(need);

    if (old != nullptr) {
        std::free(old);
        *ppList = l;
    }
    return static_cast<int>(p);
}

int CORASzListPush(SzList **ppList, const char *sz) {
    CORA_CHECK_ARG(((void *)0) != ppList, -1);
    CORA_CHECK_ARG(((void *)0) != *ppList, -1);
    return CORASzListInsert(ppList, static_cast<int>((*ppList)->nItem), sz);
}
