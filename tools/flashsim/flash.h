// The simulated NOR flash: one image file, the kernel's partition table over
// it, per-erase-block lock bits, and the kernel requests that act on them.
//
// NOR rules: erased bytes read 0xFF, a write can only clear bits (the stored
// byte becomes old & new), an erase resets whole erase blocks, and writes and
// erases of a locked block fail with EROFS as the NOR command sets report a
// locked block. Lock bits belong to physical erase blocks, so they stay where
// they are when the kernel moves a partition over them.
//
// Every operation returns a byte count or 0 on success and -errno on failure.
// The class is not thread-safe; the file system serialises calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layout.h"
#include "records.h"

namespace flashsim {

struct Partition {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    // Length of the data the partition holds: the end of the furthest write
    // since the partition was last erased from its start. Reported by the
    // single-device table request.
    uint32_t data_length = 0;
};

enum class LockState { Unlocked, Locked, Partly };

class Flash {
  public:
    // Creates IMAGE and its sidecar from a validated layout, with the
    // partitions' initial images and the FIS directory written in.
    static bool format(const std::string &image, const Layout &layout, std::string *err);
    // Maps an existing image and loads its sidecar.
    static std::unique_ptr<Flash> open(const std::string &image, std::string *err);
    ~Flash();
    Flash(const Flash &) = delete;
    Flash &operator=(const Flash &) = delete;

    // Rewrites the sidecar (temporary file, fsync, rename) and syncs the map.
    bool save(std::string *err = nullptr);

    uint32_t flash_size() const { return flash_size_; }
    uint32_t erase_size() const { return erase_size_; }
    uint32_t units() const { return units_; }
    int fis_index() const { return fis_index_; }
    const std::vector<Partition> &parts() const { return parts_; }
    int find(const std::string &name) const;
    const uint8_t *bytes() const { return map_; }

    ssize_t read(int p, uint64_t off, size_t len, char *out);
    // Writes at most `keep` of the bytes (a torn write), reporting them all.
    ssize_t write(int p, uint64_t off, const char *data, size_t len, size_t keep = SIZE_MAX);
    int erase(int p, uint32_t start, uint32_t len);
    int lock(int p, uint32_t start, uint32_t len, bool lock);
    MtdInfoUser info(int p) const;
    int set_geometry(int p, uint32_t offset, uint32_t size);
    int set_fis_entry(int p, const FisEntryUpdate &rec);
    int format_single(uint32_t units);
    int partition_single(const SingleCounts &counts);
    int read_single_table(SingleTable *out) const;
    // Silently inverts the bits of `mask` in one byte of a partition.
    void flip(int p, uint64_t off, uint8_t mask);

    LockState lock_state(int p) const;
    std::vector<FisEntry> fis_entries() const;
    std::string proc_mtd() const;
    // The POSIX cksum CRC of the partition's whole range.
    uint32_t cksum(int p) const;

    int install_count() const { return install_; }
    void set_install_count(int n) { install_ = n; }

    // True when data lengths, the counter or the time spent changed since
    // the last save.
    bool dirty() const { return dirty_; }

    // The timing model: the device time each operation would take on the
    // appliance's NOR flash, summed per partition and for the whole flash.
    // It models time; nothing waits.
    const Timing &timing() const { return timing_; }
    const Spent &spent(int p) const { return spent_.at(p); }
    const Spent &spent_total() const { return total_; }
    // Device time of the last read, write, erase, FIS rewrite or format that
    // reached the flash (0 when it failed before).
    uint64_t last_ns() const { return last_ns_; }
    void begin_op() { last_ns_ = 0; }

  private:
    Flash() = default;
    bool range_locked(uint64_t phys, uint64_t len) const;
    int check_region(const Partition &part, uint32_t start, uint32_t len) const;
    void erase_phys(uint64_t phys, uint64_t len);
    // Adds device time to partition `p` (-1: the flash only) and to the total.
    void set_timing(const Timing &given);
    void charge(int p, uint64_t erases, uint64_t program_bytes, uint64_t read_bytes);

    std::string image_;
    uint8_t *map_ = nullptr;
    uint32_t flash_size_ = 0, erase_size_ = 0, units_ = 0;
    int fis_index_ = -1;
    std::vector<Partition> parts_;
    std::vector<uint8_t> locked_;  // one per erase block
    int install_ = 0;
    bool dirty_ = false;
    Timing timing_;
    std::vector<Spent> spent_;  // one per partition
    Spent total_;
    uint64_t last_ns_ = 0;
};

// POSIX cksum CRC of a byte range (the length is folded in as cksum does).
uint32_t posix_cksum(const uint8_t *data, uint64_t len);

std::string sidecar_path(const std::string &image);

}  // namespace flashsim
