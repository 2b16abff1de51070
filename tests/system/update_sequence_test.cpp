// The first and last steps of a system update, run by the real updater in the
// appliance sandbox with a package that passes the analysis: where the update
// directory is found (the program's own folder, or "upd@te" on the volume
// for a program started by name), the package's boot-loader check script,
// and the failures to keep, enter and return to the starting directory.
//
// The appliance has no flash, so a run that gets through these steps ends in
// the flash stage with "fail to get partition info" (18): proof that it went
// on. Runs that must meet a directory they may not enter drop the
// capabilities that let root pass any permission (setpriv), as a tool
// started without them would run.
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "support/shims.h"

namespace xeto::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUpd[] = "/volume1/upd@te";
constexpr char kUpdater[] = "/volume1/upd@te/updater";

std::string Version() {
    return "unique=\"xeto_x1\"\nmajorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"2\"\n"
           "buildnumber=\"3001\"\nextractsize=\"1000\"\npackageextractsize=\"100\"\n"
           "indexdbextractsize=\"10\"\n";
}

struct SequenceCase {
    const char *name;
    const char *script;  // "uboot_do_upd.sh" of the package, null for none
    const char *shell;   // the command line that starts the updater
    int status;
    const char *progress;
    const char *log;        // a syslog text (line numbers as N) that must appear
    const char *marker;     // a file the run must leave, or null
    bool packageOnVolume2;  // the package lies in /volume2/upd@te instead
};
void PrintTo(const SequenceCase &c, std::ostream *os) {
    *os << c.name;
}

class UpdateSequence : public ApplianceTest, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(UpdateSequence, StartsAndEndsAsItShould) {
    const SequenceCase &c = GetParam();
    Appliance a;
    a.AddShim("/sbin/sfdisk", kSfdiskShim);
    a.AddShim("/bin/get_key_value", kGetKeyValueShim);
    a.WriteFile("/etc/sfdisk/1", "/dev/hda1 63 2097214 2097152 83 Linux\n");
    a.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1\"\nsupportraid=\"no\"\n");
    a.WriteFile("/etc.defaults/VERSION",
                "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\nbuildnumber=\"3000\"\n");
    a.AddVolume("/volume1", "64M");
    a.AddVolume("/volume2", "64M");
    const std::string pkg = c.packageOnVolume2 ? "/volume2/upd@te" : kUpd;
    a.WriteFile(pkg + "/VERSION", Version());
    if (c.script != nullptr) a.WriteFile(pkg + "/uboot_do_upd.sh", c.script);
    a.InstallUpdater(kUpdater);
    a.MakeDir("/start", 0755);

    const RunResult r = a.Run({"/bin/bash", "-c", c.shell});
    EXPECT_EQ(r.status, c.status) << r.err;
    // The record as a front end parses it: blanks of an earlier, longer
    // record may follow.
    const std::string raw = a.ReadFile("/tmp/update.progress");
    char stage = 0;
    int value = 0;
    ASSERT_EQ(std::sscanf(raw.c_str(), "%c:%d:", &stage, &value), 2) << raw;
    EXPECT_EQ(std::string(1, stage) + ":" + std::to_string(value), c.progress);
    const std::vector<std::string> logs = NormalizedSyslog(a);
    EXPECT_THAT(logs, Contains(c.log));
    if (c.marker != nullptr) {
        EXPECT_TRUE(a.Exists(c.marker)) << c.marker;
    }
    char failed[64];
    std::snprintf(failed, sizeof failed, "\tFailed to accomplish the update! (errno = %d)\n",
                  c.status);
    EXPECT_THAT(a.ReadFile("/var/log/xetoupdate.log"), HasSubstr(failed));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateSequence,
    ::testing::Values(
        // The package has no boot-loader script: skipped, and the run goes on.
        SequenceCase{"NoCheckScript", nullptr, "exec /volume1/upd@te/updater", 18, "P:-18",
                     "system_update:N XETORedBootUpdCheckAndApply(N): Skip bootloader update, "
                     "no uboot_do_upd.sh exists",
                     nullptr, false},
        // The script runs in the update directory; its exit status is its own.
        SequenceCase{"CheckScriptRunsWhateverItsStatus", "echo ran > /tmp/uboot.ran\nexit 3\n",
                     "exec /volume1/upd@te/updater", 18, "P:-18",
                     "system_update:N fail to get partition info", "/tmp/uboot.ran", false},
        // Started with SIGCHLD ignored, the updater still waits for the
        // script it ran instead of taking it for one it could not run (19).
        SequenceCase{"CheckScriptWithChildSignalIgnored", "echo ran > /tmp/uboot.ran\n",
                     "trap '' CHLD; exec /volume1/upd@te/updater", 18, "P:-18",
                     "system_update:N fail to get partition info", "/tmp/uboot.ran", false},
        // U2: the starting directory cannot be opened.
        SequenceCase{"StartingDirectoryUnreadable", nullptr,
                     "cd /start && chmod 0 /start && exec /usr/bin/setpriv "
                     "--bounding-set=-dac_override,-dac_read_search -- /volume1/upd@te/updater",
                     1, "A:-1",
                     "system_update:N fail to open current directory. errno=13, Permission denied",
                     nullptr, false},
        // U3: the program's folder does not exist.
        SequenceCase{"ProgramFolderMissing", nullptr,
                     "exec -a /nowhere/updater /volume1/upd@te/updater", 3, "A:-3",
                     "system_update:N fail to chdir, errno = 2, No such file or directory", nullptr,
                     false},
        // E3: the package's script takes the search right of the starting
        // directory away; the run cannot return to it.
        SequenceCase{"StartingDirectoryLostOnTheWay", "chmod 0 /start\n",
                     "cd /start && exec /usr/bin/setpriv "
                     "--bounding-set=-dac_override,-dac_read_search -- /volume1/upd@te/updater",
                     2, "P:-2", "system_update:N fail to get partition info", nullptr, false},
        // A program started by name works in "upd@te" of the volume.
        SequenceCase{"ProgramByNameUsesTheVolume", nullptr,
                     "cd /start && PATH=/volume1/upd@te:$PATH exec updater", 18, "P:-18",
                     "system_update:N fail to get partition info", nullptr, false},
        // ... of the volume that -v names.
        SequenceCase{"ProgramByNameOnTheNamedVolume", nullptr,
                     "cd /start && PATH=/volume1/upd@te:$PATH exec updater -v /volume2", 18,
                     "P:-18", "system_update:N fail to get partition info", nullptr, true},
        SequenceCase{"NamedVolumeWithoutPackageFolder", nullptr,
                     "cd /start && PATH=/volume1/upd@te:$PATH exec updater -v /volume3", 3, "A:-3",
                     "system_update:N fail to chdir, errno = 2, No such file or directory", nullptr,
                     false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace xeto::test
