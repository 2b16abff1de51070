// Formatting into a freshly allocated string, for callers that cannot know
// the length of a path or command in advance. The common case fits the
// first 256 bytes; longer results are formatted a second time into a buffer
// of the exact size.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/raii.h"
#include "core/string_util.h"

namespace {
constexpr size_t kFirstSize = 256;
}  // namespace

char *CORAStrGet(const char *format, ...) {
    CORA_CHECK_ARG(((void *)0) != format, nullptr);
    xeto::UniqueMalloc<char> buf(static_cast<char *>(std::malloc(kFirstSize)));
    if (!buf) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(buf.get(), kFirstSize, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        CORA_ERROR_SET(CORA_ERR_FORMAT_STRING);
        return nullptr;
    }
    if (static_cast<size_t>(n) >= kFirstSize) {
        const size_t size = static_cast<size_t>(n) + 1;
        buf.reset(static_cast<char *>(CORAReallocf(buf.release(), size)));
        if (!buf) {
            va_end(again);
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
            return nullptr;
        }
        const int m = std::vsnprintf(buf.get(), size, format, again);
        if (m < 0 || static_cast<size_t>(m) >= size) {
            va_end(again);
            CORA_ERROR_SET(CORA_ERR_FORMAT_STRING);
            return nullptr;
        }
    }
    va_end(again);
    return buf.release();
}

void CORAStrFree(char *sz) {
    std::free(sz);
}
