// Line-level pieces of the configuration files, shared by the file units of
// the platform library, the task scheduler and the flash layout reader: the
// line parser of the key-value reader and the safe rewrite (temporary file
// beside the target, flush, fsync, owner and mode, rename).
//
// The helpers return error codes instead of setting the error record, so
// that the operation that calls them records the failure with its own unit
// name and line.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "core/line_reader.h"
#include "core/raii.h"

namespace xeto::file {

// ---- parsing ------------------------------------------------------------------

// The characters trimming removes: tab, line feed, carriage return, space.
constexpr bool IsTrimSpace(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// Trimming of the key-value reader: drops leading and trailing trim spaces,
// then one pair of enclosing double quotes (two distinct characters).
std::string_view Trim(std::string_view s);

// A line whose first character is '#' or ';' is a comment.
constexpr bool IsComment(std::string_view line) {
    return !line.empty() && (line.front() == '#' || line.front() == ';');
}

// The text up to the first NUL: what a C-string reading of the line sees.
std::string_view CText(std::string_view line);

// The untrimmed key text of a line: the first non-empty piece when the line
// is split at '=' (so "=k=v" gives "k"; a line without '=' gives the whole
// line). False when there is none.
[[nodiscard]] bool RawKey(std::string_view line, std::string_view *key);

// True when the line is not a comment and its trimmed key equals `key`.
[[nodiscard]] bool HoldsKey(std::string_view line, std::string_view key);

// The trimmed text after the first '='. False when the line has no value:
// it holds no '=', or nothing at all but its line feed follows the '='.
[[nodiscard]] bool Value(std::string_view line, std::string_view *value);

// Splits at the first '=' into a trimmed key and a trimmed value. False when
// there is no '=' or the key is empty.
[[nodiscard]] bool SplitPair(std::string_view line, std::string_view *key, std::string_view *value);

// The name of a section header line: the text between the first '[' and
// the last ']' of the trimmed line. False when the line holds no such pair.
[[nodiscard]] bool HeaderName(std::string_view line, std::string_view *name);

// True when text appended after `last_line` (the file's last line as read,
// empty for an empty file) would continue it, because it lacks a line feed.
constexpr bool EndsWithoutNewline(std::string_view last_line) {
    return !last_line.empty() && last_line.back() != '\n';
}

// ---- the safe rewrite -------------------------------------------------------------

// Rewrites a file through a temporary file "<target>.XXXXXX" beside it. The
// target is replaced by one rename on Commit(); on every failure, and when
// the object goes away uncommitted, the temporary file is removed and the
// target is left as it was.
class SafeRewrite {
  public:
    explicit SafeRewrite(const char *target) : target_(target) {}

    // Opens the target for reading. False when it cannot be opened; errno
    // tells why.
    bool Open();
    FILE *In() const { return in_.get(); }

    // Reads the open target's status (0x2700) and refuses a directory
    // (0x0900). 0 or the error code.
    int Stat();
    // Creates the temporary file beside the target with a write stream on
    // it (0x0900). 0 or the error code.
    int CreateTemp();
    // Stat() then CreateTemp().
    int Begin();
    // For a target that does not exist yet: the new file will get `mode` and
    // the process's user and group. Creates the temporary file as above.
    int BeginNew(mode_t mode);

    FILE *Out() const { return tmp_.get(); }
    // Writes all bytes; false on a short write.
    bool Write(std::string_view bytes);

    // Flushes (0x0B00), syncs and gives the temporary file the target's
    // owner, group and mode (0x0B00), closes it (0x0B00) and renames it over
    // the target (0x2800). 0 or the error code.
    int Commit();
    // Drops the temporary file now; the target is not touched.
    void Discard() { tmp_.discard(); }

    // The end of every rewrite that copied the target through `reader`: a
    // read that stopped before the end fails with `readFailureCode` (the
    // code differs per operation) and leaves the target as it was; otherwise
    // the temporary file replaces the target (Commit) when `replace`, or is
    // dropped when the rewrite changed nothing. 0 or the error code.
    int Finish(const LineReader &reader, int readFailureCode, bool replace = true);

  private:
    const char *target_;
    UniqueFile in_;
    TempFile tmp_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mode_t mode_ = 0;
};

// A hash made inside an operation, freed on every path.
struct HashGuard {
    HashGuard() = default;
    HashGuard(const HashGuard &) = delete;
    HashGuard &operator=(const HashGuard &) = delete;
    ~HashGuard() { CORASzHashFree(p); }
    SzHash *p = nullptr;
};

// Formats one entry line with a caller's format ("%s=%s\n" and the like)
// into `out`. False when formatting fails.
[[nodiscard]] bool FormatEntry(const char *format, const char *key, const char *value,
                               std::string *out);

// Creates the missing file `path` directly (no temporary file) and writes
// `text` to it, flushed and synced. With `exclusive` the file is created only
// if it still does not exist, so a file that appeared meanwhile is never
// truncated; a failed write then removes the half-written file again.
// Returns 0; 1 when the file exists after all (the caller rewrites it
// instead); -1 with *code set to 0x0900 (cannot create) or 0x0B00 (write,
// flush, sync or close failed).
[[nodiscard]] int CreateWithText(const char *path, std::string_view text, bool exclusive,
                                 int *code);

}  // namespace xeto::file
