// The boot partition's checksum file "checksum.xeto" and its check.
//
// One line per file that must be intact:
//
//   CRC SIZE NAME POSITION SAMPLE
//
// CRC and SIZE as "/usr/bin/cksum -o 3" prints them (the POSIX CRC), NAME
// relative to the checked directory, POSITION the file's size plus the offset
// of a four-byte sample, SAMPLE the sum of those four bytes (unsigned). Words
// are separated by blanks; a word longer than its limit is cut there and its
// rest counts as the next word. An optional trailer
//
//   # Xetocksum TOTAL_SIZE TOTAL_POSITION TOTAL_SAMPLE
//
// ends the file; its totals are 32-bit signed sums over the lines above it.
// Devices, FIFOs, symbolic links and empty files have fixed forms (see the
// sample values below). The writer of these files (xeto::cksum::WriteFile,
// behind tools/mkcksum and the package tool) uses the same values and
// XETOCksumSample, so what it writes is what the check expects.
#pragma once

#include "updater/common/context.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

inline constexpr char kCksumFileName[] = "checksum.xeto";
inline constexpr char kCksumOutput[] = "/tmp/cksum.tmp";
inline constexpr char kCksumTrailerTag[] = "Xetocksum";

// Results of the check; 0 means intact.
enum : int {
    XETO_CKSUM_ERR_OPEN = 0x0900,        // checksum file, checked file or cksum output
    XETO_CKSUM_ERR_SHORT_READ = 0x0A00,  // fewer sample bytes than requested
    XETO_CKSUM_ERR_SEEK = 0x2600,        // sample position cannot be reached
    XETO_CKSUM_ERR_STAT = 0x2700,        // a listed file cannot be examined
    XETO_CKSUM_ERR_NO_DIR = 0x3100,      // no directory (or another null argument)
    XETO_CKSUM_ERR_POSITION = 0x3200,    // sample position below the file's size
    XETO_CKSUM_ERR_MISMATCH = 0x3800,    // malformed line, mismatch, no file line
    XETO_CKSUM_ERR_COMMAND = 0x8100,     // the cksum command failed
};

// Fixed sample values of the entries that have no bytes to sample. A real
// sample is a sum of four bytes, at most 4 x 255 = 1020, so none of these
// can be mistaken for one: a file replaced by a device or a FIFO of the same
// name, or emptied, never passes its old line.
inline constexpr int64_t kCksumSampleEmpty = 1021;
inline constexpr int64_t kCksumSampleBlockDevice = 1022;
inline constexpr int64_t kCksumSampleCharDevice = 1023;
inline constexpr int64_t kCksumSampleFifo = 1024;

// Checks directory `szDir` against its "checksum.xeto". With fTrailer a
// trailer line is required. 0 when every file line up to the trailer (or the
// end) matches and there is at least one; otherwise the first failing line's
// code (XETO_CKSUM_ERR_*). Runs "/usr/bin/cksum -o 3" and overwrites
// "/tmp/cksum.tmp" for each file line.
[[nodiscard]] int XETOCksumVerify(const char *szDir, int fTrailer);

// The sample of file `szPath` for sample position `llPosition`: the sum of
// the four bytes at offset position - size (moved back to stay inside the
// file), the fixed value for devices, FIFOs and empty files, the offset
// itself for a symbolic link (not followed). A negative position takes a
// pseudo-random offset. 0 with *pllSample and *pllSize (the low 32 bits of
// the size; 0 for devices and FIFOs) set, or a XETO_CKSUM_ERR_* code.
[[nodiscard]] int XETOCksumSample(const char *szPath, int64_t llPosition, int64_t *pllSample,
                                  int64_t *pllSize);

// 0 when the first two words of "/tmp/cksum.tmp" are exactly `szCrc` and
// `szSize`; XETO_CKSUM_ERR_MISMATCH when not (or the file is empty);
// XETO_CKSUM_ERR_OPEN when it cannot be opened.
[[nodiscard]] int XETOCksumCompare(const char *szCrc, const char *szSize);

namespace xeto::cksum {

inline constexpr size_t kLineMax = 511;   // characters of a line
inline constexpr size_t kNumberMax = 15;  // CRC, size, position, sample, totals, tag
inline constexpr size_t kNameMax = 255;   // file name

struct FileLine {
    char crc[kNumberMax + 1];
    char size[kNumberMax + 1];
    char name[kNameMax + 1];
    char position[kNumberMax + 1];
    char sample[kNumberMax + 1];
};

struct Trailer {
    int64_t totalSize;
    int64_t totalPosition;
    int64_t totalSample;
};

enum class LineKind {
    kEmpty,      // nothing, or only a line feed, in the first column
    kFile,       // five words
    kTrailer,    // '#', the tag and three numbers
    kMalformed,  // a missing word, or a '#' line that is no trailer
};

// Classifies one line as read (at most kLineMax characters, with or without
// its line feed; it ends at the first NUL) and fills `file` or `trailer`.
[[nodiscard]] LineKind ParseLine(std::string_view line, FileLine *file, Trailer *trailer) noexcept;

// A number word as the check reads it: an optional sign and the leading
// digits; 0 when there are none. Words hold at most 15 characters, so the
// value always fits.
[[nodiscard]] int64_t WordNumber(std::string_view word) noexcept;

// Checks one file line; 0 with *pllSize (the size it counts into the
// trailer's total), or a XETO_CKSUM_ERR_* code.
using FileCheck = int (*)(void *ctx, const FileLine &line, int64_t *pllSize);

// The check's walk over an open checksum file: lines in order, `check` for
// each file line, the trailer compared with the 32-bit totals. Returns what
// XETOCksumVerify returns.
[[nodiscard]] int Scan(FILE *f, int fTrailer, FileCheck check, void *ctx) noexcept;

// A 32-bit signed running total, as the trailer carries it: wraps around
// instead of overflowing, the same on every machine.
inline int32_t AddTotal(int32_t total, int64_t value) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(total) + static_cast<uint32_t>(value));
}

// The check of one file line of directory szDir, as XETOCksumVerify makes
// it, with the cksum answer (POSIX CRC and size) computed in this process
// instead of by "/usr/bin/cksum -o 3": for the package tools, which run on
// build hosts whose cksum knows no "-o" (pass it to Scan). 0 with *pllSize,
// or a XETO_CKSUM_ERR_* code.
[[nodiscard]] int CheckLineInProcess(const char *szDir, const FileLine &line,
                                     int64_t *pllSize) noexcept;

// The first two words of the appliance's "cksum -o 3" answer for a file:
// the POSIX CRC and the size of a regular file, "0" and "0" for a device or
// a FIFO, "0" and the target's length for a symbolic link (not followed).
struct Answer {
    char crc[kNumberMax + 1];
    char size[kNumberMax + 1];
};

// The POSIX cksum CRC of what `fd` reads up to its end (CRC over the bytes,
// then over the length least significant byte first, complemented), with
// the number of bytes read. False on a read error.
[[nodiscard]] bool PosixCrc(int fd, uint32_t *pCrc, uint64_t *pLength) noexcept;

// Fills `out` with the cksum answer for szPath, computed here. False when
// the file cannot be examined or read, or is too large for a line.
[[nodiscard]] bool AnswerFor(const char *szPath, Answer *out) noexcept;

// Writes the checksum file `szOutput` (replaced atomically, mode 0644) for
// the `count` files `names` of `szDir`, with the trailer when fTrailer.
// True, or false with a one-line reason in `why` (cbWhy bytes).
[[nodiscard]] bool WriteFile(const char *szDir, const char *szOutput, const char *const *names,
                             size_t count, bool fTrailer, char *why, size_t cbWhy) noexcept;

}  // namespace xeto::cksum
