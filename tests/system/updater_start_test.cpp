// The start that every updater run shares, run for real inside the
// appliance sandbox: the usage text, the first progress record and update
// log line, the option errors, the progress-file lock and the log limit,
// and that neither an unwritable progress file nor log stops a run.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/appliance.h"

namespace xeto::test {
namespace {

constexpr char kUpdater[] = "/usr/local/bin/updater";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kLog[] = "/var/log/xetoupdate.log";

constexpr char kUsage[] =
    "updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p version "
    "file]] [-d vol]\n"
    " -g: for group update\n"
    " -c: Do configuration upgrade\n"
    " -p: version file path for '-c' option \n"
    " -v: specify an avaible volume for upgrade task.\n"
    " -x: decompress hda1.tgz to XetoUpgrade.tar, default to mv hda1.tgz to XetoUpgrade.tar.gz\n"
    " -d: specify an upd@ter path and check version of system on disk.\n";

constexpr char kStartText[] = "\tStart of the update...\n";

// True when every 'd' of `shape` is a digit in `s` and every other
// character is itself.
bool HasShape(std::string_view s, std::string_view shape) {
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const bool ok = shape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(s[i])) != 0
                                        : s[i] == shape[i];
        if (!ok) return false;
    }
    return true;
}

// True when `log` is exactly one "<YYYY/MM/DD HH:MM:SS>\tStart of the
// update..." line whose stamp is within two minutes of now (the sandbox has
// no time zone: UTC).
bool IsFreshStartLine(const std::string &log) {
    constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
    if (log.size() != kShape.size() + sizeof kStartText - 1 || !log.ends_with(kStartText) ||
        !HasShape(std::string_view(log).substr(0, kShape.size()), kShape)) {
        return false;
    }
    std::tm tm{};
    const std::string stamp = log.substr(0, kShape.size());
    const char *end = strptime(stamp.c_str(), "%Y/%m/%d %H:%M:%S", &tm);
    if (end == nullptr || *end != '\0') return false;
    const long long delta = static_cast<long long>(timegm(&tm)) - time(nullptr);
    return delta > -120 && delta < 120;
}

// True for "unit:line TEXT" with a lower-case unit name and a line number.
bool IsUnitLineText(const std::string &line, const std::string &text) {
    const size_t colon = line.find(':');
    const size_t space = line.find(' ');
    if (colon == 0 || colon == std::string::npos || space == std::string::npos ||
        space < colon + 2 || line.substr(space + 1) != text) {
        return false;
    }
    for (size_t i = 0; i < colon; ++i) {
        if (!std::islower(static_cast<unsigned char>(line[i])) && line[i] != '_') return false;
    }
    for (size_t i = colon + 1; i < space; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    }
    return true;
}

SyslogLine StartOfUpdater() {
    return {3, "main:" +
                   std::to_string(SourceLineOf("updater/main.cpp", "\"Start of the updater...\"")) +
                   " Start of the updater..."};
}

class UpdaterStart : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        if (IsSkipped()) return;
        a.InstallUpdater(kUpdater);
    }

    RunResult Help() { return a.Run({kUpdater, "-h"}); }

    Appliance a;
};

bool EndsWithUsageOnce(const std::string &out) {
    return out.size() > sizeof kUsage - 1 && out.ends_with(kUsage) &&
           out.find(kUsage) == out.size() - (sizeof kUsage - 1);
}

TEST_F(UpdaterStart, HelpPrintsBannerAndUsageAndStillStartsTheRun) {
    const RunResult r = Help();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(EndsWithUsageOnce(r.out)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(a.ReadFile(kProgress), "A:0:      ");
    EXPECT_TRUE(IsFreshStartLine(a.ReadFile(kLog))) << a.ReadFile(kLog);
    EXPECT_EQ(a.Syslog(), std::vector<SyslogLine>{StartOfUpdater()});
}

struct BadOption {
    const char *name;
    const char *option;
};

// Parameters print as their name, so test names stay stable.
void PrintTo(const BadOption &c, std::ostream *os) {
    *os << c.name;
}

class UpdaterBadOption : public UpdaterStart, public ::testing::WithParamInterface<BadOption> {};

TEST_P(UpdaterBadOption, ExitsWith255AndLogsInvalidOption) {
    const RunResult r = a.Run({kUpdater, GetParam().option});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    const int line = SourceLineOf("updater/main.cpp", "updater: invalid option [%c]");
    ASSERT_GT(line, 0);
    EXPECT_EQ(a.Syslog(), (std::vector<SyslogLine>{StartOfUpdater(),
                                                   {3, "main:" + std::to_string(line) +
                                                           " updater: invalid option [?]"}}));
    EXPECT_EQ(a.ReadFile(kProgress), "A:0:      ");
}

// An unknown letter, and options whose argument is missing.
INSTANTIATE_TEST_SUITE_P(Options, UpdaterBadOption,
                         ::testing::Values(BadOption{"UnknownLetter", "-z"},
                                           BadOption{"VolumeWithoutPath", "-v"},
                                           BadOption{"EventWithoutName", "-c"},
                                           BadOption{"DiskCheckWithoutPath", "-d"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A volume or directory longer than the 31 characters its buffer holds is
// refused with the usage text, not cut to name another one.
class UpdaterLongValue : public UpdaterStart, public ::testing::WithParamInterface<BadOption> {};

TEST_P(UpdaterLongValue, IsRefusedWithTheUsage) {
    a.AddVolume("/volume1", "1M");
    const std::string value = "/volume1" + std::string(24, 'x');
    ASSERT_EQ(value.size(), 32u);
    const RunResult r = a.Run({kUpdater, GetParam().option, value});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(EndsWithUsageOnce(r.out)) << r.out;
    const int line = SourceLineOf("updater/main.cpp", "updater: value of option [%c] too long");
    ASSERT_GT(line, 0);
    EXPECT_EQ(a.Syslog(), (std::vector<SyslogLine>{
                              StartOfUpdater(),
                              {3, "main:" + std::to_string(line) + " updater: value of option [" +
                                      std::string(1, GetParam().option[1]) + "] too long"}}));
    EXPECT_EQ(a.ReadFile(kProgress), "A:0:      ");
}

INSTANTIATE_TEST_SUITE_P(Options, UpdaterLongValue,
                         ::testing::Values(BadOption{"Volume", "-v"}, BadOption{"RunR", "-r"},
                                           BadOption{"DiskCheck", "-d"}),
                         [](const auto &info) { return std::string(info.param.name); });

// A configuration migration at a boot phase (-c EVENT -p VERSIONFILE): the
// version table's rows newer than the record's build run, and the boot
// table after it; an unknown event or a record without a build number ends
// the run with status 255 before any step.
struct MigrationCase {
    const char *name;
    const char *event;
    const char *record;  // the version file's text
    int status;
    const char *log;  // a syslog text after "unit:N "
};
void PrintTo(const MigrationCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdaterMigration : public UpdaterStart,
                         public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(UpdaterMigration, RunsTheTablesOrRefuses) {
    const MigrationCase &c = GetParam();
    a.WriteFile("/tmp/VERSION.old", c.record);
    const RunResult r = a.Run({kUpdater, "-c", c.event, "-p", "/tmp/VERSION.old"});
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> texts;
    for (const SyslogLine &l : a.Syslog()) texts.push_back(l.text.substr(l.text.find(' ') + 1));
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.log), texts.end()) << c.log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterMigration,
    ::testing::Values(MigrationCase{"NewerRowsRun", "before_service_start",
                                    "buildnumber=\"3797\"\n", 255,
                                    "update config for version: 3798"},
                      MigrationCase{"UnknownEvent", "before_lunch", "buildnumber=\"3797\"\n", 255,
                                    "bad parameters: before_lunch"},
                      MigrationCase{"NoBuildNumber", "before_service_start",
                                    "smallfixnumber=\"2\"\n", 255,
                                    "failed to get buildnumber from /tmp/VERSION.old"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UpdaterStart, RecordIsDroppedWhileAnotherProcessHoldsTheLock) {
    a.WriteFile(kProgress, "C:100:      ");
    // The holder keeps the lock far beyond the writer's bounded retries; it
    // is ended with the sandbox once the shell is done.
    const RunResult r =
        a.Run({"/bin/sh", "-c",
               "flock -x /tmp/update.progress sh -c 'touch /tmp/held; exec sleep 600' & "
               "while [ ! -e /tmp/held ]; do sleep 0.01; done; "
               "/usr/local/bin/updater -h >/dev/null; echo \"rc=$?\""});
    EXPECT_EQ(r.out, "rc=0\n") << r.err;
    EXPECT_EQ(a.ReadFile(kProgress), "C:100:      ");
    EXPECT_TRUE(IsFreshStartLine(a.ReadFile(kLog)));
}

TEST_F(UpdaterStart, ShorterRecordOverwritesLongerOneInPlace) {
    a.WriteFile(kProgress, "C:100:      ");
    ASSERT_EQ(Help().status, 0);
    const std::string progress = a.ReadFile(kProgress);
    EXPECT_EQ(progress, "A:0:        ");
    char stage = 0;
    int value = -1;
    ASSERT_EQ(std::sscanf(progress.c_str(), "%c:%d:", &stage, &value), 2);
    EXPECT_EQ(stage, 'A');
    EXPECT_EQ(value, 0);
}

struct TrimCase {
    const char *name;
    size_t size;
    bool emptied;
};

void PrintTo(const TrimCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdaterLogTrim : public UpdaterStart, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(UpdaterLogTrim, LogIsEmptiedOnlyAboveTheLimit) {
    const std::string old = std::string(GetParam().size - 1, 'x') + "\n";
    a.WriteFile(kLog, old);
    ASSERT_EQ(Help().status, 0);
    const std::string log = a.ReadFile(kLog);
    if (GetParam().emptied) {
        EXPECT_TRUE(IsFreshStartLine(log)) << log.substr(0, 80);
    } else {
        ASSERT_GT(log.size(), old.size());
        EXPECT_EQ(log.substr(0, old.size()), old);
        EXPECT_TRUE(IsFreshStartLine(log.substr(old.size()))) << log.substr(old.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, UpdaterLogTrim,
                         ::testing::Values(TrimCase{"Above10000", 10001, true},
                                           TrimCase{"Exactly10000", 10000, false},
                                           TrimCase{"OneByte", 1, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// A folder that is not empty cannot be cleared away for the record.
TEST_F(UpdaterStart, UnwritableProgressFileDoesNotStopTheRun) {
    a.WriteFile(std::string(kProgress) + "/inner", "x\n");
    const RunResult r = Help();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(EndsWithUsageOnce(r.out)) << r.out;
    EXPECT_TRUE(IsFreshStartLine(a.ReadFile(kLog)));
}

TEST_F(UpdaterStart, UnwritableLogDoesNotStopTheRun) {
    a.MakeDir(kLog);
    const RunResult r = Help();
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(EndsWithUsageOnce(r.out)) << r.out;
    EXPECT_EQ(a.ReadFile(kProgress), "A:0:      ");
}

TEST_F(UpdaterStart, DiskCheckOutsideNetworkInstallIsRefused) {
    a.MakeDir("/initrd");
    const RunResult r = a.Run({kUpdater, "-d", "/x"});
    EXPECT_EQ(r.status, 255);
    const std::vector<SyslogLine> lines = a.Syslog();
    // Nothing is mounted or read: the refusal is the only line after the start.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], StartOfUpdater());
    EXPECT_EQ(lines[1].priority, 3);
    EXPECT_TRUE(IsUnitLineText(lines[1].text, "Bad parameters: is network install: 0"))
        << lines[1].text;
}

}  // namespace
}  // namespace xeto::test
