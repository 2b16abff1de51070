// Binary ring logs for tests (see the header).
#include "support/event_log_builder.h"

#include <stdexcept>

namespace xeto::test {

namespace {

// Writes the low 16 bits low byte first. A value above 0xffff throws instead of being cut short,
// so a record whose texts and arguments together pass 65511 bytes cannot get a wrapped length
// field.
void put16(std::string *s, uint32_t v) {
    if (v > 0xffff) throw std::length_error("a ring log field holds 16 bits");
    s->push_back(static_cast<char>(v & 0xff));
    s->push_back(static_cast<char>(v >> 8));
}

void put32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string EncodeEventRecord(const EventRecord &r) {
    std::string tail = r.text1 + r.text2;
    for (const std::string &a : r.args) tail += a;
    std::string s;
    // The fixed part is 24 bytes: length, level, time, the two text lengths and id take 16, and
    // the four argument lengths take 8. With text1 "ab" and nothing else, the field reads 26.
    put16(&s, static_cast<uint32_t>(24 + tail.size()));
    put16(&s, r.level);
    put32(&s, static_cast<uint32_t>(r.time));
    put16(&s, static_cast<uint32_t>(r.text1.size()));
    put16(&s, static_cast<uint32_t>(r.text2.size()));
    put32(&s, r.id);
    // Every one of the four argument lengths is written, an empty argument as 0, so the fixed part
    // stays 24 bytes.
    for (const std::string &a : r.args) put16(&s, static_cast<uint32_t>(a.size()));
    return s + tail;
}

std::string EncodeEventRecords(const std::vector<EventRecord> &records) {
    std::string s;
    for (const EventRecord &r : records) s += EncodeEventRecord(r);
    return s;
}

std::string RingLogFile(int32_t oldest, int32_t next, const std::string &area) {
    // The explicit length keeps exactly 8 header bytes, so the two offsets land at 8 and 12 and
    // `area` at 16.
    std::string s("RINGLOG1", 8);
    put32(&s, static_cast<uint32_t>(oldest));
    put32(&s, static_cast<uint32_t>(next));
    return s + area;
}

std::string LinearLog(const std::vector<EventRecord> &records) {
    const std::string area = EncodeEventRecords(records);
    // With no records, oldest and next are both 16.
    return RingLogFile(16, static_cast<int32_t>(16 + area.size()), area);
}

std::string WrappedLog(const std::vector<EventRecord> &older, const std::vector<EventRecord> &newer,
                       const std::string &stale, const std::string &tail) {
    const std::string first = EncodeEventRecords(newer);
    // Worked example: if `newer` encodes to 40 bytes and `stale` is 10, next is 56 and oldest is
    // 66, the first byte of `older`.
    const auto next = static_cast<int32_t>(16 + first.size());
    const auto oldest = static_cast<int32_t>(next + stale.size());
    return RingLogFile(oldest, next, first + stale + EncodeEventRecords(older) + tail);
}

}  // namespace xeto::test
