// What the tests of lib/system share: whole-file reads and writes, and a
// fixture that skips where no private mount namespace can be had (the units
// write their real appliance paths, so tests run them on private mounts).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/private_mounts.h"

namespace systest {

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string &path, const std::string &text) {
    std::ofstream(path) << text;
}

class PrivateMountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!xeto::test::PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    }
};

}  // namespace systest
