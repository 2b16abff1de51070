// Writing an image into a flash partition and reading it back for
// comparison, in fixed-size blocks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Copies szSource into the existing szDestination (no creation, no
// truncation: a device) in blocks of cbBlock bytes. A length other than
// cbExpected is logged but not an error. 0, or -1 on a bad argument
// (silently), an open, read, allocation or short-write failure (logged).
[[nodiscard]] int UPDTCopyFile(const char *szSource, const char *szDestination, int64_t cbExpected,
                               size_t cbBlock);

// Compares szImage with the start of szDevice, cbBlock bytes at a time, over
// the image's length. A length other than cbExpected is logged but not an
// error. 0, or -1 on a difference (logged with the offset of the block that
// differs), a short device read, or as UPDTCopyFile.
[[nodiscard]] int UPDTVerifyFile(const char *szImage, const char *szDevice, int64_t cbExpected,
                                 size_t cbBlock);
