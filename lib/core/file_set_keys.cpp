// Setting and removing several keys of a flat key-value file in one safe
// rewrite, for migration steps that move a group of settings at once.
//
// Lines are recognised on a trimmed copy, so here a comment may be indented.
// Only the first line of a key is dropped or replaced; the hashes record
// what is done by losing the keys handled, and the keys still in the set
// hash at the end are appended in its slot order.
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/log.h"

namespace {
// Mode of a file this operation creates.
constexpr mode_t kNewFileMode = 0644;

// Rewrites the lines of the open source up to the end or the first read
// failure (which the caller's Finish reports). Returns the number of lines
// dropped or replaced, or -1 with the error record set. `open_last_line`
// tells whether the last line written lacks its line feed.
int CopyLines(xeto::file::SafeRewrite &rw, xeto::LineReader &reader, SzHash *pSet, SzHash *pRemove,
              const char *format, bool *open_last_line) {
    int count = 0;
    std::string key;
    while (reader.Next()) {
        const std::string_view whole = reader.Line();
        const std::string_view trimmed = xeto::file::Trim(xeto::file::CText(whole));
        std::string_view piece;
        bool keep = trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';' ||
                    trimmed.front() == '\n' || !xeto::file::RawKey(trimmed, &piece);
        if (!keep) {
            key.assign(xeto::file::Trim(piece));
            if (pRemove != nullptr && CORASzHashGetValue(pRemove, key.c_str()) != nullptr) {
                if (CORASzHashRemoveKey(pRemove, key.c_str()) == nullptr) {
                    XETO_LOG_ERR("CORASzHashRemoveKey() szKey=%s", key.c_str());
                    return -1;
                }
                ++count;
                continue;
            }
            const char *value = CORASzHashGetValue(pSet, key.c_str());
            if (value != nullptr) {
                if (std::fprintf(rw.Out(), format, key.c_str(), value) < 0) {
                    CORA_ERROR_SET(CORA_ERR_WRITE);
                    return -1;
                }
                *open_last_line = false;
                if (CORASzHashRemoveKey(pSet, key.c_str()) == nullptr) {
                    XETO_LOG_ERR("CORASzHashRemoveKey() szKey=%s", key.c_str());
                    return -1;
                }
                ++count;
                continue;
            }
        }
        if (!rw.Write(whole)) {
            CORA_ERROR_SET(CORA_ERR_WRITE);
            return -1;
        }
        *open_last_line = xeto::file::EndsWithoutNewline(whole);
    }
    return count;
}

// Appends every key left in the set hash (empty names skipped) in slot
// order. Returns the number appended, or -1 with the error record set.
int AppendRemaining(FILE *out, const SzHash *pSet, const char *format, bool open_last_line) {
    int count = 0;
    const int slots = CORASzHashSlotCount(pSet);
    for (int slot = 0; slot < slots; ++slot) {
        const char *key = CORASzHashSlotKey(pSet, slot);
        if (key == nullptr || key[0] == '\0') continue;
        // Never glue the first new entry to a last line without line feed.
        if (open_last_line && std::fputc('\n', out) == EOF) {
            CORA_ERROR_SET(CORA_ERR_WRITE);
            return -1;
        }
        open_last_line = false;
        if (std::fprintf(out, format, key, CORASzHashSlotValue(pSet, slot)) < 0) {
            CORA_ERROR_SET(CORA_ERR_WRITE);
            return -1;
        }
        ++count;
    }
    return count;
}
}  // namespace

int CORAFileSetKeys(const char *szFile, SzHash *pSet, SzHash *pRemove, const char *szFormat) {
    if (szFile == nullptr || pSet == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *format = szFormat != nullptr ? szFormat : kCoraFileDefaultFormat;
    try {
        xeto::file::SafeRewrite rw(szFile);
        const bool exists = rw.Open();
        // A file that exists but cannot be read must not be replaced by one
        // holding only the new keys.
        if (!exists && errno != ENOENT) {
            CORA_ERROR_SET(CORA_ERR_OPEN);
            return -1;
        }
        if (const int code = exists ? rw.Begin() : rw.BeginNew(kNewFileMode); code != 0) {
            CORA_ERROR_SET(code);
            return -1;
        }
        int count = 0;
        bool open_last_line = false;
        xeto::LineReader reader(rw.In());
        if (exists) {
            count = CopyLines(rw, reader, pSet, pRemove, format, &open_last_line);
            if (count < 0) return -1;
        }
        // Nothing is appended to a copy that a read failure cut short.
        const int appended =
            reader.Failed() ? 0 : AppendRemaining(rw.Out(), pSet, format, open_last_line);
        if (appended < 0) return -1;
        if (const int code = rw.Finish(reader, CORA_ERR_WRITE); code != 0) {
            CORA_ERROR_SET(code);
            return -1;
        }
        return count + appended;
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
}
