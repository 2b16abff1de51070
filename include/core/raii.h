// Owning wrappers for the C resources the library and the updater hold:
// descriptors, stdio streams, malloc'd blocks. Move-only; destructors accept
// an empty wrapper and never throw. Kept in one header so every unit closes
// its resources the same way.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <utility>

// Repeats a system call while it fails with EINTR.
#define XETO_RETRY_EINTR(expr)                          \
    ({                                                  \
        decltype(expr) xeto_rc_;                        \
        do {                                            \
            xeto_rc_ = (expr);                          \
        } while (xeto_rc_ == -1 && errno == EINTR);     \
        xeto_rc_;                                       \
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
