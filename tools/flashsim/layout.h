// The text description of a simulated flash: geometry, partitions, FIS
// directory entries and lock state.
//
// One grammar serves two files. A layout file, written by a test or by hand,
// tells `flashsim format` what flash to create (with initial images). The
// partition table sidecar ("IMAGE.table"), rewritten by the simulator whenever
// the kernel's table or the lock state changes, uses the same lines so that a
// flash can be inspected and served again after a run. The grammar is
// described in README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flashsim {

// A `part` line (a kernel partition) or a `fisentry` line (a FIS directory
// entry that no kernel partition backs).
struct PartSpec {
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    std::string image;  // file with the initial content, layout files only
    std::optional<uint32_t> data_length;
    uint32_t mem_base = 0;
    uint32_t entry_point = 0;
    bool locked = false;
    bool in_fis = true;
    bool is_partition = true;
};

// Device time of the NOR operations, in nanoseconds per erase block: an
// erase of one block, programming a block's worth of bytes, reading a
// block's worth. Unset values take the datasheet defaults scaled by the
// erase size (default_timing).
struct Timing {
    uint64_t erase_ns = 0;
    uint64_t program_ns = 0;
    uint64_t read_ns = 0;
};

// Device time spent so far, for one partition or for the whole flash.
struct Spent {
    uint64_t erases = 0;  // erase blocks erased
    uint64_t erase_ns = 0;
    uint64_t program_bytes = 0;
    uint64_t program_ns = 0;
    uint64_t read_bytes = 0;
    uint64_t read_ns = 0;

    uint64_t total_ns() const { return erase_ns + program_ns + read_ns; }
};

// A typical parallel NOR flash: 0.5 s to erase and 0.4 s to program 64 KiB,
// reads at 20 MB/s; scaled to `erase_size`.
Timing default_timing(uint32_t erase_size);

struct Layout {
    uint32_t flash_size = 0;
    uint32_t erase_size = 0;
    uint32_t units = 0;  // capacity of the single-device requests; 0 disables them
    std::string fis;     // name of the partition that holds the FIS directory
    std::vector<PartSpec> entries;
    std::vector<std::pair<uint32_t, uint32_t>> locked;  // physical {start, length}
    int install = 0;
    // `timing` line: values given (0 where not given)
    Timing timing;
    // `spent` lines of the sidecar: partition index (-1 for the whole flash)
    std::vector<std::pair<int, Spent>> spent;
};

// Parses a layout or sidecar text. Relative image paths are taken from
// `base_dir`. Returns false with a message naming the line on a bad line;
// checks the grammar only (see validate_layout for consistency).
bool parse_layout(std::string_view text, const std::string &base_dir, Layout *out,
                  std::string *err);

// Checks that a layout describes a flash that can be created: sizes aligned,
// partitions inside the flash and not overlapping, FIS directory large enough.
bool validate_layout(const Layout &layout, std::string *err);

// Parses "123", "0x1F", "64K", "8M". False on junk or overflow.
bool parse_u32(std::string_view text, uint32_t *out);

// Splits a line into words: blanks separate, double quotes group (a
// backslash escapes the next character), # starts a comment. False on an
// unterminated quote.
bool split_words(std::string_view line, std::vector<std::string> *words, std::string *err);

// Parses a duration "500ms", "400000us", "3276800ns", "2s" into
// nanoseconds. False on junk, a missing unit or overflow.
bool parse_duration(std::string_view text, uint64_t *ns);

// Quotes a name for a layout line.
std::string quote_name(std::string_view name);

}  // namespace flashsim
