// Writing flat key-value files: set one key, remove one key.
//
// Both rewrite the whole file through a temporary file beside it, so a
// reader sees either the old or the new file and a failure at any step
// leaves the old one byte for byte. Lines that do not hold the key are
// copied exactly as they stood (comments, blank lines, odd spacing, a
// missing final line feed), because other programs own them.
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"

namespace {

// The key text a replaced line keeps: what stood before its first '=' (the
// whole line, without its line end, when it has none), blanks included, so
// "  key = old" becomes "  key =new". A line whose key is not that text
// ("=key=old") is written with the plain key, so the setting stays readable.
std::string OwnKeyText(std::string_view line, std::string_view key) {
    std::string_view own = line.substr(0, line.find('='));
    if (own.size() == line.size()) {
        if (!own.empty() && own.back() == '\n') own.remove_suffix(1);
        if (!own.empty() && own.back() == '\r') own.remove_suffix(1);
    }
    if (xeto::file::Trim(own) != key) own = key;
    return std::string(own);
}

// Rewrites an existing file (opened in `rw`) with szKey set. 1, or -1 with
// the error record set.
int RewriteWithKey(xeto::file::SafeRewrite &rw, const char *szKey, const char *szValue,
                   const char *format) {
    if (const int code = rw.Begin(); code != 0) {
        CORA_ERROR_SET(code);
        return -1;
    }
    const std::string_view key(szKey);
    bool replaced = false;
    bool open_last_line = false;
    xeto::LineReader reader(rw.In());
    while (reader.Next()) {
        const std::string_view whole = reader.Line();
        const std::string_view line = xeto::file::CText(whole);
        if (xeto::file::HoldsKey(line, key)) {
            // The first line of the key takes the new value; later ones go.
            if (replaced) continue;
            replaced = true;
            if (std::fprintf(rw.Out(), format, OwnKeyText(line, key).c_str(), szValue) < 0) {
                CORA_ERROR_SET(CORA_ERR_WRITE);
                return -1;
            }
            continue;
        }
        if (!rw.Write(whole)) {
            CORA_ERROR_SET(CORA_ERR_WRITE);
            return -1;
        }
        open_last_line = xeto::file::EndsWithoutNewline(whole);
    }
    if (!replaced && !reader.Failed()) {
        // Appended after a last line without a line feed, the entry would
        // be glued to that line and both settings lost.
        if (open_last_line && std::fputc('\n', rw.Out()) == EOF) {
            CORA_ERROR_SET(CORA_ERR_WRITE);
            return -1;
        }
        if (std::fprintf(rw.Out(), format, szKey, szValue) < 0) {
            CORA_ERROR_SET(CORA_ERR_WRITE);
            return -1;
        }
    }
    if (const int code = rw.Finish(reader, CORA_ERR_WRITE); code != 0) {
        CORA_ERROR_SET(code);
        return -1;
    }
    return 1;
}

}  // namespace

int CORAFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue,
                        const char *szFormat) {
    // An empty key is held by every blank line: writing it would replace the
    // first blank line and delete all the others.
    if (szFile == nullptr || szKey == nullptr || szValue == nullptr || szKey[0] == '\0') {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *format = szFormat != nullptr ? szFormat : kCoraFileDefaultFormat;
    try {
        // Second round only when the file appeared between our failed open
        // and our exclusive create; then it is rewritten like any other.
        for (int round = 0; round < 2; ++round) {
            xeto::file::SafeRewrite rw(szFile);
            if (rw.Open()) return RewriteWithKey(rw, szKey, szValue, format);
            // Only a file that is not there is created. Any other failure
            // (no permission, no descriptors) must not replace a file whose
            // other settings we could not read.
            if (errno != ENOENT) {
                CORA_ERROR_SET(CORA_ERR_OPEN);
                return -1;
            }
            std::string entry;
            if (!xeto::file::FormatEntry(format, szKey, szValue, &entry)) {
                CORA_ERROR_SET(CORA_ERR_WRITE);
                return -1;
            }
            // The second round creates without O_EXCL: a dangling symbolic
            // link reports ENOENT on open and EEXIST on an exclusive create,
            // and its target is then created as the link says.
            int code = 0;
            const int rc = xeto::file::CreateWithText(szFile, entry, round == 0, &code);
            if (rc == 0) return 1;
            if (rc < 0) {
                CORA_ERROR_SET(code);
                return -1;
            }
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    CORA_ERROR_SET(CORA_ERR_OPEN);
    return -1;
}

int CORAFileRemoveKey(const char *szFile, const char *szKey) {
    // An empty key would remove every blank line.
    if (szFile == nullptr || szKey == nullptr || szKey[0] == '\0') {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        xeto::file::SafeRewrite rw(szFile);
        // Nothing to remove from a file that cannot be opened; no code.
        if (!rw.Open()) return -1;
        if (const int code = rw.Begin(); code != 0) {
            CORA_ERROR_SET(code);
            return -1;
        }
        const std::string_view key(szKey);
        int removed = 0;
        xeto::LineReader reader(rw.In());
        while (reader.Next()) {
            const std::string_view whole = reader.Line();
            if (xeto::file::HoldsKey(xeto::file::CText(whole), key)) {
                ++removed;
                continue;
            }
            if (!rw.Write(whole)) {
                CORA_ERROR_SET(CORA_ERR_WRITE);
                return -1;
            }
        }
        // With nothing removed the file is not replaced: its bytes and times
        // stay as they were.
        if (const int code = rw.Finish(reader, CORA_ERR_WRITE, removed > 0); code != 0) {
            CORA_ERROR_SET(code);
            return -1;
        }
        if (removed == 0) {
            CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
            return 0;
        }
        return removed;
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
}
