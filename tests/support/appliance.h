// Fixture builder for sandbox scenarios: a temporary appliance root that a
// test fills with the files a scenario needs, then runs a command in with
// the sandbox launcher, and inspects afterwards.
//
//   Appliance a;
//   a.WriteFile("/etc.defaults/VERSION", "buildnumber=\"1234\"\n");
//   a.AddShim("/bin/get_key_value", "#!/bin/sh\necho 1\n");
//   a.AddVolume("/volume1", "64M");
//   a.InstallUpdater("/volume1/upd@te/updater");
//   RunResult r = a.Run({"/volume1/upd@te/updater", "-h"});
//   EXPECT_EQ(r.status, 0);  a.Syslog();  a.ReadFile("/tmp/update.progress");
//
// Paths given to the builder are paths inside the appliance. A new root
// holds /etc, /etc.defaults, /tmp, /var/log, /initrd (a normal boot, not a
// network install) and /proc/sys/kernel/xeto_dyn_module = 0 (junior
// platform); tests change or remove what their scenario needs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/syslog_capture.h"

namespace xeto::test {

struct RunResult {
    int status = -1;  // exit status; 128+N after a death by signal N
    std::string out;  // the command's stdout
    std::string err;  // the command's stderr (and the launcher's own lines)
};

class Appliance {
  public:
    Appliance();
    ~Appliance();
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // True when the sandbox launcher is built and can run on this machine;
    // otherwise `why` holds one line for GTEST_SKIP. Probed once per program.
    static bool Available(std::string *why);

    // Host path of the fixture root, and of a path inside the appliance.
    const std::string &Root() const { return root_; }
    std::string HostPath(const std::string &inside) const;

    // Fixture contents (parents are created as needed).
    void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
    void MakeDir(const std::string &path, mode_t mode = 0755);
    void Symlink(const std::string &target, const std::string &path);
    // Removes a file or a whole folder of the fixture; a missing one is fine.
    void Remove(const std::string &path);
    bool Exists(const std::string &path) const;
    // Contents of a fixture file (after a run: what the command left there).
    // A missing file fails the test and reads as "".
    std::string ReadFile(const std::string &path) const;
    // Writes /proc/<name> of the appliance, e.g. "sys/kernel/xeto_install_flag".
    void SetProc(const std::string &name, const std::string &content);

    // A program (usually a shell script) that replaces the host's program at
    // `path` inside the appliance only: "/bin/x", "/sbin/x" and "/usr/..." .
    void AddShim(const std::string &path, const std::string &script, mode_t mode = 0755);
    // Copies the freshly built updater to `path` inside the appliance.
    void InstallUpdater(const std::string &path);
    // A tmpfs data volume of `size` ("64M") at `path`; files the test writes
    // below it before the run are on it, and what the run leaves there can be
    // read afterwards.
    void AddVolume(const std::string &path, const std::string &size);
    // A host file or folder bound at `inside`.
    void AddBind(const std::string &hostPath, const std::string &inside, bool readOnly = false);
    // A device node inside, e.g. AddNode("/dev/xetoboot2", 'b', 7, 0); it
    // replaces a node added earlier at the same path.
    void AddNode(const std::string &path, char type, unsigned major, unsigned minor);
    // Answer of system call 405: "enosys", "ok" or "errno:N"; "" leaves it
    // to the kernel.
    void SetSys405(const std::string &mode) { sys405_ = mode; }
    void SetTz(const std::string &tz) { tz_ = tz; }
    void SetEnv(const std::string &name, const std::string &value) { env_[name] = value; }
    void SetPreload(const std::string &insidePath) { preload_ = insidePath; }

    // Runs `argv` inside the appliance and waits for it (at most `timeout`;
    // then it is killed and the test fails). stdin is /dev/null.
    RunResult Run(const std::vector<std::string> &argv,
                  std::chrono::seconds timeout = std::chrono::seconds(120));
    // Messages the last run sent to /dev/log, oldest first.
    std::vector<SyslogLine> Syslog() const;

  private:
    std::string base_;   // temporary folder holding everything below
    std::string root_;   // base_/root: the fixture root
    std::string shims_;  // base_/shims
    std::string work_;   // base_/work: the launcher's scratch mount point
    std::string syslog_;
    std::vector<std::string> volumes_, binds_, nodes_;
    std::map<std::string, std::string> env_;
    std::string sys405_, tz_, preload_;
    bool hasShims_ = false;
};

// Test fixture that skips, with the launcher's reason, where the sandbox
// cannot run.
class ApplianceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        if (!Appliance::Available(&why)) GTEST_SKIP() << why;
    }
};

// Removes a folder tree without following symbolic links and without
// descending into other file systems; anything mounted below `path` is
// unmounted (lazily) first. Returns false when something could not go.
bool RemoveTree(const std::string &path);

// Number of the first line of source file `relPath` (relative to the source
// tree) that contains `needle`, or 0: lets tests match "unit:line" prefixes
// exactly without hard-coding line numbers.
int SourceLineOf(const std::string &relPath, const std::string &needle);

}  // namespace xeto::test
