// A line reader over a stdio stream: the one way lines of a text file are
// read, whatever their length.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace xeto {

// Longest line, its line feed included, that any file of the appliance
// holds, with ample room: a longer one (a device, a damaged or hostile file)
// fails the read instead of growing the buffer without end.
inline constexpr size_t kMaxLineBytes = 64 * 1024;
// Longest section header line, its line feed included, that the readers of
// [section] files take; a longer header fails the read of the whole file.
inline constexpr size_t kMaxHeaderLineBytes = 1023;

// Reads a stream line by line, lines of at most kMaxLineBytes.
class LineReader {
  public:
    explicit LineReader(FILE *f) : f_(f) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { std::free(buf_); }

    // Reads the next line, its line feed included. False at end of file or
    // when reading fails, also on a line longer than kMaxLineBytes (then
    // Failed() is true).
    bool Next();
    // The whole line as read, NUL bytes included.
    std::string_view Line() const { return {buf_, static_cast<size_t>(len_)}; }
    // The line as a C string (up to its first NUL byte).
    const char *CStr() const { return buf_; }
    // Reading stopped before the end of the file.
    bool Failed() const { return failed_; }

  private:
    FILE *f_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
    ssize_t len_ = 0;
    bool failed_ = false;
};

}  // namespace xeto
