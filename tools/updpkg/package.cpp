// Shared pieces of the package tool: platforms and their image names (taken
// from the updater's own patch tables), sizes in the capacity checks' units,
// the archivers as child processes, and the capture of library log lines.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/raii.h"
#include "updater/flash/patch_info.h"
#include "updpkg.h"

namespace updpkg {

namespace {

bool gfVerbose = false;

void open_log(bool fToStderr) {
    closelog();
    openlog("updpkg", fToStderr ? LOG_PERROR : 0, LOG_USER);
    // Quiet unless someone reads the lines: the host's own log has no use
    // for them.
    setlogmask(fToStderr ? LOG_UPTO(LOG_DEBUG) : LOG_MASK(LOG_EMERG));
}

uint64_t gTreeBytes = 0;
int add_file(const char *, const struct stat *st, int flag, FTW *) {
    if (flag == FTW_F && S_ISREG(st->st_mode)) gTreeBytes += static_cast<uint64_t>(st->st_size);
    return 0;
}

}  // namespace

bool ParsePlatform(const std::string &text, Platform *out) {
    if (text == "junior") {
        *out = Platform::kJunior;
    } else if (text == "boot-partition") {
        *out = Platform::kBootPartition;
    } else {
        return false;
    }
    return true;
}

const char *PlatformName(Platform p) {
    return p == Platform::kJunior ? "junior" : "boot-partition";
}

std::vector<std::string> RequiredImages(Platform p) {
    std::vector<std::string> out;
    // The junior update keeps what the flash holds for an image the package
    // does not carry; the boot-partition patch fails without a required one.
    if (p == Platform::kJunior) return out;
    for (const PATCHINFO &row : kXetoBootPatchInfo) {
        if (row.frequired) out.push_back(row.file);
    }
    return out;
}

std::vector<std::string> KnownImages(Platform p) {
    std::vector<std::string> out;
    const PATCHINFO *rows = p == Platform::kJunior ? kJuniorPatchInfo : kXetoBootPatchInfo;
    const int n = p == Platform::kJunior ? kJuniorPatchRows : kXetoBootPatchRows;
    for (int i = 0; i < n; ++i) {
        // The boot loader's configuration and the directory are never
        // shipped: the flash keeps its own.
        if (UPDTIsFixedPartition(rows[i].part) && std::strcmp(rows[i].part, "vendor") != 0) {
            continue;
        }
        out.push_back(rows[i].file);
    }
    return out;
}

int64_t KiB(uint64_t bytes) {
    return static_cast<int64_t>((bytes + 1023) / 1024);
}

bool Run(const std::vector<std::string> &argv, const std::string &in, const std::string &out) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (!in.empty()) {
            const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || dup2(fd, STDIN_FILENO) < 0) _exit(127);
        }
        if (!out.empty()) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(127);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int64_t UnpackedBytes(const std::string &path, bool fGzipToo) {
    // Counted through a pipe: the unpacked archive may be far larger than
    // the room in /tmp.
    for (const char *program : {kXzProgram, "gzip"}) {
        if (std::strcmp(program, "gzip") == 0 && !fGzipToo) break;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return -1;
        }
        if (pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (dup2(fds[1], STDOUT_FILENO) < 0 || devnull < 0 ||
                dup2(devnull, STDERR_FILENO) < 0) {
                _exit(127);
            }
            execlp(program, program, "-dc", "--", path.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        uint64_t total = 0;
        char buf[65536];
        for (;;) {
            const ssize_t n = XETO_RETRY_EINTR(read(fds[0], buf, sizeof buf));
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
        }
        close(fds[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return static_cast<int64_t>(total);
    }
    return -1;
}

uint64_t TreeBytes(const std::string &dir) {
    gTreeBytes = 0;
    nftw(dir.c_str(), add_file, 16, FTW_PHYS);
    return gTreeBytes;
}

void SetVerbose(bool fVerbose) {
    gfVerbose = fVerbose;
    open_log(fVerbose);
}

Capture::Capture() {
    if (gfVerbose) return;  // the lines go to stderr as they come
    std::fflush(stderr);
    char tmpl[] = "/tmp/updpkg-log-XXXXXX";
    fd_ = mkostemp(tmpl, O_CLOEXEC);
    if (fd_ < 0) return;
    unlink(tmpl);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (saved_ < 0 || dup2(fd_, STDERR_FILENO) < 0) return;
    open_log(true);
}

std::vector<std::string> Capture::Lines() {
    std::vector<std::string> lines;
    if (saved_ < 0) return lines;
    open_log(false);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd_, buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    // "updpkg: unit:line text"
    size_t b = 0;
    while (b < text.size()) {
        size_t e = text.find('\n', b);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(b, e - b);
        b = e + 1;
        if (line.rfind("updpkg: ", 0) == 0) line.erase(0, 8);
        // Where a line was written ("unit:123 ", "Function(123): ") says
        // nothing to the reader of a package report.
        const size_t colon = line.find(':');
        const size_t blank = line.find(' ');
        const size_t paren = line.find('(');
        if (colon != std::string::npos && blank != std::string::npos && colon + 1 < blank &&
            line.find_first_not_of("0123456789", colon + 1) == blank) {
            line.erase(0, blank + 1);
        } else if (paren != std::string::npos && paren < blank && paren > 0 &&
                   line.find_first_not_of("0123456789", paren + 1) + 2 == blank &&
                   line.compare(blank - 2, 2, "):") == 0) {
            line.erase(0, blank + 1);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\n')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

Capture::~Capture() {
    if (saved_ >= 0) Lines();
    if (fd_ >= 0) close(fd_);
}

void PrintProblems(const std::vector<Problem> &problems) {
    for (const Problem &p : problems) {
        std::fprintf(stderr, "updpkg: %s: %s\n", p.file.c_str(), p.text.c_str());
    }
}

}  // namespace updpkg
