// Binary ring logs of older builds, written for tests: records, wrapped
// and unwrapped rings, and the damage a power cut leaves.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace xeto::test {

struct EventRecord {
    uint16_t level = 1;  // 3 error, 2 warning, else information
    int32_t time = 0;    // seconds since 1970
    std::string text1{};
    std::string text2{};
    uint32_t id = 0;
    std::array<std::string, 4> args{};
};

// The record as stored, its length field first.
std::string EncodeEventRecord(const EventRecord &r);
// Records back to back.
std::string EncodeEventRecords(const std::vector<EventRecord> &records);

// A ring log file: 8 header bytes, the offset of the oldest record, the
// offset of the next one, then `area` from offset 16.
std::string RingLogFile(int32_t oldest, int32_t next, const std::string &area);

// A ring that has not wrapped: its records from 16, `next` just after.
std::string LinearLog(const std::vector<EventRecord> &records);

// A wrapped ring: `newer` from offset 16 up to the next-record offset,
// then `stale` (overwritten leftovers), then `older` from the oldest-record
// offset up to `tail` and the end of the file. Without `stale` the two
// offsets are equal, which reads as a ring that has not wrapped.
std::string WrappedLog(const std::vector<EventRecord> &older, const std::vector<EventRecord> &newer,
                       const std::string &stale = "", const std::string &tail = "");

}  // namespace xeto::test
