// Shell quoting and the bounded command-line builder.
//
// Every value is wrapped in single quotes, inside which the shell gives no
// character a meaning; a single quote itself is written as '\'' (close the
// quote, an escaped quote, open again). That form is the same for every
// POSIX shell and needs no list of "safe" characters that could be wrong.
#include "core/shell_quote.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/log.h"

namespace xeto {

namespace {

// Bytes of the quoted word of `value`, without the NUL.
size_t quoted_length(std::string_view value) {
    size_t n = 2;
    for (char c : value) n += (c == '\'') ? 4 : 1;
    return n;
}

}  // namespace

bool ShellQuote(std::string_view value, char *out, size_t cbOut) noexcept {
    if (out == nullptr || cbOut == 0) return false;
    out[0] = '\0';
    if (value.find('\0') != std::string_view::npos) return false;
    if (quoted_length(value) + 1 > cbOut) return false;

    size_t o = 0;
    out[o++] = '\'';
    for (char c : value) {
        if (c == '\'') {
            std::memcpy(out + o, "'\\''", 4);
            o += 4;
        } else {
            out[o++] = c;
        }
    }
    out[o++] = '\'';
    out[o] = '\0';
    return true;
}

ShellCommand::ShellCommand(size_t limit) noexcept : limit_(limit < kMaxLimit ? limit : kMaxLimit) {
    buf_[0] = '\0';
    if (limit_ == 0) ok_ = false;
}

ShellCommand::ShellCommand(std::string_view program, size_t limit) noexcept : ShellCommand(limit) {
    Raw(program);
}

void ShellCommand::fail() noexcept {
    if (ok_) {
        XETO_LOG_ERR("command line does not fit in %zu bytes", limit_);
    }
    ok_ = false;
    len_ = 0;
    buf_[0] = '\0';
}

ShellCommand &ShellCommand::Raw(std::string_view text) noexcept {
    if (!ok_) return *this;
    if (text.find('\0') != std::string_view::npos || len_ + text.size() + 1 > limit_) {
        fail();
        return *this;
    }
    std::memcpy(buf_ + len_, text.data(), text.size());
    len_ += text.size();
    buf_[len_] = '\0';
    return *this;
}

ShellCommand &ShellCommand::Rawf(const char *fmt, ...) noexcept {
    if (!ok_) return *this;
    if (fmt == nullptr) {
        fail();
        return *this;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf_ + len_, limit_ - len_, fmt, ap);
    va_end(ap);
    if (n < 0 || len_ + static_cast<size_t>(n) + 1 > limit_) {
        fail();
        return *this;
    }
    len_ += static_cast<size_t>(n);
    return *this;
}

ShellCommand &ShellCommand::Arg(std::string_view value) noexcept {
    if (!ok_) return *this;
    if (!ShellQuote(value, buf_ + len_, limit_ - len_)) {
        fail();
        return *this;
    }
    len_ += std::strlen(buf_ + len_);
    return *this;
}

}  // namespace xeto
