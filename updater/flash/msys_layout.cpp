// The layout table of the single-device flash: which partition (by position)
// takes which image file. The device has no built-in table; whoever enables
// the variant writes one, eight rows in device order:
//
//   # partition        image file
//   RedBoot            RedBoot.msys
//   "RedBoot Config"   "RedBoot Config"
//
// A partition name becomes the kernel's name of the partition and part of
// its backup file name ("b@ckup/mtd_<name>"), so it is held to what both can
// carry; names are compared without regard to case, as the device map does.
#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/file_text.h"
#include "core/format.h"
#include "core/raii.h"
#include "updater/flash/msys.h"

namespace {

// Splits one line into words; false with `why` set on an unterminated
// quote or a bad escape.
bool split_words(std::string_view line, std::vector<std::string> *pWords, const char **why) {
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++i;
            continue;
        }
        if (c == '#') break;
        std::string word;
        if (c == '"') {
            for (++i;; ++i) {
                if (i >= line.size() || line[i] == '\n') {
                    *why = "unterminated quote";
                    return false;
                }
                if (line[i] == '"') break;
                if (line[i] == '\\') {
                    if (i + 1 >= line.size() || (line[i + 1] != '"' && line[i + 1] != '\\')) {
                        *why = "only \\\" and \\\\ may be escaped";
                        return false;
                    }
                    ++i;
                }
                word += line[i];
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' &&
                   line[i] != '\n' && line[i] != '#') {
                word += line[i++];
            }
        }
        pWords->push_back(std::move(word));
    }
    return true;
}

bool name_ok(const std::string &name) {
    if (name.empty() || name.size() > 15) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/') return false;
    }
    return true;
}

void fail(char *szWhy, size_t cbWhy, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void fail(char *szWhy, size_t cbWhy, const char *fmt, ...) {
    if (szWhy == nullptr || cbWhy == 0) return;
    va_list ap;
    va_start(ap, fmt);
    // A reason cut short still tells what is wrong.
    (void)xeto::FormatV(szWhy, cbWhy, fmt, ap);
    va_end(ap);
}

}  // namespace

int UPDTMSysReadLayout(const char *szPath, MSysLayout *pLayout, char *szWhy, size_t cbWhy) {
    if (szWhy != nullptr && cbWhy > 0) szWhy[0] = '\0';
    if (szPath == nullptr || pLayout == nullptr) {
        fail(szWhy, cbWhy, "parameter error");
        return -1;
    }
    std::memset(pLayout, 0, sizeof *pLayout);
    xeto::UniqueFile f(std::fopen(szPath, "re"));
    if (!f) {
        fail(szWhy, cbWhy, "cannot open: %s", std::strerror(errno));
        return -1;
    }
    xeto::LineReader reader(f.get());
    int rows = 0, lineNo = 0;
    while (reader.Next()) {
        ++lineNo;
        const std::string_view line = reader.Line();
        if (line.find('\0') != std::string_view::npos) {
            fail(szWhy, cbWhy, "line %d: NUL byte", lineNo);
            return -1;
        }
        std::vector<std::string> words;
        const char *why = nullptr;
        if (!split_words(line, &words, &why)) {
            fail(szWhy, cbWhy, "line %d: %s", lineNo, why);
            return -1;
        }
        if (words.empty()) continue;
        if (words.size() != 2) {
            fail(szWhy, cbWhy, "line %d: want a partition name and an image file", lineNo);
            return -1;
        }
        if (rows == kMSysPartitions) {
            fail(szWhy, cbWhy, "line %d: more than %d rows", lineNo, kMSysPartitions);
            return -1;
        }
        const std::string &name = words[0], &file = words[1];
        if (!name_ok(name)) {
            fail(szWhy, cbWhy,
                 "line %d: a partition name has 1 to 15 characters, no '/' and no control "
                 "character",
                 lineNo);
            return -1;
        }
        for (int k = 0; k < rows; ++k) {
            if (strcasecmp(pLayout->part[k], name.c_str()) == 0) {
                fail(szWhy, cbWhy, "line %d: partition [%s] named twice", lineNo, name.c_str());
                return -1;
            }
        }
        if (file.empty() || file.size() >= sizeof pLayout->file[rows] ||
            file.find('\0') != std::string::npos) {
            fail(szWhy, cbWhy, "line %d: an image file has 1 to %zu characters", lineNo,
                 sizeof pLayout->file[rows] - 1);
            return -1;
        }
        std::memcpy(pLayout->part[rows], name.c_str(), name.size() + 1);
        std::memcpy(pLayout->file[rows], file.c_str(), file.size() + 1);
        ++rows;
    }
    if (reader.Failed()) {
        fail(szWhy, cbWhy, "read error: %s", std::strerror(errno));
        return -1;
    }
    if (rows != kMSysPartitions) {
        fail(szWhy, cbWhy, "%d rows, want %d (one per partition, in device order)", rows,
             kMSysPartitions);
        return -1;
    }
    return 0;
}
