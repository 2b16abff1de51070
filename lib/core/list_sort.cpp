// Sorting the string list and switching its sort mode.
//
// Sorting drops the empty items first (they carry no text to order), then
// sorts the item offsets in place; the strings themselves do not move. The
// case-insensitive order is the collation of the upper-cased texts. Texts
// that are not valid UTF-8 cannot be collated; they are placed after all
// valid ones, in byte order, so the order stays a total order.
#include <cstdlib>
#include <cstring>

#include <unicode/ustring.h>

#include "core/list.h"
#include "core/log.h"
#include "core/unicode.h"
#include "sz_block.h"

using namespace xeto::sz;

namespace {

// The block whose items qsort is ordering; qsort passes no context and the
// library is single-threaded.
const SzList *g_sorting = nullptr;

bool valid_utf8(const char *s) {
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromUTF8(nullptr, 0, &len, s, -1, &st);
    return st == U_ZERO_ERROR || st == U_BUFFER_OVERFLOW_ERROR ||
           st == U_STRING_NOT_TERMINATED_WARNING;
}

int by_bytes(const void *a, const void *b) {
    const char *base = Base(g_sorting);
    return std::strcmp(base + *static_cast<const uint32_t *>(a),
                       base + *static_cast<const uint32_t *>(b));
}

int ignoring_case(const void *a, const void *b) {
    const char *base = Base(g_sorting);
    const char *sa = base + *static_cast<const uint32_t *>(a);
    const char *sb = base + *static_cast<const uint32_t *>(b);
    const int r = CORAUnicodeUTF8StrCaseCmp(sa, sb);
    if (r != -2) return r;
    const bool va = valid_utf8(sa);
    const bool vb = valid_utf8(sb);
    if (va != vb) return va ? -1 : 1;
    return std::strcmp(sa, sb);
}

// Removes the empty items, keeping the order of the others.
void compact(SzList *l) {
    uint32_t *items = Items(l);
    uint32_t kept = 0;
    for (uint32_t i = 0; i < l->nItem; ++i) {
        if (items[i] == l->offEmpty) continue;
        items[kept++] = items[i];
    }
    l->cbFree += (l->nItem - kept) * kItemSize;
    l->nItem = kept;
}

}  // namespace

void CORASzListSort(SzList *pList, int mode) {
    CORA_CHECK_ARG(((void *)0) != pList, );
    // Any other value would leave the list claiming an order that searches and
    // sorted inserts cannot honour.
    CORA_CHECK_ARG(CORA_SZLIST_UNSORTED == mode || CORA_SZLIST_SORT_BYTE == mode ||
                       CORA_SZLIST_SORT_CASE == mode, );
    const auto m = static_cast<uint32_t>(mode);
    // A list already kept in this order is not sorted again; one kept in the
    // other order must be, or its binary searches would go wrong.
    if (m != CORA_SZLIST_UNSORTED && m != pList->sortMode) {
        compact(pList);
        g_sorting = pList;
        std::qsort(Items(pList), pList->nItem, kItemSize,
                   m == CORA_SZLIST_SORT_BYTE ? by_bytes : ignoring_case);
        g_sorting = nullptr;
    }
    pList->sortMode = m;
}
