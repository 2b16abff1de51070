// Owning wrappers for the C resources the library and the updater hold:
// descriptors, stdio streams, malloc'd blocks. Move-only; destructors accept
// an empty wrapper and never throw. Kept in one header so every unit closes
// its resources the same way.
#pragma once

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <utility>

// Repeats a system call while it fails with EINTR.
#define XETO_RETRY_EINTR(expr)                      \
    ({                                              \
        decltype(expr) xeto_rc_;                    \
        do {                                        \
            xeto_rc_ = (expr);                      \
        } while (xeto_rc_ == -1 && errno == EINTR); \
        xeto_rc_;                                   \
    })

namespace xeto {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&o) noexcept : fd_(o.release()) {}
    UniqueFd &operator=(UniqueFd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor now; returns close()'s result (0 when empty).
    int reset(int fd = -1) {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = fd;
        return rc;
    }

  private:
    int fd_ = -1;
};

class UniqueFile {
  public:
    UniqueFile() = default;
    explicit UniqueFile(FILE *f) : f_(f) {}
    UniqueFile(UniqueFile &&o) noexcept : f_(o.release()) {}
    UniqueFile &operator=(UniqueFile &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFile(const UniqueFile &) = delete;
    UniqueFile &operator=(const UniqueFile &) = delete;
    ~UniqueFile() { reset(); }

    FILE *get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    FILE *release() { return std::exchange(f_, nullptr); }
    // Closes the stream now; returns fclose()'s result (0 when empty).
    int reset(FILE *f = nullptr) {
        int rc = 0;
        if (f_) rc = std::fclose(f_);
        f_ = f;
        return rc;
    }

  private:
    FILE *f_ = nullptr;
};

// A block from malloc, released with free.
template <typename T>
class UniqueMalloc {
  public:
    UniqueMalloc() = default;
    explicit UniqueMalloc(T *p) : p_(p) {}
    UniqueMalloc(UniqueMalloc &&o) noexcept : p_(o.release()) {}
    UniqueMalloc &operator=(UniqueMalloc &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueMalloc(const UniqueMalloc &) = delete;
    UniqueMalloc &operator=(const UniqueMalloc &) = delete;
    ~UniqueMalloc() { reset(); }

    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T *release() { return std::exchange(p_, nullptr); }
    void reset(T *p = nullptr) {
        std::free(p_);
        p_ = p;
    }

  private:
    T *p_ = nullptr;
};

}  // namespace xeto

#include <string>

namespace xeto {

// A temporary file made with mkstemp, with a write stream on it, that
// removes itself unless it was committed (renamed over its target). Used by
// every safe rewrite: whatever fails, no temporary file is left behind.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() { discard(); }

    // Creates a unique file from `pattern` (ending in "XXXXXX", mode 0600) and
    // opens a write stream on it. False with errno set on failure; nothing is
    // left behind then. Throws only std::bad_alloc.
    bool create(const std::string &pattern) {
        discard();
        path_ = pattern;
        const int fd = ::mkstemp(path_.data());
        if (fd < 0) {
            path_.clear();
            return false;
        }
        f_ = ::fdopen(fd, "w");
        if (f_ == nullptr) {
            const int saved = errno;
            ::close(fd);
            ::unlink(path_.c_str());
            path_.clear();
            errno = saved;
            return false;
        }
        return true;
    }

    FILE *get() const { return f_; }
    const std::string &path() const { return path_; }
    explicit operator bool() const { return !path_.empty(); }

    // Closes the stream, keeping the file; returns fclose()'s result.
    int close() {
        int rc = 0;
        if (f_ != nullptr) rc = std::fclose(f_);
        f_ = nullptr;
        return rc;
    }

    // Renames the (closed) file over `target`; on success the wrapper lets go
    // of it. Returns rename()'s result.
    int commit(const char *target) {
        if (path_.empty() || f_ != nullptr) {
            errno = EINVAL;
            return -1;
        }
        const int rc = std::rename(path_.c_str(), target);
        if (rc == 0) path_.clear();
        return rc;
    }

    // Closes and removes the file now; nothing happens when it is empty or
    // committed. Keeps errno.
    void discard() {
        const int saved = errno;
        close();
        if (!path_.empty()) ::unlink(path_.c_str());
        path_.clear();
        errno = saved;
    }

  private:
    std::string path_;
    FILE *f_ = nullptr;
};

}  // namespace xeto
