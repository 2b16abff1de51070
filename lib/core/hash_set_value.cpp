// Setting a key in the one-block string hash, and the rebuild that makes room.
//
// Strings are appended at the string top; replaced or removed strings are
// reclaimed only by a rebuild. A rebuild happens when the new strings do not
// fit, or when more than three quarters of the slots are live: the slot count
// then becomes 4s - 5 (31, 119, 471, ...) and the string space grows by the
// average entry size for every slot still free, plus the new bytes. Live
// entries move to the new block in old slot order. The old block is released
// only after the new strings are stored, so a caller may set a key from text
// that lives in the hash itself.
#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "core/log.h"
#include "sz_block.h"

using namespace xeto::sz;

namespace {

// Slot for a new or existing key: the slot holding the key, else the first
// slot with no key (tombstone or never used) on the probe path. -1 only when
// every slot holds another key.
int slot_for(const SzHash *h, const char *key, size_t keyLen) {
    const SzHashSlot *slots = Slots(h);
    const char *base = Base(h);
    const uint32_t home = HashHome(key, keyLen, h->nSlot);
    int remembered = -1;
    uint32_t i = home;
    do {
        const SzHashSlot &s = slots[i];
        if (s.offKey != 0) {
            if (std::strcmp(base + s.offKey, key) == 0) return static_cast<int>(i);
        } else {
            if (remembered < 0) remembered = static_cast<int>(i);
            if (s.offValue == 0) return remembered;
        }
        if (++i == h->nSlot) i = 0;
    } while (i != home);
    return remembered;
}

// Appends `len` + 1 bytes of `text` at the string top; returns their offset.
uint32_t append(SzHash *h, const char *text, size_t len) {
    const uint32_t off = h->offStrTop;
    std::memmove(Base(h) + off, text, len + 1);
    h->offStrTop += static_cast<uint32_t>(len + 1);
    h->cbFree -= static_cast<uint32_t>(len + 1);
    return off;
}

// Returns `h` when `n` more string bytes fit as it is, else a rebuilt copy
// (the caller frees `h` once done with it); null with 0x0200 on failure.
SzHash *make_room(SzHash *h, uint64_t n) {
    const uint64_t s = h->nSlot;
    const uint64_t e = h->nItem;
    uint64_t slots = s;
    if (static_cast<float>(s - e) / static_cast<float>(s) < 0.25f) slots = s * 4 - 5;
    if (h->cbFree > n && slots == s) return h;

    uint64_t strings = h->cbTotal;
    if (h->cbFree <= n) {
        const uint64_t avg =
            e != 0 ? static_cast<uint64_t>(static_cast<float>(h->cbTotal) / static_cast<float>(e))
                   : n;
        strings = h->cbTotal + avg * (s - e) + n;
    }
    const uint64_t size = HashBlockSize(slots, strings);
    if (strings > kMaxBlock || size > kMaxBlock) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    auto *g = static_cast<SzHash *>(std::calloc(1, size));
    if (g == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    g->cbTotal = static_cast<uint32_t>(strings);
    g->cbFree = g->cbTotal;
    g->nSlot = static_cast<uint32_t>(slots);
    g->nItem = 0;
    g->offStrTop = StringStart(g->nSlot);

    const SzHashSlot *from = Slots(h);
    SzHashSlot *to = Slots(g);
    for (uint32_t i = 0; i < h->nSlot; ++i) {
        if (from[i].offKey == 0) continue;
        const char *key = Base(h) + from[i].offKey;
        const char *value = Base(h) + from[i].offValue;
        // The new block holds distinct keys and no tombstones, so the slot for
        // a key is simply the first never-used one on its probe path; there
        // is always one, as at most a quarter of the old slot count is live.
        const size_t keyLen = std::strlen(key);
        uint32_t slot = HashHome(key, keyLen, g->nSlot);
        while (to[slot].offKey != 0) {
            if (++slot == g->nSlot) slot = 0;
        }
        to[slot].offKey = append(g, key, keyLen);
        to[slot].offValue = append(g, value, std::strlen(value));
        g->nItem += 1;
    }
    return g;
}

}  // namespace

int CORASzHashSetValue(SzHash **ppHash, const char *szKey, const char *szValue) {
    CORA_CHECK_ARG(((void *)0) != ppHash, -1);
    CORA_CHECK_ARG(((void *)0) != *ppHash, -1);
    CORA_CHECK_ARG(((void *)0) != szKey, -1);
    CORA_CHECK_ARG(((void *)0) != szValue, -1);

    SzHash *h = *ppHash;
    const size_t keyLen = std::strlen(szKey);
    const size_t valueLen = std::strlen(szValue);
    int slot = slot_for(h, szKey, keyLen);
    const bool existing = slot >= 0 && Slots(h)[slot].offKey != 0;

    if (existing) {
        char *old = Base(h) + Slots(h)[slot].offValue;
        if (std::strlen(old) >= valueLen) {
            std::memmove(old, szValue, valueLen + 1);
            return slot;
        }
    }

    const uint64_t need = existing ? valueLen + 1 : static_cast<uint64_t>(keyLen) + valueLen + 2;
    SzHash *g = make_room(h, need);
    if (g == nullptr) return -1;
    if (g != h) slot = slot_for(g, szKey, keyLen);
    if (slot < 0) {
        // Cannot happen while a quarter of the slots stay free; never overwrite.
        if (g != h) std::free(g);
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }

    // Key and value may live in the old block, which is still allocated here.
    SzHashSlot &s = Slots(g)[slot];
    if (!existing) {
        s.offKey = append(g, szKey, keyLen);
        g->nItem += 1;
    }
    s.offValue = append(g, szValue, valueLen);

    if (g != h) {
        std::free(h);
        *ppHash = g;
    }
    return slot;
}
