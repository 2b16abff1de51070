// The appliance sandbox itself: what a scenario relies on when it runs a
// program inside it (exit status, output, shims, fixture files, /proc,
// volumes, /dev/log, system call 405, binds and nodes, environment), and
// that it refuses to start, with its own status, where it cannot work.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/host_shell.h"

namespace xeto::test {
namespace {

using ::testing::ElementsAre;

// Empty fixture for the sandbox's own tests, which add nothing to ApplianceTest.
class Sandbox : public ApplianceTest {};

// Runs `script` through /bin/sh -c inside the appliance, so redirections, `$$`, background jobs
// and several commands work in one run.
RunResult Sh(Appliance &a, const std::string &script) {
    return a.Run({"/bin/sh", "-c", script});
}

// Reads a host file whole, in binary mode, so the ELF magic and files without a final newline
// compare exactly. A file that cannot be opened gives an empty string.
std::string ReadHost(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// One row of the status table: the script and the exit status, stdout and stderr it must give.
// Each of the three outputs is compared as a whole string.
struct StatusCase {
    const char *name;
    const char *script;
    int status;
    const char *out;
    const char *err;
};

// Parameters print as their name, so test names stay stable.
void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << c.name;
}

// Runs PassesStatusAndOutputThrough once for each StatusCase.
class SandboxStatus : public Sandbox, public ::testing::WithParamInterface<StatusCase> {};

// A command ended by a signal reads as 128 plus the signal's number, as the shell reports it. For
// example, SIGTERM (15) gives 143.
TEST_P(SandboxStatus, PassesStatusAndOutputThrough) {
    const StatusCase &c = GetParam();
    Appliance a;
    const RunResult r = Sh(a, c.script);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

// The name lambda turns each case's `name` into the test's suffix, so every name must be unique
// and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, SandboxStatus,
    ::testing::Values(StatusCase{"OutAndErr", "echo out; echo err >&2", 0, "out\n", "err\n"},
                      StatusCase{"Exit3", "exit 3", 3, "", ""},
                      StatusCase{"Exit255", "exit 255", 255, "", ""},
                      StatusCase{"Sigterm", "kill -TERM $$", 128 + 15, "", ""},
                      StatusCase{"Sigkill", "kill -KILL $$", 128 + 9, "", ""},
                      // PID 1 is the sandbox's init; the command is the next process.
                      StatusCase{"PidAndHostName", "echo $$ $(hostname)", 0, "2 appliance\n", ""},
                      // What the command leaves running dies with the sandbox.
                      StatusCase{"LeftoverProcessEnds", "sleep 600 & echo started", 0, "started\n",
                                 ""}),
    [](const auto &info) { return std::string(info.param.name); });

// A program missing inside the sandbox gives the shell's 127 and exactly one line on stderr naming
// it.
TEST_F(Sandbox, MissingCommandIs127WithOneLine) {
    Appliance a;
    const RunResult r = a.Run({"/nonexistent"});
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.err, "sandbox: cannot run /nonexistent: No such file or directory\n");
}

// The shim at /bin/cksum answers for a bare `cksum`, for /usr/bin/cksum and for /bin/cksum. A shim
// placed in a directory of its own is also found through PATH.
TEST_F(Sandbox, ShimReplacesHostProgramInsideOnly) {
    Appliance a;
    a.AddShim("/bin/cksum", "#!/bin/sh\necho \"shim:$*\"\n");
    a.AddShim("/usr/xeto/bin/tool", "#!/bin/sh\necho tool\n");
    const RunResult r = Sh(a, "cksum -o 3; /usr/bin/cksum x; /bin/cksum y; tool");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "shim:-o 3\nshim:x\nshim:y\ntool\n");
    // The host's /usr/bin/cksum still starts with the ELF magic, so the shim never replaced the
    // host's program.
    EXPECT_EQ(ReadHost("/usr/bin/cksum").substr(0, 4),
              "\x7f"
              "ELF");
}

// Files written under /etc, /usr/xeto/etc and /var/log reach the fixture and can be read after the
// run. Removing a file also removes it from the fixture. Under /usr/bin the `touch` fails, so
// "writable" never shows in the output.
TEST_F(Sandbox, FixtureIsWritableAndHostUsrIsNot) {
    Appliance a;
    a.MakeDir("/usr/xeto/etc");
    a.WriteFile("/etc/old", "old\n");
    const RunResult r = Sh(a,
                           "cat /etc/old; echo new > /etc/new && echo t > /usr/xeto/etc/t && "
                           "echo v > /var/log/v && rm /etc/old && "
                           "if touch /usr/bin/zz 2>/dev/null; then echo writable; fi; "
                           "echo top > /scratch");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "old\n");
    EXPECT_EQ(a.ReadFile("/etc/new"), "new\n");
    EXPECT_EQ(a.ReadFile("/usr/xeto/etc/t"), "t\n");
    EXPECT_EQ(a.ReadFile("/var/log/v"), "v\n");
    EXPECT_FALSE(a.Exists("/etc/old"));
    // New top-level entries live on the sandbox's own root for the run only.
    EXPECT_FALSE(a.Exists("/scratch"));
    // The file the run tried to create in /usr/bin must not appear on the host.
    EXPECT_NE(access("/usr/bin/zz", F_OK), 0);
}

// Entries set with SetProc shadow /proc. An unset xeto_dyn_module still reads "0". Live entries
// stay real: /proc/self/exe names readlink itself and /proc/$$/task exists. /proc/mounts lists the
// volume's tmpfs once, and /proc/partitions is absent.
TEST_F(Sandbox, ProcHoldsFixtureFilesAndLiveEntries) {
    Appliance a;
    a.SetProc("cmdline", "root=/dev/md0 console=ttyS0\n");
    a.SetProc("sys/kernel/xeto_install_flag", "3\n");
    a.AddVolume("/volume1", "8M");
    const RunResult r =
        Sh(a,
           "cat /proc/cmdline /proc/sys/kernel/xeto_dyn_module "
           "/proc/sys/kernel/xeto_install_flag; readlink /proc/self/exe; "
           "grep -c '^tmpfs /volume1 tmpfs ' /proc/mounts; "
           "test -e /proc/partitions || echo no-partitions; test -d /proc/$$/task && echo pid-dir");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "root=/dev/md0 console=ttyS0\n0\n3\n/usr/bin/readlink\n1\nno-partitions\npid-dir\n");
}

// `stat -f` prints the block count and block size. Their product must equal the requested size:
// 64M is 64 << 20, which is 67108864 bytes.
TEST_F(Sandbox, VolumeIsSizedTmpfsSeededAndCopiedBack) {
    Appliance a;
    a.AddVolume("/volume1", "64M");
    a.WriteFile("/volume1/upd@te/seed", "s\n");
    const RunResult r = Sh(a,
                           "stat -f -c '%b %S %T' /volume1; cat /volume1/upd@te/seed; "
                           "rm -r /volume1/upd@te; echo n > /volume1/new");
    // The seed file is copied into the volume before the run. The removal and the new file are
    // copied back to the fixture after it.
    ASSERT_EQ(r.status, 0) << r.err;
    unsigned long long blocks = 0, blockSize = 0;
    char type[32] = {};
    // sscanf returns 3 only when the count, the size and the type all parse.
    ASSERT_EQ(std::sscanf(r.out.c_str(), "%llu %llu %31s", &blocks, &blockSize, type), 3) << r.out;
    EXPECT_EQ(blocks * blockSize, 64ull << 20);
    EXPECT_STREQ(type, "tmpfs");
    // The seed's line follows the stat line, so "\ns\n" finds it and not a stray "s".
    EXPECT_NE(r.out.find("\ns\n"), std::string::npos);
    EXPECT_FALSE(a.Exists("/volume1/upd@te"));
    EXPECT_EQ(a.ReadFile("/volume1/new"), "n\n");
}

// Two messages come from logger with a facility and severity, one holds an embedded newline, and
// 200 come in a tight loop. That checks that no message is lost at the end of the run.
TEST_F(Sandbox, SyslogCaptureHasSeverityAndTextOfEveryMessage) {
    Appliance a;
    const RunResult r = Sh(a,
                           "logger -p user.err 'main:62 Start of the updater...'; "
                           "logger -p daemon.debug -i -t tag 'a: b'; "
                           "logger -p local0.warning \"$(printf 'two\\nlines')\"; "
                           "i=0; while [ $i -lt 200 ]; do i=$((i+1)); logger \"burst $i\"; done");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<SyslogLine> lines = a.Syslog();
    // 3 single messages plus the 200 of the burst make 203.
    ASSERT_EQ(lines.size(), 203u);
    // The captured severity is the priority's level, without the facility: err is 3, debug is 7
    // and warning is 4. The tag and pid added by -i -t do not show in the text.
    EXPECT_EQ(lines[0], (SyslogLine{3, "main:62 Start of the updater..."}));
    EXPECT_EQ(lines[1], (SyslogLine{7, "a: b"}));
    EXPECT_EQ(lines[2], (SyslogLine{4, "two#012lines"}));
    // The last messages before the end are drained, in order.
    for (int i = 1; i <= 200; ++i) EXPECT_EQ(lines[2 + i].text, "burst " + std::to_string(i));
}

// One mode of SetSys405 and the line perl must print for it.
struct Sys405Case {
    const char *name;
    const char *mode;
    const char *out;  // return value and errno as perl sees them
};

void PrintTo(const Sys405Case &c, std::ostream *os) {
    *os << c.name;
}

class Sys405 : public Sandbox, public ::testing::WithParamInterface<Sys405Case> {};

// Perl's syscall returns -1 and sets $! on failure, so the script prints errno only for a negative
// result. The empty mode answers like "enosys".
TEST_P(Sys405, AnswersAsTheScenarioSays) {
    Appliance a;
    a.SetSys405(GetParam().mode);
    const RunResult r =
        a.Run({"/usr/bin/perl", "-e",
               "my $r = syscall(405, 1); printf(\"%d %d\\n\", $r, $r < 0 ? $! + 0 : 0);"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Modes, Sys405,
                         ::testing::Values(Sys405Case{"Unfiltered", "", "-1 38\n"},
                                           Sys405Case{"Enosys", "enosys", "-1 38\n"},
                                           Sys405Case{"Ok", "ok", "0 0\n"},
                                           Sys405Case{"Errno12", "errno:12", "-1 12\n"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The flash file lives beside the root, outside it, and is bound in as /dev/mtd0. Writes through
// the bind reach the host file.
TEST_F(Sandbox, BindsHostFileAndMakesDeviceNode) {
    Appliance a;
    const std::string flash = a.Root() + "/../mtd0.img";
    { std::ofstream(flash) << "old"; }
    a.AddBind(flash, "/dev/mtd0");
    a.AddNode("/dev/xetoboot2", 'b', 7, 0);
    const RunResult r =
        Sh(a, "cat /dev/mtd0; printf new > /dev/mtd0; stat -c '%F %t %T' /dev/xetoboot2");
    EXPECT_EQ(r.status, 0) << r.err;
    // cat prints "old" with no newline, so the stat line follows it directly. %t and %T print the
    // major and minor numbers in hex, and 7 and 0 read the same in hex.
    EXPECT_EQ(r.out, "oldblock special file 7 0\n");
    EXPECT_EQ(ReadHost(flash), "new");
}

// The sorted environment must match exactly, so no host variable leaks in. The variables come from
// the defaults plus SetTz, SetEnv and SetPreload.
TEST_F(Sandbox, EnvironmentIsTheAppliancesAndPreloadApplies) {
    // A library this test program has loaded, which grep itself does not use.
    std::string lib;
    {
        std::ifstream maps("/proc/self/maps");
        std::string line;
        // Takes the path from the first '/' of the first maps line naming libstdc++, then stops.
        while (std::getline(maps, line) && lib.empty()) {
            const size_t at = line.find("/libstdc++.so");
            if (at != std::string::npos) lib = line.substr(line.find('/'));
        }
    }
    ASSERT_FALSE(lib.empty());
    Appliance a;
    a.SetTz("CST-8");
    a.SetEnv("FOO", "bar");
    a.SetPreload(lib);
    const RunResult env = a.Run({"/usr/bin/env"});
    EXPECT_EQ(env.status, 0);
    std::vector<std::string> vars;
    std::istringstream in(env.out);
    for (std::string v; std::getline(in, v);) vars.push_back(v);
    std::sort(vars.begin(), vars.end());
    EXPECT_THAT(vars, ElementsAre("FOO=bar", "HOME=/root", "LD_PRELOAD=" + lib, "LOGNAME=root",
                                  "PATH=/sbin:/bin:/usr/sbin:/usr/bin:/usr/xeto/sbin:/usr/xeto/bin:"
                                  "/usr/local/sbin:/usr/local/bin",
                                  "SHELL=/bin/sh", "TZ=CST-8", "USER=root"));
    // grep -c exits 0 only when some line matched. So libstdc++ mapped into grep, which does not
    // use it, shows that LD_PRELOAD took effect.
    const RunResult maps = a.Run({"/bin/grep", "-c", "libstdc++", "/proc/self/maps"});
    EXPECT_EQ(maps.status, 0) << maps.out << maps.err;
}

// A /bin in the fixture would cover the host's /bin. The launcher refuses such a fixture with
// status 125 before running anything.
TEST_F(Sandbox, RefusesFixtureThatHidesHostPrograms) {
    Appliance a;
    a.MakeDir("/bin");
    const RunResult r = a.Run({"/bin/true"});
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.err,
              "sandbox: the fixture's /bin would hide the host's programs; put replacements in "
              "the shim folder\n");
}

// Run as uid and gid 65534, the launcher gives 77 and its one-line reason. A bad option gives 125,
// and a bad --volume size is rejected with an example of the right form.
TEST_F(Sandbox, LauncherStatusesWithoutRootAndOnBadOptions) {
    Appliance a;
    const std::string sandbox = XETO_SANDBOX_BIN;
    EXPECT_EQ(HostShell("setpriv --reuid=65534 --regid=65534 --clear-groups " + sandbox +
                        " --root " + a.Root() + " -- /bin/true 2>&1; echo $?"),
              "sandbox: cannot run here: needs root (namespaces, mounts and chroot)\n77\n");
    const std::string bad =
        HostShell(sandbox + " --root " + a.Root() + " --bogus -- /bin/true 2>&1; echo $?");
    EXPECT_EQ(bad.substr(0, bad.find('\n') + 1),
              "sandbox: unknown option or missing argument: --bogus\n");
    // The output ends with "\n", so searching back from the character before it finds the start of
    // the last line, the status printed by echo.
    EXPECT_EQ(bad.substr(bad.rfind('\n', bad.size() - 2) + 1), "125\n");
    EXPECT_EQ(HostShell(sandbox + " --root " + a.Root() +
                        " --volume /volume1:lots -- /bin/true 2>&1 | head -1"),
              "sandbox: bad --volume '/volume1:lots' (want /PATH:SIZE, e.g. /volume1:64M)\n");
}

// The tree holds a bind mount and a symlink, both leading to `outside`. Removing the tree must
// leave outside/keep intact, so the bind is unmounted rather than emptied and the link is removed,
// not followed.
TEST_F(Sandbox, RemoveTreeUnmountsAndNeverFollowsLinksOrBinds) {
    char outside[] = "/tmp/xeto-outside.XXXXXX";
    ASSERT_NE(mkdtemp(outside), nullptr);
    const std::string keep = std::string(outside) + "/keep";
    std::ofstream(keep) << "keep";
    char tree[] = "/tmp/xeto-tree.XXXXXX";
    ASSERT_NE(mkdtemp(tree), nullptr);
    const std::string t = tree;
    ASSERT_EQ(mkdir((t + "/bound").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t + "/sub").c_str(), 0755), 0);
    std::ofstream(t + "/sub/file") << "x";
    ASSERT_EQ(symlink(outside, (t + "/link").c_str()), 0);
    ASSERT_EQ(mount(outside, (t + "/bound").c_str(), nullptr, MS_BIND, nullptr), 0);

    EXPECT_TRUE(RemoveTree(t));
    EXPECT_NE(access(t.c_str(), F_OK), 0);
    EXPECT_EQ(ReadHost(keep), "keep");
    // Cleans up the outside directory, which RemoveTree must not have touched.
    unlink(keep.c_str());
    rmdir(outside);
}

}  // namespace
}  // namespace xeto::test
