// Whole-file reads and replacements and the one-pass section reader (see
// core/file_whole.h). The replacement is the configuration files' own safe
// rewrite; the section reader uses the same header and entry parsing as the
// section operations, so both read a file alike.
#include "core/file_whole.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <unordered_map>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/io.h"
#include "core/line_reader.h"
#include "core/raii.h"

namespace xeto {

namespace {
constexpr size_t kReadChunk = 65536;
}  // namespace

bool ReadWholeFile(const char *path, std::string *out) {
    UniqueFd fd(XETO_RETRY_EINTR(::open(path, O_RDONLY | O_CLOEXEC)));
    if (!fd) return false;
    out->clear();
    try {
        std::string chunk(kReadChunk, '\0');
        for (;;) {
            const ssize_t n = ReadFull(fd.get(), chunk.data(), chunk.size());
            if (n < 0) return false;
            out->append(chunk.data(), static_cast<size_t>(n));
            if (static_cast<size_t>(n) < chunk.size()) return true;
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

int ReplaceWholeFile(const char *target, std::string_view data, mode_t modeIfNew) {
    file::SafeRewrite rw(target);
    int code = 0;
    if (rw.Open()) {
        code = rw.Begin();
    } else if (errno == ENOENT) {
        code = rw.BeginNew(modeIfNew);
    } else {
        code = CORA_ERR_OPEN;
    }
    if (code != 0) return code;
    if (!rw.Write(data)) return CORA_ERR_WRITE;
    return rw.Commit();
}

bool ReadAllSections(FILE *f, std::vector<FileSection> *out) {
    out->clear();
    try {
        LineReader reader(f);
        std::unordered_map<std::string, size_t> first;  // name -> its first section
        FileSection *cur = nullptr;
        while (reader.Next()) {
            const std::string_view line = file::CText(reader.Line());
            if (!line.empty() && line.front() == '[') {
                cur = nullptr;
                if (CORAFileIsSectionLine(line.data(), line.size()) != 1) continue;
                if (reader.Line().size() > kMaxHeaderLineBytes) return false;
                std::string_view name;
                if (!file::HeaderName(line, &name)) continue;
                out->push_back(FileSection{std::string(name), {}});
                // Only the first section of a name is ever read by name.
                if (first.emplace(out->back().name, out->size() - 1).second) cur = &out->back();
                continue;
            }
            if (cur == nullptr) continue;
            std::string_view k;
            std::string_view v;
            if (!file::SplitPair(line, &k, &v)) continue;
            cur->entries.emplace_back(std::string(k), std::string(v));
        }
        if (reader.Failed()) return false;
        for (size_t i = 0; i < out->size(); ++i) {
            const size_t j = first[(*out)[i].name];
            if (j != i) (*out)[i].entries = (*out)[j].entries;
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

}  // namespace xeto
