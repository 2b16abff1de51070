// Fuzzes the flat key-value reader and writer.
//
// Input: first line the key, second line the value, the rest the file.
// Properties:
//  - the key read agrees with itself: the length asked with a null buffer,
//    the value read into a large buffer, and a buffer one byte short
//    (0x0100, buffer untouched); the value holds no line feed;
//  - the library's trimming equals the reader's own on every line;
//  - when key and value can be stored, writing them with the quoted format
//    reads back exactly, changes no other key's value, and removing the key
//    makes it absent while again changing no other key's value.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/string_util.h"
#include "fuzz_util.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr size_t kMaxOtherKeys = 16;

struct Read {
    int rc;
    std::string value;
    bool operator==(const Read &) const = default;
};

Read ReadKey(const std::string &file, const std::string &key, int flags) {
    const int len = CORAFileGetKeyValue(file.c_str(), key.c_str(), nullptr, 0, flags);
    FUZZ_CHECK(len >= 0);
    std::vector<char> buf(static_cast<size_t>(len) + 8, 'X');
    const int rc = CORAFileGetKeyValue(file.c_str(), key.c_str(), buf.data(),
                                       static_cast<int>(buf.size()), flags);
    FUZZ_CHECK(rc == len);
    if (rc == 0) {
        FUZZ_CHECK(CORAErrorCodeGet() == CORA_ERR_NOT_FOUND);
        FUZZ_CHECK(buf[0] == 'X');
        return {0, ""};
    }
    const std::string value(buf.data());
    FUZZ_CHECK(value.size() + 1 == static_cast<size_t>(rc));
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    if (rc > 1) {
        std::vector<char> small(static_cast<size_t>(rc - 1), 'Y');
        FUZZ_CHECK(CORAFileGetKeyValue(file.c_str(), key.c_str(), small.data(), rc - 1, flags) ==
                   -1);
        FUZZ_CHECK(CORAErrorCodeGet() == CORA_ERR_BUFFER_TOO_SMALL);
        for (char c : small) FUZZ_CHECK(c == 'Y');
    }
    return {rc, value};
}

// A key that a written line gives back as itself.
bool StorableKey(const std::string &key) {
    return !key.empty() && key.find_first_of("=\n") == std::string::npos && key[0] != '#' &&
           key[0] != ';' && xeto::file::Trim(key) == key;
}

// A value that the quoted format gives back as itself.
bool StorableValue(const std::string &value) {
    return value.find('\n') == std::string::npos;
}

// The first-match value of every key of the file (a bounded number).
std::map<std::string, Read> OtherKeys(const std::string &file, std::string_view content,
                                      const std::string &skip) {
    std::map<std::string, Read> keys;
    fuzz::ForEachLine(content, [&](std::string_view line) {
        std::string_view raw;
        line = xeto::file::CText(line);
        if (keys.size() >= kMaxOtherKeys || xeto::file::IsComment(line) ||
            !xeto::file::RawKey(line, &raw)) {
            return;
        }
        const std::string key(xeto::file::Trim(raw));
        if (key != skip) keys.emplace(key, Read{});
    });
    for (auto &[key, read] : keys) read = ReadKey(file, key, 0);
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    const std::string key = fuzz::TakeLine(&in);
    const std::string value = fuzz::TakeLine(&in);
    const std::string_view content = in;
    const std::string file = fuzz::ScratchDir() + "/kv.conf";
    fuzz::WriteFile(file, content);

    // Trimming: the library's and the reader's agree.
    fuzz::ForEachLine(content, [](std::string_view line) {
        std::string text(xeto::file::CText(line));
        const std::string_view want = xeto::file::Trim(text);
        std::vector<char> out(text.size() + 1);
        FUZZ_CHECK(CORAStrTrimSpace(text.c_str(), out.data()) == static_cast<int>(want.size()));
        FUZZ_CHECK(want == out.data());
    });

    ReadKey(file, key, 0);
    ReadKey(file, key, CORA_FILE_MATCH_LAST);
    if (!StorableKey(key) || !StorableValue(value)) return 0;

    const std::map<std::string, Read> before = OtherKeys(file, content, key);
    FUZZ_CHECK(CORAFileSetKeyValue(file.c_str(), key.c_str(), value.c_str(), "%s=\"%s\"\n") == 1);
    FUZZ_CHECK((ReadKey(file, key, 0) == Read{static_cast<int>(value.size()) + 1, value}));
    FUZZ_CHECK(ReadKey(file, key, CORA_FILE_MATCH_LAST) == ReadKey(file, key, 0));
    for (const auto &[other, read] : before) FUZZ_CHECK(ReadKey(file, other, 0) == read);

    FUZZ_CHECK(CORAFileRemoveKey(file.c_str(), key.c_str()) == 1);
    FUZZ_CHECK(ReadKey(file, key, 0).rc == 0);
    for (const auto &[other, read] : before) FUZZ_CHECK(ReadKey(file, other, 0) == read);
    return 0;
}
