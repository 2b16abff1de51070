// Growing heap buffers. CORAReallocf never leaks: a failed resize frees the
// old buffer, so callers can assign the result straight back to their
// pointer. CORACheckAndRealloc keeps a buffer and its recorded size in step.
#include <sys/types.h>
#include <cerrno>
#include <cstdlib>

#include "core/log.h"
#include "core/string_util.h"

void *CORAReallocf(void *pData, size_t cbSize) {
    if (cbSize == 0) {
        std::free(pData);
        return nullptr;
    }
    void *p = std::realloc(pData, cbSize);
    if (p == nullptr) std::free(pData);
    return p;
}

int CORACheckAndRealloc(char **ppData, size_t *pcbAlloc, size_t cbNeed) {
    CORA_CHECK_ARG(0 != cbNeed, -1);
    CORA_CHECK_ARG(((void *)0) != ppData, -1);
    CORA_CHECK_ARG(((void *)0) != pcbAlloc, -1);
    if (*ppData == nullptr) {
        *ppData = static_cast<char *>(std::calloc(1, cbNeed));
        if (*ppData == nullptr) {
            const int err = errno;
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
            errno = err;
            XETO_LOG_ERR("NULL == *ppData, NULL == malloc(%zd). errno=%d/%m",
                         static_cast<ssize_t>(cbNeed), err);
            return -1;
        }
        *pcbAlloc = cbNeed;
        return 0;
    }
    CORA_CHECK_ARG(0 != *pcbAlloc, -1);
    if (*pcbAlloc < cbNeed) {
        char *grown = static_cast<char *>(CORAReallocf(*ppData, cbNeed));
        if (grown == nullptr) {
            const int err = errno;
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
            errno = err;
            XETO_LOG_ERR("NULL != *ppData, cbNeed=[%zd] > *pcbAlloc=[%zd]. errno=%d/%m",
                         static_cast<ssize_t>(cbNeed), static_cast<ssize_t>(*pcbAlloc), err);
            // The old buffer is gone: leave no dangling pointer behind.
            *ppData = nullptr;
            *pcbAlloc = 0;
            return -1;
        }
        *ppData = grown;
        *pcbAlloc = cbNeed;
    }
    return 0;
}
