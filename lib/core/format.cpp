// Bounded formatting and path joining (see core/format.h).
#include "core/format.h"

#include <cstdio>
#include <cstring>

namespace xeto {

bool FormatV(char *buf, size_t cb, const char *fmt, va_list ap) {
    if (buf == nullptr || cb == 0 || fmt == nullptr) return false;
    const int n = std::vsnprintf(buf, cb, fmt, ap);
    if (n < 0) {
        // On an output error the buffer is emptied, so callers never see partial text.
        buf[0] = '\0';
        return false;
    }
    // Truncation returns false, yet vsnprintf still wrote cb - 1 characters and a terminator; cb 4
    // with "hello" leaves "hel".
    return static_cast<size_t>(n) < cb;
}

bool FormatBuf(char *buf, size_t cb, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const bool ok = FormatV(buf, cb, fmt, ap);
    va_end(ap);
    return ok;
}

namespace {

bool needs_slash(std::string_view dir) {
    // An empty dir gets no slash, so joining "" and "a" gives "a" rather than "/a".
    return !dir.empty() && dir.back() != '/';
}

}  // namespace

bool JoinPathBuf(char *buf, size_t cb, std::string_view dir, std::string_view name) {
    if (buf == nullptr || cb == 0) return false;
    const size_t slash = needs_slash(dir) ? 1 : 0;
    const size_t len = dir.size() + slash + name.size();
    // len excludes the terminator, hence >=; dir "etc" and name "x" give len 5, which needs cb of
    // at least 6.
    if (len >= cb) {
        buf[0] = '\0';
        return false;
    }
    std::memcpy(buf, dir.data(), dir.size());
    if (slash) buf[dir.size()] = '/';
    std::memcpy(buf + dir.size() + slash, name.data(), name.size());
    buf[len] = '\0';
    return true;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
    std::string out;
    // Room for the slash is reserved even when none is added.
    out.reserve(dir.size() + 1 + name.size());
    out.append(dir);
    if (needs_slash(dir)) out.push_back('/');
    out.append(name);
    return out;
}

}  // namespace xeto
