// Parser of layout and partition-table files.
//
// A line is a keyword and words; a word may be "quoted" (with \" and \\ inside)
// so that partition names like "RedBoot Config" stay one word; `#` outside
// quotes starts a comment. Options are key=value words. Numbers are decimal,
// 0x-hexadecimal, or carry a K or M suffix.
#include "layout.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

namespace flashsim {
namespace {

// Decimal, up to 2^64 - 1.
bool parse_u64(std::string_view text, uint64_t *out) {
    // More than 20 digits cannot fit in 64 bits. The check before each step keeps v*10+d within
    // range, so "18446744073709551616" fails at its last digit.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

std::string join_path(const std::string &dir, const std::string &file) {
    // An absolute file, an empty file or no base directory leaves the file as given; otherwise
    // ("cfg", "a.bin") becomes "cfg/a.bin".
    if (file.empty() || file[0] == '/' || dir.empty()) return file;
    return dir + "/" + file;
}

// Options of `part` and `fisentry` lines.
bool parse_options(const std::vector<std::string> &words, size_t first, const std::string &base_dir,
                   PartSpec *p, std::string *err) {
    // "locked" and "nofis" are flags only on part lines; on a fisentry line they fall through to
    // "unknown option". A repeated key overwrites the earlier value.
    for (size_t i = first; i < words.size(); ++i) {
        const std::string &w = words[i];
        if (p->is_partition && w == "locked") {
            p->locked = true;
            continue;
        }
        if (p->is_partition && w == "nofis") {
            p->in_fis = false;
            continue;
        }
        size_t eq = w.find('=');
        if (eq == std::string::npos) {
            *err = "unknown option '" + w + "'";
            return false;
        }
        std::string key = w.substr(0, eq), value = w.substr(eq + 1);
        uint32_t n = 0;
        // image= is allowed only on part lines. A number that parse_u32 rejects makes the whole
        // word a "bad option".
        if (key == "image" && p->is_partition) {
            p->image = join_path(base_dir, value);
        } else if (key == "datalen" && parse_u32(value, &n)) {
            p->data_length = n;
        } else if (key == "membase" && parse_u32(value, &n)) {
            p->mem_base = n;
        } else if (key == "entry" && parse_u32(value, &n)) {
            p->entry_point = n;
        } else {
            *err = "bad option '" + w + "'";
            return false;
        }
    }
    return true;
}

bool parse_line(const std::vector<std::string> &w, const std::string &base_dir, Layout *out,
                std::string *err) {
    // parse_layout calls this only with at least one word, so w[0] exists.
    const std::string &key = w[0];
    auto want = [&](size_t n) {
        if (w.size() != n) *err = "'" + key + "' takes " + std::to_string(n - 1) + " value(s)";
        return w.size() == n;
    };
    auto number = [&](const std::string &text, uint32_t *v) {
        if (!parse_u32(text, v)) *err = "bad number '" + text + "'";
        // Success is read from err being empty, which holds because parse_layout passes a fresh
        // string for each line.
        return err->empty();
    };
    if (key == "flash") return want(2) && number(w[1], &out->flash_size);
    if (key == "erase") return want(2) && number(w[1], &out->erase_size);
    if (key == "units") return want(2) && number(w[1], &out->units);
    if (key == "fis") {
        if (!want(2)) return false;
        out->fis = w[1];
        return true;
    }
    if (key == "install") {
        uint32_t n = 0;
        if (!want(2) || !number(w[1], &n)) return false;
        // Values above INT_MAX are clamped rather than rejected.
        out->install = static_cast<int>(std::min<uint32_t>(n, std::numeric_limits<int>::max()));
        return true;
    }
    if (key == "timing") {
        for (size_t i = 1; i < w.size(); ++i) {
            size_t eq = w[i].find('=');
            // A word without '=' gives an empty key, which matches no field and fails. Each value
            // needs a unit and must not be zero, e.g. "read=50ns".
            std::string k = w[i].substr(0, eq == std::string::npos ? 0 : eq);
            uint64_t *field = k == "erase"     ? &out->timing.erase_ns
                              : k == "program" ? &out->timing.program_ns
                              : k == "read"    ? &out->timing.read_ns
                                               : nullptr;
            if (!field || !parse_duration(std::string_view(w[i]).substr(eq + 1), field) ||
                *field == 0) {
                *err = "bad timing '" + w[i] + "'";
                return false;
            }
        }
        return true;
    }
    if (key == "spent") {
        // spent mtdK|total ERASES ERASE_NS PROGRAM_BYTES PROGRAM_NS READ_BYTES READ_NS
        if (!want(8)) return false;
        int index = -1;
        if (w[1] != "total") {
            uint32_t k = 0;
            // "mtd" with no digits fails in parse_u32, and indexes above 4096 are refused.
            if (w[1].rfind("mtd", 0) != 0 || !parse_u32(w[1].substr(3), &k) || k > 4096) {
                *err = "bad partition '" + w[1] + "'";
                return false;
            }
            index = static_cast<int>(k);
        }
        uint64_t v[6];
        for (int i = 0; i < 6; ++i) {
            if (!parse_u64(w[2 + i], &v[i])) {
                *err = "bad number '" + w[2 + i] + "'";
                return false;
            }
        }
        // Index -1 stands for the "total" line.
        out->spent.emplace_back(index, Spent{v[0], v[1], v[2], v[3], v[4], v[5]});
        return true;
    }
    if (key == "locked") {
        uint32_t start = 0, len = 0;
        if (!want(3) || !number(w[1], &start) || !number(w[2], &len)) return false;
        out->locked.emplace_back(start, len);
        return true;
    }
    if (key == "part" || key == "fisentry") {
        if (w.size() < 4) {
            *err = "'" + key + "' needs NAME OFFSET SIZE";
            return false;
        }
        PartSpec p;
        p.is_partition = key == "part";
        p.name = w[1];
        if (p.name.empty()) {
            *err = "empty name";
            return false;
        }
        // "+" uses the end of the last part line so far in file order, not the highest end, and
        // fisentry lines are ignored. After "part a 0 64K", "part b + 128K" puts b at 65536; with
        // no part line before it, it starts at 0.
        if (w[2] == "+") {
            // Right after the previous partition.
            uint32_t end = 0;
            for (const PartSpec &q : out->entries)
                if (q.is_partition) end = q.offset + q.size;
            p.offset = end;
        } else if (!number(w[2], &p.offset)) {
            return false;
        }
        if (!number(w[3], &p.size)) return false;
        if (!parse_options(w, 4, base_dir, &p, err)) return false;
        out->entries.push_back(std::move(p));
        return true;
    }
    *err = "unknown keyword '" + key + "'";
    return false;
}

}  // namespace

// A quote may start mid-word and joins with its neighbours: ab"c d"e gives the one word "abc de".
// A backslash escapes only inside quotes, where '#' is also kept. A bare "" still yields an empty
// word, because in_word is set.
bool split_words(std::string_view line, std::vector<std::string> *words, std::string *err) {
    words->clear();
    std::string cur;
    bool in_word = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            // A backslash as the last character inside quotes is kept literally, and the line then
            // fails as unterminated.
            if (c == '\\' && i + 1 < line.size()) {
                cur += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                cur += c;
            }
            continue;
        }
        if (c == '#') break;
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (in_word) words->push_back(std::move(cur));
            cur.clear();
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '"') {
            quoted = true;
        } else {
            cur += c;
        }
    }
    if (quoted) {
        *err = "unterminated quote";
        return false;
    }
    if (in_word) words->push_back(std::move(cur));
    return true;
}

// The suffix is removed before the 0x test, so "0x10K" is 16384. "0x" alone fails, because it is
// read as decimal. Overflow is checked after every digit and again after the multiplier, so
// "4096M" fails.
bool parse_u32(std::string_view text, uint32_t *out) {
    if (text.empty()) return false;
    uint64_t mult = 1;
    char last = text.back();
    if (last == 'K' || last == 'k') {
        mult = 1024;
        text.remove_suffix(1);
    } else if (last == 'M' || last == 'm') {
        mult = 1024 * 1024;
        text.remove_suffix(1);
    }
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
            d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        } else {
            return false;
        }
        v = v * base + d;
        if (v > UINT32_MAX) return false;
    }
    v *= mult;
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Units are tried in the order shown, so "5ms" matches "ms" before "s". The number is plain
// decimal, so "1.5s" fails, and a unit with no number before it also fails.
bool parse_duration(std::string_view text, uint64_t *ns) {
    static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
        {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
    for (auto [unit, scale] : kUnits) {
        if (text.size() <= unit.size() || text.substr(text.size() - unit.size()) != unit) continue;
        uint64_t v = 0;
        if (!parse_u64(text.substr(0, text.size() - unit.size()), &v) || v > UINT64_MAX / scale)
            return false;
        *ns = v * scale;
        return true;
    }
    return false;
}

Timing default_timing(uint32_t erase_size) {
    // Per 64 KiB block: erase 0.5 s, program 0.4 s; reading 20 MB/s is 50 ns
    // a byte.
    Timing t;
    // With a 128 KiB erase size, an erase costs 1 s and programming a block 0.8 s. read_ns is 50
    // ns per byte of one block, which is 6553600 ns.
    t.erase_ns = 500000000ull * erase_size / 65536;
    t.program_ns = 400000000ull * erase_size / 65536;
    t.read_ns = 50ull * erase_size;
    return t;
}

// Quoted so that split_words reads it back as one word, e.g. RedBoot Config becomes "RedBoot
// Config" with its quotes, and an inner " becomes \".
std::string quote_name(std::string_view name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

bool parse_layout(std::string_view text, const std::string &base_dir, Layout *out,
                  std::string *err) {
    *out = Layout{};
    int lineno = 0;
    std::vector<std::string> words;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline takes the rest of the text, and line numbers count from 1.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineno;
        std::string why;
        // Blank and comment-only lines give no words and are skipped. Failure is detected by why
        // being non-empty rather than by parse_line's return value.
        if (split_words(line, &words, &why) && !words.empty())
            parse_line(words, base_dir, out, &why);
        if (!why.empty()) {
            *err = "line " + std::to_string(lineno) + ": " + why;
            return false;
        }
    }
    return true;
}

bool validate_layout(const Layout &l, std::string *err) {
    auto fail = [&](std::string why) {
        *err = std::move(why);
        return false;
    };
    if (l.erase_size == 0 || l.flash_size == 0) return fail("'flash' and 'erase' are required");
    if (l.flash_size % l.erase_size) return fail("flash size is not a multiple of the erase size");
    // Computed in 64 bits so that a large units value cannot wrap around.
    if (uint64_t{l.units} * l.erase_size > l.flash_size) return fail("'units' exceed the flash");
    std::vector<const PartSpec *> parts;
    for (const PartSpec &p : l.entries) {
        if (!p.is_partition) continue;
        if (p.offset % l.erase_size || p.size % l.erase_size)
            return fail("partition \"" + p.name + "\" is not aligned to erase blocks");
        if (uint64_t{p.offset} + p.size > l.flash_size)
            return fail("partition \"" + p.name + "\" ends outside the flash");
        for (const PartSpec *q : parts) {
            if (q->name == p.name) return fail("partition \"" + p.name + "\" given twice");
            // A half-open interval test: a partition ending at 64K and one starting at 64K do not
            // overlap. Names are compared only among part lines.
            if (p.offset < q->offset + q->size && q->offset < p.offset + p.size)
                return fail("partitions \"" + q->name + "\" and \"" + p.name + "\" overlap");
        }
        parts.push_back(&p);
    }
    if (parts.empty()) return fail("no partitions");
    // With units set, the layout needs exactly eight part lines.
    if (l.units && parts.size() != 8) return fail("'units' needs exactly eight partitions");
    if (!l.fis.empty()) {
        auto it = std::find_if(parts.begin(), parts.end(),
                               [&](const PartSpec *p) { return p->name == l.fis; });
        if (it == parts.end()) return fail("FIS directory partition \"" + l.fis + "\" not found");
        // Counts every entry whose in_fis is set, part or fisentry, at 256 bytes each; five
        // entries need 1280 bytes of the directory partition.
        size_t n = std::count_if(l.entries.begin(), l.entries.end(),
                                 [](const PartSpec &p) { return p.in_fis; });
        // The directory ends at the first entry beginning with 0xFF, or at the
        // end of its partition when it fills it.
        if (n * 256 > (*it)->size) return fail("FIS directory partition too small");
    }
    return true;
}

}  // namespace flashsim
