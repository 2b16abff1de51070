// Lookup in the one-block string hash.
//
// A key's home slot is the wrap-around sum of its bytes read as 32-bit
// little-endian words, modulo the slot count; collisions probe the following
// slots. A never-used slot ends a probe, a tombstone does not. The word sum
// is fixed by the stored order of sections that writers print in slot order,
// so it must not change.
#include <cstring>

#include "core/hash.h"
#include "core/log.h"
#include "sz_block.h"

namespace xeto::sz {

uint32_t HashHome(const char *key, size_t len, uint32_t nSlot) {
    uint32_t sum = 0;
    for (; len >= 4; key += 4, len -= 4) {
        uint32_t word;
        std::memcpy(&word, key, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        word = __builtin_bswap32(word);
#endif
        sum += word;
    }
    const auto *p = reinterpret_cast<const unsigned char *>(key);
    uint32_t tail = 0;
    for (size_t k = 0; k < len; ++k) tail |= static_cast<uint32_t>(p[k]) << (8 * k);
    return (sum + tail) % nSlot;
}

int HashLookup(const SzHash *h, const char *key) {
    const SzHashSlot *slots = Slots(h);
    const char *base = Base(h);
    const uint32_t home = HashHome(key, std::strlen(key), h->nSlot);
    uint32_t i = home;
    do {
        const SzHashSlot &s = slots[i];
        if (s.offKey != 0) {
            if (std::strcmp(base + s.offKey, key) == 0) return static_cast<int>(i);
        } else if (s.offValue == 0) {
            return -1;  // never used: the key would have been stored here
        }
        if (++i == h->nSlot) i = 0;
    } while (i != home);
    return -1;
}

}  // namespace xeto::sz

using namespace xeto::sz;

const char *CORASzHashGetValue(const SzHash *pHash, const char *szKey) {
    CORA_CHECK_ARG(((void *)0) != pHash, nullptr);
    CORA_CHECK_ARG(((void *)0) != szKey, nullptr);
    const int slot = HashLookup(pHash, szKey);
    if (slot < 0) return nullptr;
    return Base(pHash) + Slots(pHash)[slot].offValue;
}
