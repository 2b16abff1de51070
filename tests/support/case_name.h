// Readable names for the rows of parameterised tests, so that a failing
// ctest line names its case ("Cases/StrTrimSpaceTest.InPlace/quoted_a_b_3")
// instead of a row number or a dump of the parameter's bytes. Use as the
// name generator of INSTANTIATE_TEST_SUITE_P:
//
//   INSTANTIATE_TEST_SUITE_P(Cases, TrimTest, ::testing::ValuesIn(kRows),
//                            [](const auto &info) {
//                                return xeto::test::CaseName(info.param.in, info.index);
//                            });
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace xeto::test {

// `text` as a test-name word: letters and digits kept, every run of other
// bytes one '_' ("" reads "empty"), then '_' and the row number, which keeps
// rows apart whose texts differ only in punctuation.
inline std::string CaseName(std::string_view text, size_t index) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0) {
            out += static_cast<char>(c);
        } else if (!out.empty() && out.back() != '_') {
            out += '_';
        }
    }
    while (!out.empty() && out.back() == '_') out.pop_back();
    if (out.empty()) out = "empty";
    return out + "_" + std::to_string(index);
}

// A number as a test-name word: -7 reads "minus7".
inline std::string NumberName(long long n) {
    return n < 0 ? "minus" + std::to_string(-n) : std::to_string(n);
}

}  // namespace xeto::test
