// Writing one [section] of entries to a stream, and the check of the entry
// formats callers hand to every writer of sections.
//
// The header is "[name]\n"; each live entry of the hash follows in slot
// order, printed with the caller's format, whose first "%s" takes the key
// and second the value ("\t%s=%s\n", "\t%s=\"%s\"\n", default "%s=%s\n").
#include <cstdio>
#include <cstring>

#include "core/error.h"
#include "core/file.h"

int CORAFileCheckFormat(const char *szFormat) {
    if (szFormat == nullptr) return 1;
    // "%s", then '=', then "%s", then a line feed, each after the previous.
    const char *p = std::strstr(szFormat, "%s");
    if (p != nullptr) p = std::strchr(p + 2, '=');
    if (p != nullptr) p = std::strstr(p + 1, "%s");
    if (p != nullptr) p = std::strchr(p + 2, '\n');
    if (p == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_FORMAT);
        return 0;
    }
    return 1;
}

int CORASzHashWriteSection(FILE *fp, const char *szSection, const SzHash *pHash,
                           const char *szFormat) {
    const char *format = szFormat != nullptr ? szFormat : kCoraFileDefaultFormat;
    if (fp == nullptr || CORAFileCheckFormat(format) != 1) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    if (szSection != nullptr && std::fprintf(fp, "[%s]\n", szSection) < 0) {
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    if (pHash == nullptr) return 0;
    const int slots = CORASzHashSlotCount(pHash);
    for (int slot = 0; slot < slots; ++slot) {
        const char *key = CORASzHashSlotKey(pHash, slot);
        if (key == nullptr) continue;
        if (std::fprintf(fp, format, key, CORASzHashSlotValue(pHash, slot)) < 0) {
            CORA_ERROR_SET(CORA_ERR_WRITE);
            return -1;
        }
    }
    return 0;
}
