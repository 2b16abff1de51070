// Conversion of the binary ring logs of older builds into the text logs
// under /var/log/xetolog (see event_log.h for both formats).
//
// A log is streamed: one record at a time into one buffer that grows to
// the largest record, so a log of any size converts in the same memory.
// The binary log goes only once its text log is whole on disk (written,
// flushed, synced, closed); a log that cannot be converted stays as it is,
// and its partial text file goes, so the next run tries again.
#include "updater/migration/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/file.h"
#include "core/format.h"
#include "core/raii.h"
#include "step_util.h"
#include "updater/migration/steps.h"

namespace xeto::eventlog {

namespace {

constexpr char kEventsCatalogue[] = "/usr/xeto/xetosdk/texts/enu/events";
constexpr int kCatalogueHashSize = 2048;
constexpr uint32_t kSectionMask = 0xfff00000u;

uint16_t le16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

const char *level_word(uint16_t level) {
    switch (level) {
        case 3:
            return "err";
        case 2:
            return "warning";
        default:
            return "info";
    }
}

// Local time of a record as "%Y/%m/%d %H:%M:%S"; consecutive records often
// share their second, so the last one is kept.
class TimeText {
  public:
    const char *Of(int32_t seconds) {
        if (!valid_ || seconds != last_) {
            const time_t t = seconds;
            struct tm tm {};
            if (localtime_r(&t, &tm) == nullptr ||
                std::strftime(text_, sizeof text_, "%Y/%m/%d %H:%M:%S", &tm) == 0) {
                text_[0] = '\0';
            }
            last_ = seconds;
            valid_ = true;
        }
        return text_;
    }

  private:
    char text_[32] = {};
    int32_t last_ = 0;
    bool valid_ = false;
};

// A stored text up to its first zero byte, as the old writer's readers saw it.
std::string_view c_text(const uint8_t *p, size_t cb) {
    const auto *s = reinterpret_cast<const char *>(p);
    const void *zero = std::memchr(s, 0, cb);
    return {s, zero != nullptr ? static_cast<size_t>(static_cast<const char *>(zero) - s) : cb};
}

}  // namespace

Catalogue::~Catalogue() {
    CORASzHashFree(hash_);
}

const char *Catalogue::Template(uint32_t eventId) {
    char key[16];
    char section[16];
    if (!FormatInto(key, "%lX", static_cast<unsigned long>(eventId)) ||
        !FormatInto(section, "%lX", static_cast<unsigned long>(eventId & kSectionMask))) {
        return nullptr;
    }
    if (hash_ == nullptr) {
        hash_ = CORASzHashAlloc(kCatalogueHashSize);
        if (hash_ == nullptr) {
            STEP_LOG_ERR("malloc event hash failed");
            return nullptr;
        }
    }
    if (const char *tmpl = CORASzHashGetValue(hash_, key); tmpl != nullptr) return tmpl;

    // Read the section aside, so that an empty or missing one is told apart
    // from one whose entries are all known already.
    SzHash *read = CORASzHashAlloc(kCatalogueHashSize);
    const int n = read != nullptr ? CORAFileGetSection(path_.c_str(), section, &read) : -1;
    for (int slot = 0, slots = n > 0 ? CORASzHashSlotCount(read) : 0; slot < slots; ++slot) {
        const char *k = CORASzHashSlotKey(read, slot);
        if (k != nullptr && CORASzHashGetValue(hash_, k) == nullptr) {
            (void)CORASzHashSetValue(&hash_, k, CORASzHashSlotValue(read, slot));
        }
    }
    CORASzHashFree(read);
    // Whatever is still missing is remembered as having no message, so an
    // unknown id costs one catalogue read and one log line per run.
    if (n <= 0) {
        STEP_LOG_ERR("section %s not found in %s", section, path_.c_str());
        (void)CORASzHashSetValue(&hash_, key, "");
        return nullptr;
    }
    if (const char *tmpl = CORASzHashGetValue(hash_, key); tmpl != nullptr) return tmpl;
    (void)CORASzHashSetValue(&hash_, key, "");
    STEP_LOG_ERR("event %s not found in %s", key, section);
    return nullptr;
}

bool Catalogue::Render(uint32_t eventId, const std::string_view args[4], std::string *out) {
    out->clear();
    const char *tmpl = Template(eventId);
    if (tmpl == nullptr || *tmpl == '\0') return false;
    for (const char *p = tmpl; *p != '\0'; ++p) {
        if (p[0] == '@' && p[1] >= '1' && p[1] <= '4' && !args[p[1] - '1'].empty()) {
            out->append(args[p[1] - '1']);
            ++p;
        } else {
            out->push_back(*p);
        }
    }
    return true;
}

bool RenderRecord(std::span<const uint8_t> body, Catalogue *catalogue, std::string *line) {
    static constexpr size_t kHead = sizeof(RecordHead);
    if (body.size() < kHead) return false;
    const uint8_t *b = body.data();
    const uint16_t level = le16(b + offsetof(RecordHead, level));
    const auto seconds = static_cast<int32_t>(le32(b + offsetof(RecordHead, time)));
    const uint16_t cbText1 = le16(b + offsetof(RecordHead, cbText1));
    const uint16_t cbText2 = le16(b + offsetof(RecordHead, cbText2));
    const uint32_t eventId = le32(b + offsetof(RecordHead, eventId));
    size_t off = kHead + cbText1;
    if (off + cbText2 > body.size()) return false;
    const std::string_view text2 = c_text(b + off, cbText2);
    off += cbText2;
    std::string_view args[4];
    for (size_t i = 0; i < 4; ++i) {
        const uint16_t cb = le16(b + offsetof(RecordHead, cbArg) + 2 * i);
        if (off + cb > body.size()) return false;
        args[i] = c_text(b + off, cb);
        off += cb;
    }
    static std::string message;
    if (!catalogue->Render(eventId, args, &message) || message.empty()) return false;
    static TimeText time;
    line->append(level_word(level)).append(1, '\t').append(time.Of(seconds)).append(1, '\t');
    line->append(text2).append(":\t").append(message).append(1, '\n');
    return true;
}

ConvertResult ConvertRingLog(FILE *in, FILE *out, Catalogue *catalogue) {
    ConvertResult r;
    uint8_t offsets[8];
    if (fseeko(in, 8, SEEK_SET) != 0 || fread(offsets, 1, 8, in) != 8) return r;
    r.headerRead = true;
    const auto oldest = static_cast<int32_t>(le32(offsets));
    const auto next = static_cast<int32_t>(le32(offsets + 4));

    std::vector<uint8_t> body;
    std::string line;
    // Reads one part of the ring from `start`; false when the whole walk
    // must end (a record length of 1, or the text log cannot be written).
    auto part = [&](int64_t start, bool boundedByNext) {
        if (start < 0 || fseeko(in, start, SEEK_SET) != 0) return true;
        for (int64_t pos = start;;) {
            if (boundedByNext && pos >= next) return true;
            uint8_t cbRecord[2];
            if (fread(cbRecord, 1, 2, in) != 2) return true;
            const uint16_t cb = le16(cbRecord);
            if (cb == 0) return true;
            if (cb == 1) return false;
            const size_t cbBody = cb - 2u;
            if (body.size() < cbBody) body.resize(cbBody);
            if (fread(body.data(), 1, cbBody, in) != cbBody) return true;
            ++r.records;
            line.clear();
            if (RenderRecord({body.data(), cbBody}, catalogue, &line)) {
                if (fwrite(line.data(), 1, line.size(), out) != line.size()) {
                    r.writeFailed = true;
                    return false;
                }
                ++r.lines;
            }
            pos += cb;
        }
    };
    if (oldest <= next) {
        (void)part(oldest, true);
    } else if (part(oldest, false) && next != static_cast<int32_t>(kFileHeaderSize)) {
        (void)part(kFileHeaderSize, true);
    }
    return r;
}

}  // namespace xeto::eventlog

namespace {

constexpr char kNewLogDir[] = "/var/log/xetolog";
constexpr const char *kLogNames[] = {"xetosys",  "xetoconn",   "xetobackup",
                                     "xetocopy", "xetonetbkp", "xetosur"};
constexpr size_t kStreamBuffer = 256 * 1024;

// Converts one log; true when the text log is whole on disk.
bool convert_one(const char *oldPath, const char *newPath, xeto::eventlog::Catalogue *catalogue) {
    FILE *out = std::fopen(newPath, "w+e");
    if (out == nullptr) {
        STEP_LOG_ERR("output log file open failed [%d]", errno);
        return false;
    }
    FILE *in = std::fopen(oldPath, "re");
    if (in == nullptr) {
        STEP_LOG_ERR("input log file open failed [%d]", errno);
        std::fclose(out);
        unlink(newPath);
        return false;
    }
    setvbuf(in, nullptr, _IOFBF, kStreamBuffer);
    setvbuf(out, nullptr, _IOFBF, kStreamBuffer);
    const xeto::eventlog::ConvertResult r = xeto::eventlog::ConvertRingLog(in, out, catalogue);
    std::fclose(in);
    bool whole = !r.writeFailed && std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    whole = std::fclose(out) == 0 && whole;
    if (!whole) {
        STEP_LOG_ERR("failed to write %s [%d], %s is kept", newPath, errno, oldPath);
        unlink(newPath);
    }
    return whole;
}

}  // namespace

// Turns the binary event logs of older builds into text logs.
int32_t UpdateConvertLogs(void) {
    if (mkdir(kNewLogDir, 0700) != 0 && errno != EEXIST) {
        STEP_LOG_ERR("failed to create %s [%d]", kNewLogDir, errno);
        return -1;
    }
    // The catalogue's messages stay known for the rest of the run.
    static xeto::eventlog::Catalogue catalogue(xeto::eventlog::kEventsCatalogue);
    for (const char *name : kLogNames) {
        char oldPath[128];
        char newPath[128];
        if (!xeto::FormatInto(oldPath, "/var/log/%s.log", name) ||
            !xeto::FormatInto(newPath, "/var/log/xetolog/%s.log", name)) {
            continue;
        }
        if (access(oldPath, F_OK) != 0) continue;
        STEP_LOG_ERR("Log Convert %s to %s", oldPath, newPath);
        if (convert_one(oldPath, newPath, &catalogue) && unlink(oldPath) != 0) {
            STEP_LOG_ERR("failed to remove %s [%d]", oldPath, errno);
        }
    }
    return 0;
}
