// A test fixture with a fresh folder under /tmp for each test, removed
// afterwards, and the captured syslog cleared before the test starts.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/syslog_capture.h"

namespace xeto::test {

class TempDirTest : public testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/xeto_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ClearSyslog();
    }
    void TearDown() override {
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    std::string dir_;
};

}  // namespace xeto::test
