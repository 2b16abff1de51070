// Reading and removing items of the string list. Removal gives back only the
// 4-byte item slot; the text stays in the block (and readable through the
// returned pointer) until the list is rebuilt or cleared.
#include <cstring>

#include "core/list.h"
#include "core/log.h"
#include "sz_block.h"

using namespace xeto::sz;

const char *CORASzListGet(const SzList *pList, int idx) {
    CORA_CHECK_ARG(((void *)0) != pList, nullptr);
    CORA_CHECK_ARG(0 <= idx && (uint32_t)idx < pList->nItem, nullptr);
    return ItemText(pList, static_cast<uint32_t>(idx));
}

const char *CORASzListRemove(SzList *pList, int idx) {
    CORA_CHECK_ARG(((void *)0) != pList, nullptr);
    CORA_CHECK_ARG(0 <= idx && (uint32_t)idx < pList->nItem, nullptr);
    const auto i = static_cast<uint32_t>(idx);
    const char *text = ItemText(pList, i);
    uint32_t *items = Items(pList);
    std::memmove(items + i, items + i + 1, (pList->nItem - i - 1) * kItemSize);
    pList->nItem -= 1;
    pList->cbFree += kItemSize;
    return text;
}

const char *CORASzListShift(SzList *pList) {
    return CORASzListRemove(pList, 0);
}

const char *CORASzListPop(SzList *pList) {
    CORA_CHECK_ARG(((void *)0) != pList, nullptr);
    return CORASzListRemove(pList, static_cast<int>(pList->nItem) - 1);
}
