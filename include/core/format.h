// Bounded formatting and path joining: the one way every path, command line
// and message is put into a fixed buffer. A text that does not fit is never
// cut silently: the call answers false and the caller fails (with 0x0100 where
// it reports through the error record).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace xeto {

// vsnprintf into `buf` of `cb` bytes; true when the whole text fit. On false
// the buffer holds a terminated prefix (or is empty when `cb` is 0).
[[nodiscard]] bool FormatV(char *buf, size_t cb, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
[[nodiscard]] bool FormatBuf(char *buf, size_t cb, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// FormatBuf into an array, its size taken from the type.
template <size_t N>
[[nodiscard]] bool FormatInto(char (&out)[N], const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
template <size_t N>
bool FormatInto(char (&out)[N], const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const bool ok = FormatV(out, N, fmt, ap);
    va_end(ap);
    return ok;
}

// "dir/name" into `buf`: one '/' between the two (none added when `dir`
// already ends in one or is empty). False when it does not fit.
[[nodiscard]] bool JoinPathBuf(char *buf, size_t cb, std::string_view dir, std::string_view name);
template <size_t N>
[[nodiscard]] bool JoinPath(char (&out)[N], std::string_view dir, std::string_view name) {
    return JoinPathBuf(out, N, dir, name);
}
// The same join as a string, for code that is not bound to a buffer size.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace xeto
