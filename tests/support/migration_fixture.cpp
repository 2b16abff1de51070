// Table-driven migration scenarios (see the header).
#include "support/migration_fixture.h"
#include "support/migration_walk.h"

#include <syslog.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace xeto::test {

namespace {

namespace fs = std::filesystem;

constexpr char kUpdater[] = "/usr/local/bin/updater";
// Where the stubs append their calls: one record per call, each field ended
// by 0x1F and the record by 0x1E, so arguments may hold blanks and newlines.
constexpr char kStubCalls[] = "/var/tmp/stub-calls";

// Paths the fixture itself owns, the launcher makes or every updater run
// writes (its progress record and the start line of its log); a row may
// still name them in `after`.
bool fixture_path(const std::string &inside) {
    // The lock table's files are the run's own state, made by any step that
    // takes a configuration lock.
    for (const char *top : {"/proc/", "/dev/", "/sys/", "/.proc/", "/tmp/lock/"}) {
        if (inside.rfind(top, 0) == 0) return true;
    }
    // Besides the fixture's own files: what every run writes by design (its
    // progress record, its log, the lock it holds while it runs).
    for (const char *own : {kUpdater, kStubCalls, kPreUpgradeVersionFile, "/tmp/update.progress",
                            "/var/log/xetoupdate.log", "/tmp/lock/updater.lock"}) {
        if (inside == own) return true;
    }
    return false;
}

// Every file (not folder) of the appliance root, as inside paths.
std::set<std::string> list_files(const Appliance &a) {
    std::set<std::string> files;
    std::error_code ec;
    const fs::path root = a.Root();
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        if (it->is_directory() && !it->is_symlink()) continue;
        const std::string inside = "/" + fs::relative(it->path(), root, ec).string();
        if (!fixture_path(inside)) files.insert(inside);
    }
    return files;
}

std::string stub_script(const StubProgram &s) {
    // The path is recorded as written in the row: $0 depends on how the
    // caller found the program.
    std::string quoted = "'";
    for (char ch : s.path) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    quoted += "'";
    return "#!/bin/sh\n{ printf '%s\\037' " + quoted + " \"$@\"; printf '\\036'; } >> " +
           kStubCalls + "\n" + s.body;
}

std::vector<StubCall> parse_calls(const std::string &text) {
    std::vector<StubCall> calls;
    StubCall call;
    std::string field;
    for (char ch : text) {
        if (ch == '\x1f') {
            call.push_back(field);
            field.clear();
        } else if (ch == '\x1e') {
            calls.push_back(call);
            call.clear();
        } else {
            field += ch;
        }
    }
    return calls;
}

// "unit:LINE text" -> "unit:N text", and an error record "[0x2000
// file_get_key_value:LINE]" in the text -> "[0x2000 file_get_key_value:N]".
std::string without_line_number(const std::string &text) {
    static const std::regex prefix("^([a-z_0-9]+):[0-9]+ ");
    static const std::regex record("\\[0x([0-9A-F]{4}) ([a-z_0-9]+):[0-9]+\\]");
    const std::string t =
        std::regex_replace(text, prefix, "$1:N ", std::regex_constants::format_first_only);
    return std::regex_replace(t, record, "[0x$1 $2:N]");
}

std::string describe(const std::vector<StubCall> &calls) {
    std::ostringstream s;
    for (const StubCall &c : calls) {
        s << "\n ";
        for (const std::string &f : c) s << " [" << f << "]";
    }
    return calls.empty() ? "(none)" : s.str();
}

}  // namespace

std::string VersionFile(int build, std::optional<int> smallFix) {
    std::string text = "buildnumber=\"" + std::to_string(build) + "\"\n";
    if (smallFix) text += "smallfixnumber=\"" + std::to_string(*smallFix) + "\"\n";
    return text;
}

SyslogLine Err(const std::string &text) {
    return {LOG_ERR, text};
}

std::map<std::string, std::string> FactoryFiles() {
    static const std::string zone = [] {
        std::ifstream in("/usr/share/zoneinfo/UTC", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }();
    const std::string smb = kFactorySmbGlobal;
    return {
        {"/usr/share/zoneinfo/Timezone/UTC", zone},
        {"/usr/share/zoneinfo/Timezone/tzlist", "UTC=\"UTC0\"\n"},
        {"/etc/localtime", zone},
        {"/etc/TZ", "UTC0\n"},
        {"/etc/sysconfig/clock", "ZONE=Timezone/UTC\nUTC=true\nARC=false\n"},
        {"/usr/xeto/etc.defaults/smb.conf", smb},
        {"/usr/xeto/etc/smb.conf", smb},
        // The package manager's status, which the network phase empties.
        {"/var/lib/dpkg/status", ""},
    };
}

void AddFactoryFiles(Appliance &a) {
    for (const auto &[path, text] : FactoryFiles()) {
        if (path.rfind("/usr/share/", 0) == 0) {
            a.AddShim(path, text, 0644);
        } else if (!a.Exists(path)) {
            a.WriteFile(path, text);
        }
    }
    constexpr char kInfo[] = "/etc/xetoinfo.conf";
    a.WriteFile(kInfo, kFactoryZoneKey + (a.Exists(kInfo) ? a.ReadFile(kInfo) : std::string()));
}

void RunMigrationCase(const MigrationCase &row) {
    MigrationCase c = row;
    Appliance a;
    a.InstallUpdater(kUpdater);
    a.MakeDir("/var/tmp", 01777);
    if (c.factory) {
        ASSERT_FALSE(FactoryFiles().begin()->second.empty()) << "the host has no zone data";
        for (const auto &[path, text] : FactoryFiles()) {
            if (path.rfind("/usr/share/", 0) == 0) {
                a.AddShim(path, text, 0644);
            } else {
                c.before.emplace(path, text);
            }
        }
        constexpr char kInfo[] = "/etc/xetoinfo.conf";
        c.before[kInfo] = kFactoryZoneKey + c.before[kInfo];
        if (auto it = c.after.find(kInfo); it != c.after.end() && it->second) {
            *it->second = kFactoryZoneKey + *it->second;
        }
    }
    for (const auto &[path, text] : c.before) a.WriteFile(path, text);
    for (const std::string &dir : c.writable) {
        if (!a.Exists(dir)) a.MakeDir(dir);
        a.AddBind(a.HostPath(dir), dir);
    }
    if (c.version) a.WriteFile(kPreUpgradeVersionFile, *c.version);
    for (const StubProgram &s : c.stubs) a.AddShim(s.path, stub_script(s));
    const std::set<std::string> filesBefore = list_files(a);

    const std::vector<std::string> argv =
        c.command.empty()
            ? std::vector<std::string>{kUpdater, "-c", c.event, "-p", kPreUpgradeVersionFile}
            : c.command;
    const RunResult r = a.Run(argv);
    EXPECT_EQ(r.status, c.status) << "stderr: " << r.err;

    // Files the row names.
    for (const auto &[path, text] : c.after) {
        if (!text) {
            EXPECT_FALSE(a.Exists(path)) << path << " should be gone";
        } else if (!a.Exists(path)) {
            ADD_FAILURE() << path << " is missing; expected:\n" << *text;
        } else {
            EXPECT_EQ(a.ReadFile(path), *text) << "in " << path;
        }
    }
    // Files it does not name stay as they were, and no other file appears
    // or goes.
    for (const auto &[path, text] : c.before) {
        if (c.after.count(path) != 0 || !a.Exists(path)) continue;  // gone: see below
        EXPECT_EQ(a.ReadFile(path), text) << path << " changed but the row does not say so";
    }
    const std::set<std::string> filesAfter = list_files(a);
    for (const std::string &f : filesAfter) {
        if (filesBefore.count(f) == 0 && c.after.count(f) == 0) {
            ADD_FAILURE() << f << " appeared but the row does not name it";
        }
    }
    for (const std::string &f : filesBefore) {
        if (filesAfter.count(f) == 0 && c.after.count(f) == 0) {
            ADD_FAILURE() << f << " disappeared but the row does not name it";
        }
    }

    // Syslog: the updater's start line, then exactly the row's lines.
    std::vector<SyslogLine> logged = a.Syslog();
    if (c.command.empty()) {
        ASSERT_FALSE(logged.empty()) << "the updater logged nothing";
        EXPECT_EQ(without_line_number(logged.front().text), "main:N Start of the updater...");
        logged.erase(logged.begin());
    }
    for (SyslogLine &l : logged) l.text = without_line_number(l.text);
    EXPECT_EQ(logged, c.syslog);

    for (const std::string &secret : c.secrets) {
        // A secret of a few bytes would be found in any text.
        if (secret.size() < 4) continue;
        EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << "a secret in the output";
        for (const SyslogLine &l : logged) {
            EXPECT_EQ(l.text.find(secret), std::string::npos) << "a secret in the log: " << l.text;
        }
        for (const std::string &f : filesAfter) {
            if (f.rfind("/tmp/", 0) != 0 && f.rfind("/var/tmp/", 0) != 0) continue;
            EXPECT_EQ(a.ReadFile(f).find(secret), std::string::npos) << "a secret in " << f;
        }
    }

    const std::vector<StubCall> calls =
        a.Exists(kStubCalls) ? parse_calls(a.ReadFile(kStubCalls)) : std::vector<StubCall>{};
    EXPECT_EQ(calls, c.calls) << "stub calls:" << describe(calls)
                              << "\nexpected:" << describe(c.calls);
}

std::string MigrationCaseName(const ::testing::TestParamInfo<MigrationCase> &info) {
    return info.param.name;
}

void PrintTo(const MigrationCase &c, std::ostream *os) {
    *os << c.name;
}

}  // namespace xeto::test
