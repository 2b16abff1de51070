// Removal of one key from the string hash, and enumeration of its keys.
// A removed entry leaves a tombstone (value set, key cleared) so that keys
// stored past it by probing are still found; its strings stay in the block
// until the hash is rebuilt or cleared.
#include "core/hash.h"
#include "core/list.h"
#include "core/log.h"
#include "sz_block.h"

using namespace xeto::sz;

const char *CORASzHashRemoveKey(SzHash *pHash, const char *szKey) {
    CORA_CHECK_ARG(((void *)0) != pHash, nullptr);
    CORA_CHECK_ARG(((void *)0) != szKey, nullptr);
    const int slot = HashLookup(pHash, szKey);
    if (slot < 0) return nullptr;
    SzHashSlot &s = Slots(pHash)[slot];
    s.offKey = 0;
    pHash->nItem -= 1;
    return Base(pHash) + s.offValue;
}

int CORASzHashEnumKey(const SzHash *pHash, SzList **ppList) {
    CORA_CHECK_ARG(((void *)0) != pHash, -1);
    if (pHash->nItem == 0) return 0;
    const SzHashSlot *slots = Slots(pHash);
    int n = 0;
    for (uint32_t i = 0; i < pHash->nSlot; ++i) {
        if (slots[i].offKey == 0) continue;
        if (ppList != nullptr && CORASzListPush(ppList, Base(pHash) + slots[i].offKey) < 0) {
            return -1;
        }
        ++n;
    }
    return n;
}
