// Creation, release, emptying and slot access of the one-block string hash.
//
// The block is the header, the slot array (31 slots to start with) and the
// string space, all zero-filled, so every slot starts out never used.
#include <algorithm>
#include <cstdlib>

#include "core/hash.h"
#include "core/log.h"
#include "sz_block.h"

using namespace xeto::sz;

SzHash *CORASzHashAlloc(int cbSize) {
    const uint32_t strings =
        std::max<uint32_t>(cbSize > 0 ? static_cast<uint32_t>(cbSize) : 0, kHashMinStrings);
    const uint64_t size = HashBlockSize(kHashFirstSlots, strings);
    if (size > kMaxBlock) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    auto *h = static_cast<SzHash *>(std::calloc(1, size));
    if (h == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    h->cbTotal = strings;
    h->cbFree = strings;
    h->nSlot = kHashFirstSlots;
    h->nItem = 0;
    h->offStrTop = StringStart(kHashFirstSlots);
    return h;
}

void CORASzHashFree(SzHash *pHash) {
    std::free(pHash);
}

void CORASzHashClear(SzHash *pHash) {
    CORA_CHECK_ARG(((void *)0) != pHash, );
    // Keys go, values stay: every used slot becomes a tombstone, so probing
    // still passes over it until the hash is rebuilt.
    SzHashSlot *slots = Slots(pHash);
    for (uint32_t i = 0; i < pHash->nSlot; ++i) slots[i].offKey = 0;
    pHash->cbFree = pHash->cbTotal;
    pHash->offStrTop = StringStart(pHash->nSlot);
    pHash->nItem = 0;
}

int CORASzHashCount(const SzHash *pHash) {
    CORA_CHECK_ARG(((void *)0) != pHash, -1);
    return static_cast<int>(pHash->nItem);
}

int CORASzHashSlotCount(const SzHash *pHash) {
    CORA_CHECK_ARG(((void *)0) != pHash, -1);
    return static_cast<int>(pHash->nSlot);
}

const char *CORASzHashSlotKey(const SzHash *pHash, int slot) {
    CORA_CHECK_ARG(((void *)0) != pHash, nullptr);
    CORA_CHECK_ARG(0 <= slot && (uint32_t)slot < pHash->nSlot, nullptr);
    const SzHashSlot &s = Slots(pHash)[slot];
    return s.offKey != 0 ? Base(pHash) + s.offKey : nullptr;
}

const char *CORASzHashSlotValue(const SzHash *pHash, int slot) {
    CORA_CHECK_ARG(((void *)0) != pHash, nullptr);
    CORA_CHECK_ARG(0 <= slot && (uint32_t)slot < pHash->nSlot, nullptr);
    const SzHashSlot &s = Slots(pHash)[slot];
    return s.offKey != 0 ? Base(pHash) + s.offValue : nullptr;
}
