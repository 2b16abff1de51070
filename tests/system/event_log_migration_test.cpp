// The conversion of the binary event logs of older builds into text logs,
// run through the real updater in the sandbox (rows of the migration
// fixture), with ring logs written by the test support.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/event_log_builder.h"
#include "support/migration_fixture.h"
#include "support/migration_rows.h"

namespace xeto::test {
namespace {

constexpr char kCatalogue[] = "/usr/xeto/xetosdk/texts/enu/events";
constexpr char kSys[] = "/var/log/xetosys.log";
constexpr char kSysText[] = "/var/log/xetolog/xetosys.log";
constexpr char kConn[] = "/var/log/xetoconn.log";
constexpr char kConnText[] = "/var/log/xetolog/xetoconn.log";
constexpr int kBuild = 3716;

const char kEvents[] =
    "[11100000]\n"
    "\t11100001=User [@1] logged in from [@2]\n"
    "\t11100002=System started.\n"
    "\t11100003=Share [@1] was @2 by @3@4, @5 and @x@\n"
    "\t11100004=\n"
    "[0]\n"
    "\t2A=Low event @1\n";

constexpr int32_t kT0 = 1600000000;  // 2020/09/13 12:26:40 UTC

EventRecord Login(int32_t dt, uint16_t level = 1, std::string user = "admin") {
    return {.level = level,
            .time = kT0 + dt,
            .text1 = "unused",
            .text2 = "SYSTEM",
            .id = 0x11100001,
            .args = {user, "10.0.0.2", "", ""}};
}

std::string LoginLine(const std::string &level, const std::string &clock,
                      std::string user = "admin") {
    return level + "\t2020/09/13 " + clock + "\tSYSTEM:\tUser [" + user +
           "] logged in from [10.0.0.2]\n";
}

SyslogLine Converting(const char *name) {
    return Err(std::string("updater_lib:N Log Convert /var/log/") + name +
               ".log to /var/log/xetolog/" + name + ".log");
}

std::vector<SyslogLine> Lines(std::vector<SyslogLine> step) {
    return ServiceRunOlder(kBuild, {{kBuild, step}});
}

std::vector<MigrationCase> ConvertRows() {
    const EventRecord started{.level = 2, .time = kT0 + 60, .text2 = "SYSTEM", .id = 0x11100002};
    const EventRecord lowId{.time = kT0, .text2 = "kernel", .id = 0x2A, .args = {"x", "", "", ""}};
    const EventRecord placeholders{
        .time = kT0, .text2 = "FILE", .id = 0x11100003, .args = {"docs", "", "", "!"}};
    const EventRecord unknownId{.time = kT0, .text2 = "SYSTEM", .id = 0x11100099};
    const EventRecord unknownSection{.time = kT0, .text2 = "SYSTEM", .id = 0x22200001};
    const EventRecord emptyTemplate{.time = kT0, .text2 = "SYSTEM", .id = 0x11100004};
    // A record whose texts run past its end, then a good one.
    std::string overrun = EncodeEventRecord(Login(5));
    overrun[8 + 2] = static_cast<char>(0x7f);  // text 2 length: 127 bytes
    const std::string linearArea = EncodeEventRecords({Login(0, 3), started});

    return OlderRows({
        {.name = "levels_and_messages",
         .before = {{kCatalogue, kEvents},
                    {kSys, LinearLog({Login(0, 3), started, Login(1, 1), Login(2, 0), lowId,
                                      placeholders, emptyTemplate})}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt},
                   {kSysText, LoginLine("err", "12:26:40") +
                                  "warning\t2020/09/13 12:27:40\tSYSTEM:\tSystem started.\n" +
                                  LoginLine("info", "12:26:41") + LoginLine("info", "12:26:42") +
                                  "info\t2020/09/13 12:26:40\tkernel:\tLow event x\n"
                                  "info\t2020/09/13 12:26:40\tFILE:\tShare [docs] was @2 by @3!, "
                                  "@5 and @x@\n"}},
         .syslog = Lines({Converting("xetosys")})},
        {.name = "empty_ring",
         .before = {{kCatalogue, kEvents}, {kSys, RingLogFile(16, 16, "")}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt}, {kSysText, ""}},
         .syslog = Lines({Converting("xetosys")})},
        // Oldest first: from the oldest record to the end of the file, then
        // from the start of the area up to the next-record offset. Clocks
        // out of order stay in ring order.
        {.name = "wrapped_ring",
         .before = {{kCatalogue, kEvents},
                    {kSys, WrappedLog({Login(10, 1, "a"), Login(5, 1, "b")}, {Login(20, 1, "c")},
                                      EncodeEventRecord(Login(0, 1, "stale")))}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt},
                   {kSysText, LoginLine("info", "12:26:50", "a") +
                                  LoginLine("info", "12:26:45", "b") +
                                  LoginLine("info", "12:27:00", "c")}},
         .syslog = Lines({Converting("xetosys")})},
        // A record length of 0 ends the first part before the file ends.
        {.name = "wrapped_ring_chain_end",
         .before = {{kCatalogue, kEvents},
                    {kSys, WrappedLog({Login(10, 1, "a")}, {Login(20, 1, "c")},
                                      EncodeEventRecord(Login(0, 1, "stale")),
                                      std::string("\0\0", 2) + EncodeEventRecord(Login(0)))}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt},
                   {kSysText,
                    LoginLine("info", "12:26:50", "a") + LoginLine("info", "12:27:00", "c")}},
         .syslog = Lines({Converting("xetosys")})},
        // Next-record offset 16: only the part from the oldest record.
        {.name = "wrapped_ring_next_at_start",
         .before = {{kCatalogue, kEvents},
                    {kSys, WrappedLog({Login(10, 1, "a")}, {}, EncodeEventRecord(Login(0)))}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt}, {kSysText, LoginLine("info", "12:26:50", "a")}},
         .syslog = Lines({Converting("xetosys")})},
        // A record length of 1 ends the whole log.
        {.name = "length_one_ends_the_log",
         .before = {{kCatalogue, kEvents},
                    {kSys,
                     WrappedLog({Login(10, 1, "a")}, {Login(20, 1, "c")},
                                EncodeEventRecord(Login(0, 1, "stale")), std::string("\1\0", 2))}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt}, {kSysText, LoginLine("info", "12:26:50", "a")}},
         .syslog = Lines({Converting("xetosys")})},
        // A torn last record (the file cut inside it): the records before
        // it are kept.
        {.name = "torn_last_record",
         .before = {{kCatalogue, kEvents},
                    {kSys, RingLogFile(16, 16 + 400,
                                       linearArea + EncodeEventRecord(Login(3)).substr(0, 30))}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt},
                   {kSysText, LoginLine("err", "12:26:40") +
                                  "warning\t2020/09/13 12:27:40\tSYSTEM:\tSystem started.\n"}},
         .syslog = Lines({Converting("xetosys")})},
        // The file cut inside a length field, and a record whose texts run
        // past its end (skipped, the walk goes on).
        {.name = "cut_length_and_overrun",
         .before = {{kCatalogue, kEvents},
                    {kSys, RingLogFile(16, 1000, overrun + linearArea + "\x30")}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt},
                   {kSysText, LoginLine("err", "12:26:40") +
                                  "warning\t2020/09/13 12:27:40\tSYSTEM:\tSystem started.\n"}},
         .syslog = Lines({Converting("xetosys")})},
        // Ids missing from the catalogue: no line for their records, one log
        // line per id.
        {.name = "unknown_event_ids",
         .before = {{kCatalogue, kEvents},
                    {kSys,
                     LinearLog({unknownId, Login(0), unknownId, unknownSection, unknownSection})}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt}, {kSysText, LoginLine("info", "12:26:40")}},
         .syslog = Lines({Converting("xetosys"),
                          Err("updater_lib:N event 11100099 not found in 11100000"),
                          Err("updater_lib:N section 22200000 not found in "
                              "/usr/xeto/xetosdk/texts/enu/events")})},
        // Without a catalogue no record has a message.
        {.name = "no_catalogue",
         .before = {{kSys, LinearLog({Login(0)})}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt}, {kSysText, ""}},
         .syslog = Lines({Converting("xetosys"), Err("updater_lib:N section 11100000 not found in "
                                                     "/usr/xeto/xetosdk/texts/enu/events")})},
        // A file too short for its header: nothing to convert.
        {.name = "header_cut",
         .before = {{kCatalogue, kEvents}, {kSys, "RINGLOG1\x10\0"}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt}, {kSysText, ""}},
         .syslog = Lines({Converting("xetosys")})},
        // Offsets outside the file or negative.
        {.name = "offsets_outside_the_file",
         .before = {{kCatalogue, kEvents},
                    {kSys, RingLogFile(5000, 6000, linearArea)},
                    {kConn, RingLogFile(-8, 100, linearArea)}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt}, {kSysText, ""}, {kConn, std::nullopt}, {kConnText, ""}},
         .syslog = Lines({Converting("xetosys"), Converting("xetoconn")})},
        // Each log in its turn.
        {.name = "two_logs",
         .before = {{kCatalogue, kEvents},
                    {kConn, LinearLog({Login(1, 1, "conn")})},
                    {kSys, LinearLog({Login(0, 1, "sys")})}},
         .version = VersionFile(kBuild),
         .after = {{kSys, std::nullopt},
                   {kSysText, LoginLine("info", "12:26:40", "sys")},
                   {kConn, std::nullopt},
                   {kConnText, LoginLine("info", "12:26:41", "conn")}},
         .syslog = Lines({Converting("xetosys"), Converting("xetoconn")})},
        // The text log cannot be made: the binary log stays for the next run.
        {.name = "text_log_not_made_binary_kept",
         .before = {{kCatalogue, kEvents},
                    {kSys, LinearLog({Login(0)})},
                    {std::string(kSysText) + "/keep", ""}},
         .version = VersionFile(kBuild),
         .syslog =
             Lines({Converting("xetosys"), Err("updater_lib:N output log file open failed [21]")})},
        // A second run finds nothing to convert.
        {.name = "nothing_to_convert",
         .before = {{kCatalogue, kEvents}},
         .version = VersionFile(kBuild),
         .syslog = Lines({})},
        {.name = "not_run_after_3716",
         .before = {{kCatalogue, kEvents}, {kSys, LinearLog({Login(0)})}},
         .version = VersionFile(3717),
         .syslog = ServiceRunOlder(3717)},
    });
}

TEST_P(MigrationTest, EventLog) {
    RunMigrationCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(ConvertLogs, MigrationTest, ::testing::ValuesIn(ConvertRows()),
                         MigrationCaseName);

}  // namespace
}  // namespace xeto::test
