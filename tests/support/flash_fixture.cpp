// A simulated flash for scenarios (see the header). The simulator runs as a
// daemon outside any sandbox; only its files are bound into the appliance,
// so a scenario can read the flash, the table and the trace at any time.
// Host programs are started with their output in a file, never a pipe: the
// daemon that `flashsim serve` leaves behind must not hold a pipe of ours.
#include "support/flash_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

// posix_spawn is handed this process's environment.
extern char **environ;

namespace xeto::test {

namespace {

#ifndef XETO_FLASHSIM_BIN
// An empty path makes Available report the simulator as not built.
#define XETO_FLASHSIM_BIN ""
#endif

// A file that cannot be opened yields an empty string.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncates any earlier content. The result is false when the open, write or flush failed.
bool spit(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return static_cast<bool>(out.flush());
}

// Runs a host program with stdin from /dev/null and stdout into `outFile`
// (or /dev/null); returns its exit status, 128+N after signal N, -1 when it
// cannot be started.
int run(const std::vector<std::string> &argv, const std::string &outFile = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin comes from /dev/null and stdout goes to a truncated file, while stderr stays shared
    // with the test.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile.empty() ? "/dev/null" : outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char *> args;
    // posix_spawn takes non-const pointers. The strings in `argv` outlive the call.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn does no PATH search, so argv[0] must be a path to the program.
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    // Retried on EINTR so that a signal to the test does not lose the child's status.
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // For example, a child killed by SIGTERM (15) gives 143.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Escapes '"' and '\' with a backslash: a"b becomes "a\"b". Table undoes this when it reads names
// back.
std::string quote(const std::string &name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Lowercase with a 0x prefix: 0x7E0000 becomes "0x7e0000".
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// Copies four bytes from `at` in host byte order; the caller keeps at + 4 within `s`.
uint32_t le32(const std::string &s, size_t at) {
    uint32_t v;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}

// Ended, or a zombie: the simulator has saved everything before it exits,
// and where nothing reaps orphans promptly a finished server lingers as a
// zombie that still answers kill(pid, 0).
bool gone(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    // The state letter follows the last ") ", because the command name before it may itself hold
    // parentheses. A missing stat file reads empty and counts as not gone.
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(") ");
    return paren != std::string::npos && paren + 2 < stat.size() &&
           (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

bool wait_gone(pid_t pid, int ms) {
    // Polls every 10 ms. For ms = 100 that is ten checks and a final one after the last sleep.
    for (int i = 0; i < ms / 10; ++i) {
        if (gone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return gone(pid);
}

}  // namespace

// Returns the first part with that name, or nullptr. The pointer is valid only until `parts`
// reallocates.
FlashPart *FlashLayout::Find(const std::string &name) {
    for (FlashPart &p : parts) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

FlashLayout JuniorLayout() {
    FlashLayout l;
    // That is 8 MiB in 64 KiB erase blocks, 128 of them.
    l.flashSize = 8u << 20;
    l.eraseSize = 64u << 10;
    l.fis = "FIS Directory";
    l.parts = {
        {"RedBoot", 0x000000, 0x040000, "", true},
        {"zImage", 0x040000, 0x200000, "", true},
        {"rd.gz", 0x240000, 0x580000, "", true},
        {"vendor", 0x7C0000, 0x020000, "", true},
        {"RedBoot Config", 0x7E0000, 0x010000, "", true},
        {"FIS Directory", 0x7F0000, 0x010000, "", true},
    };
    return l;
}

FlashLayout OldJuniorFlash(size_t redboot, size_t zImage, size_t rd) {
    FlashLayout l = JuniorLayout();
    // Each partition gets its own seed, so misplaced bytes show as a mismatch.
    l.Find("RedBoot")->image = Pattern(redboot, 1);
    l.Find("zImage")->image = Pattern(zImage, 2);
    l.Find("rd.gz")->image = Pattern(rd, 3);
    l.Find("vendor")->image = Pattern(100000, 4);
    l.Find("RedBoot Config")->image = Pattern(4096, 5);
    return l;
}

FlashLayout SingleLayout(const std::vector<uint32_t> &units) {
    constexpr const char *kNames[] = {"RedBoot",        "zImage",        "rd.gz",   "vendor",
                                      "RedBoot Config", "FIS Directory", "hw_info", "reserved"};
    FlashLayout l;
    // 16 MiB in 16 KiB units is 1024, of which `units` claims 967.
    l.flashSize = 16u << 20;
    l.eraseSize = 16u << 10;
    l.units = 967;
    uint32_t at = 0;
    // Counts beyond the eight names are ignored.
    for (size_t k = 0; k < units.size() && k < std::size(kNames); ++k) {
        // Offsets accumulate. With the defaults, zImage starts at 16 × 16 KiB = 0x40000 and is 160
        // × 16 KiB = 0x280000 long.
        l.parts.push_back({kNames[k], at, units[k] * l.eraseSize, "", false});
        at += units[k] * l.eraseSize;
    }
    return l;
}

std::string Padded(const std::string &image, size_t size) {
    // The image must not be longer than `size`, or the unsigned subtraction wraps.
    return image + std::string(size - image.size(), '\xFF');
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u ^ (seed * 2654435761u);
    // A xorshift generator taking bits 8 to 15 of each state. A 0xFF byte is replaced by 0x5A, so
    // no pattern byte reads as erased and a Padded tail stays distinguishable.
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint8_t b = static_cast<uint8_t>(x >> 8);
        s[i] = static_cast<char>(b == 0xFF ? 0x5A : b);
    }
    return s;
}

SimFlash::SimFlash() {
    const char *tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp fills in the X's in place.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/xeto-flash.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot make a temporary folder: " << std::strerror(errno);
        // dir_ stays empty, so the destructor removes nothing.
        return;
    }
    dir_ = pattern;
    image_ = dir_ + "/flash.img";
    mnt_ = dir_ + "/mnt";
    traceFile_ = dir_ + "/trace.log";
    mkdir(mnt_.c_str(), 0755);
}

SimFlash::~SimFlash() {
    // Stops first, so the mount and the daemon are gone before the folder is removed.
    Stop();
    if (!dir_.empty() && !RemoveTree(dir_)) ADD_FAILURE() << "cannot remove " << dir_;
}

bool SimFlash::Available(std::string *why) {
    std::string reason;
    // The checks run in order and only the first failing reason is reported.
    if (!*XETO_FLASHSIM_BIN || access(XETO_FLASHSIM_BIN, X_OK) != 0) {
        reason = "the flash simulator is not built";
    } else if (geteuid() != 0) {
        reason = "flash scenarios need root";
    } else if (access("/dev/fuse", R_OK | W_OK) != 0) {
        reason = "flash scenarios need /dev/fuse";
    }
    if (why != nullptr) *why = reason;
    return reason.empty();
}

bool SimFlash::Format(const FlashLayout &layout) {
    // For JuniorLayout this starts "flash 0x800000", "erase 0x10000", then a fis line, then one
    // part line per partition, such as part "RedBoot" 0x0 0x40000 locked.
    std::string text = "flash " + hex(layout.flashSize) + "\nerase " + hex(layout.eraseSize) + "\n";
    if (!layout.fis.empty()) text += "fis " + quote(layout.fis) + "\n";
    if (layout.units != 0) text += "units " + std::to_string(layout.units) + "\n";
    for (size_t k = 0; k < layout.parts.size(); ++k) {
        const FlashPart &p = layout.parts[k];
        text += "part " + quote(p.name) + " " + hex(p.offset) + " " + hex(p.size);
        if (!p.image.empty()) {
            // Image files are named by index, so two parts with the same name do not clash.
            const std::string file = dir_ + "/image" + std::to_string(k);
            if (!spit(file, p.image)) return false;
            text += " image=" + file;
        }
        if (p.locked) text += " locked";
        text += "\n";
    }
    const std::string layoutFile = dir_ + "/flash.layout";
    if (!spit(layoutFile, text)) return false;
    // Kept for BindInto and Fis; these are set even when the format run then fails.
    parts_ = layout.parts.size();
    fis_ = layout.fis;
    const int rc = run({XETO_FLASHSIM_BIN, "format", image_, "--layout", layoutFile});
    EXPECT_EQ(rc, 0) << "flashsim format refused:\n" << text;
    return rc == 0;
}

bool SimFlash::Serve(const std::vector<std::string> &ctl) {
    std::vector<std::string> args = {XETO_FLASHSIM_BIN, "serve",       image_,    mnt_,
                                     "--pidfile",       dir_ + "/pid", "--trace", traceFile_};
    for (const std::string &line : ctl) args.insert(args.end(), {"--ctl", line});
    const int rc = run(args);
    EXPECT_EQ(rc, 0) << "flashsim serve failed";
    if (rc != 0) return false;
    // An empty or unreadable pidfile gives 0, and Serve returns false.
    pid_ = static_cast<pid_t>(std::atoi(slurp(dir_ + "/pid").c_str()));
    return pid_ > 0;
}

void SimFlash::Stop() {
    // Nothing to do when never served or already stopped, so the destructor after an explicit Stop
    // is harmless.
    if (pid_ <= 0) return;
    // A busy mount is detached lazily instead.
    if (umount2(mnt_.c_str(), 0) != 0) umount2(mnt_.c_str(), MNT_DETACH);
    // The simulator saves its table when it leaves its loop. Unmounting ends
    // the loop only when no other mount namespace (a sandbox started
    // meanwhile by anyone) still holds a copy of the mount; a signal always
    // does.
    if (!wait_gone(pid_, 100)) {
        // Only after 100 ms without an exit. SIGKILL is sent only after a further 3 s, and is
        // reported as a failure.
        kill(pid_, SIGTERM);
        if (!wait_gone(pid_, 3000)) {
            ADD_FAILURE() << "flashsim " << pid_ << " did not end";
            kill(pid_, SIGKILL);
            wait_gone(pid_, 2000);
        }
    }
    // Reset so that a later Stop does nothing.
    pid_ = -1;
}

std::string SimFlash::MountPath(const std::string &file) const {
    return mnt_ + "/" + file;
}

void SimFlash::BindInto(Appliance &a) const {
    // Partition k of the last formatted layout becomes /dev/mtdk, in layout order.
    for (size_t k = 0; k < parts_; ++k)
        a.AddBind(MountPath("mtd" + std::to_string(k)), "/dev/mtd" + std::to_string(k));
    a.AddBind(MountPath("proc_mtd"), "/proc/mtd");
}

bool SimFlash::Ctl(const std::string &line) const {
    // One open, write and close per line. A refused line shows as a failed open or a short write.
    const int fd = open(MountPath("ctl").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = line + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string SimFlash::Trace() const {
    return slurp(traceFile_);
}

std::vector<std::string> SimFlash::Ops(const std::string &file) const {
    std::vector<std::string> ops;
    std::istringstream in(Trace());
    std::string line;
    while (std::getline(in, line)) {
        // "SEQ PID FILE WHAT = RESULT"
        const size_t a = line.find(' ');
        // Drops SEQ and PID. A line with fewer than two spaces is skipped.
        const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (b == std::string::npos) continue;
        std::string rest = line.substr(b + 1);
        // The modelled device time at the end is not part of the operation.
        const size_t t = rest.rfind(" time=");
        // Cut only when the line ends in "ns" with at least one character between " time=" and it,
        // as in "erase 0x0 0x200000 = 0 time=5ns".
        if (t != std::string::npos && rest.size() > t + 8 &&
            rest.compare(rest.size() - 2, 2, "ns") == 0)
            rest.resize(t);
        if (file.empty()) {
            ops.push_back(rest);
        } else if (rest.rfind(file + " ", 0) == 0) {
            ops.push_back(rest.substr(file.size() + 1));
        }
    }
    return ops;
}

std::string SimFlash::Image() const {
    return slurp(image_);
}

std::vector<SimPartition> SimFlash::Table() const {
    std::vector<SimPartition> table;
    // Parsed from the `flashsim dump` text of the image file, not from the mount.
    std::istringstream in(Dump());
    std::string line;
    while (std::getline(in, line)) {
        // "mtdN 0xOFFSET 0xSIZE datalen=0x... LOCK cksum=N NAME"
        if (line.rfind("mtd", 0) != 0) continue;
        std::istringstream words(line);
        std::string dev, off, size, datalen, lock, cksum;
        // Lines with fewer than six words are skipped.
        if (!(words >> dev >> off >> size >> datalen >> lock >> cksum)) continue;
        std::string name;
        std::getline(words >> std::ws, name);
        // A backslash takes the next character literally unless it stands just before the closing
        // quote, so "a\"b" reads a"b.
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            std::string plain;
            for (size_t i = 1; i + 1 < name.size(); ++i) {
                if (name[i] == '\\' && i + 2 < name.size()) ++i;
                plain += name[i];
            }
            name = plain;
        }
        // Without the datalen= prefix the length is 0. Malformed hex in offset or size makes stoul
        // throw.
        const uint32_t dataLength =
            datalen.rfind("datalen=", 0) == 0
                ? static_cast<uint32_t>(std::stoul(datalen.substr(8), nullptr, 16))
                : 0;
        table.push_back({name, static_cast<uint32_t>(std::stoul(off, nullptr, 16)),
                         static_cast<uint32_t>(std::stoul(size, nullptr, 16)), lock, dataLength});
    }
    return table;
}

std::string SimFlash::Partition(const std::string &name) const {
    for (const SimPartition &p : Table()) {
        // Reads the whole image again on each call.
        if (p.name == name) return Image().substr(p.offset, p.size);
    }
    ADD_FAILURE() << "no partition " << name << " in the flash";
    return "";
}

std::vector<SimFisEntry> SimFlash::Fis() const {
    std::vector<SimFisEntry> entries;
    std::string dir;
    for (const SimPartition &p : Table()) {
        // The last partition with the FIS name wins. With no such partition the directory is empty
        // and no entries result.
        if (p.name == fis_) dir = Image().substr(p.offset, p.size);
    }
    // Entries are 256 bytes, and a first byte of 0xFF marks an erased slot that ends the
    // directory. The name is at most 16 bytes up to a NUL, then base at 16, size at 24 and data
    // length at 32.
    for (size_t at = 0; at + 256 <= dir.size(); at += 256) {
        if (static_cast<uint8_t>(dir[at]) == 0xFF) break;
        SimFisEntry e;
        e.raw = dir.substr(at, 256);
        e.name = std::string(e.raw.data(), strnlen(e.raw.data(), 16));
        e.flashBase = le32(e.raw, 16);
        e.size = le32(e.raw, 24);
        e.dataLength = le32(e.raw, 32);
        entries.push_back(e);
    }
    return entries;
}

std::string SimFlash::Dump() const {
    const std::string out = dir_ + "/dump.txt";
    // The dump output is written to dump.txt, overwritten on each call.
    EXPECT_EQ(run({XETO_FLASHSIM_BIN, "dump", image_}, out), 0);
    return slurp(out);
}

std::string NormalizeLogLine(const std::string &text) {
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    std::string s = text;
    // "unit:123 " or "unit:123(" at the start.
    size_t i = 0;
    while (i < s.size() && word(s[i])) ++i;
    // "kernel:123 x" becomes "kernel:N x". This needs at least one digit followed by a space or
    // '(', so "a:12" at the end stays as it is.
    if (i > 0 && i < s.size() && s[i] == ':') {
        size_t j = i + 1;
        while (j < s.size() && digit(s[j])) ++j;
        if (j > i + 1 && j < s.size() && (s[j] == ' ' || s[j] == '('))
            s.replace(i + 1, j - i - 1, "N");
    }
    // "Op(123): " anywhere.
    for (size_t at = s.find('('); at != std::string::npos; at = s.find('(', at + 1)) {
        size_t j = at + 1;
        while (j < s.size() && digit(s[j])) ++j;
        // Needs a word character before '(' and "): " after the digits, so "Op(123): x" becomes
        // "Op(N): x" while "(12): x" stays.
        if (at > 0 && word(s[at - 1]) && j > at + 1 && s.compare(j, 3, "): ") == 0)
            s.replace(at + 1, j - at - 1, "N");
    }
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

std::vector<std::string> NormalizedSyslog(const Appliance &a) {
    std::vector<std::string> out;
    for (const SyslogLine &l : a.Syslog()) out.push_back(NormalizeLogLine(l.text));
    return out;
}

bool FlashScenario::Prepare(const FlashLayout &layout,
                            const std::vector<std::pair<std::string, std::string>> &package,
                            const std::vector<std::string> &ctl) {
    if (!flash.Format(layout)) return false;
    // Snapshots are taken before serving, so `before` is the formatted flash before any control
    // lines or run.
    before = flash.Image();
    fisBefore = flash.Fis();
    tableBefore = flash.Table();
    if (!flash.Serve(ctl)) return false;
    // The volume comes first, since the default package folder lies inside it.
    appliance.AddVolume(volume, volumeSize);
    appliance.MakeDir(packageDir);
    for (const auto &[name, content] : package)
        appliance.WriteFile(packageDir + "/" + name, content);
    flash.BindInto(appliance);
    return true;
}

void FlashScenario::ExpectFlashAsBefore() const {
    // A bool comparison, so a mismatch reports only the message and not both images.
    EXPECT_TRUE(flash.Image() == before) << "the flash differs from before the run";
    const std::vector<SimFisEntry> fis = flash.Fis();
    EXPECT_EQ(fis.size(), fisBefore.size());
    // Compared only up to the shorter list; a count mismatch is reported by the line above.
    for (size_t i = 0; i < fis.size() && i < fisBefore.size(); ++i)
        EXPECT_TRUE(fis[i].raw == fisBefore[i].raw) << "FIS entry " << fis[i].name << " differs";
    const std::vector<SimPartition> table = flash.Table();
    EXPECT_EQ(table.size(), tableBefore.size());
    // Only offset and size are compared; lock state and data length may differ.
    for (size_t i = 0; i < table.size() && i < tableBefore.size(); ++i) {
        EXPECT_EQ(table[i].offset, tableBefore[i].offset) << table[i].name;
        EXPECT_EQ(table[i].size, tableBefore[i].size) << table[i].name;
    }
}

}  // namespace xeto::test
