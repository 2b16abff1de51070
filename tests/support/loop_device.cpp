// Loop devices for sandbox scenarios (see the header).
#include "support/loop_device.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/host_shell.h"

namespace xeto::test {

namespace {
// The command's output without its trailing line feed; *status its exit
// status.
std::string run(const std::string &cmd, int *status) {
    std::string out = HostShell(cmd, status);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}
}  // namespace

bool LoopDevice::MakeDir() {
    char tmpl[] = "/tmp/xeto-loop-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        why_ = "cannot make a temporary folder";
        return false;
    }
    dir_ = tmpl;
    image_ = dir_ + "/disk.img";
    return true;
}

bool LoopDevice::Attach() {
    int status = 0;
    // stderr is merged so that losetup's message ends up in why_; the rfind with position 0 tests
    // for the prefix.
    const std::string dev = run("losetup --find --show " + ShellWord(image_) + " 2>&1", &status);
    if (status != 0 || dev.rfind("/dev/loop", 0) != 0) {
        why_ = "no loop device on this machine (losetup: " + dev + ")";
        return false;
    }
    struct stat st;
    if (stat(dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        why_ = "loop device node missing";
        // Detached again so the device does not stay bound when this object reports failure.
        run("losetup -d " + ShellWord(dev), &status);
        return false;
    }
    device_ = dev;
    major_ = ::major(st.st_rdev);
    minor_ = ::minor(st.st_rdev);
    return true;
}

LoopDevice::LoopDevice(uint64_t bytes, bool ext2, const std::string &contents) {
    if (!MakeDir()) return;
    // The new folder is empty, so truncate fails and fopen creates the file instead.
    if (truncate((image_).c_str(), 0) != 0) {
        FILE *f = std::fopen(image_.c_str(), "w");
        if (f) std::fclose(f);
    }
    // Extending the file with truncate leaves a hole, so the image takes no disk space until
    // written.
    if (truncate(image_.c_str(), static_cast<off_t>(bytes)) != 0) {
        why_ = "cannot size the image";
        return;
    }
    int status = 0;
    if (ext2) {
        std::string cmd = "mkfs.ext2 -q -F";
        // With -d, mkfs copies the host folder into the new file system.
        if (!contents.empty()) cmd += " -d " + ShellWord(contents);
        run(cmd + " " + ShellWord(image_) + " 2>&1", &status);
        if (status != 0) {
            why_ = "mkfs.ext2 failed (e2fsprogs missing?)";
            return;
        }
    }
    // The result is not checked here; ok() reads device_, which Attach sets only on success.
    Attach();
}

LoopDevice::LoopDevice(const CopyOf &copyOf) {
    if (!MakeDir()) return;
    int status = 0;
    const std::string out =
        run("cp --sparse=always " + ShellWord(copyOf.path) + " " + ShellWord(image_) + " 2>&1",
            &status);
    if (status != 0) {
        why_ = "cannot copy " + copyOf.path + ": " + out;
        return;
    }
    Attach();
}

LoopDevice::~LoopDevice() {
    int status = 0;
    // Detaches only if Attach succeeded; the error_code keeps remove_all from throwing in the
    // destructor.
    if (!device_.empty()) run("losetup -d " + ShellWord(device_) + " 2>&1", &status);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

}  // namespace xeto::test
