// The flash simulator as the updater's tests rely on it: NOR rules, lock
// enforcement, the kernel's partition-geometry and FIS-entry requests,
// /proc/mtd, the install counter, the single-device requests through the
// preload interposer, fault injection, power cuts and the trace.
//
// Each test formats a small flash in a temporary folder and mounts it on the
// host with `flashsim serve`; the sandbox scenario at the end runs dd against
// it as /dev/mtdN inside the appliance. Needs root and /dev/fuse.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/appliance.h"
#include "support/case_name.h"

// Passed to posix_spawn so that spawned tools inherit the test's environment.
extern char **environ;

namespace {

#ifndef XETO_FLASHSIM_BIN
// Empty unless the build supplies the simulator's path; SetUp skips every test while it is empty.
#define XETO_FLASHSIM_BIN ""
#endif

// The kernel's records and requests, written out independently of the
// simulator's own header so that a wrong number there shows here.
struct MtdInfo {
    // Fields in the kernel's order; the three pad bytes put flags at offset 4, so the record is 32
    // bytes.
    uint8_t type, pad[3];
    uint32_t flags, size, erasesize, writesize, oobsize, padding[2];
};
// Start and length of an erase, lock or unlock request, in bytes from the partition's start.
struct Region {
    uint32_t start, length;
};
// The name is matched against the 16 stored name bytes of a directory entry; the three words
// replace that entry's base, size and data length.
struct FisUpdate {
    char name[16];
    uint32_t flash_base, size, data_length;
};
// New offset on the flash and new size for the partition whose device receives the request.
struct Geometry {
    uint32_t offset, size;
};
// Pins the record sizes, so a padding change shows up at compile time and not as a request the
// simulator misreads.
static_assert(sizeof(MtdInfo) == 32 && sizeof(FisUpdate) == 28);
// Request numbers as the tests send them; kFormatSingle takes a value and the table read fills a
// uint32_t array.
constexpr unsigned long kGetInfo = 0x80204D01, kErase = 0x40084D02, kLock = 0x40084D05,
                        kUnlock = 0x40084D06, kSetGeometry = 0x40084D16, kSetFis = 0x401C4D17,
                        kFormatSingle = 0x40044D18, kPartitionSingle = 0x40044D19,
                        kReadSingleTable = 0x80044D1A;

// Erase block of kLayout, 64 KiB; rd.gz is six of these and zImage four.
constexpr uint32_t kEb = 0x10000;

// Layout of most tests: 1 MiB in 64 KiB blocks; zImage and rd.gz are
// neighbours so that moving a boundary between them shows.
constexpr const char kLayout[] = R"(# test flash
flash 1M
erase 64K
fis "FIS Directory"
part "RedBoot"        0        128K image=redboot.bin locked
part "zImage"         +        256K membase=0x8000 entry=0x8040 locked
part "rd.gz"          +        384K
part "vendor"         +        64K  locked
part "RedBoot Config" +        64K
part "FIS Directory"  +        64K  locked
fisentry "averyveryverylongname" 0xF0000 64K datalen=12
)";

// status stays -1 when the spawn or the wait fails; out holds only the child's standard output.
struct Result {
    int status = -1;
    std::string out;
};

// Starts args[0] by path (posix_spawn does not search PATH) with stdout on a pipe and stderr
// inherited. It reads until end of file, then reaps the child; the status is the exit code, or 128
// plus the signal number.
Result run(const std::vector<std::string> &args) {
    int fds[2];
    // Close-on-exec, so that a server left running does not hold our end.
    if (pipe2(fds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed first, or the read loop would never see end of file.
    close(fds[1]);
    Result r;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
    close(fds[0]);
    int st = 0;
    if (rc == 0 && waitpid(pid, &st, 0) == pid)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void spit(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Deterministic bytes from index and seed; the i >> 9 term shifts the sequence every 512 bytes, so
// equal-looking blocks at different offsets still differ.
std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return s;
}

// Runs `fn` in a child process (faults may kill their caller); returns how
// it ended: exit status, or 128 + signal.
int in_child(const std::function<int()> &fn) {
    // The child leaves with _exit and fn's result, skipping the test framework's exit handlers. A
    // child killed by a signal is reported as 128 plus that signal, e.g. 137 for SIGKILL.
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

class Flashsim : public ::testing::Test {
  protected:
    // Each test gets its own temporary folder holding the image, the mount point and redboot.bin,
    // the 100000-byte file that kLayout's RedBoot line names.
    void SetUp() override {
        if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || !*XETO_FLASHSIM_BIN)
            GTEST_SKIP() << "flashsim tests need root, /dev/fuse and the flashsim build";
        char tmpl[] = "/tmp/flashsim_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        image_ = dir_ + "/flash.img";
        mnt_ = dir_ + "/mnt";
        mkdir(mnt_.c_str(), 0755);
        spit(dir_ + "/redboot.bin", pattern(100000, 1));
    }
    // Stop runs first so the folder is no longer mounted when it is removed.
    void TearDown() override {
        Stop();
        if (!dir_.empty()) run({"/bin/rm", "-rf", dir_});
    }

    // Uses ASSERT inside a void helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the
    // test on failure.
    void Format(const std::string &layout = kLayout) {
        spit(dir_ + "/test.layout", layout);
        Result r = run({XETO_FLASHSIM_BIN, "format", image_, "--layout", dir_ + "/test.layout"});
        ASSERT_EQ(r.status, 0);
    }
    // run waits for the serve command itself to exit with 0; the server it leaves running is known
    // only through the pid file, which is read right after.
    void Serve(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {XETO_FLASHSIM_BIN, "serve",      image_, mnt_,
                                         "--pidfile",       dir_ + "/pid"};
        args.insert(args.end(), extra.begin(), extra.end());
        // Extra arguments such as --ctl or --trace are appended after the pid file option.
        ASSERT_EQ(run(args).status, 0);
        pid_ = std::stoi(slurp(dir_ + "/pid"));
    }
    void Start(const std::string &layout = kLayout) {
        ASSERT_NO_FATAL_FAILURE(Format(layout));
        ASSERT_NO_FATAL_FAILURE(Serve());
    }
    // Unmounts and waits until the simulator has saved its table and gone
    // (it removes its pid file last).
    void Stop() {
        if (pid_ <= 0) return;
        if (umount2(mnt_.c_str(), 0) != 0) umount2(mnt_.c_str(), MNT_DETACH);
        std::string pidfile = dir_ + "/pid";
        for (int i = 0; i < 500 && access(pidfile.c_str(), F_OK) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(access(pidfile.c_str(), F_OK), 0) << "flashsim did not exit after unmount";
        pid_ = -1;
    }

    std::string Path(const std::string &name) const { return mnt_ + "/" + name; }
    int Open(int part, int flags = O_RDWR) {
        int fd = open(Path("mtd" + std::to_string(part)).c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0) << strerror(errno);
        return fd;
    }
    // ioctl result as 0 or an errno value.
    static int Ioctl(int fd, unsigned long req, void *arg) {
        return ioctl(fd, req, arg) == 0 ? 0 : errno;
    }
    static int Region(int fd, unsigned long req, uint32_t start, uint32_t len) {
        ::Region r{start, len};
        return Ioctl(fd, req, &r);
    }
    // Byte count on success or minus errno, so a refused write compares to -EROFS or -ENOSPC.
    static int Pwrite(int fd, const std::string &data, off_t off) {
        ssize_t n = pwrite(fd, data.data(), data.size(), off);
        return n < 0 ? -errno : static_cast<int>(n);
    }
    // The result is trimmed to what was read; an error or a read past the end yields an empty
    // string.
    static std::string Pread(int fd, size_t len, off_t off) {
        std::string s(len, '\0');
        ssize_t n = pread(fd, s.data(), len, off);
        s.resize(n < 0 ? 0 : n);
        return s;
    }
    // The whole control line goes in one write; a rejected line makes that write fail and stops
    // the test.
    void Ctl(const std::string &line) {
        int fd = open(Path("ctl").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size())) << line;
        close(fd);
    }
    // Reads the image file directly, so call it after Stop if the latest state is wanted.
    std::string Dump() { return run({XETO_FLASHSIM_BIN, "dump", image_}).out; }

    std::string dir_, image_, mnt_;
    // -1 when no server is running, which makes Stop a no-op.
    pid_t pid_ = -1;
};

// NOR programming can only clear bits: 0xF0 then 0x0F, and 0xAA then 0x55, leave 0x00 in both
// bytes, and only an erase brings ones back.
TEST_F(Flashsim, NorWriteClearsBitsAndEraseRestoresOnes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = Open(2);  // rd.gz, unlocked
    EXPECT_EQ(Pread(fd, 4, 0), std::string(4, '\xFF'));
    EXPECT_EQ(Pwrite(fd, "\xF0\xAA", 0x10), 2);
    EXPECT_EQ(Pwrite(fd, "\x0F\x55", 0x10), 2);
    EXPECT_EQ(Pread(fd, 2, 0x10), std::string(2, '\0'));
    // A write into the second block, then an erase of the first only.
    EXPECT_EQ(Pwrite(fd, "\x12", kEb + 3), 1);
    // Only the first block is erased, so the byte at kEb + 3 keeps the 0x12 written into the
    // second block.
    EXPECT_EQ(Region(fd, kErase, 0, kEb), 0);
    EXPECT_EQ(Pread(fd, 2, 0x10), std::string(2, '\xFF'));
    EXPECT_EQ(Pread(fd, 1, kEb + 3), "\x12");
    close(fd);
}

// rd.gz is six blocks. Refused cases: a misaligned start, a length that is not whole blocks, one
// block too many, a start at the end, and a start plus length that wraps past 32 bits.
TEST_F(Flashsim, EraseRegionsAreCheckedLikeTheDriver) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = Open(2);  // 384 KiB
    struct {
        uint32_t start, length;
        int err;
    } cases[] = {
        {0, 6 * kEb, 0},
        {kEb, kEb, 0},
        {0x100, kEb, EINVAL},
        {0, kEb + 1, EINVAL},
        {0, 7 * kEb, EINVAL},
        {6 * kEb, kEb, EINVAL},
        {0xFFFF0000u, 0x20000, EINVAL},
        // An empty region inside is nothing to do, aligned or not; at the
        // end it is outside.
        {0, 0, 0},
        {0x100, 0, 0},
        {6 * kEb, 0, EINVAL},
    };
    for (auto c : cases)
        EXPECT_EQ(Region(fd, kErase, c.start, c.length), c.err) << c.start << "+" << c.length;
    close(fd);
    // Erase, lock and unlock need a descriptor open for writing, whatever
    // the region.
    fd = Open(2, O_RDONLY);
    for (unsigned long request : {kErase, kLock, kUnlock}) {
        EXPECT_EQ(Region(fd, request, 0, kEb), EPERM) << std::hex << request;
        EXPECT_EQ(Region(fd, request, 0x100, 0), EPERM) << std::hex << request;
    }
    close(fd);
}

TEST_F(Flashsim, PartitionEndIsFileEnd) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // The file size equals the partition size. A write over the end is cut to the 4 bytes that
    // fit, a write at the end gets ENOSPC, and a read there returns nothing.
    int fd = Open(4);  // RedBoot Config, 64 KiB, unlocked
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, kEb);
    EXPECT_EQ(Pwrite(fd, std::string(16, '\0'), kEb - 4), 4);  // cut at the end
    EXPECT_EQ(Pwrite(fd, "x", kEb), -ENOSPC);
    EXPECT_EQ(Pread(fd, 16, kEb - 4), std::string(4, '\0'));
    EXPECT_EQ(Pread(fd, 16, kEb), "");
    close(fd);
    // O_TRUNC means nothing to a device.
    fd = open(Path("mtd4").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    fd = Open(4, O_RDONLY);
    EXPECT_EQ(Pread(fd, 4, kEb - 4), std::string(4, '\0'));
    close(fd);
}

// zImage starts locked: a write and an erase are refused with EROFS and nothing lands, so byte 0
// still reads 0xFF.
TEST_F(Flashsim, LockedPartitionRefusesWritesAndErasesUntilUnlocked) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = Open(1);  // zImage, locked by the layout
    EXPECT_EQ(Pwrite(fd, std::string(1, '\0'), 0), -EROFS);
    EXPECT_EQ(Region(fd, kErase, 0, kEb), EROFS);
    EXPECT_EQ(Pread(fd, 1, 0), "\xFF");
    // Unlocking one block opens that block only.
    EXPECT_EQ(Region(fd, kUnlock, kEb, kEb), 0);
    EXPECT_EQ(Pwrite(fd, std::string(1, '\0'), 0), -EROFS);
    EXPECT_EQ(Pwrite(fd, std::string(1, '\0'), kEb), 1);
    // The erase covers blocks 0 and 1, but only block 1 is unlocked, so every block in a region
    // must be unlocked for the erase to go ahead.
    EXPECT_EQ(Region(fd, kErase, 0, 2 * kEb), EROFS);
    EXPECT_EQ(Region(fd, kUnlock, 0, 4 * kEb), 0);
    EXPECT_EQ(Region(fd, kErase, 0, 4 * kEb), 0);
    EXPECT_EQ(Region(fd, kLock, 0, 4 * kEb), 0);
    EXPECT_EQ(Pwrite(fd, std::string(1, '\0'), 3 * kEb), -EROFS);
    // Lock and unlock regions follow the erase rules: a start that is not on a block boundary, or
    // a region past zImage's four blocks, gives EINVAL.
    EXPECT_EQ(Region(fd, kLock, 0x800, kEb), EINVAL);
    EXPECT_EQ(Region(fd, kUnlock, 0, 5 * kEb), EINVAL);
    // Leaves zImage with only block 0 unlocked, the mixed state the dump below is expected to
    // report as partly.
    EXPECT_EQ(Region(fd, kUnlock, 0, kEb), 0);
    close(fd);
    Stop();
    // Lock bits are kept with the image.
    std::string dump = Dump();
    // RedBoot holds the 100000-byte (0x186a0) image from format and keeps its lock; rd.gz, never
    // locked, stays unlocked.
    EXPECT_NE(dump.find("mtd0 0x00000000 0x00020000 datalen=0x000186a0 locked"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("partly cksum"), std::string::npos) << dump;
    EXPECT_NE(dump.find("mtd2 0x00060000 0x00060000 datalen=0x00000000 unlocked"),
              std::string::npos)
        << dump;
}

TEST_F(Flashsim, GetInfoDescribesTheCurrentPartition) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = Open(1, O_RDONLY);
    MtdInfo info{};
    ASSERT_EQ(Ioctl(fd, kGetInfo, &info), 0);
    EXPECT_EQ(info.type, 3);  // NOR
    EXPECT_EQ(info.size, 0x40000u);
    EXPECT_EQ(info.erasesize, kEb);
    EXPECT_EQ(Ioctl(fd, 0x4D99, nullptr), ENOTTY);
    close(fd);
}

// 300 bytes are written at the start of rd.gz, flash offset 0x60000. zImage then grows to
// 0x20000..0x70000 while rd.gz still covers that range, and only afterwards does rd.gz shrink to
// 0x70000..0xC0000; the same bytes now appear 0x40000 into zImage.
TEST_F(Flashsim, GeometryChangeMovesTheViewOverTheSameBytes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int rd = Open(2);
    std::string head = pattern(300, 5);
    ASSERT_EQ(Pwrite(rd, head, 0), 300);
    // zImage grows by one block over the start of rd.gz; rd.gz moves up.
    int z = Open(1);
    Geometry grow{0x20000, 0x50000}, shrink{0x70000, 0x50000};
    ASSERT_EQ(Ioctl(z, kSetGeometry, &grow), 0);
    ASSERT_EQ(Ioctl(rd, kSetGeometry, &shrink), 0);
    EXPECT_EQ(Pread(z, 300, 0x40000), head);
    MtdInfo info{};
    ASSERT_EQ(Ioctl(z, kGetInfo, &info), 0);
    EXPECT_EQ(info.size, 0x50000u);
    struct stat st {};
    ASSERT_EQ(stat(Path("mtd2").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0x50000);
    EXPECT_EQ(slurp(Path("proc_mtd")),
              "dev:    size   erasesize  name\n"
              "mtd0: 00020000 00010000 \"RedBoot\"\n"
              "mtd1: 00050000 00010000 \"zImage\"\n"
              "mtd2: 00050000 00010000 \"rd.gz\"\n"
              "mtd3: 00010000 00010000 \"vendor\"\n"
              "mtd4: 00010000 00010000 \"RedBoot Config\"\n"
              "mtd5: 00010000 00010000 \"FIS Directory\"\n");
    // The kernel checks alignment and the end of the flash.
    Geometry bad[] = {{0x1000, 0x10000}, {0x10000, 0x1000}, {0x10000, 0}, {0xF0000, 0x20000}};
    for (Geometry g : bad) EXPECT_EQ(Ioctl(z, kSetGeometry, &g), EINVAL) << g.offset;
    close(z);
    close(rd);
    int ro = Open(1, O_RDONLY);
    // Changing geometry also needs a descriptor open for writing.
    EXPECT_EQ(Ioctl(ro, kSetGeometry, &grow), EPERM);
    close(ro);
    Stop();
    std::string dump = Dump();
    // The new geometry is saved with the image and shown by dump.
    EXPECT_NE(dump.find("mtd1 0x00020000 0x00050000"), std::string::npos) << dump;
    EXPECT_NE(dump.find("mtd2 0x00070000 0x00050000"), std::string::npos) << dump;
}

// Directory entries are 256 bytes, and a first byte of 0xFF ends the table, so 0xFF at entry 7
// means seven entries: six partitions plus kLayout's extra fisentry.
TEST_F(Flashsim, FisEntryRewriteByNameKeepsEverythingElse) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int dir = Open(5);
    std::string before = Pread(dir, kEb, 0);
    ASSERT_EQ(static_cast<uint8_t>(before[7 * 256]), 0xFF);  // seven entries
    FisUpdate u{"zImage", 0x20000, 0x50000, 0x41234};
    ASSERT_EQ(Ioctl(dir, kSetFis, &u), 0);
    std::string after = Pread(dir, kEb, 0);
    // Reads a 32-bit word of the directory after the rewrite: name in bytes 0-15, then base at 16,
    // mem_base at 20, size at 24, entry_point at 28 and data length at 32.
    auto word = [&](int entry, int off) {
        uint32_t v;
        std::memcpy(&v, after.data() + entry * 256 + off, 4);
        return v;
    };
    EXPECT_EQ(word(1, 16), 0x20000u);
    EXPECT_EQ(word(1, 24), 0x50000u);
    EXPECT_EQ(word(1, 32), 0x41234u);
    EXPECT_EQ(word(1, 20), 0x8000u);  // mem_base
    EXPECT_EQ(word(1, 28), 0x8040u);  // entry_point
    // Only those twelve bytes changed.
    for (size_t i = 0; i < after.size(); ++i) {
        // Only offsets 16, 24 and 32 of entry 1 may change (bytes 272-275, 280-283 and 288-291);
        // every other byte must match the snapshot.
        bool rewritten = i >= 256 + 16 && i < 256 + 36 && (i - 256 - 16) / 4 % 2 == 0;
        if (!rewritten) {
            ASSERT_EQ(after[i], before[i]) << "byte " << i;
        }
    }
    // Names are matched whole, over the 16 stored bytes.
    FisUpdate cut{"averyveryverylo", 1, 2, 3};
    EXPECT_EQ(Ioctl(dir, kSetFis, &cut), 0);
    FisUpdate missing{"zimage", 0, 0, 0}, prefix{"zImag", 0, 0, 0};
    EXPECT_EQ(Ioctl(dir, kSetFis, &missing), ENOENT);
    EXPECT_EQ(Ioctl(dir, kSetFis, &prefix), ENOENT);
    close(dir);
    // Only the FIS directory partition answers, and only when opened for writing.
    int z = Open(1);
    // Sent to zImage rather than the directory partition, the request is refused with EINVAL; on a
    // read-only descriptor of the directory it is EPERM.
    EXPECT_EQ(Ioctl(z, kSetFis, &u), EINVAL);
    close(z);
    dir = Open(5, O_RDONLY);
    EXPECT_EQ(Ioctl(dir, kSetFis, &u), EPERM);
    close(dir);
    Stop();
    std::string dump = Dump();
    EXPECT_NE(dump.find("entry 0x00020000 0x00050000 datalen=0x00041234 mem=0x00008000 "
                        "entry=0x00008040 cksum=0x00000000/0x00000000 \"zImage\""),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("entry 0x00000001 0x00000002 datalen=0x00000003"), std::string::npos);
}

// Writing "1" raises the counter and "0" lowers it without going below zero; any other value is
// EINVAL. Along the way it goes 0, 1, 2, 1, stays 1 after the refused "2", then 0, 0, 1.
TEST_F(Flashsim, InstallFlagCountsInstallations) {
    ASSERT_NO_FATAL_FAILURE(Start());
    auto put = [&](const std::string &s) {
        int fd = open(Path("install_flag").c_str(), O_RDWR);
        ssize_t n = write(fd, s.data(), s.size());
        int err = errno;
        close(fd);
        return n == static_cast<ssize_t>(s.size()) ? 0 : err;
    };
    EXPECT_EQ(slurp(Path("install_flag")), "0\n");
    EXPECT_EQ(put("1"), 0);
    EXPECT_EQ(put("1\n"), 0);
    EXPECT_EQ(slurp(Path("install_flag")), "2\n");
    EXPECT_EQ(put("0"), 0);
    EXPECT_EQ(put("2"), EINVAL);
    EXPECT_EQ(slurp(Path("install_flag")), "1\n");
    EXPECT_EQ(put("0"), 0);
    EXPECT_EQ(put("0"), 0);  // never below zero
    EXPECT_EQ(put("1"), 0);
    Stop();
    // The final count is saved with the image.
    EXPECT_NE(Dump().find(" install 1\n"), std::string::npos);
}

// One fault per row: the request fails `times` times with `err`, then works;
// the same request on another partition is never touched.
struct FaultCase {
    // Control line that sets the fault.
    const char *line;
    // part is where the fault must fire; other is a partition where the same request must succeed
    // first, or -1 when there is none.
    int part, other;
    unsigned long req;  // 0: a one-byte write
    // How many attempts fail, and the errno each must return.
    int times, err;
};

class FlashsimFault : public Flashsim, public ::testing::WithParamInterface<FaultCase> {};

// other is tried before part, so a fault matched to the wrong partition would both fail there and
// change how many failures part sees. Once the set number of failures has occurred, the next
// attempt succeeds, and reading ctl must no longer list the fault.
TEST_P(FlashsimFault, FiresAsOftenAsSetThenNever) {
    const FaultCase &c = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start());
    Ctl(c.line);
    auto attempt = [&](int part) {
        int fd = Open(part);
        int err = 0;
        if (c.req == 0) {
            int n = Pwrite(fd, "\x7F", 0);
            err = n < 0 ? -n : 0;
        } else if (c.req == kSetFis) {
            // The request goes to the directory partition but names the rd.gz entry, which is what
            // the fis fault matches on.
            FisUpdate u{"rd.gz", 0x60000, 0x60000, part == 5 ? 1u : 2u};
            err = Ioctl(fd, kSetFis, &u);
        } else if (c.req == kSetGeometry) {
            // Block-aligned, one-block geometries inside the flash, so each attempt succeeds when
            // no fault fires.
            Geometry g{part == 2 ? 0x60000u : 0xB0000u, 0x10000};
            err = Ioctl(fd, kSetGeometry, &g);
        } else if (c.req == kGetInfo) {
            MtdInfo info;
            err = Ioctl(fd, kGetInfo, &info);
        } else {
            err = Region(fd, c.req, 0, kEb);
        }
        close(fd);
        return err;
    };
    if (c.other >= 0) {
        EXPECT_EQ(attempt(c.other), 0) << "fault hit the wrong partition";
    }
    for (int i = 0; i < c.times; ++i) EXPECT_EQ(attempt(c.part), c.err) << c.line << " #" << i;
    EXPECT_EQ(attempt(c.part), 0) << c.line << " fired too often";
    EXPECT_EQ(slurp(Path("ctl")).find("fail"), std::string::npos);
}

// Faults are named by partition name, by device name, by quoted name or with *. Lines without a
// count fire once, and lines without an errno return EIO.
INSTANTIATE_TEST_SUITE_P(
    Faults, FlashsimFault,
    ::testing::Values(FaultCase{"fail erase rd.gz 2", 2, 4, kErase, 2, EIO},
                      FaultCase{"fail unlock mtd2 1 EBUSY", 2, 4, kUnlock, 1, EBUSY},
                      FaultCase{"fail lock \"rd.gz\" 3 EROFS", 2, 4, kLock, 3, EROFS},
                      FaultCase{"fail write mtd4", 4, 2, 0, 1, EIO},
                      FaultCase{"fail geometry rd.gz 1 EINVAL", 2, 4, kSetGeometry, 1, EINVAL},
                      FaultCase{"fail info * 2 ENODEV", 2, -1, kGetInfo, 2, ENODEV},
                      // A set-FIS-entry fault names the entry the request rewrites.
                      FaultCase{"fail fis rd.gz 1 EIO", 5, -1, kSetFis, 1, EIO}),
    [](const auto &info) { return xeto::test::CaseName(info.param.line, info.index); });

// The fault is keyed to the zImage entry, so rewriting rd.gz through the same directory passes,
// and zImage fails once, then succeeds.
TEST_F(Flashsim, FaultOnFisEntryLeavesOtherEntriesAlone) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Ctl("fail fis zImage");
    int fd = Open(5);
    FisUpdate rd{"rd.gz", 0x60000, 0x60000, 5}, z{"zImage", 0x20000, 0x40000, 6};
    EXPECT_EQ(Ioctl(fd, kSetFis, &rd), 0);
    EXPECT_EQ(Ioctl(fd, kSetFis, &z), EIO);
    EXPECT_EQ(Ioctl(fd, kSetFis, &z), 0);
    close(fd);
}

// Each malformed line fails its write with EINVAL and changes nothing: ctl then reads only the
// default "power on" and a zero flash-operation count.
TEST_F(Flashsim, ControlRejectsBadLines) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const char *bad[] = {"fail",
                         "fail erase",
                         "fail explode mtd1",
                         "fail erase mtd1 0",
                         "fail erase mtd1 1 ENOTANERRNO",
                         "failat erase mtd1 0",
                         "flip mtd1",
                         "flip mtd1 0 0x100",
                         "powercut",
                         "powercut x",
                         "power off",
                         "dance"};
    for (const char *line : bad) {
        int fd = open(Path("ctl").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(write(fd, line, strlen(line)), -1) << line;
        EXPECT_EQ(errno, EINVAL) << line;
        close(fd);
    }
    EXPECT_EQ(slurp(Path("ctl")), "power on\nflash-ops 0\n");
}

// Writes of 0x0..0x4000 and 0x4000..0x8000 do not cover 0x8010 and pass; the write at 0x8000
// covers it and fails as a whole, and the retry succeeds because the fault fires once.
TEST_F(Flashsim, FailAtOffsetHitsOnlyTheWriteCoveringIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Ctl("failat write mtd2 0x8010 EIO");
    int fd = Open(2);
    std::string block(0x4000, '\x5A');
    EXPECT_EQ(Pwrite(fd, block, 0x0), 0x4000);
    EXPECT_EQ(Pwrite(fd, block, 0x4000), 0x4000);
    EXPECT_EQ(Pwrite(fd, block, 0x8000), -EIO);
    EXPECT_EQ(Pread(fd, 1, 0x8000), "\xFF");  // nothing of it landed
    EXPECT_EQ(Pwrite(fd, block, 0x8000), 0x4000);
    close(fd);
}

// The write is reported complete while byte 0x2003 reads back XORed with 0x10.
TEST_F(Flashsim, FlipCorruptsOneByteSilently) {
    ASSERT_NO_FATAL_FAILURE(Start());
    Ctl("flip rd.gz 0x2003 0x10");
    int fd = Open(2);
    std::string data = pattern(0x4000, 9);
    EXPECT_EQ(Pwrite(fd, data, 0), 0x4000);  // reported as written
    std::string back = Pread(fd, 0x4000, 0);
    for (size_t i = 0; i < data.size(); ++i) {
        char want = i == 0x2003 ? static_cast<char>(data[i] ^ 0x10) : data[i];
        ASSERT_EQ(back[i], want) << "byte " << i;
    }
    // Fired once: the retry after an erase is clean.
    ASSERT_EQ(Region(fd, kErase, 0, kEb), 0);
    EXPECT_EQ(Pwrite(fd, data, 0), 0x4000);
    EXPECT_EQ(Pread(fd, 0x4000, 0), data);
    close(fd);
}

// Counting starts after the control line: the child's unlock, erase and first write land, and the
// fourth operation kills it with SIGKILL before any of b reaches the flash.
TEST_F(Flashsim, PowerCutKeepsExactlyTheOperationsBeforeIt) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string a = pattern(0x4000, 1), b = pattern(0x4000, 2);
    // Operations 1-3 land (unlock, erase, first write); the fourth is cut.
    Ctl("powercut 3");
    std::string dev = Path("mtd1");
    int how = in_child([&] {
        int fd = open(dev.c_str(), O_RDWR);
        ::Region r{0, 0x40000};
        if (ioctl(fd, kUnlock, &r) || ioctl(fd, kErase, &r)) return 1;
        if (pwrite(fd, a.data(), a.size(), 0) != 0x4000) return 2;
        (void)pwrite(fd, b.data(), b.size(), 0x4000);
        return 3;  // should never get here
    });
    EXPECT_EQ(how, 128 + SIGKILL);
    // The power stays off: any later flash operation dies too, reads work.
    EXPECT_EQ(in_child([&] {
                  int fd = open(dev.c_str(), O_RDWR);
                  ::Region r{0, 0x10000};
                  ioctl(fd, kLock, &r);
                  return 0;
              }),
              128 + SIGKILL);
    // Reads still work with the power off: a is in place and b's block is still erased.
    int fd = Open(1, O_RDONLY);
    EXPECT_EQ(Pread(fd, 0x4000, 0), a);
    EXPECT_EQ(Pread(fd, 0x4000, 0x4000), std::string(0x4000, '\xFF'));
    close(fd);
    // Both cut operations are recorded as -EIO with a power-cut mark.
    std::string trace = slurp(Path("trace"));
    EXPECT_NE(trace.find("mtd1 write 0x4000 16384 = -EIO [power cut]"), std::string::npos) << trace;
    EXPECT_NE(trace.find("mtd1 lock 0x0 0x10000 = -EIO [power cut]"), std::string::npos) << trace;
    // The image file holds the same after the simulator is gone.
    Stop();
    // cat reads the saved image after the server has exited, and shows the same bytes as the live
    // device did.
    std::string part = run({XETO_FLASHSIM_BIN, "cat", image_, "zImage"}).out;
    ASSERT_EQ(part.size(), 0x40000u);
    EXPECT_EQ(part.substr(0, 0x4000), a);
    EXPECT_EQ(part.substr(0x4000, 0x4000), std::string(0x4000, '\xFF'));
}

TEST_F(Flashsim, TornWriteAtPowerCutLandsItsFirstBytes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    // The very next flash operation is cut, but a write lands its first 100 bytes before the
    // process dies.
    Ctl("powercut 0 torn=100");
    std::string data(0x1000, '\0'), dev = Path("mtd2");
    EXPECT_EQ(in_child([&] {
                  int fd = open(dev.c_str(), O_RDWR);
                  (void)pwrite(fd, data.data(), data.size(), 0);
                  return 0;
              }),
              128 + SIGKILL);
    Ctl("power on");
    int fd = Open(2);
    // The first 100 bytes are the written zeros and byte 100 is still erased.
    EXPECT_EQ(Pread(fd, 101, 0), std::string(100, '\0') + "\xFF");
    EXPECT_EQ(Pwrite(fd, "\x01", 200), 1);  // power is back
    close(fd);
}

// The child's pid is sent back over a pipe because in_child returns only the exit status, and the
// trace prefixes each line with the caller's pid and device.
TEST_F(Flashsim, TraceNamesEveryOperationAndItsCaller) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string dev = Path("mtd1");
    pid_t child = 0;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int how = in_child([&] {
        pid_t me = getpid();
        (void)!write(fds[1], &me, sizeof me);
        int fd = open(dev.c_str(), O_RDWR);
        ::Region r{0, 0x40000};
        ioctl(fd, kUnlock, &r);
        ioctl(fd, kErase, &r);
        (void)!pwrite(fd, "abc", 3, 0x10);
        (void)!pread(fd, &r, 4, 0);
        close(fd);
        return 0;
    });
    ASSERT_EQ(how, 0);
    ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    close(fds[0]);
    close(fds[1]);
    std::string p = " " + std::to_string(child) + " mtd1 ";
    // The kernel sends the release after close() has returned.
    std::string trace;
    // Polls for up to 1 s (100 x 10 ms) until the close line for this pid appears.
    for (int i = 0;
         i < 100 && (trace = slurp(Path("trace"))).find(p + "close") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const char *steps[] = {"open rw = 0",      "unlock 0x0 0x40000 = 0", "erase 0x0 0x40000 = 0",
                           "write 0x10 3 = 3", "read 0x0 4 = 4",         "close = 0"};
    size_t at = 0;
    // Each step is searched from the previous match, so the steps must appear in this order.
    for (const char *s : steps) {
        size_t found = trace.find(p + s, at);
        ASSERT_NE(found, std::string::npos) << s << "\n" << trace;
        at = found;
    }
    // Emptying the file clears the trace.
    ASSERT_EQ(truncate(Path("trace").c_str(), 0), 0);
    EXPECT_EQ(slurp(Path("trace")), "");
}

// Control lines given with --ctl are in force from the first request, and --trace writes the trace
// to a host file that outlives the server.
TEST_F(Flashsim, ServeAppliesControlLinesGivenAtStart) {
    ASSERT_NO_FATAL_FAILURE(Format());
    ASSERT_NO_FATAL_FAILURE(
        Serve({"--ctl", "fail erase rd.gz 1 EBUSY", "--trace", dir_ + "/trace.log"}));
    int fd = Open(2);
    EXPECT_EQ(Region(fd, kErase, 0, kEb), EBUSY);
    EXPECT_EQ(Region(fd, kErase, 0, kEb), 0);
    close(fd);
    Stop();
    std::string log = slurp(dir_ + "/trace.log");
    EXPECT_NE(log.find("mtd2 erase 0x0 0x10000 = -EBUSY [injected]"), std::string::npos) << log;
}

// 200000 bytes go in 16 KiB blocks and come back in 128 KiB blocks; reading the device yields the
// whole 0x60000-byte partition, and after the image it is still 0xFF from format.
TEST_F(Flashsim, DdWritesAndReadsAPartition) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string image = pattern(200000, 3);
    spit(dir_ + "/image", image);
    // dd opens its output with O_TRUNC; the device ignores it.
    EXPECT_EQ(
        run({"/bin/dd", "if=" + dir_ + "/image", "of=" + Path("mtd2"), "bs=16384", "status=none"})
            .status,
        0);
    EXPECT_EQ(
        run({"/bin/dd", "if=" + Path("mtd2"), "of=" + dir_ + "/back", "bs=131072", "status=none"})
            .status,
        0);
    std::string back = slurp(dir_ + "/back");
    ASSERT_EQ(back.size(), 0x60000u);
    EXPECT_EQ(back.substr(0, image.size()), image);
    EXPECT_EQ(back.substr(image.size()), std::string(0x60000 - image.size(), '\xFF'));
}

// The files as the updater meets them: bound at /dev/mtdN, /proc/mtd and the
// install counter inside the appliance, with the host's dd (the backup and
// the roll-back run it).
TEST_F(Flashsim, DdAndKernelFilesInsideTheSandbox) {
    // The appliance has its own requirements and skips separately.
    std::string why;
    if (!xeto::test::Appliance::Available(&why)) GTEST_SKIP() << why;
    ASSERT_NO_FATAL_FAILURE(Start());
    xeto::test::Appliance a;
    // The counter file is created in the appliance's /proc before the simulator's install_flag is
    // bound over it.
    a.SetProc("sys/kernel/xeto_install_flag", "0\n");
    a.AddBind(Path("mtd2"), "/dev/mtd2");
    a.AddBind(Path("proc_mtd"), "/proc/mtd");
    a.AddBind(Path("install_flag"), "/proc/sys/kernel/xeto_install_flag");
    std::string image = pattern(300000, 4);
    a.WriteFile("/tmp/image", image);
    xeto::test::RunResult r =
        a.Run({"/bin/sh", "-c",
               "/bin/dd if=/tmp/image of=/dev/mtd2 bs=16384 2>/dev/null && "
               "/bin/dd if=/dev/mtd2 of=/tmp/back bs=131072 2>/dev/null && "
               "printf 1 > /proc/sys/kernel/xeto_install_flag && cat /proc/mtd"});
    ASSERT_EQ(r.status, 0) << r.err;
    // cat /proc/mtd inside the appliance must print the simulator's proc_mtd exactly.
    EXPECT_EQ(r.out, slurp(Path("proc_mtd")));
    std::string back = a.ReadFile("/tmp/back");
    ASSERT_EQ(back.size(), 0x60000u);
    EXPECT_EQ(back.substr(0, image.size()), image);
    EXPECT_EQ(back.substr(image.size()), std::string(0x60000 - image.size(), '\xFF'));
    EXPECT_EQ(slurp(Path("install_flag")), "1\n");
    // 300000 bytes in 16 KiB blocks: 18 whole writes and a short last one.
    std::string trace = slurp(Path("trace"));
    // Each ends in its modelled device time: 0.4 s to program 64 KiB, 20 MB/s to read.
    EXPECT_NE(trace.find(" mtd2 write 0x44000 16384 = 16384 time=100000000ns\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find(" mtd2 write 0x48000 5088 = 5088 time=31054687ns\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find(" mtd2 read 0x40000 131072 = 131072 time=6553600ns\n"), std::string::npos)
        << trace;
}

// ---- format and dump -------------------------------------------------------

TEST_F(Flashsim, FormatWritesImagesAndFisDirectory) {
    ASSERT_NO_FATAL_FAILURE(Format());
    std::string redboot = run({XETO_FLASHSIM_BIN, "cat", image_, "mtd0"}).out;
    ASSERT_EQ(redboot.size(), 0x20000u);
    EXPECT_EQ(redboot.substr(0, 100000), pattern(100000, 1));
    EXPECT_EQ(redboot.substr(100000), std::string(0x20000 - 100000, '\xFF'));
    std::string dump = Dump();
    const char *lines[] = {
        "flash 0x00100000 erase 0x00010000 install 0\npartitions 6\n",
        "mtd1 0x00020000 0x00040000 datalen=0x00000000 locked",
        "fis mtd5 entries 7\n",
        "entry 0x00000000 0x00020000 datalen=0x000186a0 mem=0x00000000 entry=0x00000000 "
        "cksum=0x00000000/0x00000000 \"RedBoot\"\n",
        "entry 0x000f0000 0x00010000 datalen=0x0000000c mem=0x00000000 entry=0x00000000 "
        "cksum=0x00000000/0x00000000 \"averyveryverylo\"\n",
    };
    for (const char *l : lines) EXPECT_NE(dump.find(l), std::string::npos) << l << "\n" << dump;
    // The dump's checksum is the one cksum prints for the partition.
    spit(dir_ + "/p0", redboot);
    std::string ck = run({"/usr/bin/cksum", dir_ + "/p0"}).out;
    EXPECT_NE(dump.find("cksum=" + ck.substr(0, ck.find(' ')) + " \"RedBoot\""), std::string::npos)
        << ck << dump;
}

TEST_F(Flashsim, FormatRefusesBadLayouts) {
    // One byte over the 128 KiB partition that the image-too-large layout gives it.
    spit(dir_ + "/big.bin", std::string(0x20001, 'x'));
    const char *bad[] = {
        "erase 64K\npart a 0 64K\n",                               // no flash size
        "flash 1M\nerase 64K\npart a 0x8000 64K\n",                // misaligned
        "flash 1M\nerase 64K\npart a 0 64K\npart b 0x8000 64K\n",  // overlap (and misaligned)
        "flash 1M\nerase 64K\npart a 0 64K\npart b 0 64K\n",       // overlap
        "flash 1M\nerase 64K\npart a 0xF0000 128K\n",              // outside the flash
        "flash 1M\nerase 64K\npart a 0 128K image=big.bin\n",      // image too large
        "flash 1M\nerase 64K\nfis nowhere\npart a 0 64K\n",        // no such partition
        "flash 1M\nerase 64K\npart \"a 0 64K\n",                   // unterminated quote
        "flash 1M\nerase 64K\npart a 0 64K colour=red\n",          // unknown option
        "flash 1M\nerase 64K\nunits 967\npart a 0 64K\n",          // units exceed the flash
        "flash 1M\nerase 64K\nwibble\n",                           // unknown keyword
        "flash 1M\nerase 64K\ntiming erase=5\npart a 0 64K\n",     // time without unit
        "flash 1M\nerase 64K\ntiming erase=0ms\npart a 0 64K\n",   // no time at all
        "flash 1M\nerase 64K\ntiming speed=1s\npart a 0 64K\n",    // unknown operation
    };
    // Format must exit with status 1 for every layout in the list.
    for (const char *layout : bad) {
        spit(dir_ + "/bad.layout", layout);
        EXPECT_EQ(
            run({XETO_FLASHSIM_BIN, "format", image_, "--layout", dir_ + "/bad.layout"}).status, 1)
            << layout;
    }
}

// ---- timing model ----------------------------------------------------------

TEST_F(Flashsim, TimingDefaultsScaleWithTheBlockAndTheLayoutOverridesThem) {
    struct Case {
        const char *layout;
        const char *timing;
    };
    // Defaults scale with the erase block: a 16 KiB block takes a quarter of 0.5 s and 0.4 s, and
    // reading it takes 16384 / 20,000,000 s = 819200 ns.
    const Case cases[] = {
        // The datasheet's 64 KiB block: 0.5 s erase, 0.4 s program, 20 MB/s read.
        {"flash 1M\nerase 64K\npart a 0 64K\n",
         "timing erase=500000000ns program=400000000ns read=3276800ns\n"},
        // A quarter of the block takes a quarter of the time.
        {"flash 1M\nerase 16K\npart a 0 64K\n",
         "timing erase=125000000ns program=100000000ns read=819200ns\n"},
        // The layout's table wins; what it leaves out keeps the default.
        {"flash 1M\nerase 64K\ntiming erase=1s program=250ms\npart a 0 64K\n",
         "timing erase=1000000000ns program=250000000ns read=3276800ns\n"},
        {"flash 1M\nerase 64K\ntiming read=800us\npart a 0 64K\n",
         "timing erase=500000000ns program=400000000ns read=800000ns\n"},
    };
    // A freshly formatted image has done no work, so all totals are zero.
    for (const Case &c : cases) {
        ASSERT_NO_FATAL_FAILURE(Format(c.layout));
        const std::string dump = Dump();
        EXPECT_NE(dump.find(c.timing), std::string::npos) << c.layout << dump;
        EXPECT_NE(dump.find("time total erases 0 0.000000s program 0 0.000000s read 0 0.000000s "
                            "total 0.000000s\n"),
                  std::string::npos)
            << dump;
    }
}

// Two erased blocks cost 2 x 0.5 s. 1000 programmed bytes cost 0.4 s x 1000 / 65536, about 6103515
// ns, and 4096 bytes read cost 204800 ns.
TEST_F(Flashsim, DeviceTimeAddsUpPerPartitionAndInTotalAcrossServes) {
    ASSERT_NO_FATAL_FAILURE(Start());
    int fd = Open(2);  // rd.gz, unlocked
    ASSERT_EQ(Region(fd, kErase, 0, 2 * kEb), 0);
    ASSERT_EQ(Pwrite(fd, std::string(1000, 'a'), 0x100), 1000);
    ASSERT_EQ(Pread(fd, 4096, 0).size(), 4096u);
    // Refused operations never reach the flash and cost nothing.
    Ctl("fail erase rd.gz");
    EXPECT_EQ(Region(fd, kErase, 0, kEb), EIO);
    close(fd);
    int locked = Open(1);
    EXPECT_EQ(Region(locked, kErase, 0, kEb), EROFS);
    close(locked);
    // The kernel erases and programs the directory's block to rewrite an entry.
    int dir = Open(5);
    FisUpdate u{"zImage", 0x20000, 0x40000, 0x1000};
    ASSERT_EQ(Ioctl(dir, kSetFis, &u), 0);
    close(dir);

    const std::string trace = slurp(Path("trace"));
    const char *lines[] = {
        " mtd2 erase 0x0 0x20000 = 0 time=1000000000ns\n",
        " mtd2 write 0x100 1000 = 1000 time=6103515ns\n",
        " mtd2 read 0x0 4096 = 4096 time=204800ns\n",
        " mtd2 erase 0x0 0x10000 = -EIO [injected]\n",
        " mtd1 erase 0x0 0x10000 = -EROFS\n",
        " mtd5 fis \"zImage\" 0x20000 0x40000 0x1000 = 0 time=900000000ns\n",
        " mtd2 unlock",  // absent: nothing asked for it
    };
    // Every line except the last must be present; the last, an unlock of rd.gz, must be absent.
    for (size_t i = 0; i + 1 < std::size(lines); ++i)
        EXPECT_NE(trace.find(lines[i]), std::string::npos) << lines[i] << trace;
    EXPECT_EQ(trace.find(lines[std::size(lines) - 1]), std::string::npos);
    Stop();

    std::string dump = Dump();
    // Erases count blocks, and program and read count bytes: mtd2 totals 1.0 + 0.006103 + 0.000204
    // s.
    const char *mtd2 =
        "time mtd2 erases 2 1.000000s program 1000 0.006103s read 4096 0.000204s total "
        "1.006308s\n";
    EXPECT_NE(dump.find(mtd2), std::string::npos) << dump;
    EXPECT_NE(dump.find("time mtd5 erases 1 0.500000s program 65536 0.400000s read 0 0.000000s "
                        "total 0.900000s\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("time mtd1 erases 0 0.000000s program 0 0.000000s read 0 0.000000s "
                        "total 0.000000s\n"),
              std::string::npos)
        << dump;
    // mtd2 and mtd5 together: 3 erased blocks, 1000 + 65536 programmed bytes and 1.906308 s.
    EXPECT_NE(dump.find("time total erases 3 1.500000s program 66536 0.406103s read 4096 "
                        "0.000204s total 1.906308s\n"),
              std::string::npos)
        << dump;

    // Served again, the sums go on from the saved table.
    ASSERT_NO_FATAL_FAILURE(Serve());
    fd = Open(2);
    // One more block erased after serving again adds 0.5 s to the saved sums: mtd2 now has 3
    // erases, and the whole flash 4 erases and 2.0 s.
    ASSERT_EQ(Region(fd, kErase, 2 * kEb, kEb), 0);
    close(fd);
    Stop();
    dump = Dump();
    EXPECT_NE(dump.find("time mtd2 erases 3 1.500000s program 1000 0.006103s read 4096 0.000204s "
                        "total 1.506308s\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("time total erases 4 2.000000s "), std::string::npos) << dump;
}

// ---- single device ---------------------------------------------------------

constexpr const char kSingleLayout[] = R"(flash 1M
erase 16K
units 60
part p0 0 64K
part p1 + 64K
part p2 + 128K
part p3 + 64K
part p4 + 64K
part p5 + 64K
part p6 + 64K
part p7 + 64K locked
)";

using IoctlFn = int (*)(int, unsigned long, ...);

// The interposer's ioctl, called directly: it rewrites the three requests
// whatever process it is loaded into.
IoctlFn interposer_ioctl() {
    // The preload library sits beside the simulator binary.
    std::string lib = XETO_FLASHSIM_BIN;
    lib = lib.substr(0, lib.rfind('/')) + "/libflashsim_preload.so";
    // RTLD_LOCAL plus dlsym on this handle returns the library's own ioctl, not the process's, so
    // requests can go through it without LD_PRELOAD.
    void *h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    return h ? reinterpret_cast<IoctlFn>(dlsym(h, "ioctl")) : nullptr;
}

// The table read returns, for each partition k, its size at index 2k and its data length at index
// 2k + 1. p1's data length is the extent of the 5000-byte write.
TEST_F(Flashsim, SingleDeviceRequestsThroughTheInterposer) {
    ASSERT_NO_FATAL_FAILURE(Start(kSingleLayout));
    IoctlFn sim_ioctl = interposer_ioctl();
    ASSERT_NE(sim_ioctl, nullptr) << dlerror();
    int fd = Open(0);
    auto call = [&](unsigned long req, auto arg) {
        return sim_ioctl(fd, req, arg) == 0 ? 0 : errno;
    };
    int p1 = Open(1);
    EXPECT_EQ(Pwrite(p1, std::string(5000, '\0'), 0), 5000);
    close(p1);
    uint32_t table[16];
    ASSERT_EQ(call(kReadSingleTable, table), 0);
    EXPECT_EQ(table[0], 0x10000u);
    EXPECT_EQ(table[2], 0x10000u);
    EXPECT_EQ(table[3], 5000u);  // p1's data length
    EXPECT_EQ(table[4], 0x20000u);
    // Format needs the device's capacity and erases all (locks included).
    EXPECT_EQ(call(kFormatSingle, 59), EINVAL);
    ASSERT_EQ(call(kFormatSingle, 60), 0);
    ASSERT_EQ(call(kReadSingleTable, table), 0);
    EXPECT_EQ(table[3], 0u);
    int p7 = Open(7);
    EXPECT_EQ(Pwrite(p7, "\x01", 0), 1);  // the format unlocked it
    close(p7);
    // The counts add up to 61, one more than the device has; the next set adds up to exactly 60.
    uint32_t too_many[8] = {10, 10, 10, 10, 10, 5, 3, 3};  // 61 units
    EXPECT_EQ(call(kPartitionSingle, too_many), EINVAL);
    uint32_t counts[8] = {2, 20, 10, 4, 4, 4, 4, 12};
    ASSERT_EQ(call(kPartitionSingle, counts), 0);
    ASSERT_EQ(call(kReadSingleTable, table), 0);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(table[2 * k], counts[k] * 0x4000u) << k;
    std::string proc = slurp(Path("proc_mtd"));
    // p1 has 20 units of 16 KiB, 0x50000 bytes, and /proc/mtd reports it that way.
    EXPECT_NE(proc.find("mtd1: 00050000 00004000 \"p1\"\n"), std::string::npos) << proc;
    p7 = Open(7);
    EXPECT_EQ(Pwrite(p7, "\x01", 0), 1);
    close(p7);
    close(fd);
    // Other requests pass through the interposer untouched.
    MtdInfo info{};
    fd = Open(2, O_RDONLY);
    EXPECT_EQ(sim_ioctl(fd, kGetInfo, &info), 0);
    // mtd2 now has 10 units, and plain GetInfo still works through the interposer.
    EXPECT_EQ(info.size, 10 * 0x4000u);
    close(fd);
    Stop();
    // p7 starts after 48 units (0xC0000) and spans 12 units (0x30000). The one-byte write gives it
    // data length 1, and it stays unlocked.
    EXPECT_NE(Dump().find("mtd7 0x000c0000 0x00030000 datalen=0x00000001 unlocked"),
              std::string::npos)
        << Dump();
}

TEST_F(Flashsim, SingleDeviceRequestsNeedTheInterposerAndTheVariant) {
    ASSERT_NO_FATAL_FAILURE(Start());  // a FIS layout
    int fd = Open(0);
    uint32_t table[16];
    // Without the interposer FUSE cannot carry them.
    EXPECT_EQ(Ioctl(fd, kFormatSingle, reinterpret_cast<void *>(967)), EFAULT);
    EXPECT_NE(Ioctl(fd, kReadSingleTable, table), 0);
    IoctlFn sim_ioctl = interposer_ioctl();
    ASSERT_NE(sim_ioctl, nullptr);
    // The interposer answers a single-device request on a FIS-layout flash with ENOTTY.
    EXPECT_EQ(sim_ioctl(fd, kReadSingleTable, table), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    // On anything but a FUSE file the request goes to the kernel unchanged.
    int null = open("/dev/null", O_RDWR);
    EXPECT_EQ(sim_ioctl(null, kFormatSingle, 967), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(null);
}

// Preloading the library into an ordinary shell must not change the shell's exit status or its
// output.
TEST_F(Flashsim, InterposerLoadsIntoPlainPrograms) {
    std::string lib = XETO_FLASHSIM_BIN;
    lib = lib.substr(0, lib.rfind('/')) + "/libflashsim_preload.so";
    Result r = run({"/usr/bin/env", "LD_PRELOAD=" + lib, "/bin/sh", "-c", "echo loaded"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "loaded\n");
}

}  // namespace
