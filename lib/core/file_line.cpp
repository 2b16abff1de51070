// Pattern-matched line operations on text files that are not key-value
// files (crontab, service lists): test one line, read the matching line,
// replace or delete it.
//
// A pattern matches at the start of a line (0x0002), at its end before the
// line feed (0x0004) or anywhere; 0x0400 compares both upper-cased as UTF-8;
// 0x0001 takes the last matching line instead of the first. Comment lines
// ('#' or ';' in column 0) never match.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/raii.h"
#include "core/unicode.h"

namespace {

// Upper-cases UTF-8 text into `out`. False when it is not valid UTF-8 or
// memory is short (the error record then says which).
bool Upper(const char *text, std::string *out) {
    const int len = CORAUnicodeUTF8StrUpper(text, nullptr, 0);
    if (len < 0) return false;
    out->assign(static_cast<size_t>(len) + 1, '\0');
    if (CORAUnicodeUTF8StrUpper(text, out->data(), len + 1) != len) return false;
    out->resize(static_cast<size_t>(len));
    return true;
}

bool Matches(std::string_view line, std::string_view pattern, int flags) {
    if ((flags & CORA_FILE_MATCH_BEGIN) != 0) return line.starts_with(pattern);
    if ((flags & CORA_FILE_MATCH_END) != 0) {
        const std::string_view part = line.substr(0, line.find('\n'));
        return part.ends_with(pattern);
    }
    return line.find(pattern) != std::string_view::npos;
}

}  // namespace

int CORAFileLineMatch(const char *szLine, const char *szPattern, int flags) {
    if (szLine == nullptr || szPattern == nullptr || flags < 0) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return 0;
    }
    if (szLine[0] == '#' || szLine[0] == ';') return 0;
    if ((flags & CORA_FILE_MATCH_NOCASE) == 0) return Matches(szLine, szPattern, flags) ? 1 : 0;
    try {
        std::string line;
        std::string pattern;
        if (!Upper(szLine, &line) || !Upper(szPattern, &pattern)) return 0;
        return Matches(line, pattern, flags) ? 1 : 0;
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return 0;
    }
}

int CORAFileGetLine(const char *szFile, const char *szPattern, char *szBuf, int cbBuf, int flags) {
    if (szFile == nullptr || szPattern == nullptr || szBuf == nullptr || cbBuf <= 0 || flags < 0) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    xeto::UniqueFile f(std::fopen(szFile, "re"));
    if (!f) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    int result = 0;
    bool stopped = false;
    try {
        xeto::LineReader reader(f.get());
        while (reader.Next()) {
            if (CORAFileLineMatch(reader.CStr(), szPattern, flags) != 1) continue;
            std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
            std::string_view line = xeto::file::CText(reader.Line());
            if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
            result = line.size() < static_cast<size_t>(cbBuf) ? static_cast<int>(line.size()) + 1
                                                              : cbBuf + 1;
            if (result <= cbBuf) std::memcpy(szBuf, line.data(), line.size());
            if ((flags & CORA_FILE_MATCH_LAST) == 0) {
                stopped = true;
                break;
            }
        }
        // A read error must not pass for "no such line".
        if (!stopped && reader.Failed()) {
            CORA_ERROR_SET(CORA_ERR_READ);
            return -1;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    if (result > cbBuf) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (result == 0) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return 0;
    }
    return result;
}

int CORAFileSetLine(const char *szFile, const char *szPattern, const char *szNewLine, int flags) {
    if (szFile == nullptr || szPattern == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    try {
        // Second round only when the file appeared between our failed open
        // and our exclusive create (or is a dangling symbolic link).
        for (int round = 0; round < 2; ++round) {
            xeto::file::SafeRewrite rw(szFile);
            if (!rw.Open()) {
                // Only a missing file is created; one we may not read must
                // not be replaced by a single line.
                if (errno != ENOENT) {
                    CORA_ERROR_SET(CORA_ERR_OPEN);
                    return -1;
                }
                std::string text;
                if (szNewLine != nullptr) text.append(szNewLine).append(1, '\n');
                int code = 0;
                const int rc = xeto::file::CreateWithText(szFile, text, round == 0, &code);
                if (rc == 0) return 1;
                if (rc < 0) {
                    CORA_ERROR_SET(code);
                    return -1;
                }
                continue;
            }
            if (const int code = rw.Stat(); code != 0) {
                CORA_ERROR_SET(code);
                return -1;
            }
            // First pass: number of the line to replace (1-based).
            long target = 0;
            {
                xeto::LineReader reader(rw.In());
                long number = 0;
                bool stopped = false;
                while (reader.Next()) {
                    ++number;
                    if (CORAFileLineMatch(reader.CStr(), szPattern, flags) != 1) continue;
                    target = number;
                    if ((flags & CORA_FILE_MATCH_LAST) == 0) {
                        stopped = true;
                        break;
                    }
                }
                if (!stopped && reader.Failed()) {
                    CORA_ERROR_SET(CORA_ERR_READ);
                    return -1;
                }
            }
            if (target == 0) {
                CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
                return 0;
            }
            // Second pass from the start, through the temporary file.
            if (std::fseek(rw.In(), 0, SEEK_SET) != 0) {
                CORA_ERROR_SET(CORA_ERR_READ);
                return -1;
            }
            if (const int code = rw.CreateTemp(); code != 0) {
                CORA_ERROR_SET(code);
                return -1;
            }
            xeto::LineReader reader(rw.In());
            long number = 0;
            while (reader.Next()) {
                bool ok = true;
                if (++number != target) {
                    ok = rw.Write(reader.Line());
                } else if (szNewLine != nullptr) {
                    ok = rw.Write(szNewLine) && rw.Write("\n");
                }
                if (!ok) {
                    CORA_ERROR_SET(CORA_ERR_WRITE);
                    return -1;
                }
            }
            if (reader.Failed()) {
                CORA_ERROR_SET(CORA_ERR_READ);
                return -1;
            }
            if (const int code = rw.Commit(); code != 0) {
                CORA_ERROR_SET(code);
                return -1;
            }
            return 1;
        }
    } catch (const std::bad_alloc &) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    CORA_ERROR_SET(CORA_ERR_OPEN);
    return -1;
}
