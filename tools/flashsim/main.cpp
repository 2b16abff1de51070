// flashsim: a simulated NOR flash with its kernel, for tests of the updater.
//
//   flashsim format IMAGE --layout FILE [--image NAME=FILE]...
//   flashsim dump IMAGE
//   flashsim cat IMAGE mtdN|NAME
//   flashsim serve IMAGE MOUNTPOINT [-f] [--pidfile FILE] [--ready-fd N]
//                  [--ctl LINE]... [--trace FILE]
//
// README.md beside this file describes the layout file, the mount, the
// control language, the trace and the preload interposer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "flash.h"
#include "fs.h"
#include "layout.h"

namespace {

using flashsim::Flash;

// Exit status 2 marks a bad command line, apart from the status 1 that `fail` gives for a failed
// operation.
int usage() {
    std::fputs(
        "usage: flashsim format IMAGE --layout FILE [--image NAME=FILE]...\n"
        "       flashsim dump IMAGE\n"
        "       flashsim cat IMAGE mtdN|NAME\n"
        "       flashsim serve IMAGE MOUNTPOINT [-f] [--pidfile FILE] [--ready-fd N]\n"
        "                      [--ctl LINE]... [--trace FILE]\n",
        stderr);
    return 2;
}

int fail(const std::string &msg) {
    std::fprintf(stderr, "flashsim: %s\n", msg.c_str());
    return 1;
}

// The first argument is the image path; options may follow in any order. `--layout` is required,
// and each `--image NAME=FILE` replaces the initial content of a partition named in the layout. An
// option given last without its value falls through to usage.
int cmd_format(const std::vector<std::string> &a) {
    if (a.empty()) return usage();
    std::string image = a[0], layout_file;
    std::vector<std::pair<std::string, std::string>> images;
    for (size_t i = 1; i < a.size(); ++i) {
        if (a[i] == "--layout" && i + 1 < a.size()) {
            layout_file = a[++i];
        } else if (a[i] == "--image" && i + 1 < a.size()) {
            std::string v = a[++i];
            size_t eq = v.find('=');
            // A missing `=` or an empty name is a usage error; an empty file after the `=` is
            // passed on as it stands.
            if (eq == std::string::npos || eq == 0) return usage();
            images.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        } else {
            return usage();
        }
    }
    if (layout_file.empty()) return usage();
    std::ifstream in(layout_file);
    if (!in) return fail(layout_file + ": cannot read");
    std::stringstream text;
    text << in.rdbuf();
    // Relative image paths in the layout are read from the layout file's directory:
    // "tests/a.layout" gives "tests", and a bare "a.layout" gives ".".
    size_t slash = layout_file.rfind('/');
    std::string dir = slash == std::string::npos ? "." : layout_file.substr(0, slash);
    flashsim::Layout layout;
    std::string err;
    if (!flashsim::parse_layout(text.str(), dir, &layout, &err))
        return fail(layout_file + ": " + err);
    // Overrides are applied after parsing, so they win over images named in the layout. Every
    // partition entry with that name takes the file, but `fisentry` entries (is_partition false)
    // never match.
    for (auto &[name, file] : images) {
        bool found = false;
        for (flashsim::PartSpec &p : layout.entries) {
            if (p.is_partition && p.name == name) {
                p.image = file;
                // The length given in the layout described the replaced image, so it is cleared
                // rather than kept for the new file.
                p.data_length.reset();
                found = true;
            }
        }
        if (!found) return fail("--image: no partition \"" + name + "\" in the layout");
    }
    if (!Flash::format(image, layout, &err)) return fail(err);
    return 0;
}

// Any state other than Locked or Partly prints as "unlocked".
const char *lock_text(flashsim::LockState s) {
    switch (s) {
        case flashsim::LockState::Locked:
            return "locked";
        case flashsim::LockState::Partly:
            return "partly";
        default:
            return "unlocked";
    }
}

// "12.345678s" from nanoseconds.
std::string seconds(uint64_t ns) {
    // Whole seconds, then the remainder truncated to microseconds: 1234567890 ns gives
    // "1.234567s". The largest u64 needs 28 characters, so 32 bytes hold it with its terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu.%06llus", static_cast<unsigned long long>(ns / 1000000000),
                  static_cast<unsigned long long>(ns % 1000000000 / 1000));
    return buf;
}

int cmd_dump(const std::vector<std::string> &a) {
    if (a.size() != 1) return usage();
    std::string err;
    auto f = Flash::open(a[0], &err);
    if (!f) return fail(err);
    std::printf("flash 0x%08x erase 0x%08x", f->flash_size(), f->erase_size());
    if (f->units()) std::printf(" units %u", f->units());
    std::printf(" install %d\n", f->install_count());
    std::printf("partitions %zu\n", f->parts().size());
    for (size_t i = 0; i < f->parts().size(); ++i) {
        const flashsim::Partition &p = f->parts()[i];
        std::printf("mtd%zu 0x%08x 0x%08x datalen=0x%08x %s cksum=%u %s\n", i, p.offset, p.size,
                    p.data_length, lock_text(f->lock_state(static_cast<int>(i))),
                    f->cksum(static_cast<int>(i)), flashsim::quote_name(p.name).c_str());
    }
    // The timing model: its table, then the device time per partition and
    // for the whole flash.
    const flashsim::Timing &t = f->timing();
    std::printf("timing erase=%lluns program=%lluns read=%lluns\n",
                static_cast<unsigned long long>(t.erase_ns),
                static_cast<unsigned long long>(t.program_ns),
                static_cast<unsigned long long>(t.read_ns));
    // This loop runs one step past the last partition; that extra step prints the whole-flash
    // totals under the name "total".
    for (size_t i = 0; i <= f->parts().size(); ++i) {
        const bool total = i == f->parts().size();
        const flashsim::Spent &s = total ? f->spent_total() : f->spent(static_cast<int>(i));
        std::string who = total ? "total" : "mtd" + std::to_string(i);
        std::printf("time %s erases %llu %s program %llu %s read %llu %s total %s\n", who.c_str(),
                    static_cast<unsigned long long>(s.erases), seconds(s.erase_ns).c_str(),
                    static_cast<unsigned long long>(s.program_bytes), seconds(s.program_ns).c_str(),
                    static_cast<unsigned long long>(s.read_bytes), seconds(s.read_ns).c_str(),
                    seconds(s.total_ns()).c_str());
    }
    // A negative index means the layout names no FIS partition, so no entries are printed.
    if (f->fis_index() >= 0) {
        auto entries = f->fis_entries();
        std::printf("fis mtd%d entries %zu\n", f->fis_index(), entries.size());
        for (const flashsim::FisEntry &e : entries) {
            // The 16-byte name field need not end in a NUL, so its length is capped by the field
            // size.
            std::string name(e.name, strnlen(e.name, sizeof e.name));
            std::printf(
                "entry 0x%08x 0x%08x datalen=0x%08x mem=0x%08x entry=0x%08x cksum=0x%08x/0x%08x "
                "%s\n",
                e.flash_base, e.size, e.data_length, e.mem_base, e.entry_point, e.desc_cksum,
                e.file_cksum, flashsim::quote_name(name).c_str());
        }
    }
    return 0;
}

// Takes IMAGE and one partition selector. A name lookup comes first, so a partition literally
// named "mtd1" wins over index 1.
int cmd_cat(const std::vector<std::string> &a) {
    if (a.size() != 2) return usage();
    std::string err;
    auto f = Flash::open(a[0], &err);
    if (!f) return fail(err);
    int k = f->find(a[1]);
    // The fallback takes "mtdN" as an index only if digits follow "mtd", nothing trails them, and
    // N is below the partition count: "mtd", "mtd2x" and "mtd9" with eight partitions all fail.
    if (k < 0 && a[1].rfind("mtd", 0) == 0) {
        char *end = nullptr;
        long n = std::strtol(a[1].c_str() + 3, &end, 10);
        if (end && *end == '\0' && end != a[1].c_str() + 3 && n >= 0 &&
            n < static_cast<long>(f->parts().size()))
            k = static_cast<int>(n);
    }
    if (k < 0) return fail("no partition " + a[1]);
    const flashsim::Partition &p = f->parts()[k];
    // The whole partition is written to stdout, erased tail included, not only its data length; a
    // short write exits with 1.
    return std::fwrite(f->bytes() + p.offset, 1, p.size, stdout) == p.size ? 0 : 1;
}

// IMAGE and MOUNTPOINT come first, then options. `--ctl` may repeat, and its lines keep their
// order in `o.ctl`.
int cmd_serve(const std::vector<std::string> &a) {
    if (a.size() < 2) return usage();
    flashsim::ServeOptions o;
    o.image = a[0];
    o.mountpoint = a[1];
    for (size_t i = 2; i < a.size(); ++i) {
        bool more = i + 1 < a.size();
        if (a[i] == "-f" || a[i] == "--foreground") {
            o.foreground = true;
        } else if (a[i] == "--pidfile" && more) {
            o.pidfile = a[++i];
        } else if (a[i] == "--ready-fd" && more) {
            o.ready_fd = std::atoi(a[++i].c_str());
        } else if (a[i] == "--ctl" && more) {
            o.ctl.push_back(a[++i]);
        } else if (a[i] == "--trace" && more) {
            o.trace_file = a[++i];
        } else {
            return usage();
        }
    }
    return flashsim::serve(o);
}

}  // namespace

// The subcommand is argv[1]; each handler gets only the arguments after it, and an unknown
// subcommand prints the usage.
int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (cmd == "format") return cmd_format(args);
    if (cmd == "dump") return cmd_dump(args);
    if (cmd == "cat") return cmd_cat(args);
    if (cmd == "serve") return cmd_serve(args);
    return usage();
}
