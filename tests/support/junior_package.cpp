/*
 * Builds a whole junior update scenario on the host and in the appliance. PrepareJuniorUpdate
 * writes inputs into a temporary host folder and runs the package tool through Updpkg, which
 * quotes each argument with ShellWord and runs it with HostShell. PackageFiles then reads the
 * tool's output back, and those files, plus any extras, go to FlashScenario::Prepare. Only after
 * Prepare does the appliance get its shims, its build-3000 version files and the updater. The
 * other helpers give cached demo images, parse the progress record and compress text with the
 * host's xz.
 */
#include "support/junior_package.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "support/host_shell.h"
#include "support/shims.h"

namespace xeto::test {

namespace fs = std::filesystem;

const std::string &DemoZImage() {
    // Built once, on the first call, as a function-local static, so the returned reference stays
    // valid for the rest of the run; the size is 2097152 + 100000 = 2197152 bytes.
    static const std::string s = Pattern(0x200000 + 100000, 61);
    return s;
}

const std::string &DemoRd() {
    static const std::string s = Pattern(3500000, 62);
    return s;
}

std::string ParsedProgress(const Appliance &a) {
    if (!a.Exists("/tmp/update.progress")) return "-";
    const std::string raw = a.ReadFile("/tmp/update.progress");
    char stage = 0;
    int value = 0;
    // Both the stage byte and the number must be read: "R:0:" gives "R:0", while "R:x" fills only
    // the stage and comes back as "unparsable: R:x".
    if (std::sscanf(raw.c_str(), "%c:%d:", &stage, &value) != 2) return "unparsable: " + raw;
    return std::string(1, stage) + ":" + std::to_string(value);
}

std::string Xz(const std::string &text) {
    char tmpl[] = "/tmp/xeto-xz-XXXXXX";
    // mkstemp only reserves a unique name; the file is closed at once and rewritten through
    // ofstream.
    const int fd = mkstemp(tmpl);
    if (fd < 0) return "";
    close(fd);
    const std::string path = tmpl;
    std::ofstream(path) << text;
    std::string out;
    // xz -f writes path + ".xz" and drops the input; on failure the result stays empty.
    if (std::system(("xz -f " + path).c_str()) == 0) {
        std::ifstream in(path + ".xz", std::ios::binary);
        out.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::remove(path.c_str());
    std::remove((path + ".xz").c_str());
    return out;
}

std::string UpdpkgPath() {
#ifdef XETO_UPDPKG_BIN
    // Fixed at build time; without the macro the path is empty.
    return XETO_UPDPKG_BIN;
#else
    return "";
#endif
}

UpdpkgResult Updpkg(const std::vector<std::string> &args) {
    char tmpl[] = "/tmp/xeto-updpkg-err-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    std::string command = ShellWord(UpdpkgPath());
    for (const std::string &arg : args) command += " " + ShellWord(arg);
    UpdpkgResult r;
    // HostShell captures only stdout, so stderr goes to the temporary file and is read back into
    // r.err.
    r.out = HostShell(command + " 2>" + ShellWord(tmpl), &r.status);
    std::ifstream err(tmpl, std::ios::binary);
    r.err.assign(std::istreambuf_iterator<char>(err), {});
    std::remove(tmpl);
    return r;
}

std::vector<std::string> PackageVersionArgs(const std::string &unique, int build) {
    // For example ("xeto_x1", 3001) gives ten words ending in "--build 3001".
    return {"--unique", unique,    "--major", "4",       "--minor",
            "1",        "--phase", "2",       "--build", std::to_string(build)};
}

std::vector<std::pair<std::string, std::string>> PackageFiles(const std::string &dir) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const fs::directory_entry &e : fs::directory_iterator(dir)) {
        // Subfolders are skipped, so nested files such as packages/app.spk never come through
        // here.
        if (!e.is_regular_file()) continue;
        std::ifstream f(e.path(), std::ios::binary);
        files.push_back({e.path().filename(), std::string(std::istreambuf_iterator<char>(f), {})});
    }
    return files;
}

void PrepareJuniorUpdate(FlashScenario &s, std::vector<std::pair<std::string, std::string>> images,
                         const std::vector<std::string> &ctl, const FlashLayout &layout) {
    // The package is made by the package tool, as a release is: boot images,
    // the root file system, an add-on package and the index database.
    char tmpl[] = "/tmp/xeto-junior-pkg-XXXXXX";
    // An ASSERT here returns only from this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string work = tmpl;
    const std::string in = work + "/in", out = work + "/pkg";
    fs::create_directories(in + "/packages");
    std::ofstream(in + "/rootfs") << kJuniorRootfs;
    std::ofstream(in + "/packages/app.spk") << "app";
    std::ofstream(in + "/indexdb") << "index";
    std::vector<std::string> args = {"create"};
    for (const std::string &arg : PackageVersionArgs("xeto_x1", 3001)) args.push_back(arg);
    args.insert(args.end(), {"--rootfs", in + "/rootfs", "--packages", in + "/packages",
                             "--indexdb", in + "/indexdb"});
    // Files the tool does not make (a scenario's odd extras) go in as they are.
    std::vector<std::pair<std::string, std::string>> extras;
    for (const auto &[name, content] : images) {
        const std::string file = in + "/image-" + name;
        std::ofstream(file, std::ios::binary) << content;
        // Only these three names are given to the tool as images and RedBoot.msys as the boot
        // loader; any other name bypasses the tool.
        if (name == "zImage" || name == "rd.bin" || name == "vendor") {
            args.insert(args.end(), {"--image", name + "=" + file});
        } else if (name == "RedBoot.msys") {
            args.insert(args.end(), {"--boot-loader", file});
        } else {
            extras.push_back({name, content});
        }
    }
    args.push_back(out);
    const UpdpkgResult made = Updpkg(args);
    // On failure, the tool's stderr is shown with the assertion.
    ASSERT_EQ(made.status, 0) << made.err;

    std::vector<std::pair<std::string, std::string>> package = PackageFiles(out);
    package.insert(package.end(), extras.begin(), extras.end());
    ASSERT_TRUE(s.Prepare(layout, package, ctl));
    Appliance &a = s.appliance;
    // PackageFiles took only top-level files, so the add-on package is written into the appliance
    // separately.
    a.MakeDir(s.packageDir + "/packages");
    a.WriteFile(s.packageDir + "/packages/app.spk", "app");
    // Removed only after Prepare, once every content is already held in memory.
    fs::remove_all(work);
    a.AddShim("/sbin/sfdisk", kSfdiskShim);
    a.AddShim("/bin/get_key_value", kGetKeyValueShim);
    a.WriteFile("/etc/sfdisk/1", "/dev/hda1 63 2097214 2097152 83 Linux\n");
    // The appliance claims the same model as the package but build 3000 phase 1, one build below
    // it.
    a.WriteFile("/etc.defaults/xetoinfo.conf", "unique=\"xeto_x1\"\nsupportraid=\"no\"\n");
    a.WriteFile("/etc.defaults/VERSION",
                "majorversion=\"4\"\nminorversion=\"1\"\nbuildphase=\"1\"\n"
                "buildnumber=\"3000\"\n");
    a.InstallUpdater(kJuniorUpdater);
}

}  // namespace xeto::test
