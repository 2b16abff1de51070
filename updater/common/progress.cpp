// Progress record and update log. Neither may ever stop a run: every
// failure here is dropped after at most a bounded wait, and callers do not
// look at the results.
#include "updater/common/progress.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/error.h"
#include "core/raii.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;
constexpr off_t kUpdateLogLimit = 10000;
}  // namespace

int UPDTWriteLocked(const char *path, const char *text, int wait) {
    if (path == nullptr || text == nullptr) return -1;
    // Never truncate: a reader must always find a whole record at the start.
    // The file lives in "/tmp": a link planted there is never written through.
    xeto::UniqueFd opened(UPDTOpenRegular(path));
    if (!opened) return -1;
    xeto::UniqueFile f(::fdopen(opened.get(), "r+"));
    if (!f) return -1;
    (void)opened.release();

    const int fd = fileno(f.get());
    int tries = 0;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (!wait || tries >= kLockRetries) return -2;
        ++tries;
        usleep(kLockRetrySleepUs);
    }
    const size_t len = std::strlen(text);
    bool failed = std::fwrite(text, 1, len, f.get()) != len;
    // Flush while still holding the lock so a locking reader sees it whole.
    failed = std::fflush(f.get()) != 0 || failed;
    flock(fd, LOCK_UN);
    failed = f.reset() != 0 || failed;
    return failed ? -3 : 0;
}

int UPDTSetProgress(char stage, int32_t value) {
    char record[20];
    std::snprintf(record, sizeof record, "%c:%d:      ", stage, static_cast<int>(value));
    return UPDTWriteLocked(kProgressFile, record, 1);
}

void UPDTLog(const char *text) {
    if (text == nullptr) return;
    char stamp[64] = {};
    const time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    // Out of memory drops the line, as any other failure to log does.
    try {
        std::string line;
        line.reserve(std::strlen(stamp) + 1 + std::strlen(text));
        line.append(stamp).append(1, '\t').append(text);
        (void)CORAErrorLogSet(kUpdateLogFile, line.c_str());
    } catch (...) {
    }
}

void UPDTLogTrim(void) {
    struct stat st;
    if (stat(kUpdateLogFile, &st) != 0) return;
    if (st.st_size > kUpdateLogLimit) (void)CORAErrorLogClear(kUpdateLogFile);
}
