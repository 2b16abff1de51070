// Reading [section] files: the entries of one section into a hash, one
// value of a section, and the names of all sections.
//
// For reading, a section's body runs from the line after its header to the
// next line that starts with '['. Every body line holding '=' with a
// non-empty key is an entry (key and value trimmed of blanks and one pair of
// quotes); other lines are skipped, and comments are not recognised here:
// "#a=b" is the key "#a". Only the first section of a name is read.
#include <cstdio>
#include <new>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/line_reader.h"
#include "core/log.h"
#include "core/raii.h"

namespace {
// Hashes made here start with this much string space.
constexpr int kHashSize = 1024;

bool IsHeaderOf(std::string_view line, const char *szSection) {
    return CORAFileIsSectionLine(line.data(), line.size()) == 1 &&
           CORAFileMatchSection(line.data(), line.size(), szSection) == 1;
}
}  // namespace

int CORAFileGetSection(const char *szFile, const char *szSection, SzHash **ppHash) {
    if (szFile == nullptr || szSection == nullptr || ppHash == nullptr || *ppHash == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFile f(std::fopen(szFile, "re"));
    if (!f) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    try {
        xeto::LineReader reader(f.get());
        bool found = false;
        while (!found && reader.Next()) {
            found = IsHeaderOf(xeto::file::CText(reader.Line()), szSection);
        }
        std::string key;
        std::string value;
        while (found && reader.Next()) {
            const std::string_view line = xeto::file::CText(reader.Line());
            if (!line.empty() && line.front() == '[') break;
            std::string_view k;
            std::string_view v;
            if (!xeto::file::SplitPair(line, &k, &v)) continue;
            key.assign(k);
            value.assign(v);
            if (CORASzHashSetValue(ppHash, key.c_str(), value.c_str()) < 0) return -1;
        }
        // A section cut short by a read error must not pass for the whole
        // section: a caller would write the rest of it away.
        if (reader.Failed()) {
            CORA_ERROR_SET(CORA_ERR_READ);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    return CORASzHashCount(*ppHash);
}

int CORAFileGetSectionValue(const char *szFile, const char *szSection, const char *szKey,
                            char *szValue, int cbValue) {
    CORA_CHECK_ARG(((void *)0) != szFile, -1);
    CORA_CHECK_ARG(((void *)0) != szSection, -1);
    CORA_CHECK_ARG(((void *)0) != szKey, -1);
    CORA_CHECK_ARG(((void *)0) != szValue, -1);
    CORA_CHECK_ARG(0 < cbValue, -1);
    xeto::file::HashGuard hash;
    hash.p = CORASzHashAlloc(kHashSize);
    if (hash.p == nullptr) return -1;
    if (CORAFileGetSection(szFile, szSection, &hash.p) <= 0) {
        CORA_ERROR_SET(CORA_ERR_SECTION_EMPTY);
        return -1;
    }
    const char *value = CORASzHashGetValue(hash.p, szKey);
    if (value == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    // A longer value is cut to the buffer.
    std::snprintf(szValue, static_cast<size_t>(cbValue), "%s", value);
    return 0;
}

int CORAFileEnumSection(const char *szFile, SzList **ppList) {
    if (szFile == nullptr || ppList == nullptr || *ppList == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFile f(std::fopen(szFile, "re"));
    if (!f) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    try {
        xeto::LineReader reader(f.get());
        std::string name;
        while (reader.Next()) {
            const std::string_view line = xeto::file::CText(reader.Line());
            if (CORAFileIsSectionLine(line.data(), line.size()) != 1) continue;
            if (reader.Line().size() > xeto::kMaxHeaderLineBytes) return -1;
            std::string_view header;
            if (!xeto::file::HeaderName(line, &header)) continue;
            name.assign(header);
            if (CORASzListPush(ppList, name.c_str()) < 0) return -1;
        }
        if (reader.Failed()) {
            CORA_ERROR_SET(CORA_ERR_READ);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    return CORASzListCount(*ppList);
}
