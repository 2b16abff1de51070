// Appending a new [section] to a sectioned file, creating the file when
// needed. An existing section of the same name is never duplicated.
//
// The new section is appended in place, not through a temporary file. It is
// formatted in memory first and written with one append; if that write, the
// flush or the sync fails, the file is cut back to its old length, so no
// half section (a cut value, a header without its entries) stays behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/io.h"
#include "core/raii.h"

namespace {

// Formats the section (with a leading line feed when `newline_first`) into
// a heap buffer. 0 or -1 with the error record set.
int FormatSection(bool newline_first, const char *szSection, const SzHash *pHash,
                  const char *szFormat, char **text, size_t *len) {
    FILE *mem = open_memstream(text, len);
    if (mem == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    xeto::UniqueFile stream(mem);
    if (newline_first && std::fputc('\n', mem) == EOF) {
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    if (CORASzHashWriteSection(mem, szSection, pHash, szFormat) != 0) return -1;
    if (stream.reset() != 0) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

}  // namespace

int CORAFileAddSection(const char *szFile, const char *szSection, const SzHash *pHash,
                       const char *szFormat) {
    if (szFile == nullptr || szSection == nullptr || pHash == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFile f(std::fopen(szFile, "a+e"));
    if (!f) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    char *raw = nullptr;
    size_t len = 0;
    try {
        bool any_line = false;
        bool open_last_line = false;
        xeto::LineReader reader(f.get());
        while (reader.Next()) {
            const std::string_view line = xeto::file::CText(reader.Line());
            if (CORAFileIsSectionLine(line.data(), line.size()) == 1 &&
                CORAFileMatchSection(line.data(), line.size(), szSection) == 1) {
                return 0;
            }
            any_line = true;
            open_last_line = reader.Line().back() != '\n';
        }
        if (reader.Failed()) return -1;
        // An empty file has no last line ending in a line feed either, so it
        // gets an empty first line.
        const bool newline_first = open_last_line || !any_line;
        if (FormatSection(newline_first, szSection, pHash, szFormat, &raw, &len) != 0) {
            std::free(raw);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    xeto::UniqueMalloc<char> text(raw);
    const int fd = fileno(f.get());
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        CORA_ERROR_SET(CORA_ERR_FSTAT);
        return -1;
    }
    // The descriptor is in append mode: every write lands at the end.
    bool ok = xeto::WriteFull(fd, text.get(), len);
    ok = ok && ::fsync(fd) == 0;
    if (!ok) {
        if (::ftruncate(fd, st.st_size) == 0) ::fsync(fd);
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    if (f.reset() != 0) {
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    return 1;
}
