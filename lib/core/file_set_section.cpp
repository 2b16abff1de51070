// Rewriting [section] files: replace a section by the entries of a hash
// (under its own or a new name), remove it, or set one value in it.
//
// For rewriting, a section's body runs to the next header line. The old
// header and every body line go, except comment lines ('#' or ';' in column
// 0), which stay and so follow the newly written entries. Every section of
// the name is handled, so duplicates are all replaced or all removed. The
// file is replaced through a temporary file, so a failure leaves it as it
// was.
#include <cstdio>
#include <new>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/log.h"

namespace {
constexpr int kHashSize = 1024;
}  // namespace

int CORAFileModifySection(const char *szFile, const char *szSection, const char *szNewName,
                          const SzHash *pHash, int mode, const char *szFormat) {
    if (szFile == nullptr || szSection == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *name = szNewName != nullptr ? szNewName : szSection;
    try {
        xeto::file::SafeRewrite rw(szFile);
        if (!rw.Open()) {
            CORA_ERROR_SET(CORA_ERR_OPEN);
            return -1;
        }
        if (const int code = rw.Begin(); code != 0) {
            CORA_ERROR_SET(code);
            return -1;
        }
        bool found = false;
        bool inside = false;
        xeto::LineReader reader(rw.In());
        while (reader.Next()) {
            const std::string_view whole = reader.Line();
            const std::string_view line = xeto::file::CText(whole);
            const bool header = CORAFileIsSectionLine(line.data(), line.size()) == 1;
            if (header && CORAFileMatchSection(line.data(), line.size(), szSection) == 1) {
                if ((mode & CORA_FILE_SECTION_WRITE) != 0 &&
                    CORASzHashWriteSection(rw.Out(), name, pHash, szFormat) != 0) {
                    return -1;
                }
                found = true;
                inside = true;
                continue;
            }
            if (header) inside = false;
            if (inside && !xeto::file::IsComment(line)) continue;
            if (!rw.Write(whole)) {
                CORA_ERROR_SET(CORA_ERR_WRITE);
                return -1;
            }
        }
        if (const int code = rw.Finish(reader, CORA_ERR_READ); code != 0) {
            CORA_ERROR_SET(code);
            return -1;
        }
        if (!found) {
            CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
            return 0;
        }
        return 1;
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
}

int CORAFileSetSection(const char *szFile, const char *szSection, const char *szNewName,
                       const SzHash *pHash, const char *szFormat) {
    if (pHash == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    return CORAFileModifySection(szFile, szSection, szNewName, pHash, CORA_FILE_SECTION_WRITE,
                                 szFormat);
}

int CORAFileRemoveSection(const char *szFile, const char *szSection) {
    return CORAFileModifySection(szFile, szSection, nullptr, nullptr, 0, nullptr);
}

int CORAFileSetSectionValue(const char *szFile, const char *szSection, const char *szKey,
                            const char *szValue, const char *szFormat) {
    CORA_CHECK_ARG(((void *)0) != szFile, -1);
    CORA_CHECK_ARG(((void *)0) != szSection, -1);
    CORA_CHECK_ARG(((void *)0) != szKey, -1);
    CORA_CHECK_ARG(((void *)0) != szValue, -1);
    CORA_CHECK_ARG(NULL != szFormat, -1);
    xeto::file::HashGuard hash;
    hash.p = CORASzHashAlloc(kHashSize);
    if (hash.p == nullptr) return -1;
    // Only an existing section that holds entries is rewritten.
    if (CORAFileGetSection(szFile, szSection, &hash.p) <= 0) return -1;
    if (CORASzHashSetValue(&hash.p, szKey, szValue) < 0) return -1;
    return CORAFileSetSection(szFile, szSection, nullptr, hash.p, szFormat) == 1 ? 0 : -1;
}
