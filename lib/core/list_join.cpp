// Joining the string list into one text with a separator between items,
// into a heap buffer that grows when it is too small. The result counts one
// separator after every item (the last one is cut off again), so callers
// that size buffers from it always have room.
#include <climits>
#include <cstring>

#include "core/list.h"
#include "core/log.h"
#include "core/string_util.h"
#include "sz_block.h"

using namespace xeto::sz;

int CORASzListJoin(const SzList *pList, const char *szSep, char **ppBuf, int *pcbBuf) {
    if (pList == nullptr || szSep == nullptr || ppBuf == nullptr || *ppBuf == nullptr ||
        pcbBuf == nullptr || *pcbBuf < 0) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        XETO_LOG_ERR("Parameter error");
        return -1;
    }
    if (pList->nItem == 0) return 0;

    const uint64_t sepLen = std::strlen(szSep);
    uint64_t need = 1;
    for (uint32_t i = 0; i < pList->nItem; ++i) need += std::strlen(ItemText(pList, i)) + sepLen;
    if (need > INT_MAX) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        XETO_LOG_ERR("Out of memory!!");
        return -1;
    }

    if (need > static_cast<uint64_t>(*pcbBuf)) {
        *ppBuf = static_cast<char *>(CORAReallocf(*ppBuf, need));
        if (*ppBuf == nullptr) {
            *pcbBuf = 0;
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
            XETO_LOG_ERR("Out of memory!!");
            return -1;
        }
        *pcbBuf = static_cast<int>(need);
    }

    char *buf = *ppBuf;
    std::memset(buf, 0, static_cast<size_t>(*pcbBuf));
    size_t at = 0;
    for (uint32_t i = 0; i < pList->nItem; ++i) {
        const char *item = ItemText(pList, i);
        const size_t len = std::strlen(item);
        std::memcpy(buf + at, item, len);
        at += len;
        std::memcpy(buf + at, szSep, sepLen);
        at += sepLen;
    }
    // Cut the last separator off; `at` is need - 1, inside the buffer.
    std::memset(buf + at - sepLen, 0, sepLen + 1);
    return static_cast<int>(need);
}
