// Rewriting the [global] section of a file-sharing configuration file (see
// smb_global.h).
#include "smb_global.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/line_reader.h"
#include "core/raii.h"

namespace xeto::sys {

namespace {

// A line the readers take for a header, named or not.
bool is_header_like(std::string_view line) {
    return !line.empty() && line.front() == '[' &&
           CORAFileIsSectionLine(line.data(), line.size()) == 1;
}

bool is_header(std::string_view line, std::string_view *name) {
    return is_header_like(line) && file::HeaderName(line, name);
}

class Writer {
  public:
    Writer(FILE *out, const char *format) : out_(out), format_(format) {}
    bool Raw(std::string_view text) {
        if (!Fits(text)) too_long_ = true;
        ok_ = ok_ && !too_long_ && std::fwrite(text.data(), 1, text.size(), out_) == text.size();
        if (!text.empty()) {
            last_ = text.back();
            wrote_ = true;
        }
        return ok_;
    }
    bool Entry(const std::string &key, const std::string &value) {
        std::string line;
        ok_ = ok_ && file::FormatEntry(format_, key.c_str(), value.c_str(), &line);
        return Raw(line);
    }
    // Ends an open last line before more text follows it. A last line that
    // ends in a NUL byte is open too: only an empty output needs nothing.
    bool EndLine() { return !wrote_ || last_ == '\n' ? ok_ : Raw("\n"); }
    bool ok() const { return ok_; }
    // A line written would be longer than the readers of the file take.
    bool too_long() const { return too_long_; }

  private:
    // Every line of the output, its line feed included, within what the
    // line reader takes, and a header line within the header bound: a
    // longer one fails the read of the whole file.
    bool Fits(std::string_view text) {
        while (!text.empty()) {
            const size_t end = text.find('\n');
            const size_t n = end == std::string_view::npos ? text.size() : end + 1;
            if (line_ == 0) {
                limit_ = is_header_like(text.substr(0, n)) ? kMaxHeaderLineBytes : kMaxLineBytes;
            }
            line_ += n;
            if (line_ > limit_) return false;
            if (end != std::string_view::npos) line_ = 0;
            text.remove_prefix(n);
        }
        return true;
    }

    FILE *out_;
    const char *format_;
    bool ok_ = true;
    bool too_long_ = false;
    bool wrote_ = false;
    char last_ = '\0';
    size_t line_ = 0;  // bytes of the open last line
    size_t limit_ = kMaxLineBytes;
};

}  // namespace

int RewriteGlobal(const char *file, const char *tmp, const char *format, const Entries &set,
                  const std::vector<std::string> &remove) {
    UniqueFile in(std::fopen(file, "r"));
    if (!in && errno != ENOENT) return CORA_ERR_OPEN;
    mode_t mode = 0644;
    struct stat st {};
    if (in && fstat(fileno(in.get()), &st) == 0) mode = st.st_mode & 07777;

    (void)unlink(tmp);
    UniqueFd fd(open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return CORA_ERR_OPEN;
    UniqueFile out(fdopen(fd.get(), "w"));
    if (!out) {
        (void)unlink(tmp);
        return CORA_ERR_OPEN;
    }
    fd.release();
    auto fail = [&](int code) {
        out.reset();
        (void)unlink(tmp);
        return code;
    };

    Writer w(out.get(), format);
    std::vector<bool> used(set.size(), false);
    auto add_unused = [&] {
        for (size_t i = 0; i < set.size(); ++i) {
            if (!used[i]) w.Entry(set[i].first, set[i].second);
            used[i] = true;
        }
    };
    bool in_global = false;
    bool seen_global = false;
    if (in) {
        LineReader reader(in.get());
        while (reader.Next()) {
            const std::string_view whole = reader.Line();
            // A NUL byte makes it a binary file, not settings: readers stop
            // at it, so no rewrite could keep what they see. Leave it alone.
            if (whole.find('\0') != std::string_view::npos) return fail(CORA_ERR_READ);
            const std::string_view line = file::CText(whole);
            // Nor does any reader take a header past its bound: the file
            // does not read as settings, and a rewrite would not either.
            if (is_header_like(line) && whole.size() > kMaxHeaderLineBytes) {
                return fail(CORA_ERR_READ);
            }
            std::string_view name;
            if (is_header(line, &name)) {
                if (in_global) add_unused();
                in_global = !seen_global && name == "global";
                seen_global = seen_global || in_global;
                w.Raw(in_global ? std::string_view("[global]\n") : whole);
                continue;
            }
            // A line that opens like a header but is none ends the section
            // for the readers of the file too: what follows it belongs to no
            // section, so the keys still to set go before it.
            if (!line.empty() && line.front() == '[') {
                if (in_global) add_unused();
                in_global = false;
                w.Raw(whole);
                continue;
            }
            const std::string_view trimmed = file::Trim(line);
            std::string_view key;
            std::string_view value;
            if (!in_global || file::IsComment(trimmed) || !file::SplitPair(trimmed, &key, &value)) {
                w.Raw(whole);
                continue;
            }
            if (std::find(remove.begin(), remove.end(), key) != remove.end()) continue;
            // A quoted key or value with blanks inside its quotes would read
            // back as another one once written again without the quotes:
            // such a line stays as it is unless it is a key being set.
            const bool stable = file::Trim(key) == key && file::Trim(value) == value;
            // Only the first line of a key takes its new value; a repeated
            // line of that key is an untouched one.
            bool setting = false;
            for (size_t i = 0; i < set.size(); ++i) {
                setting = setting || (!used[i] && set[i].first == key);
            }
            if (!stable && !setting) {
                w.Raw(whole);
                continue;
            }
            std::string new_value(value);
            for (size_t i = 0; i < set.size(); ++i) {
                if (!used[i] && set[i].first == key) {
                    new_value = set[i].second;
                    used[i] = true;
                }
            }
            w.Entry(std::string(key), new_value);
        }
        if (reader.Failed()) return fail(CORA_ERR_READ);
    }
    if (!seen_global) {
        w.EndLine();
        w.Raw("[global]\n");
        in_global = true;
    }
    if (in_global) {
        w.EndLine();
        add_unused();
    }
    // A line that would outgrow the readers' bound (a long entry written
    // again with a wider format, a long value, a line feed ending a last
    // line already at the bound) would leave a file no reader takes.
    if (w.too_long()) return fail(CORA_ERR_WRITE);
    if (!w.ok() || std::fflush(out.get()) != 0 || fsync(fileno(out.get())) != 0 ||
        fchmod(fileno(out.get()), mode) != 0) {
        return fail(CORA_ERR_WRITE);
    }
    if (out.reset() != 0) return fail(CORA_ERR_WRITE);
    if (std::rename(tmp, file) != 0) {
        (void)unlink(tmp);
        return CORA_ERR_RENAME;
    }
    return 0;
}

}  // namespace xeto::sys
