// The line reader (see core/line_reader.h).
#include "core/line_reader.h"

namespace xeto {

// Next reads one line, keeping its '\n', into buf_ and ends it with a NUL. It returns false at end
// of input. Once a line exceeds kMaxLineBytes, memory runs out or the stream errors, failed_ stays
// set and every later call returns false.
bool LineReader::Next() {
    len_ = 0;
    if (failed_) return false;
    size_t n = 0;
    int c = EOF;
    bool fits = true;
    flockfile(f_);
    while ((c = getc_unlocked(f_)) != EOF) {
        if (n == kMaxLineBytes) {
            fits = false;
            break;
        }
        // Room for this byte and the terminating NUL.
        if (n + 2 > cap_) {
            const size_t want = cap_ == 0 ? 128 : cap_ * 2;
            // Capacity doubles from 128 up to kMaxLineBytes + 1, which is enough for at most
            // kMaxLineBytes stored bytes plus the NUL.
            const size_t cap = want < kMaxLineBytes + 1 ? want : kMaxLineBytes + 1;
            char *grown = static_cast<char *>(std::realloc(buf_, cap));
            if (grown == nullptr) {
                fits = false;
                break;
            }
            buf_ = grown;
            cap_ = cap;
        }
        buf_[n++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    const bool error = std::ferror(f_) != 0;
    funlockfile(f_);
    if (!fits || error) {
        failed_ = true;
        return false;
    }
    if (n == 0) return false;
    buf_[n] = '\0';
    len_ = static_cast<ssize_t>(n);
    return true;
}

}  // namespace xeto
