// Whole-file reads and replacements, and a one-pass reader of [section]
// files, for callers that work on a file as a whole: small stores and
// schedules that are rebuilt in memory and written back at once.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xeto {

// The whole of a file into *out. False with errno when it cannot be opened
// or read.
[[nodiscard]] bool ReadWholeFile(const char *path, std::string *out);

// Replaces `target` by `data` safely: a temporary file beside it, flushed,
// synced, given the target's owner, group and mode (`modeIfNew` and the
// process's user for a new file) and renamed over it. 0, or the error code
// (0x0900, 0x2700, 0x0B00, 0x2800) with the target left as it was.
[[nodiscard]] int ReplaceWholeFile(const char *target, std::string_view data,
                                   mode_t modeIfNew = 0644);

// One section of a [section] file: its name and its entries in file order.
struct FileSection {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
};

// Reads every section of a [section] file in one pass, as reading each one
// by name would (CORAFileEnumSection, CORAFileGetSection): every header in
// file order, duplicates included, each with the entries of the first
// section of its name. False on a read error or an over-long header line.
[[nodiscard]] bool ReadAllSections(FILE *f, std::vector<FileSection> *out);

}  // namespace xeto
