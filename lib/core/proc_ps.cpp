// Process lookups through the appliance's ps.
//
// The listing runs ps piped into grep through the shell and counts the
// matching lines, leaving out the grep and the shell of the search itself.
// The pattern is quoted as one shell word, so a pattern with quotes or
// shell characters is searched for, never run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"

namespace {

constexpr size_t kLineMax = 1024;
constexpr int kAliveSlots = 256;

// Reads one line of at most kLineMax - 1 bytes into `line`; the rest of a
// longer line is skipped so that it is not taken for a line of its own.
bool read_line(FILE *f, char (&line)[kLineMax]) {
    if (std::fgets(line, sizeof line, f) == nullptr) return false;
    if (std::strchr(line, '\n') == nullptr) {
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// Creates `path` empty and new: a stale file or a link planted under the
// predictable name is removed first, and the file is created exclusively.
bool create_fresh(const char *path) {
    unlink(path);
    xeto::UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return static_cast<bool>(fd);
}

int count_matches(const char *szName, int *pids, int cPids) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "/tmp/tempCORAPs%u", static_cast<unsigned>(getpid()));
    if (!create_fresh(tmp)) {
        CORA_ERROR_SET(CORA_ERR_READ);
        return -1;
    }

    xeto::ShellCommand cmd;
    cmd.Raw("/bin/ps -Iwww | /bin/grep ").Arg(szName).Raw(" > ").Raw(tmp).Raw(" 2>&1");
    if (!cmd.ok()) {
        unlink(tmp);
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (system(cmd.c_str()) == -1) {
        // The file stays empty and nothing is counted.
    }

    xeto::UniqueFile f(std::fopen(tmp, "re"));
    if (!f) {
        CORA_ERROR_SET(CORA_ERR_READ);
        unlink(tmp);
        return -1;
    }
    // The search itself: grep's own line and the shell's, which shows the
    // pattern in quotes.
    const std::string self = std::string("grep ") + szName;
    const std::string selfQuoted = std::string("grep '") + szName + "'";

    int count = 0;
    char line[kLineMax];
    while (read_line(f.get(), line)) {
        if (std::strstr(line, self.c_str()) != nullptr ||
            std::strstr(line, selfQuoted.c_str()) != nullptr) {
            continue;
        }
        int pid;
        // A line without a process number (an error message of grep) is
        // no process.
        if (std::sscanf(line, "%d", &pid) != 1) continue;
        if (count < cPids) pids[count] = pid;
        ++count;
    }
    f.reset();
    unlink(tmp);
    return count;
}

}  // namespace

int CORAPs(const char *szName, int *pids, int cPids) {
    CORA_CHECK_ARG(nullptr != szName, -1);
    CORA_CHECK_ARG(0 <= cPids, -1);
    CORA_CHECK_ARG(nullptr != pids || 0 == cPids, -1);
    try {
        return count_matches(szName, pids, cPids);
    } catch (...) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
}

int CORAProcIsProcAlive(const char *szName) {
    if (szName == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return 0;
    }
    int pids[kAliveSlots];
    return CORAPs(szName, pids, kAliveSlots) > 0 ? 1 : 0;
}

int CORAProcIsRunning(const char *szName) {
    CORA_CHECK_ARG(nullptr != szName, 0);
    xeto::ShellCommand cmd;
    cmd.Raw("/bin/ps -I | /bin/grep ").Arg(szName).Raw(" | /bin/grep -v grep");
    if (!cmd.ok()) return 0;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char line[kLineMax] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    pclose(p);
    return (got && std::strstr(line, szName) != nullptr) ? 1 : 0;
}
