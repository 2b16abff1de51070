// A loop device over an image file, for scenarios that need a real block
// device in the appliance (the system disk's root partition, the RAID device,
// the boot partition). Tests skip where the machine has no loop devices.
#pragma once

#include <cstdint>
#include <string>

namespace xeto::test {

class LoopDevice {
  public:
    // Creates a sparse image of `bytes` and attaches it. With `ext2`, the
    // image gets an ext2 file system holding the files of host folder
    // `contents` (may be empty).
    LoopDevice(uint64_t bytes, bool ext2 = false, const std::string &contents = "");
    // Attaches a copy of the image file `copyOf` (sparse where it is), which
    // is left as it is.
    struct CopyOf {
        std::string path;
    };
    explicit LoopDevice(const CopyOf &copyOf);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    // False (with the reason) when the device could not be made here.
    bool ok() const { return !device_.empty(); }
    const std::string &why() const { return why_; }
    const std::string &device() const { return device_; }  // "/dev/loopN"
    const std::string &image() const { return image_; }
    unsigned major() const { return major_; }
    unsigned minor() const { return minor_; }

  private:
    // Makes the temporary folder; false (with why_) when it cannot.
    bool MakeDir();
    // Attaches image_; false (with why_) when it cannot.
    bool Attach();

    std::string dir_, image_, device_, why_;
    unsigned major_ = 0, minor_ = 0;
};

}  // namespace xeto::test
