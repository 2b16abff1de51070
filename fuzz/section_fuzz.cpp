// Fuzzes the [section] reader and rewriter.
//
// Input: first line the section name, second line entries "k=v" separated
// by '&', the rest the file. Properties:
//  - section removal leaves exactly the bytes a plain model keeps (every
//    line outside sections of that name, and comment lines inside them) and
//    the section names of the file minus that one, in order;
//  - appending the section then reads back exactly the given entries, a
//    second append is refused, and rewriting it with other values reads
//    those back, all without touching any other section's names;
//  - the section and value reads agree with each other.
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/hash.h"
#include "core/list.h"
#include "fuzz_util.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr size_t kMaxEntries = 16;
constexpr size_t kMaxName = 1000;

using Entries = std::map<std::string, std::string>;

class HashOf {
  public:
    explicit HashOf(const Entries &entries) : p_(CORASzHashAlloc(1024)) {
        FUZZ_CHECK(p_ != nullptr);
        for (const auto &[k, v] : entries)
            FUZZ_CHECK(CORASzHashSetValue(&p_, k.c_str(), v.c_str()) >= 0);
    }
    HashOf(const HashOf &) = delete;
    HashOf &operator=(const HashOf &) = delete;
    ~HashOf() { CORASzHashFree(p_); }
    SzHash *get() const { return p_; }

  private:
    SzHash *p_;
};

// The section as the reader sees it, or nullopt-like rc < 0.
int ReadSection(const std::string &file, const std::string &name, Entries *out) {
    SzHash *hash = CORASzHashAlloc(1024);
    FUZZ_CHECK(hash != nullptr);
    const int rc = CORAFileGetSection(file.c_str(), name.c_str(), &hash);
    out->clear();
    if (rc >= 0) {
        FUZZ_CHECK(rc == CORASzHashCount(hash));
        for (int slot = 0; slot < CORASzHashSlotCount(hash); ++slot) {
            const char *k = CORASzHashSlotKey(hash, slot);
            if (k != nullptr) (*out)[k] = CORASzHashSlotValue(hash, slot);
        }
        FUZZ_CHECK(out->size() == static_cast<size_t>(rc));
    }
    CORASzHashFree(hash);
    return rc;
}

// Section names, or false when enumeration refuses (a header over 1023 bytes).
bool Names(const std::string &file, std::vector<std::string> *out) {
    SzList *list = CORASzListAlloc(512);
    FUZZ_CHECK(list != nullptr);
    const int rc = CORAFileEnumSection(file.c_str(), &list);
    out->clear();
    for (int i = 0; rc > 0 && i < rc; ++i) out->emplace_back(CORASzListGet(list, i));
    CORASzListFree(list);
    return rc >= 0;
}

// Text a written entry line gives back as itself.
bool Storable(const std::string &s, bool is_key) {
    if (s.find('\n') != std::string::npos || xeto::file::Trim(s) != s) return false;
    return !is_key || (!s.empty() && s.find('=') == std::string::npos);
}

// What removing section `name` must leave of `content`.
std::string ModelRemove(std::string_view content, const std::string &name, bool *found) {
    std::string out;
    bool inside = false;
    *found = false;
    fuzz::ForEachLine(content, [&](std::string_view line) {
        const std::string_view text = xeto::file::CText(line);
        const bool header = CORAFileIsSectionLine(text.data(), text.size()) == 1;
        if (header && CORAFileMatchSection(text.data(), text.size(), name.c_str()) == 1) {
            inside = *found = true;
            return;
        }
        if (header) inside = false;
        if (!inside || xeto::file::IsComment(text)) out.append(line);
    });
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    const std::string name = fuzz::TakeLine(&in);
    const std::string entryList = fuzz::TakeLine(&in);
    const std::string_view content = in;
    const std::string file = fuzz::ScratchDir() + "/section.conf";
    fuzz::WriteFile(file, content);

    Entries entries;
    for (size_t pos = 0; pos <= entryList.size() && entries.size() < kMaxEntries;) {
        const size_t amp = std::min(entryList.find('&', pos), entryList.size());
        const std::string item = entryList.substr(pos, amp - pos);
        pos = amp + 1;
        const size_t eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string k = item.substr(0, eq);
        std::string v = item.substr(eq + 1);
        if (Storable(k, true) && Storable(v, false)) entries[k] = v;
    }

    // Reads agree with each other.
    Entries first;
    const int count = ReadSection(file, name, &first);
    FUZZ_CHECK(count >= 0);
    for (const auto &[k, v] : first) {
        std::vector<char> buf(v.size() + 1);
        FUZZ_CHECK(CORAFileGetSectionValue(file.c_str(), name.c_str(), k.c_str(), buf.data(),
                                           static_cast<int>(buf.size())) == 0);
        FUZZ_CHECK(v == buf.data());
    }

    std::vector<std::string> names_before;
    const bool enumerable = Names(file, &names_before);

    // Removal keeps exactly what the model keeps.
    bool found = false;
    const std::string kept = ModelRemove(content, name, &found);
    FUZZ_CHECK(CORAFileRemoveSection(file.c_str(), name.c_str()) == (found ? 1 : 0));
    FUZZ_CHECK(fuzz::ReadFile(file) == kept);
    std::vector<std::string> names_after;
    if (enumerable) {
        FUZZ_CHECK(Names(file, &names_after));
        std::vector<std::string> want;
        for (const auto &n : names_before) {
            if (n != name) want.push_back(n);
        }
        FUZZ_CHECK(names_after == want);
    }

    // A header the enumeration would refuse is of no use to append.
    if (name.size() > kMaxName) return 0;
    HashOf hash(entries);
    FUZZ_CHECK(CORAFileAddSection(file.c_str(), name.c_str(), hash.get(), "\t%s=%s\n") == 1);
    Entries back;
    FUZZ_CHECK(ReadSection(file, name, &back) == static_cast<int>(entries.size()));
    FUZZ_CHECK(back == entries);
    const std::string after_add = fuzz::ReadFile(file);
    FUZZ_CHECK(CORAFileAddSection(file.c_str(), name.c_str(), hash.get(), nullptr) == 0);
    FUZZ_CHECK(fuzz::ReadFile(file) == after_add);
    if (enumerable) {
        std::vector<std::string> names;
        FUZZ_CHECK(Names(file, &names));
        names_after.push_back(name);
        FUZZ_CHECK(names == names_after);
    }

    Entries changed;
    for (const auto &[k, v] : entries) changed[k] = v + "x";
    HashOf hash2(changed);
    FUZZ_CHECK(
        CORAFileSetSection(file.c_str(), name.c_str(), nullptr, hash2.get(), "\t%s=\"%s\"\n") == 1);
    FUZZ_CHECK(ReadSection(file, name, &back) == static_cast<int>(changed.size()));
    FUZZ_CHECK(back == changed);
    return 0;
}
