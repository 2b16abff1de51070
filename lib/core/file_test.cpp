// Small file operations of the configuration code: create if missing, the
// regular-file and absolute-directory tests, a new temporary file, removal.
#include "core/file_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/log.h"

int CORAFileTouch(const char *path) {
    if (path == nullptr) {
        XETO_LOG_ERR("Bad parameters");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    // Only a path that is not already a regular file reaches fopen, so an existing file's contents
    // are never truncated by mode "w".
    if (CORAFileIsRegular(path)) return 0;
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        // Unlike the null case, this failure sets no error record; errno appears only in the log
        // line.
        XETO_LOG_ERR("file exist: %s, errno=%m", path);
        return -1;
    }
    std::fclose(f);
    return 0;
}

int CORAFileIsRegular(const char *path) {
    if (path == nullptr) return 0;
    struct stat st;
    return (stat(path, &st) == 0 && S_ISREG(st.st_mode)) ? 1 : 0;
}

int CORAFileCheckDir(const char *path) {
    // The path must be absolute and longer than one character, so "/" itself is rejected and
    // returns 0, the same value as a missing directory.
    if (path == nullptr || std::strlen(path) <= 1 || path[0] != '/') {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        XETO_LOG_ERR("Parameters error. " XETO_ERR_FMT, XETO_ERR_ARGS);
        return 0;
    }
    struct stat st;
    return (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) ? 1 : 0;
}

FILE *CORAFileTempfileOpen(char *szTemplate) {
    if (szTemplate == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // mkstemp fills in the trailing XXXXXX of the caller's buffer in place, so on success
    // szTemplate names the created file.
    const int fd = mkstemp(szTemplate);
    if (fd < 0) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return nullptr;
    }
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        // Closing the descriptor and unlinking the name leave no stray temporary file when fdopen
        // fails.
        close(fd);
        unlink(szTemplate);
        return nullptr;
    }
    return f;
}

int CORAFileUnlink(const char *path) {
    CORA_CHECK_ARG(nullptr != path, -1);
    // Returns unlink's own result: 0, or -1 with errno set.
    return unlink(path);
}
