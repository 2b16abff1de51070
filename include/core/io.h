// Whole reads and writes on a descriptor: the one place that loops over short
// transfers and EINTR, so no caller takes a short read or write for a whole one.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace xeto {

// Reads until `cb` bytes are in `buf` or the end of the file. Returns the
// number read (less than `cb` only at the end), or -1 with errno on error.
[[nodiscard]] ssize_t ReadFull(int fd, void *buf, size_t cb);
// Writes all `cb` bytes. True when all were written; false with errno set
// (EIO when the device took nothing).
[[nodiscard]] bool WriteFull(int fd, const void *buf, size_t cb);

}  // namespace xeto
