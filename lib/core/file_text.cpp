// Shared machinery of the configuration-file units: the line grammar of the
// key-value reader, a getline-based line reader, and the safe rewrite that
// replaces a file only by renaming a fully written and synced temporary file
// over it.
//
// These helpers do not set the error record; they hand the error code back
// so the calling operation records it with its own unit name.
#include "core/file_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <new>

#include "core/error.h"
#include "core/io.h"

namespace xeto::file {

namespace {
// Temporary path buffer of a rewrite: "<target>.XXXXXX" must fit in it.
constexpr size_t kTempPathMax = 4096;
constexpr char kTempSuffix[] = ".XXXXXX";
}  // namespace

std::string_view Trim(std::string_view s) {
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && IsTrimSpace(s[begin])) ++begin;
    while (end > begin && IsTrimSpace(s[end - 1])) --end;
    // One pair of enclosing quotes, and only when they are two characters.
    if (end - begin >= 2 && s[begin] == '"' && s[end - 1] == '"') {
        ++begin;
        --end;
    }
    return s.substr(begin, end - begin);
}

std::string_view CText(std::string_view line) {
    const void *nul = std::memchr(line.data(), '\0', line.size());
    if (nul == nullptr) return line;
    return line.substr(0, static_cast<size_t>(static_cast<const char *>(nul) - line.data()));
}

bool RawKey(std::string_view line, std::string_view *key) {
    size_t pos = 0;
    for (;;) {
        const size_t eq = line.find('=', pos);
        const size_t end = eq == std::string_view::npos ? line.size() : eq;
        if (end > pos) {
            *key = line.substr(pos, end - pos);
            return true;
        }
        if (eq == std::string_view::npos) return false;
        pos = eq + 1;
    }
}

bool HoldsKey(std::string_view line, std::string_view key) {
    if (IsComment(line)) return false;
    std::string_view raw;
    if (!RawKey(line, &raw)) return false;
    return Trim(raw) == key;
}

bool Value(std::string_view line, std::string_view *value) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view rest = line.substr(eq + 1);
    // "key=" and its line end: no value. "key=""" or "key= " has one.
    if (rest.empty() || rest == "\n") return false;
    *value = Trim(rest);
    return true;
}

bool SplitPair(std::string_view line, std::string_view *key, std::string_view *value) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    *key = Trim(line.substr(0, eq));
    if (key->empty()) return false;
    *value = Trim(line.substr(eq + 1));
    return true;
}

bool SafeRewrite::Open() {
    in_.reset(std::fopen(target_, "re"));
    return static_cast<bool>(in_);
}

int SafeRewrite::Stat() {
    struct stat st;
    if (::fstat(fileno(in_.get()), &st) != 0) return CORA_ERR_FSTAT;
    if (S_ISDIR(st.st_mode)) return CORA_ERR_OPEN;
    uid_ = st.st_uid;
    gid_ = st.st_gid;
    mode_ = st.st_mode & 0xFFF;
    return 0;
}

int SafeRewrite::CreateTemp() {
    const size_t len = std::strlen(target_);
    if (len + sizeof kTempSuffix > kTempPathMax) {
        errno = ENAMETOOLONG;
        return CORA_ERR_OPEN;
    }
    try {
        std::string pattern;
        pattern.reserve(len + sizeof kTempSuffix);
        pattern.append(target_, len).append(kTempSuffix);
        if (!tmp_.create(pattern)) return CORA_ERR_OPEN;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return CORA_ERR_OPEN;
    }
    return 0;
}

int SafeRewrite::Begin() {
    const int code = Stat();
    return code != 0 ? code : CreateTemp();
}

int SafeRewrite::BeginNew(mode_t mode) {
    uid_ = ::geteuid();
    gid_ = ::getegid();
    mode_ = mode;
    return CreateTemp();
}

bool SafeRewrite::Write(std::string_view bytes) {
    return bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), tmp_.get()) == bytes.size();
}

int SafeRewrite::Commit() {
    FILE *out = tmp_.get();
    // A full file system often shows only when the buffer is written out.
    if (std::fflush(out) != 0) return CORA_ERR_WRITE;
    const int fd = fileno(out);
    // Owner before mode: changing the owner may clear set-id bits. Both
    // before the sync, so the new inode reaches the disk complete.
    if (::fchown(fd, uid_, gid_) != 0 || ::fchmod(fd, mode_) != 0 || ::fsync(fd) != 0) {
        return CORA_ERR_WRITE;
    }
    if (tmp_.close() != 0) return CORA_ERR_WRITE;
    if (tmp_.commit(target_) != 0) return CORA_ERR_RENAME;
    in_.reset();
    return 0;
}

int SafeRewrite::Finish(const LineReader &reader, int readFailureCode, bool replace) {
    if (reader.Failed()) return readFailureCode;
    if (replace) return Commit();
    Discard();
    return 0;
}

bool HeaderName(std::string_view line, std::string_view *name) {
    const std::string_view header = Trim(line);
    const size_t open = header.find('[');
    const size_t close = header.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
        return false;
    }
    *name = header.substr(open + 1, close - open - 1);
    return true;
}

bool FormatEntry(const char *format, const char *key, const char *value, std::string *out) {
    char small[256];
    const int n = std::snprintf(small, sizeof small, format, key, value);
    if (n < 0) return false;
    try {
        if (static_cast<size_t>(n) < sizeof small) {
            out->assign(small, static_cast<size_t>(n));
            return true;
        }
        out->assign(static_cast<size_t>(n) + 1, '\0');
        if (std::snprintf(out->data(), out->size(), format, key, value) != n) return false;
        out->resize(static_cast<size_t>(n));
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

int CreateWithText(const char *path, std::string_view text, bool exclusive, int *code) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    UniqueFd fd(XETO_RETRY_EINTR(::open(path, flags, 0666)));
    if (!fd) {
        if (exclusive && errno == EEXIST) return 1;
        *code = CORA_ERR_OPEN;
        return -1;
    }
    bool ok = xeto::WriteFull(fd.get(), text.data(), text.size());
    ok = ok && ::fsync(fd.get()) == 0;
    ok = fd.reset() == 0 && ok;
    if (!ok) {
        // Only a file this call made itself is taken away again.
        if (exclusive) ::unlink(path);
        *code = CORA_ERR_WRITE;
        return -1;
    }
    return 0;
}

}  // namespace xeto::file
