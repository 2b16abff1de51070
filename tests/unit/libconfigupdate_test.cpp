// The migration engine: event parsing, version-file parsing, row selection
// and the failure policy of the walk, and the production tables row by row.
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/syslog_capture.h"
#include "updater/migration/steps.h"
#include "updater/migration/update_steps.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using xeto::test::CapturedSyslogTexts;
using xeto::test::ClearSyslog;

namespace {

// Steps that record their row number; row 3 of the test table fails, row 4
// returns a positive value (success).
std::vector<int> g_calls;
// Each (N, Result) pair instantiates its own function with the int32_t(void) shape a table row
// takes, so its address can fill a handler slot. Calling it appends N to g_calls and hands Result
// back to the walk, which lets a test see which rows ran and in what order.
template <int N, int Result = 0>
int32_t step() {
    g_calls.push_back(N);
    return Result;
}

// Short names for the event codes; the event-name test below pins before_network_start,
// before_space_assemble, before_kavmd_start, before_service_start and all to 1 through 5.
constexpr int32_t kNet = CONFIG_UPDATE_EVENT_BEFORE_NETWORK_START;
constexpr int32_t kSpace = CONFIG_UPDATE_EVENT_BEFORE_SPACE_ASSEMBLE;
constexpr int32_t kSvc = CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START;
constexpr int32_t kAll = CONFIG_UPDATE_EVENT_ALL;

// The versioned rows are out of build order (3000, 2000, 3500, 3400), so the cases can show that
// the walk follows table order, not build order. Build-0 rows run whenever their event is
// selected, and the last row, with a null handler, is where the walk stops.
const ConfigUpdateStep kTable[] = {
    {0, step<1>, kSvc},       {0, step<2>, kNet},      {3000, step<3, -1>, kSvc},
    {2000, step<4, 7>, kSvc}, {3500, step<5>, kSpace}, {3400, step<6>, kSvc},
    {0, nullptr, kAll},
};

// One walk: the original build and event passed in, the row numbers expected in g_calls in call
// order, and the expected return value; name becomes the test's suffix.
struct RunCase {
    const char *name;
    int32_t build;
    int32_t event;
    std::vector<int> calls;
    int result;
};

class RunTable : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTable, RunsMatchingRowsInTableOrder) {
    const RunCase &c = GetParam();
    // g_calls is shared by every test in the file, so it must be emptied before each walk.
    g_calls.clear();
    // ServiceOld traces the rule. With original build 1000 and the service event, rows 1 (build
    // 0), 3 (3000), 4 (2000) and 6 (3400) run because their build is zero or not below 1000. Row 5
    // is skipped for its space event. Row 3's -1 makes the result -1, while the walk still goes on
    // to rows 4 and 6.
    EXPECT_EQ(ConfigUpdateRunTable(c.build, c.event, kTable), c.result);
    EXPECT_EQ(g_calls, c.calls);
}

// EqualBuildRuns shows that a row whose build equals the original still runs.
// NegativeBuildIsNewest shows that a negative original build skips every versioned row and leaves
// only the build-0 rows. AllIgnoresRowEvents shows that the all event takes rows of every event
// and skips only row 4 (2000, below 3000).
INSTANTIATE_TEST_SUITE_P(
    Cases, RunTable,
    ::testing::Values(
        RunCase{"ServiceOld", 1000, kSvc, {1, 3, 4, 6}, -1},
        RunCase{"EqualBuildRuns", 3400, kSvc, {1, 6}, 0},
        RunCase{"NewerThanAllRows", 3600, kSvc, {1}, 0},
        RunCase{"NetworkPhase", 1000, kNet, {2}, 0},
        RunCase{"AllIgnoresRowEvents", 3000, kAll, {1, 2, 3, 5, 6}, -1},
        RunCase{"NegativeBuildIsNewest", -5, kAll, {1, 2}, 0},
        RunCase{"KavmdPhaseRunsNothing", 1, CONFIG_UPDATE_EVENT_BEFORE_KAVMD_START, {}, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// With original build 2500, the failing build-0 row logs the original build. A versioned row logs
// its own build before it runs and again after it fails. A row that succeeds (3100) adds nothing
// after its start line.
TEST(RunTableLog, LinesNameTheRowOrTheOriginalBuild) {
    const ConfigUpdateStep table[] = {{0, step<1, -1>, kSvc},
                                      {3000, step<2, -1>, kSvc},
                                      {3100, step<3>, kSvc},
                                      {0, nullptr, kAll}};
    ClearSyslog();
    EXPECT_EQ(ConfigUpdateRunTable(2500, kSvc, table), -1);
    EXPECT_THAT(CapturedSyslogTexts(),
                ElementsAre("libconfigupdate:N failed to update config for version: 2500",
                            "libconfigupdate:N update config for version: 3000",
                            "libconfigupdate:N failed to exec 3000",
                            "libconfigupdate:N update config for version: 3100"));
}

TEST(RunTableLog, EmptyTableReturnsZero) {
    const ConfigUpdateStep table[] = {{0, nullptr, kAll}};
    EXPECT_EQ(ConfigUpdateRunTable(1, kAll, table), 0);
}

// Each test gets a fresh directory under /tmp, holding at most one VERSION file, and an empty
// syslog capture.
class OrigInfo : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array,
        // not a string literal.
        char tmpl[] = "/tmp/xeto-cfgupd-XXXXXX";
        dir_ = mkdtemp(tmpl);
        ClearSyslog();
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the path reaches the parser; a second call overwrites it.
    std::string Write(const std::string &content) {
        const std::string path = (dir_ / "VERSION").string();
        std::ofstream(path) << content;
        return path;
    }
    fs::path dir_;
};

// An unrelated majorversion line is passed over, the quoted values are read as numbers, and the
// log line calls the build zpxversion.
TEST_F(OrigInfo, ParsesBuildSmallFixAndEvent) {
    const std::string path =
        Write("majorversion=\"4\"\nbuildnumber=\"3763\"\nsmallfixnumber=\"2\"\n");
    ConfigUpdateInfo info{};
    // ASSERT stops the test here, so the fields are never checked after a failed parse.
    ASSERT_EQ(ConfigUpdateGetOrigInfo(path.c_str(), "before_service_start", &info), 0);
    EXPECT_EQ(info.buildNumber, 3763);
    EXPECT_EQ(info.smallFixNumber, 2);
    EXPECT_EQ(info.eventCode, kSvc);
    EXPECT_THAT(CapturedSyslogTexts(),
                ElementsAre("libconfigupdate:N Original info before upgrade, zpxversion: 3763, "
                            "smallfixnumber: 2, event: before_service_start"));
}

struct EventCase {
    const char *event;
    int32_t code;
};

// The file has no smallfixnumber line, so each pass also shows that an absent key yields -1; the
// refused cases below show that the event name's letter case matters.
TEST_F(OrigInfo, EveryEventNameHasItsCode) {
    const std::string path = Write("buildnumber=\"100\"\n");
    for (const EventCase &c : {EventCase{"before_network_start", 1},
                               {"before_space_assemble", 2},
                               {"before_kavmd_start", 3},
                               {"before_service_start", 4},
                               {"all", 5}}) {
        ConfigUpdateInfo info{};
        ASSERT_EQ(ConfigUpdateGetOrigInfo(path.c_str(), c.event, &info), 0) << c.event;
        EXPECT_EQ(info.eventCode, c.code) << c.event;
        EXPECT_EQ(info.smallFixNumber, -1) << c.event;
    }
}

// A null content means the path names a file that is never written; log holds the expected text
// after the prefix, with %s standing for that path.
struct BadCase {
    const char *name;
    const char *content;  // null: no file
    const char *event;
    const char *log;
};

// Deriving from OrigInfo gives each parameter its own temporary directory and a cleared capture.
class OrigInfoRefused : public OrigInfo, public ::testing::WithParamInterface<BadCase> {};

TEST_P(OrigInfoRefused, FailsWithItsLine) {
    const BadCase &c = GetParam();
    const std::string path = c.content ? Write(c.content) : (dir_ / "missing").string();
    ConfigUpdateInfo info{};
    EXPECT_EQ(ConfigUpdateGetOrigInfo(path.c_str(), c.event, &info), -1);
    std::string expected = c.log;
    // The directory name changes on every run, so the path is spliced into the expected text here
    // rather than in the table.
    const size_t at = expected.find("%s");
    if (at != std::string::npos) expected.replace(at, 2, path);
    EXPECT_THAT(CapturedSyslogTexts(), ElementsAre("libconfigupdate:N " + expected));
}

// The event name is checked before the file is read: EventCheckedBeforeFile logs the event, not a
// missing file. A missing file, missing key, empty value or 64-character value all give the same
// read failure. Only a value that reads as zero or is not a number reaches the version check,
// whose line quotes the raw text and the event.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrigInfoRefused,
    ::testing::Values(
        BadCase{"UnknownEvent", "buildnumber=\"1\"\n", "Before_service_start",
                "bad parameters: Before_service_start"},
        BadCase{"EventCheckedBeforeFile", nullptr, "boot", "bad parameters: boot"},
        BadCase{"MissingFile", nullptr, "all", "failed to get buildnumber from %s"},
        BadCase{"MissingKey", "majorversion=\"4\"\n", "all", "failed to get buildnumber from %s"},
        BadCase{"EmptyValue", "buildnumber=\n", "all", "failed to get buildnumber from %s"},
        BadCase{
            "TooLong",
            "buildnumber=\"1234567890123456789012345678901234567890123456789012345678901234\"\n",
            "all", "failed to get buildnumber from %s"},
        BadCase{"Zero", "buildnumber=\"0\"\n", "all", "bad original version number: 0, event: all"},
        BadCase{"NotANumber", "buildnumber=\"abc\"\n", "all",
                "bad original version number: abc, event: all"}),
    [](const auto &info) { return std::string(info.param.name); });

// Each null argument is refused with the bare bad-parameters line, which carries no event or path;
// "/x" is never read.
TEST_F(OrigInfo, NullArgumentsAreRefused) {
    ConfigUpdateInfo info{};
    EXPECT_EQ(ConfigUpdateGetOrigInfo(nullptr, "all", &info), -1);
    EXPECT_EQ(ConfigUpdateGetOrigInfo("/x", nullptr, &info), -1);
    EXPECT_EQ(ConfigUpdateGetOrigInfo("/x", "all", nullptr), -1);
    EXPECT_THAT(CapturedSyslogTexts(),
                ElementsAre("libconfigupdate:N bad parameters", "libconfigupdate:N bad parameters",
                            "libconfigupdate:N bad parameters"));
}

// Of these values only zero is refused as a build, so -3 passes. An empty smallfixnumber value
// reads as 0, unlike an absent key, which reads as -1.
TEST_F(OrigInfo, NegativeBuildIsAccepted) {
    const std::string path = Write("buildnumber=\"-3\"\nsmallfixnumber=\"\"\n");
    ConfigUpdateInfo info{};
    ASSERT_EQ(ConfigUpdateGetOrigInfo(path.c_str(), "all", &info), 0);
    EXPECT_EQ(info.buildNumber, -3);
    EXPECT_EQ(info.smallFixNumber, 0);
}

// The production tables, row by row.
struct Row {
    int32_t build;
    int32_t (*handler)(void);
    int32_t event;
};

// Copies rows up to but not including the first null handler, so the terminator row is checked
// separately by index.
std::vector<Row> rows(const ConfigUpdateStep *table) {
    std::vector<Row> out;
    for (; table->handler != nullptr; ++table)
        out.push_back({table->buildNumber, table->handler, table->eventCode});
    return out;
}

// Handlers are compared by address, so each row must point at exactly the named production
// function.
MATCHER_P3(IsRow, build, handler, event, "") {
    return arg.build == build && arg.handler == handler && arg.event == event;
}

// The expected order is the table's own and is not sorted by build: 3199 comes before 3134, and
// 3738 before 3736. This matters because the walk runs rows in table order. UpdateHostname is the
// one network-phase row.
TEST(ProductionTables, VersionStepsInTheirFixedOrder) {
    EXPECT_THAT(rows(UpdateVersionSteps), ElementsAreArray({
                                              IsRow(0, UpdateUnlinkManUtil, kSvc),
                                              IsRow(0, UpdateUnlinkOldPHPConf, kSvc),
                                              IsRow(0, UpdateCrondConf, kSvc),
                                              IsRow(0, UpdateZoneInfo, kSvc),
                                              IsRow(2170, UpdateServerCaCertPath, kSvc),
                                              IsRow(2173, UpdateBkpShareToFolder, kSvc),
                                              IsRow(2177, UpdateApacheAltPortConf, kSvc),
                                              IsRow(2178, UpdateEventPassCrypted, kSvc),
                                              IsRow(2198, UpdateSmbPasswdRemoveLowUid, kSvc),
                                              IsRow(2201, UpdateRemovePackageRcScripts, kSvc),
                                              IsRow(2205, UpdateEventPassEncrypt, kSvc),
                                              IsRow(2205, UpdateSmsPassEncrypt, kSvc),
                                              IsRow(2520, UpdateNtpToNtpd, kSvc),
                                              IsRow(2532, UpdateSnmpdCommunity, kSvc),
                                              IsRow(2534, UpdateRecycleBinConf, kSvc),
                                              IsRow(2558, UpdateBackupLetterDeskConf, kSvc),
                                              IsRow(2615, UpdateNtpdToNtpClient, kSvc),
                                              IsRow(2615, UpdateDomainDns, kSvc),
                                              IsRow(2636, UpdateDDNSHeartbeat, kSvc),
                                              IsRow(3199, UpdateNtpConf, kSvc),
                                              IsRow(3134, UpdateSmartTasksToScheduler, kSvc),
                                              IsRow(3142, UpdateGuestNetBridge, kSvc),
                                              IsRow(3157, UpdateNsswitchConf, kSvc),
                                              IsRow(3174, UpdatePoweroffSchedule, kSvc),
                                              IsRow(3174, UpdateTftpFirewallService, kSvc),
                                              IsRow(3186, UpdateSmbConfMaxProtocol, kSvc),
                                              IsRow(3187, UpdateBackupSchedToTask, kSvc),
                                              IsRow(3202, UpdateBackupTaskCommand, kSvc),
                                              IsRow(3716, UpdateConvertLogs, kSvc),
                                              IsRow(3738, UpdateHostname, kNet),
                                              IsRow(3736, UpdateAutoUpdateSchedule, kSvc),
                                              IsRow(3744, UpdateDDNSConfDNSPod, kSvc),
                                              IsRow(3763, UpdateSmsProviderOrange, kSvc),
                                              IsRow(3763, UpdateFolderBackupMetadata, kSvc),
                                              IsRow(3767, UpdateWarningPercent, kSvc),
                                              IsRow(3768, UpdateIpsecPath, kSvc),
                                              IsRow(3790, UpdateOpenvpnClientPlugin, kSvc),
                                              IsRow(3792, UpdateNfsv4Enable, kSvc),
                                              IsRow(3798, UpdateDDNSPassEncrypt, kSvc),
                                          }));
    // The stored terminator row.
    EXPECT_EQ(UpdateVersionSteps[39].buildNumber, 0);
    // Thirty-nine rows come before the terminator at index 39, whose build and event are checked
    // here because rows() drops it.
    EXPECT_EQ(UpdateVersionSteps[39].eventCode, kAll);
}

TEST(ProductionTables, BootStepsInTheirFixedOrder) {
    const auto r = rows(UpdateBootSteps);
    ASSERT_EQ(r.size(), 9u);
    EXPECT_THAT(r[0], IsRow(0, MigrateSetConfigureToNo, kSpace));
    EXPECT_EQ(r[1].build, 0);  // the empty service-phase step
    EXPECT_EQ(r[1].event, kSvc);
    // This row is run rather than matched by address, so it only has to return 0 when called.
    EXPECT_EQ(r[1].handler(), 0);
    EXPECT_THAT(r[2], IsRow(0, MigrateCheckInfoMaxLanPort, kNet));
    EXPECT_THAT(r[3], IsRow(0, MigrateCheckDomainConf, kSpace));
    EXPECT_THAT(r[4], IsRow(0, MigrateRemovePciWifiConf, kNet));
    EXPECT_THAT(r[5], IsRow(0, MigrateRemoveSataDeepSleep, kSvc));
    EXPECT_THAT(r[6], IsRow(0, UpdateSmbConfMaxProtocol, kSvc));
    EXPECT_THAT(r[7], IsRow(0, MigrateCheckRegisterNic, kSvc));
    EXPECT_THAT(r[8], IsRow(0, MigrateTruncateDpkgStatus, kNet));
    EXPECT_EQ(UpdateBootSteps[9].eventCode, kAll);
}

// The production tables with every handler swapped for a recorder of its
// row number, so a walk shows exactly which rows it selects without running
// the real conversions on this machine.
template <size_t... I>
constexpr auto make_recorders(std::index_sequence<I...>) {
    return std::array<int32_t (*)(void), sizeof...(I)>{step<static_cast<int>(I) + 1>...};
}
// There are sixty-four recorders; recording() reads them with at(), so a table longer than that
// throws std::out_of_range instead of reading past the array.
constexpr auto kRecorders = make_recorders(std::make_index_sequence<64>());

// Keeps each row's build and event, swaps the handler for its recorder and appends a terminator.
// The returned vector must outlive the walk, since the walk gets its data() pointer.
std::vector<ConfigUpdateStep> recording(const ConfigUpdateStep *table) {
    std::vector<ConfigUpdateStep> out;
    for (size_t i = 0; table[i].handler != nullptr; ++i) {
        out.push_back({table[i].buildNumber, kRecorders.at(i), table[i].eventCode});
    }
    out.push_back({0, nullptr, kAll});
    return out;
}

struct SelectCase {
    const char *name;
    int32_t build;
    int32_t event;
    std::vector<int> version;
    std::vector<int> boot;
};

class ProductionSelection : public ::testing::TestWithParam<SelectCase> {};

// Every recorder returns 0, so each walk must return 0; g_calls is cleared between the two tables,
// so each list holds one table's rows.
TEST_P(ProductionSelection, RunsExactlyTheseRows) {
    const SelectCase &c = GetParam();
    const auto version = recording(UpdateVersionSteps);
    const auto boot = recording(UpdateBootSteps);
    g_calls.clear();
    EXPECT_EQ(ConfigUpdateRunTable(c.build, c.event, version.data()), 0);
    EXPECT_EQ(g_calls, c.version);
    g_calls.clear();
    EXPECT_EQ(ConfigUpdateRunTable(c.build, c.event, boot.data()), 0);
    EXPECT_EQ(g_calls, c.boot);
}

// Build3199Service traced: rows 1 to 4 have build 0, row 20 (3199) runs on equality, rows 21 to 27
// (3134 to 3187) fall below 3199, and row 30 is network-phase, so the list continues 28, 29, 31
// and 32 to 39. Boot rows all have build 0, so only their events decide, and the service event
// gives 2, 6, 7 and 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProductionSelection,
    ::testing::Values(
        SelectCase{
            "Build3763Service", 3763, kSvc, {1, 2, 3, 4, 33, 34, 35, 36, 37, 38, 39}, {2, 6, 7, 8}},
        SelectCase{"Build3800Service", 3800, kSvc, {1, 2, 3, 4}, {2, 6, 7, 8}},
        SelectCase{"Build3737Network", 3737, kNet, {30}, {3, 5, 9}},
        SelectCase{"Build3737All",
                   3737,
                   kAll,
                   {1, 2, 3, 4, 30, 32, 33, 34, 35, 36, 37, 38, 39},
                   {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        SelectCase{"Build3199Service",
                   3199,
                   kSvc,
                   {1, 2, 3, 4, 20, 28, 29, 31, 32, 33, 34, 35, 36, 37, 38, 39},
                   {2, 6, 7, 8}},
        SelectCase{"SpacePhase", 1, kSpace, {}, {1, 4}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
