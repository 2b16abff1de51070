// Creation, release and emptying of the one-block string list.
//
// A new list is one zero-filled block: the header, then free space, and at
// the very end a single NUL that every "empty" item points at. Strings are
// later stored downwards from the end, so the first one shares that NUL.
#include <algorithm>
#include <cstdlib>

#include "core/list.h"
#include "core/log.h"
#include "sz_block.h"

using namespace xeto::sz;

SzList *CORASzListAlloc(int cbSize) {
    const uint32_t total =
        std::max<uint32_t>(cbSize > 0 ? static_cast<uint32_t>(cbSize) : 0, kListMinTotal);
    if (total > kMaxBlock) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    auto *l = static_cast<SzList *>(std::calloc(1, total));
    if (l == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    l->cbTotal = total;
    l->nItem = 0;
    l->cbFree = total - kListHeader;
    l->sortMode = CORA_SZLIST_UNSORTED;
    l->offStrLow = total;
    l->offEmpty = total - 1;
    return l;
}

void CORASzListFree(SzList *pList) {
    std::free(pList);
}

int CORASzListCount(const SzList *pList) {
    CORA_CHECK_ARG(((void *)0) != pList, -1);
    return static_cast<int>(pList->nItem);
}

void CORASzListClear(SzList *pList) {
    CORA_CHECK_ARG(((void *)0) != pList, );
    pList->nItem = 0;
    pList->cbFree = pList->cbTotal - kListHeader;
    pList->offStrLow = pList->cbTotal;
    Base(pList)[pList->offEmpty] = '\0';
}
