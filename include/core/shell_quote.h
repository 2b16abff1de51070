// The one place where shell command lines are built.
//
// Many operations of the updater and the library run a command line through
// "/bin/sh -c". Paths from the command line or the package and names from
// configuration files end up in those lines; each such value is quoted here
// so that a space, a quote, ';', '|', '&', '$(...)', a backtick or a line
// feed stays data and never becomes shell syntax. Fixed literals of the code
// (program paths, options, redirections) are written as they are.
//
// Quoting makes a value one shell word; it does not stop the program that
// receives it from reading a leading '-' as an option. Where a value may
// start with '-', put "--" before it if the program supports that, or make
// the path absolute.
#pragma once

#include <cstddef>
#include <string_view>

namespace xeto {

// Writes `value` into `out` (cbOut bytes) as one single-quoted shell word,
// NUL-terminated: every "'" becomes "'\''" ("it's" -> 'it'\''s', "" -> '').
// Returns false, with `out` holding "" (when cbOut > 0), when the quoted word
// and its NUL do not fit or when `value` holds a NUL byte, which no shell
// word can carry.
[[nodiscard]] bool ShellQuote(std::string_view value, char *out, size_t cbOut) noexcept;

// A command line assembled from fixed text and quoted values, bounded by
// the caller's buffer rule: the line and its terminating NUL must fit in
// `limit` bytes (at most kMaxLimit), like a snprintf into char[limit]. A
// line that does not fit is refused, never cut: once any piece fails, ok()
// is false, c_str() is null and later pieces are ignored.
//
// Pieces are appended as they are, without separators:
//   xeto::ShellCommand cmd(256);
//   cmd.Raw("/bin/dd if=").Arg(src).Raw(" of=").Arg(dst).Raw(" bs=16384");
//   if (!cmd.ok() || UPDTExecute(cmd.c_str()) != 0) ...
class ShellCommand {
  public:
    static constexpr size_t kMaxLimit = 4096;

    // An empty command line of at most `limit` bytes with its NUL.
    explicit ShellCommand(size_t limit = kMaxLimit) noexcept;
    // A command line that starts with the fixed text `program`.
    explicit ShellCommand(std::string_view program, size_t limit = kMaxLimit) noexcept;

    ShellCommand(const ShellCommand &) = delete;
    ShellCommand &operator=(const ShellCommand &) = delete;

    // Appends fixed text of the code (program, options, spaces, pipes,
    // redirections) unquoted. Never pass a value from outside here.
    ShellCommand &Raw(std::string_view text) noexcept;
    // Appends fixed text formatted printf-style, for numbers of the code
    // ("/dev/mtd%d"). Values from outside go through Arg() instead.
    ShellCommand &Rawf(const char *fmt, ...) noexcept __attribute__((format(printf, 2, 3)));
    // Appends `value` quoted as one shell word (see ShellQuote).
    ShellCommand &Arg(std::string_view value) noexcept;

    // True while every piece has fitted.
    bool ok() const noexcept { return ok_; }
    // The command line; null once a piece did not fit.
    const char *c_str() const noexcept { return ok_ ? buf_ : nullptr; }
    const char *str() const noexcept { return c_str(); }
    // Length of the command line without its NUL (0 when !ok()).
    size_t size() const noexcept { return ok_ ? len_ : 0; }

  private:
    void fail() noexcept;

    char buf_[kMaxLimit];
    size_t len_ = 0;
    size_t limit_;
    bool ok_ = true;
};

}  // namespace xeto
