// The binary ring logs of older builds and their conversion to text logs.
//
// A ring log file (little-endian): 8 bytes the conversion does not read,
// the offset of the oldest record (A, signed 32 bits), the offset where the
// next record would go (B), then the record area from offset 16. Live
// records run from A up to B; when A > B the log has wrapped and they run
// from A to the end of the record chain (the end of the file or a record
// length of 0), then from 16 up to B. A record: its length L (2 bytes,
// including this field; 0 ends the chain, 1 ends the log), the level
// (2: 3 error, 2 warning, else information), the time (signed 32-bit
// seconds since 1970), the lengths of text 1 and text 2 (2 each), the
// event id (4), the lengths of arguments 1 to 4 (2 each), then the texts
// and the arguments back to back without terminators.
//
// A text line: level word, local time, text 2 and the event's message from
// the catalogue of the language, with "@1" to "@4" replaced by the record's
// arguments: "%s\t%s\t%s:\t%s\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include "core/sz_hash.h"

namespace xeto::eventlog {

inline constexpr size_t kFileHeaderSize = 16;
inline constexpr size_t kRecordHeaderSize = 24;

// The record header as stored (after its 2-byte length field).
#pragma pack(push, 1)
struct RecordHead {
    uint16_t level;
    int32_t time;
    uint16_t cbText1;
    uint16_t cbText2;
    uint32_t eventId;
    uint16_t cbArg[4];
};
#pragma pack(pop)
static_assert(sizeof(RecordHead) == kRecordHeaderSize - 2, "record header after the length");
static_assert(offsetof(RecordHead, eventId) == 10 && offsetof(RecordHead, cbArg) == 14,
              "field offsets of the stored record, less its length field");

// Message templates of one language, read section by section from the
// catalogue file and kept for the life of the object.
class Catalogue {
  public:
    explicit Catalogue(const char *path) : path_(path) {}
    ~Catalogue();
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;

    // The message of `eventId` with its arguments in place, into `out`;
    // false (out empty) when the event has no usable template. An id that
    // is not in the catalogue is logged once and then answered from memory.
    bool Render(uint32_t eventId, const std::string_view args[4], std::string *out);

  private:
    const char *Template(uint32_t eventId);

    std::string path_;
    SzHash *hash_ = nullptr;
};

// Appends the text line of one record body (the record without its length
// field) to `line`; false, with nothing appended, when the body is too
// short for its header and texts or the event has no message.
bool RenderRecord(std::span<const uint8_t> body, Catalogue *catalogue, std::string *line);

// What a conversion got to.
struct ConvertResult {
    bool headerRead = false;   // the offsets of the header were read
    uint64_t records = 0;      // records read whole
    uint64_t lines = 0;        // text lines written
    bool writeFailed = false;  // a line could not be written
};

// Streams the live records of the ring log `in`, oldest first, into the
// text log `out`. Damage (a torn record, a cut file, bad offsets) ends the
// part of the ring being read; every record before it is written.
ConvertResult ConvertRingLog(FILE *in, FILE *out, Catalogue *catalogue);

}  // namespace xeto::eventlog
