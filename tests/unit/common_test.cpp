// The update driver's process-wide pieces in updater/common: the shell
// command runner and the message file.
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/shell_quote.h"
#include "support/private_mounts.h"
#include "support/syslog_capture.h"
#include "support/temp_dir_fixture.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"
#include "updater/common/message.h"
#include "updater/common/progress.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using Execute = xeto::test::TempDirTest;

TEST_F(Execute, FailuresAreLoggedWithTheRunnerUnitName) {
    const struct {
        const char *cmd;
        int result;
        const char *loggedRet;  // null: no log line
    } rows[] = {
        {"true", 0, nullptr},
        {"exit 0", 0, nullptr},
        {"exit 3", -1, "3"},
        {"exit 255", -1, "255"},
        {"/no/such/program 2>/dev/null", -1, "127"},
        // Ended by a signal: did not do its work, whatever its status says.
        {"kill -9 $$", -1, "-1"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.cmd);
        xeto::test::ClearSyslog();
        EXPECT_EQ(UPDTExecute(row.cmd), row.result);
        const auto &lines = xeto::test::CapturedSyslog();
        if (row.loggedRet == nullptr) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, LOG_ERR);
        // "updater_lib:LINE UPDTExecute(LINE): ..." with the same line twice.
        const std::string &text = lines[0].text;
        const size_t colon = text.find(':');
        const std::string line = text.substr(colon + 1, text.find(' ') - colon - 1);
        EXPECT_EQ(text, "updater_lib:" + line + " UPDTExecute(" + line +
                            "): failed to execute cmd=[" + row.cmd + "], ret = " + row.loggedRet);
        EXPECT_GT(std::atoi(line.c_str()), 0);
    }
    xeto::test::ClearSyslog();
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    EXPECT_TRUE(xeto::test::CapturedSyslog().empty());
}

TEST_F(Execute, RunsAShellCommandBuiltWithQuotedValues) {
    const std::string target = path("a file; with $(odd) 'name'");
    xeto::ShellCommand cmd(1024);
    cmd.Raw("/bin/echo ok > ").Arg(target);
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(UPDTExecute(cmd.c_str()), 0);
    EXPECT_EQ(read_file(target), "ok\n");
    // A command that did not fit its limit is not run.
    xeto::ShellCommand tooLong(16);
    tooLong.Raw("/bin/echo ").Arg(target);
    EXPECT_EQ(UPDTExecute(tooLong.c_str()), -1);
}

// ---- the message file -------------------------------------------------------

TEST(UpdateMessage, SecondWriteReplacesFirst) {
    // The message file sits at a fixed path in /tmp: run in a private mount
    // namespace with a tmpfs over /tmp.
    std::string why;
    if (!xeto::test::PrivateMountsAvailable(&why)) GTEST_SKIP() << why;
    xeto::test::InPrivateMounts({"/tmp"}, [] {
        ASSERT_EQ(UPDTSetMessage("Please upgrade to ZPX 2.2 first."), 1);
        ASSERT_EQ(UPDTSetMessage("Please reboot the system and upgrade immediately."), 1);
        EXPECT_EQ(read_file(kMessageFile),
                  "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
        // Rewritten safely: no temporary file stays beside it (folders are
        // the source and build trees kept visible under the private /tmp).
        std::vector<std::string> files;
        for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
            if (!e.is_directory()) files.push_back(e.path().filename().string());
        }
        EXPECT_EQ(files, std::vector<std::string>{"update.message"});
    });
}

}  // namespace
