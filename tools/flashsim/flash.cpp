// The simulated NOR flash and the kernel's partition table over it.
//
// The image is mapped shared, so every completed write is in the image file
// at once: when the simulator is stopped or killed, the file holds exactly the
// operations that were answered. The partition table, lock bits, data lengths
// and install counter live in the sidecar "IMAGE.table", rewritten (by
// rename) on every change of the table or the locks and when a caller closes
// a partition it wrote.
#include "flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/raii.h"

namespace flashsim {
namespace {

// Builds the MSB-first CRC-32 table for polynomial 0x04C11DB7, the one POSIX cksum uses. Entry i
// is the CRC register after shifting the byte i in from the top, so the update loop in posix_cksum
// can fold in one byte per table lookup.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}
// Computed at compile time, so no code has to run before the first checksum.
constexpr auto kCrcTable = make_crc_table();

// Reads a whole host file as bytes; false only when it cannot be opened.
bool read_file(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return true;
}

// Sidecar numbers are written in hex, e.g. 65536 gives "0x10000"; 16 bytes hold "0x" plus eight
// digits and the NUL.
std::string hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

uint8_t *map_image(int fd, uint32_t size, std::string *err) {
    // MAP_SHARED makes every store into the map a store into the image file, which is what lets a
    // killed simulator leave exactly the answered operations behind.
    void *m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        *err = std::string("mmap: ") + std::strerror(errno);
        return nullptr;
    }
    return static_cast<uint8_t *>(m);
}

}  // namespace

// Runs the data through the CRC first, then the length, then complements the result. For an empty
// range nothing is folded in and the result is 0xFFFFFFFF, as cksum prints for an empty file.
uint32_t posix_cksum(const uint8_t *data, uint64_t len) {
    uint32_t crc = 0;
    for (uint64_t i = 0; i < len; ++i) crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ data[i]];
    // The length goes in low byte first, and only as many bytes as it needs: 300 adds 0x2C then
    // 0x01, and 0 adds none.
    for (uint64_t n = len; n; n >>= 8) crc = (crc << 8) ^ kCrcTable[(crc >> 24) ^ (n & 0xFF)];
    return ~crc;
}

std::string sidecar_path(const std::string &image) {
    return image + ".table";
}

// Any earlier content of IMAGE is discarded by O_TRUNC; the file then gets its full size and every
// byte is set to 0xFF, the erased state, before the initial images are copied in.
bool Flash::format(const std::string &image, const Layout &l, std::string *err) {
    if (!validate_layout(l, err)) return false;
    xeto::UniqueFd fd(::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd || ftruncate(fd.get(), l.flash_size) != 0) {
        *err = image + ": " + std::strerror(errno);
        return false;
    }
    std::unique_ptr<Flash> f(new Flash);
    f->image_ = image;
    f->flash_size_ = l.flash_size;
    f->erase_size_ = l.erase_size;
    f->units_ = l.units;
    f->locked_.assign(l.flash_size / l.erase_size, 0);
    f->set_timing(l.timing);
    // Map before writing anything: all content below goes into the file through the shared map.
    if (!(f->map_ = map_image(fd.get(), l.flash_size, err))) return false;
    std::memset(f->map_, 0xFF, l.flash_size);

    std::vector<FisEntry> fis;
    for (const PartSpec &p : l.entries) {
        // An explicit datalen always wins; a partition with an image and no explicit value takes
        // the image's size, and any other gets 0.
        uint32_t data_length = p.data_length.value_or(0);
        if (p.is_partition) {
            if (!p.image.empty()) {
                std::string content;
                if (!read_file(p.image, &content)) {
                    *err = p.image + ": cannot read";
                    return false;
                }
                if (content.size() > p.size) {
                    *err = p.image + ": larger than partition \"" + p.name + "\"";
                    return false;
                }
                std::memcpy(f->map_ + p.offset, content.data(), content.size());
                data_length = p.data_length.value_or(static_cast<uint32_t>(content.size()));
            }
            f->parts_.push_back({p.name, p.offset, p.size, data_length});
            // spent_ is kept index-aligned with parts_, one counter per partition.
            f->spent_.emplace_back();
            // Lock bits are per physical erase block, so the partition's offset and size in blocks
            // pick the run to set; e.g. offset 0x20000, size 0x20000, erase 0x10000 locks blocks 2
            // and 3.
            if (p.locked)
                std::fill_n(f->locked_.begin() + p.offset / l.erase_size, p.size / l.erase_size, 1);
        }
        // An entry can be in the FIS directory without being a kernel partition, and with no
        // directory named nothing is collected.
        if (!p.in_fis || l.fis.empty()) continue;
        // Zero-initialising the entry leaves the last name byte NUL after the strncpy, even for a
        // name of 16 or more characters.
        FisEntry e{};
        // RedBoot keeps 15 characters and a NUL.
        std::strncpy(e.name, p.name.c_str(), sizeof e.name - 1);
        e.flash_base = p.offset;
        e.mem_base = p.mem_base;
        e.size = p.size;
        e.entry_point = p.entry_point;
        e.data_length = data_length;
        fis.push_back(e);
    }
    if (!l.fis.empty()) {
        f->fis_index_ = f->find(l.fis);
        const Partition &d = f->parts_[f->fis_index_];
        // The entries go at the start of the directory partition; the bytes after them stay 0xFF,
        // which fis_entries and set_fis_entry take as the end of the list.
        std::memcpy(f->map_ + d.offset, fis.data(), fis.size() * sizeof(FisEntry));
    }
    return f->save(err);
}

// Everything but the bytes comes from the sidecar; the image file only has to exist and match the
// table's flash size.
std::unique_ptr<Flash> Flash::open(const std::string &image, std::string *err) {
    std::string text;
    if (!read_file(sidecar_path(image), &text)) {
        *err = sidecar_path(image) + ": cannot read (was the image made by 'flashsim format'?)";
        return nullptr;
    }
    Layout l;
    if (!parse_layout(text, "", &l, err)) {
        *err = sidecar_path(image) + ": " + *err;
        return nullptr;
    }
    // A zero erase size would divide by zero below, and a flash that is not whole erase blocks
    // would leave a partial last block.
    if (l.erase_size == 0 || l.flash_size == 0 || l.flash_size % l.erase_size) {
        *err = sidecar_path(image) + ": bad flash geometry";
        return nullptr;
    }
    xeto::UniqueFd fd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0) {
        *err = image + ": " + std::strerror(errno);
        return nullptr;
    }
    if (static_cast<uint64_t>(st.st_size) != l.flash_size) {
        *err = image + ": size does not match its table";
        return nullptr;
    }
    std::unique_ptr<Flash> f(new Flash);
    f->image_ = image;
    f->flash_size_ = l.flash_size;
    f->erase_size_ = l.erase_size;
    f->units_ = l.units;
    f->install_ = l.install;
    f->locked_.assign(l.flash_size / l.erase_size, 0);
    for (const PartSpec &p : l.entries) {
        if (!p.is_partition) continue;
        if (uint64_t{p.offset} + p.size > l.flash_size) {
            *err = sidecar_path(image) + ": partition \"" + p.name + "\" outside the flash";
            return nullptr;
        }
        f->parts_.push_back({p.name, p.offset, p.size, p.data_length.value_or(0)});
    }
    f->set_timing(l.timing);
    f->spent_.resize(f->parts_.size());
    // A spent index below zero is the whole-flash counter; indices past the partition count are
    // dropped rather than failing the open.
    for (const auto &[index, spent] : l.spent) {
        if (index < 0) {
            f->total_ = spent;
        } else if (static_cast<size_t>(index) < f->spent_.size()) {
            f->spent_[index] = spent;
        }
    }
    for (auto [start, len] : l.locked) {
        // Each "locked" range sets the bit of every block that one of its erase-size steps starts
        // in, and stops at the flash's end so a bad range cannot index past locked_.
        for (uint64_t a = start; a < uint64_t{start} + len && a < l.flash_size; a += l.erase_size)
            f->locked_[a / l.erase_size] = 1;
    }
    // fis_index_ stays -1 both when no directory is named and when find does not know the name.
    f->fis_index_ = l.fis.empty() ? -1 : f->find(l.fis);
    if (!(f->map_ = map_image(fd.get(), l.flash_size, err))) return nullptr;
    return f;
}

Flash::~Flash() {
    if (map_) {
        // MS_SYNC waits until the mapped pages are written to the image before the map goes away.
        msync(map_, flash_size_, MS_SYNC);
        munmap(map_, flash_size_);
    }
}

// The sidecar is always written whole, in the same text form the layout parser reads back in open.
bool Flash::save(std::string *err) {
    std::ostringstream o;
    o << "# partition table of " << image_ << ", kept by flashsim\n"
      << "flash " << hex(flash_size_) << "\nerase " << hex(erase_size_) << "\n";
    if (units_) o << "units " << units_ << "\n";
    if (fis_index_ >= 0) o << "fis " << quote_name(parts_[fis_index_].name) << "\n";
    o << "install " << install_ << "\n";
    o << "timing erase=" << timing_.erase_ns << "ns program=" << timing_.program_ns
      << "ns read=" << timing_.read_ns << "ns\n";
    auto spent_line = [&o](const std::string &who, const Spent &s) {
        o << "spent " << who << " " << s.erases << " " << s.erase_ns << " " << s.program_bytes
          << " " << s.program_ns << " " << s.read_bytes << " " << s.read_ns << "\n";
    };
    spent_line("total", total_);
    for (size_t i = 0; i < spent_.size(); ++i) spent_line("mtd" + std::to_string(i), spent_[i]);
    for (const Partition &p : parts_)
        o << "part " << quote_name(p.name) << " " << hex(p.offset) << " " << hex(p.size)
          << " datalen=" << hex(p.data_length) << "\n";
    // Runs of locked blocks are merged: with erase size 0x10000 and blocks 2 and 3 locked, one
    // line "locked 0x20000 0x20000" is written.
    for (size_t b = 0; b < locked_.size();) {
        if (!locked_[b]) {
            ++b;
            continue;
        }
        size_t e = b;
        while (e < locked_.size() && locked_[e]) ++e;
        o << "locked " << hex(b * erase_size_) << " " << hex((e - b) * erase_size_) << "\n";
        b = e;
    }
    // Writing a temporary file and renaming it over the old one means a reader sees either the
    // previous sidecar or the new one whole.
    std::string path = sidecar_path(image_), tmp = path + ".tmp";
    std::string text = o.str();
    {
        xeto::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // A failure in any step leaves the old sidecar in place, with errno naming the reason.
        if (!fd ||
            ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            fd.reset() != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
            if (err) *err = path + ": " + std::strerror(errno);
            return false;
        }
    }
    // Only a successful save clears dirty_, so a failed one is retried by the next caller that
    // checks dirty().
    dirty_ = false;
    return true;
}

int Flash::find(const std::string &name) const {
    for (size_t i = 0; i < parts_.size(); ++i)
        if (parts_[i].name == name) return static_cast<int>(i);
    return -1;
}

bool Flash::range_locked(uint64_t phys, uint64_t len) const {
    // Without this early return, phys + len - 1 would underflow for an empty range at address 0.
    if (len == 0) return false;
    // Every block the range touches counts: phys 0x1FFFF, len 2 with erase size 0x10000 checks
    // blocks 1 and 2.
    for (uint64_t b = phys / erase_size_; b <= (phys + len - 1) / erase_size_; ++b)
        if (locked_[b]) return true;
    return false;
}

void Flash::erase_phys(uint64_t phys, uint64_t len) {
    std::memset(map_ + phys, 0xFF, len);
}

// A zero field in the given timing means "not set" and keeps the default for this erase size.
void Flash::set_timing(const Timing &given) {
    timing_ = default_timing(erase_size_);
    if (given.erase_ns) timing_.erase_ns = given.erase_ns;
    if (given.program_ns) timing_.program_ns = given.program_ns;
    if (given.read_ns) timing_.read_ns = given.read_ns;
}

void Flash::charge(int p, uint64_t erases, uint64_t program_bytes, uint64_t read_bytes) {
    Spent s;
    s.erases = erases;
    s.erase_ns = erases * timing_.erase_ns;
    s.program_bytes = program_bytes;
    // Program and read times are given per erase-block's worth of bytes and scaled down,
    // truncating: 0x8000 bytes at program_ns 1000000 with erase size 0x10000 costs 500000 ns.
    s.program_ns = program_bytes * timing_.program_ns / erase_size_;
    s.read_bytes = read_bytes;
    s.read_ns = read_bytes * timing_.read_ns / erase_size_;
    // The same amounts go to the partition (skipped for -1) and to the whole-flash total, so the
    // total is always at least the sum charged to partitions.
    for (Spent *to : {p >= 0 ? &spent_.at(p) : nullptr, &total_}) {
        if (!to) continue;
        to->erases += s.erases;
        to->erase_ns += s.erase_ns;
        to->program_bytes += s.program_bytes;
        to->program_ns += s.program_ns;
        to->read_bytes += s.read_bytes;
        to->read_ns += s.read_ns;
    }
    last_ns_ = s.total_ns();
    // Only an operation that took modelled time marks the sidecar dirty.
    if (last_ns_) dirty_ = true;
}

ssize_t Flash::read(int p, uint64_t off, size_t len, char *out) {
    // Cleared first so an early return reports no device time.
    last_ns_ = 0;
    const Partition &part = parts_.at(p);
    // A read starting at or past the end is end-of-file (0), and a longer one is cut at the end.
    if (off >= part.size) return 0;
    size_t n = std::min<uint64_t>(len, part.size - off);
    std::memcpy(out, map_ + part.offset + off, n);
    charge(p, 0, 0, n);
    return static_cast<ssize_t>(n);
}

ssize_t Flash::write(int p, uint64_t off, const char *data, size_t len, size_t keep) {
    last_ns_ = 0;
    Partition &part = parts_.at(p);
    if (len == 0) return 0;
    // Like the MTD character device: nothing fits at the end, a longer
    // write is cut at the end.
    if (off >= part.size) return -ENOSPC;
    size_t n = std::min<uint64_t>(len, part.size - off);
    uint64_t phys = part.offset + off;
    if (range_locked(phys, n)) return -EROFS;
    // keep below n makes a torn write: only the first k bytes land, yet n is returned as if all
    // were written.
    size_t k = std::min(n, keep);
    uint8_t *dst = map_ + phys;
    const auto *src = reinterpret_cast<const uint8_t *>(data);
    // AND models NOR programming: a write can only clear bits, so writing 0xFF over 0x0F keeps
    // 0x0F.
    for (size_t i = 0; i < k; ++i) dst[i] &= src[i];
    charge(p, 0, k, 0);
    // data_length only grows here; e.g. off 0x100 with 0x10 bytes landing makes it at least 0x110.
    if (off + k > part.data_length) {
        part.data_length = static_cast<uint32_t>(off + k);
        dirty_ = true;
    }
    return static_cast<ssize_t>(n);
}

// As the kernel's MTD core checks a region: it must lie inside the
// partition (a start at or past the end is outside even with no length);
// an empty one inside is nothing to do (0), and only then does the
// erase-block alignment count. -EINVAL, 0, or 1 for a region to act on.
int Flash::check_region(const Partition &part, uint32_t start, uint32_t len) const {
    if (start >= part.size || len > part.size - start) return -EINVAL;
    if (len == 0) return 0;
    if (start % erase_size_ || len % erase_size_) return -EINVAL;
    return 1;
}

int Flash::erase(int p, uint32_t start, uint32_t len) {
    last_ns_ = 0;
    Partition &part = parts_.at(p);
    // check_region's -EINVAL or 0 for an empty region is returned as is, before any lock or erase.
    if (int rc = check_region(part, start, len); rc <= 0) return rc;
    uint64_t phys = uint64_t{part.offset} + start;
    if (range_locked(phys, len)) return -EROFS;
    erase_phys(phys, len);
    charge(p, len / erase_size_, 0, 0);
    // data_length drops to start only when the erased region holds its end: data_length 0x30000,
    // erase 0x20000 for 0x10000 gives 0x20000; erasing blocks wholly before or after it leaves it
    // unchanged.
    if (start < part.data_length && part.data_length <= uint64_t{start} + len) {
        part.data_length = start;
        dirty_ = true;
    }
    return 0;
}

int Flash::lock(int p, uint32_t start, uint32_t len, bool on) {
    const Partition &part = parts_.at(p);
    if (int rc = check_region(part, start, len); rc <= 0) return rc;
    uint64_t first = (uint64_t{part.offset} + start) / erase_size_;
    // Unlocking clears the same bits; lock changes are not timed, so last_ns_ is left as it was.
    std::fill_n(locked_.begin() + first, len / erase_size_, on ? 1 : 0);
    // The lock bits live in the sidecar, so each change is written out at once.
    save();
    return 0;
}

MtdInfoUser Flash::info(int p) const {
    MtdInfoUser i{};
    i.type = kMtdNorFlash;
    i.flags = kMtdCapNorFlash;
    i.size = parts_.at(p).size;
    i.erasesize = erase_size_;
    // NOR writes any single byte, so the write unit is 1.
    i.writesize = 1;
    return i;
}

int Flash::set_geometry(int p, uint32_t offset, uint32_t size) {
    // The kernel checks alignment and the flash's end only: while blocks move
    // between neighbours, partitions overlap for a moment.
    if (size == 0 || offset % erase_size_ || size % erase_size_ ||
        uint64_t{offset} + size > flash_size_)
        return -EINVAL;
    Partition &part = parts_.at(p);
    part.offset = offset;
    part.size = size;
    // Shrinking a partition cuts its data length to the new size; growing leaves it.
    part.data_length = std::min(part.data_length, size);
    save();
    return 0;
}

int Flash::set_fis_entry(int p, const FisEntryUpdate &rec) {
    last_ns_ = 0;
    // Only the directory partition takes this request, and the name must be non-empty and end with
    // a NUL in its last byte.
    if (p != fis_index_ || rec.name[sizeof rec.name - 1] != '\0' || rec.name[0] == '\0')
        return -EINVAL;
    const Partition &dir = parts_[fis_index_];
    for (uint64_t at = 0; at + sizeof(FisEntry) <= dir.size; at += sizeof(FisEntry)) {
        uint8_t *e = map_ + dir.offset + at;
        // A first byte of 0xFF is erased space: the end of the list, as in fis_entries.
        if (e[0] == 0xFF) break;
        if (std::strncmp(reinterpret_cast<const char *>(e), rec.name, sizeof rec.name) != 0)
            continue;
        // The kernel rewrites the directory block in place (erase and
        // program); the result is the entry with its three words replaced.
        std::memcpy(e + offsetof(FisEntry, flash_base), &rec.flash_base, 4);
        std::memcpy(e + offsetof(FisEntry, size), &rec.size, 4);
        std::memcpy(e + offsetof(FisEntry, data_length), &rec.data_length, 4);
        // Charged as the kernel's rewrite of the directory: one erase and a full block programmed.
        // The bytes are copied in directly rather than ANDed, since the block counts as erased
        // first.
        charge(p, 1, erase_size_, 0);
        return 0;
    }
    // A name with no entry before the end of the list fails with -ENOENT and costs no time.
    return -ENOENT;
}

int Flash::format_single(uint32_t units) {
    last_ns_ = 0;
    // A flash with no unit count does not answer the single-device requests at all (-ENOTTY); the
    // caller must name the same count it has (-EINVAL).
    if (units_ == 0) return -ENOTTY;
    if (units != units_) return -EINVAL;
    // Erases and unlocks the first units_ blocks from physical address 0, charged to the whole
    // flash only, and every partition's data length becomes 0.
    erase_phys(0, uint64_t{units_} * erase_size_);
    charge(-1, units_, 0, 0);
    std::fill_n(locked_.begin(), units_, 0);
    for (Partition &p : parts_) p.data_length = 0;
    save();
    return 0;
}

int Flash::partition_single(const SingleCounts &counts) {
    if (units_ == 0) return -ENOTTY;
    if (parts_.size() != kSinglePartitions) return -EINVAL;
    // The sum is 64-bit so large counts cannot wrap past the check against units_.
    uint64_t sum = 0;
    for (uint32_t c : counts.units) sum += c;
    if (sum > units_) return -EINVAL;
    uint32_t at = 0;
    // Partitions are laid back to back from address 0 in the given order; a count of 0 gives an
    // empty partition at the next one's offset, and blocks past the sum belong to none.
    for (int k = 0; k < kSinglePartitions; ++k) {
        parts_[k].offset = at;
        parts_[k].size = counts.units[k] * erase_size_;
        parts_[k].data_length = 0;
        at += parts_[k].size;
    }
    save();
    return 0;
}

// Reports size and data length of each of the kSinglePartitions partitions, with the same -ENOTTY
// and -EINVAL rules as partition_single.
int Flash::read_single_table(SingleTable *out) const {
    if (units_ == 0) return -ENOTTY;
    if (parts_.size() != kSinglePartitions) return -EINVAL;
    for (int k = 0; k < kSinglePartitions; ++k)
        out->part[k] = {parts_[k].size, parts_[k].data_length};
    return 0;
}

void Flash::flip(int p, uint64_t off, uint8_t mask) {
    const Partition &part = parts_.at(p);
    // XOR ignores both the lock bits and the NOR rule, so a flip can set bits; an offset past the
    // partition's end is ignored.
    if (off < part.size) map_[part.offset + off] ^= mask;
}

LockState Flash::lock_state(int p) const {
    const Partition &part = parts_.at(p);
    size_t first = part.offset / erase_size_, n = part.size / erase_size_;
    // Counts the lock bytes over the partition's blocks: 4 blocks with 2 locked is Partly; an
    // empty partition has n = 0 and is Unlocked.
    size_t on = std::count(locked_.begin() + first, locked_.begin() + first + n, 1);
    return on == 0 ? LockState::Unlocked : on == n ? LockState::Locked : LockState::Partly;
}

std::vector<FisEntry> Flash::fis_entries() const {
    std::vector<FisEntry> out;
    if (fis_index_ < 0) return out;
    const Partition &dir = parts_[fis_index_];
    for (uint64_t at = 0; at + sizeof(FisEntry) <= dir.size; at += sizeof(FisEntry)) {
        FisEntry e;
        std::memcpy(&e, map_ + dir.offset + at, sizeof e);
        // Entries are copied whole until an erased name byte or the end of the directory
        // partition.
        if (static_cast<uint8_t>(e.name[0]) == 0xFF) break;
        out.push_back(e);
    }
    return out;
}

std::string Flash::proc_mtd() const {
    std::string s = "dev:    size   erasesize  name\n";
    char line[128];
    for (size_t i = 0; i < parts_.size(); ++i) {
        // Lines follow the kernel's /proc/mtd form: mtdI for the Ith partition, size and erase
        // size in eight hex digits, the name quoted.
        std::snprintf(line, sizeof line, "mtd%zu: %08x %08x \"", i, parts_[i].size, erase_size_);
        s += line + parts_[i].name + "\"\n";
    }
    return s;
}

uint32_t Flash::cksum(int p) const {
    const Partition &part = parts_.at(p);
    // The whole partition range counts, not only data_length, so erased 0xFF bytes past the data
    // change the result.
    return posix_cksum(map_ + part.offset, part.size);
}

}  // namespace flashsim
