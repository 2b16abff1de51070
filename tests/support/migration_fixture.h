// Table-driven scenarios of the configuration migration: each row is one
// run of the real `updater -c EVENT -p VERSIONFILE` on a fresh appliance in
// the sandbox.
//
// A row gives the files before the run, the event, the pre-upgrade version
// file, the files after it (exact text, or gone), the expected syslog lines
// and, where steps run programs, which stub programs were called with which
// arguments. Files of `before` that `after` does not name must come out
// unchanged, so a row only names what it expects to change.
//
//   const MigrationCase kRows[] = {
//       {.name = "ntpdate_becomes_ntpd",
//        .before = {{"/etc/xetoinfo.conf", "run_ntpdate=\"yes\"\n"}},
//        .event = "before_service_start",
//        .version = VersionFile(2520),
//        .after = {{"/etc/xetoinfo.conf", "run_ntpd=\"yes\"\n"}},
//        .syslog = {Err("libconfigupdate:N update config for version: 2520"), ...}},
//   };
//   INSTANTIATE_TEST_SUITE_P(Steps, MigrationTest, ::testing::ValuesIn(kRows),
//                            MigrationCaseName);
//
// Syslog lines are compared after the updater's start line, exactly, with
// each "unit:LINE " prefix read as "unit:N " and each error record
// "[0x2000 unit:LINE]" as "[0x2000 unit:N]", so rows do not depend on line
// numbers. Stub programs replace the appliance's programs for the run; each
// call is recorded as its program path followed by its arguments.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/syslog_capture.h"

namespace xeto::test {

// A program of the appliance replaced for the run by a script that records
// its call and then runs `body` (by default it succeeds silently).
struct StubProgram {
    std::string path;  // "/bin/hostname", "/sbin/initctl", "/usr/bin/diff"
    std::string body = "exit 0\n";
};

// One recorded call: the stub's path, then its arguments.
using StubCall = std::vector<std::string>;

struct MigrationCase {
    std::string name;  // test-name word: letters, digits, '_'
    // Appliance files before the run, path -> text.
    std::map<std::string, std::string> before{};
    std::string event = "before_service_start";
    // Text of the pre-upgrade version file; nullopt: the file does not exist.
    std::optional<std::string> version{};
    // Files after the run: exact text, or nullopt for "must not exist".
    std::map<std::string, std::optional<std::string>> after{};
    int status = 0;  // exit status of the updater
    std::vector<SyslogLine> syslog{};
    std::vector<StubProgram> stubs{};
    std::vector<StubCall> calls{};  // every stub call, in order
    // Texts (passwords in any form) that no syslog line, no output and no
    // file left under /tmp or /var/tmp may hold; texts shorter than four
    // bytes are not looked for.
    std::vector<std::string> secrets{};
    // The command to run instead of the updater: only for tests of the
    // fixture itself.
    std::vector<std::string> command{};
    // Folders below the host's /usr that the run may change (the start
    // scripts of packages, "/usr/local/etc/rc.d"): each is bound writable
    // from the row's own copy, which `before` fills, so what the run deletes
    // or writes there is seen in `after`. The rest of /usr stays read-only.
    std::vector<std::string> writable{};
    // The appliance also holds what every appliance leaves the factory
    // with and the steps that run always read (FactoryFiles): they then
    // succeed quietly. Off, the appliance holds only the row's files.
    bool factory = false;
};

// Where the rows' pre-upgrade version file lives in the appliance.
inline constexpr char kPreUpgradeVersionFile[] = "/tmp/pre-upgrade/VERSION";

// The version record of a pre-upgrade build: buildnumber="N" (and
// smallfixnumber="F" when given).
std::string VersionFile(int build, std::optional<int> smallFix = std::nullopt);

// The factory's time zone, and the files of it and of file sharing that
// every appliance holds: the zone's name is the first key of
// /etc/xetoinfo.conf, which a factory row's `before` and `after` texts of
// that file follow.
inline constexpr char kFactoryZone[] = "UTC";
inline constexpr char kFactoryZoneKey[] = "timezone=\"UTC\"\n";
inline constexpr char kFactorySmbGlobal[] = "[global]\n\tworkgroup=WORKGROUP\n";
std::map<std::string, std::string> FactoryFiles();
// Puts the factory files into `a` (run by the fixture for factory rows; for
// tests that drive an appliance themselves) where it holds none of them
// yet, the zone's key before what /etc/xetoinfo.conf already holds.
void AddFactoryFiles(Appliance &a);

// An expected syslog line at error priority, the level of every step line.
SyslogLine Err(const std::string &text);

// Builds the appliance of `c`, runs it and checks every expectation of the
// row (files, status, syslog, stub calls) with gtest assertions.
void RunMigrationCase(const MigrationCase &c);

// The parameterised test of migration rows; skips where the sandbox cannot
// run. Use MigrationCaseName as the name generator.
class MigrationTest : public ApplianceTest, public ::testing::WithParamInterface<MigrationCase> {};

std::string MigrationCaseName(const ::testing::TestParamInfo<MigrationCase> &info);

// Gtest prints a row by its name.
void PrintTo(const MigrationCase &c, std::ostream *os);

}  // namespace xeto::test
