// Fuzzes the rewrite of the [global] section of the file-sharing settings.
//
// Input: first line a value for "register nic" (kept to interface-name
// characters and commas), the rest the settings file. Properties:
//  - the rewrite succeeds, or fails on an unreadable file or on a line it
//    would write past the readers' bound, and leaves the file byte for
//    byte as it was; no temporary file stays either way;
//  - after it, the first [global] section read back holds exactly the
//    value, and the file's section names are the old ones (with "global"
//    added at the end when there was none);
//  - a second rewrite with the same value changes no byte.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../lib/system/smb_global.h"
#include "core/file_whole.h"
#include "core/raii.h"
#include "fuzz_util.h"

namespace {

constexpr size_t kMaxInput = 1 << 17;
constexpr char kFormat[] = "    %s=%s\n";

bool read_sections(const std::string &path, std::vector<xeto::FileSection> *out) {
    xeto::UniqueFile f(std::fopen(path.c_str(), "r"));
    FUZZ_CHECK(f);
    return xeto::ReadAllSections(f.get(), out);
}

std::vector<std::string> names_of(const std::vector<xeto::FileSection> &sections) {
    std::vector<std::string> names;
    for (const auto &s : sections) names.push_back(s.name);
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    std::string_view in(reinterpret_cast<const char *>(data), size);
    std::string value;
    for (char c : fuzz::TakeLine(&in)) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ',' || c == '.';
        if (word) value += c;
    }
    const std::string path = fuzz::ScratchDir() + "/smbinfo.conf";
    const std::string tmp = path + ".tmp";
    fuzz::WriteFile(path, in);

    std::vector<xeto::FileSection> before;
    const bool readable = read_sections(path, &before);
    const int code =
        xeto::sys::RewriteGlobal(path.c_str(), tmp.c_str(), kFormat, {{"register nic", value}}, {});
    FUZZ_CHECK(::access(tmp.c_str(), F_OK) != 0);
    if (code != 0) {
        FUZZ_CHECK(fuzz::ReadFile(path) == in);
        return 0;
    }
    const std::string once = fuzz::ReadFile(path);
    std::vector<xeto::FileSection> after;
    FUZZ_CHECK(read_sections(path, &after));
    const xeto::FileSection *global = nullptr;
    for (const auto &s : after) {
        if (s.name == "global") {
            global = &s;
            break;
        }
    }
    FUZZ_CHECK(global != nullptr);
    bool found = false;
    for (const auto &[k, v] : global->entries) {
        if (k == "register nic") {
            FUZZ_CHECK(v == value);
            found = true;
            break;
        }
    }
    FUZZ_CHECK(found);
    if (readable) {
        std::vector<std::string> expected = names_of(before);
        bool had_global = false;
        for (const auto &n : expected) had_global = had_global || n == "global";
        if (!had_global) expected.push_back("global");
        FUZZ_CHECK(names_of(after) == expected);
    }

    FUZZ_CHECK(xeto::sys::RewriteGlobal(path.c_str(), tmp.c_str(), kFormat,
                                        {{"register nic", value}}, {}) == 0);
    FUZZ_CHECK(fuzz::ReadFile(path) == once);
    return 0;
}
