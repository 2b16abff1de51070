// Searching the string list: by bytes or ignoring case, by a linear scan of
// an unsorted list or a binary search of a list kept sorted in the matching
// order. A list sorted in one order cannot be searched in the other: the
// binary search would give wrong answers, so that is refused.
#include <cstring>

#include "core/list.h"
#include "core/log.h"
#include "core/unicode.h"
#include "sz_block.h"

namespace xeto::sz {

int Compare(const char *a, const char *b, bool ignoreCase) {
    if (ignoreCase) return CORAUnicodeUTF8StrCaseCmp(a, b);
    const int r = std::strcmp(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool ListBinarySearch(const SzList *l, const char *key, bool ignoreCase, int *pResult) {
    int lo = 0;
    int hi = static_cast<int>(l->nItem) - 1;
    while (hi >= lo) {
        // Both ends stay below 2^31 / 4, so the sum cannot overflow.
        const int mid = (hi + lo) / 2;
        const int r = Compare(key, ItemText(l, static_cast<uint32_t>(mid)), ignoreCase);
        if (r == -2) return false;
        if (r < 0) {
            hi = mid - 1;
        } else if (r > 0) {
            lo = mid + 1;
        } else {
            *pResult = mid;
            return true;
        }
    }
    *pResult = ~lo;
    return true;
}

}  // namespace xeto::sz

using namespace xeto::sz;

namespace {

// Index of the first non-empty item equal to `sz` in an unsorted list; -1
// when absent or when a comparison fails.
int scan(const SzList *l, const char *sz, bool ignoreCase) {
    for (uint32_t i = 0; i < l->nItem; ++i) {
        if (IsEmptyEntry(l, i)) continue;
        const int r = Compare(sz, ItemText(l, i), ignoreCase);
        if (r == -2) return -1;
        if (r == 0) return static_cast<int>(i);
    }
    return -1;
}

int search(const SzList *l, const char *sz, bool ignoreCase) {
    if (l->sortMode == CORA_SZLIST_UNSORTED) return scan(l, sz, ignoreCase);
    int found = -1;
    if (!ListBinarySearch(l, sz, ignoreCase, &found)) return -1;
    return found >= 0 ? found : -1;
}

}  // namespace

int CORASzListFind(const SzList *pList, const char *sz) {
    CORA_CHECK_ARG(((void *)0) != pList, -1);
    CORA_CHECK_ARG(((void *)0) != sz, -1);
    CORA_CHECK_ARG(CORA_SZLIST_SORT_CASE != pList->sortMode, -1);
    return search(pList, sz, false);
}

int CORASzListCaseFind(const SzList *pList, const char *sz) {
    CORA_CHECK_ARG(((void *)0) != pList, -1);
    CORA_CHECK_ARG(((void *)0) != sz, -1);
    CORA_CHECK_ARG(CORA_SZLIST_SORT_BYTE != pList->sortMode, -1);
    return search(pList, sz, true);
}
