// The boot-partition platform's scenarios in the appliance sandbox: the
// boot partition is a loop device over a real ext2 image (made
// "/dev/xetoboot2" and mounted by the real unlock), the package lies on a
// tmpfs volume, the checksum files are written by tools/mkcksum and checked
// with the appliance's "cksum -o 3" (tools/mkcksum/cksum_shim.sh over the
// host's cksum). The boot partition's files are read from the image with
// debugfs.
//
// BootPatch runs the stage alone through the driver xeto_boot_driver;
// BootUpdate runs the whole updater; BootUpdateCut adds a "cp" that can be
// cut off half-way and the sets of images a cut may leave.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/flash_fixture.h"
#include "support/host_shell.h"
#include "support/loop_device.h"
#include "support/shims.h"

namespace xeto::test {

inline constexpr char kDriver[] = "/opt/boot_driver";
inline constexpr char kUpd[] = "/volume1/upd@te";
inline const std::string kDriverHost = std::string(XETO_DRIVER_DIR) + "/xeto_boot_driver";
// The boot partition's table, in its order.
inline const std::vector<std::string> kImages = {"zImage", "rd.bin", "vendor", "boot_cksum.xeto"};

using Files = std::map<std::string, std::string>;

inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Writes "checksum.xeto" lines (no trailer) for `names` of host folder `dir`.
inline void MakeCksum(const std::string &dir, const std::vector<std::string> &names) {
    std::string cmd = std::string(XETO_MKCKSUM_BIN) + " -n -o " +
                      ShellWord(dir + "/checksum.xeto") + " " + ShellWord(dir);
    for (const std::string &n : names) cmd += " " + ShellWord(n);
    int status = -1;
    const std::string out = HostShell(cmd + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
}

inline std::string Version(int build) {
    return "unique=\"xeto_x1\"\nmajorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\n"
           "buildnumber=\"" +
           std::to_string(build) +
           "\"\nextractsize=\"1\"\npackageextractsize=\"1\"\nindexdbextractsize=\"1\"\n";
}

class BootPatch : public ApplianceTest {
  protected:
    void SetUp() override {
        ApplianceTest::SetUp();
        if (IsSkipped()) return;
        a_.AddBind(kDriverHost, kDriver, true);
        std::ifstream shim(XETO_SOURCE_DIR "/tools/mkcksum/cksum_shim.sh");
        std::ostringstream script;
        script << shim.rdbuf();
        a_.AddShim("/usr/bin/cksum", script.str());
        a_.AddBind("/usr/bin/cksum", "/opt/cksum", true);
        a_.SetEnv("XETO_HOST_CKSUM", "/opt/cksum");
        a_.SetProc("sys/kernel/xeto_dyn_module", "1\n");
        a_.SetProc("sys/kernel/xeto_install_flag", "0\n");
        a_.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1\"\n");
        a_.WriteFile("/etc.defaults/VERSION",
                     "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\n"
                     "buildnumber=\"3000\"\n");
        a_.AddVolume("/volume1", "32M");
        char tmpl[] = "/tmp/xeto-bootfs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        old_ = tmpl;
    }
    void TearDown() override {
        disk_.reset();
        if (!old_.empty()) std::filesystem::remove_all(old_);
        ApplianceTest::TearDown();
    }

    // The boot partition before the run: `files` and a checksum file with
    // their lines in table order.
    bool OldBoot(const Files &files) {
        std::vector<std::string> names;
        for (const std::string &image : kImages) {
            const auto it = files.find(image);
            if (it == files.end()) continue;
            std::ofstream(old_ + "/" + image, std::ios::binary) << it->second;
            names.push_back(image);
        }
        MakeCksum(old_, names);
        oldCksum_ = Slurp(old_ + "/checksum.xeto");
        disk_ = std::make_unique<LoopDevice>(8u << 20, true, old_);
        if (!disk_->ok()) return false;
        a_.AddNode("/dev/xetoboot2", 'b', disk_->major(), disk_->minor());
        return true;
    }
    // The package: `files`, its VERSION and a checksum file with the lines of
    // `cksumNames` (default: every image it has).
    void Package(const Files &files, int build = 3001, std::vector<std::string> cksumNames = {}) {
        for (const auto &[name, bytes] : files) a_.WriteFile(std::string(kUpd) + "/" + name, bytes);
        a_.WriteFile(std::string(kUpd) + "/VERSION", Version(build));
        if (cksumNames.empty()) {
            for (const std::string &image : kImages)
                if (files.count(image)) cksumNames.push_back(image);
        }
        MakeCksum(a_.HostPath(kUpd), cksumNames);
        pkgCksum_ = a_.ReadFile(std::string(kUpd) + "/checksum.xeto");
    }
    RunResult Patch(const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv = {kDriver, "-d", kUpd};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.emplace_back("patch");
        const RunResult r = a_.Run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r;
    }
    // The driver's step lines, without the table rows.
    static std::vector<std::string> Steps(const RunResult &r) {
        std::vector<std::string> steps;
        for (const std::string &line : Lines(r.out))
            if (line.rfind("row ", 0) != 0) steps.push_back(line);
        return steps;
    }
    static std::vector<std::string> Rows(const RunResult &r) {
        std::vector<std::string> rows;
        for (const std::string &line : Lines(r.out))
            if (line.rfind("row ", 0) == 0) rows.push_back(line);
        return rows;
    }
    // The regular files on the boot partition now.
    Files Boot() const { return FilesOn(disk_->image()); }
    // The regular files of the ext2 image file `image`.
    static Files FilesOn(const std::string &image) {
        Files files;
        for (const std::string &line :
             Lines(HostShell("debugfs -R 'ls -p /' " + ShellWord(image) + " 2>/dev/null"))) {
            // "/INODE/MODE/UID/GID/NAME/SIZE/"
            std::vector<std::string> f;
            std::istringstream in(line);
            std::string part;
            while (std::getline(in, part, '/')) f.push_back(part);
            if (f.size() < 6 || f[2].rfind("100", 0) != 0) continue;
            files[f[5]] = HostShell("debugfs -R " + ShellWord("cat /" + f[5]) + " " +
                                    ShellWord(image) + " 2>/dev/null");
        }
        return files;
    }
    // Bytes the boot partition allocates to `name`.
    long Allocated(const std::string &name) const {
        const std::string stat = HostShell("debugfs -R " + ShellWord("stat /" + name) + " " +
                                           ShellWord(disk_->image()) + " 2>/dev/null");
        const size_t at = stat.find("Blockcount: ");
        return at == std::string::npos ? -1 : std::stol(stat.substr(at + 12)) * 512;
    }
    static std::string Slurp(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string Saved(const std::string &image) {
        const std::string path = "/volume1/xetob@ckup/" + image;
        return a_.Exists(path) ? a_.ReadFile(path) : "<none>";
    }

    Appliance a_;
    std::unique_ptr<LoopDevice> disk_;
    std::string old_, oldCksum_, pkgCksum_;
};

inline const Files kOld = {{"zImage", Pattern(30000, 1)},
                           {"rd.bin", Pattern(50000, 2)},
                           {"vendor", Pattern(3, 3)},
                           {"boot_cksum.xeto", Pattern(700, 4)}};
inline const Files kNew = {{"zImage", Pattern(20000, 11)},
                           {"rd.bin", Pattern(60000, 12)},
                           {"vendor", Pattern(5000, 13)},
                           {"boot_cksum.xeto", Pattern(900, 14)}};

inline Files Without(Files files, const std::string &name) {
    files.erase(name);
    return files;
}

// ---- the whole update on the boot-partition platform -----------------------
//
// The real updater runs the sequence: analysis, the boot-partition stage
// (lock, images, checksum file, boot loader), staging, configuration and the
// final report. The package carries no boot loader, so the boot-loader
// update skips unless a scenario gives it one.
class BootUpdate : public BootPatch {
  protected:
    void SetUp() override {
        BootPatch::SetUp();
        if (IsSkipped()) return;
        a_.AddShim("/sbin/sfdisk", kSfdiskShim);
        a_.AddShim("/bin/get_key_value", kGetKeyValueShim);
        a_.WriteFile("/etc/sfdisk/1", "/dev/hda1 63 2097214 2097152 83 Linux\n");
        a_.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1\"\nsupportraid=\"no\"\n");
        a_.SetProc("cmdline", "console=ttyS0\n");
        a_.InstallUpdater(std::string(kUpd) + "/updater");
    }
    RunResult Update() {
        RunResult r = a_.Run({std::string(kUpd) + "/updater"});
        logs_ = NormalizedSyslog(a_);
        return r;
    }
    std::string Progress() {
        const std::string raw = a_.ReadFile("/tmp/update.progress");
        char stage = 0;
        int value = 0;
        if (std::sscanf(raw.c_str(), "%c:%d:", &stage, &value) != 2) return "unparsable: " + raw;
        return std::string(1, stage) + ":" + std::to_string(value);
    }
    std::vector<std::string> logs_;
};

// "cp" that, once "/tmp/cut-install" is there, tears the kernel it is to
// install onto the boot partition (its first 1000 bytes) and kills the
// updater whose process id is in "/tmp/updater.pid", as a kill or a crash
// half-way through the copy would. Every other copy is the host's cp.
inline constexpr char kCutCp[] =
    "#!/bin/sh\n"
    "if [ -e /tmp/cut-install ] && [ \"$2\" = zImage ] && [ \"$3\" = /tmp/bootmnt ]; then\n"
    "  rm -f /tmp/cut-install\n"
    "  head -c 1000 zImage >/tmp/bootmnt/zImage\n"
    "  kill -9 $(cat /tmp/updater.pid)\n"
    "  exit 1\n"
    "fi\n"
    "exec /opt/cp \"$@\"\n";

class BootUpdateCut : public BootUpdate {
  protected:
    void SetUp() override {
        BootUpdate::SetUp();
        if (IsSkipped()) return;
        a_.AddBind("/usr/bin/cp", "/opt/cp", true);
        a_.AddShim("/bin/cp", kCutCp);
    }
    // The updater, killed as `kill` (shell lines run beside it; $p is its
    // process id) decides; then the state the kill left behind.
    RunResult KilledUpdate(const std::string &kill) {
        const std::string updater = std::string(kUpd) + "/updater";
        RunResult r = a_.Run({"/bin/sh", "-c",
                              updater + " & p=$!\necho $p >/tmp/updater.pid\n" + kill +
                                  "wait $p\necho $? >/tmp/first.rc\n"});
        EXPECT_EQ(r.status, 0) << r.err;
        r.status = std::atoi(a_.ReadFile("/tmp/first.rc").c_str());
        return r;
    }
    // Shell lines that wait until the progress record matches `stage` (a
    // shell pattern; the record is then in $s) or the process $p is gone.
    static std::string WaitForStage(const std::string &stage) {
        return "while :; do s=; read -r s </tmp/update.progress 2>/dev/null; case \"$s\" in " +
               stage + ") break ;; esac; kill -0 $p 2>/dev/null || break; done\n";
    }
    // The boot partition before the run, and after the package is installed.
    Files OldSet() const {
        Files old = kOld;
        old["checksum.xeto"] = oldCksum_;
        return old;
    }
    Files InstalledSet() const {
        Files installed = kNew;
        installed["checksum.xeto"] = pkgCksum_;
        return installed;
    }
    // Every old image (and the old checksum file) is on the boot partition
    // or saved in "xetob@ckup".
    void ExpectOldImagesSurvive() {
        const Files boot = Boot();
        for (const auto &[name, bytes] : OldSet()) {
            const auto it = boot.find(name);
            EXPECT_TRUE((it != boot.end() && it->second == bytes) || Saved(name) == bytes)
                << "the old " << name << " survives nowhere";
        }
    }
};

}  // namespace xeto::test
