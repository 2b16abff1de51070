// Two small log-file operations beside the error record: append one line
// with a sync (the update log must survive a power cut right after an
// update), and empty a log that has grown too large.
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/raii.h"

int CORAErrorLogSet(const char *path, const char *text) {
    if (path == nullptr || text == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFile f(std::fopen(path, "a+"));
    if (!f) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    const size_t len = std::strlen(text);
    if ((len > 0 && std::fwrite(text, 1, len, f.get()) != len) ||
        std::fputc('\n', f.get()) == EOF) {
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    // A write error can surface only when the buffer is flushed.
    if (std::fflush(f.get()) != 0) {
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    fsync(fileno(f.get()));
    if (f.reset() != 0) {
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    return 0;
}

int CORAErrorLogClear(const char *path) {
    if (path == nullptr) return 0;
    xeto::UniqueFile f(std::fopen(path, "w"));
    if (!f) return 0;
    std::fflush(f.get());
    fsync(fileno(f.get()));
    return 0;
}
