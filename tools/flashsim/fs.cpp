// The FUSE file system over a simulated flash.
//
// The mount holds "mtd0" ... "mtdN" (views of the kernel partitions' current
// ranges, bound at /dev/mtdN in the sandbox), "proc_mtd" (bound at /proc/mtd),
// "install_flag" (the installation counter of /proc/sys/kernel), "ctl" (the
// control language) and "trace" (every operation with its caller's pid).
// Files are opened with direct_io so that every read and write of a caller
// reaches the simulator unbuffered and a file's end is the partition's end.
// Requests run on several threads; one mutex serialises them over the flash.
#define FUSE_USE_VERSION 312
#include "fs.h"

#include <fcntl.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "control.h"
#include "core/raii.h"
#include "flash.h"
#include "layout.h"
#include "records.h"

namespace flashsim {
namespace {

// What a path can resolve to. Dir is only the mount root, and every other kind is one file at the
// top level.
enum class Kind { Dir, Mtd, ProcMtd, InstallFlag, Ctl, TraceFile };

// Result of resolve. The part field matters only for Mtd, where it indexes flash->parts(); every
// other kind leaves it at -1.
struct Node {
    Kind kind;
    int part = -1;
};

// Per-open state, created by fs_open. Its address is stored in fi->fh, and the object is owned by
// State::open_files until fs_release erases it.
struct OpenFile {
    Node node;
    int flags = 0;
    pid_t opener = 0;      // release comes without a caller
    std::string snapshot;  // proc_mtd and ctl are read as they were at open
};

// Everything the FUSE threads share. Each operation takes mu before it touches the flash, control,
// trace or open_files; fs_readdir and fs_ioctl run their path or kind checks first.
struct State {
    std::mutex mu;
    std::unique_ptr<Flash> flash;
    Control control;
    Trace trace;
    time_t mounted = 0;
    // Files still open; an unmount can drop their release.
    std::map<OpenFile *, std::unique_ptr<OpenFile>> open_files;
};
// Points at the State that lives on serve's stack. It is set just before the mount and reset to
// null after the loop and unmount, so the operations below may use it without a null check.
State *g_state = nullptr;

// Listed by fs_readdir after the mtdK entries. It must name the same fixed files that resolve
// accepts, or a listed name would fail lookup.
constexpr const char *kFixedFiles[] = {"proc_mtd", "install_flag", "ctl", "trace"};

// Needs g_state->flash, so callers hold mu. It accepts "/", the four fixed names, and "mtd"
// followed by one or two digits with no leading zero. For example, "/mtd0" and "/mtd12" resolve
// (the latter only with at least 13 partitions), while "/mtd07", "/mtd" and "/mtd123" do not.
bool resolve(const char *path, Node *n) {
    std::string_view p(path);
    if (p == "/") {
        *n = {Kind::Dir};
        return true;
    }
    // "/" is handled above, so anything shorter than two characters or not starting with a slash
    // cannot name a file.
    if (p.size() < 2 || p[0] != '/') return false;
    p.remove_prefix(1);
    if (p == "proc_mtd")
        *n = {Kind::ProcMtd};
    else if (p == "install_flag")
        *n = {Kind::InstallFlag};
    else if (p == "ctl")
        *n = {Kind::Ctl};
    else if (p == "trace")
        *n = {Kind::TraceFile};
    else if (p.substr(0, 3) == "mtd" && p.size() > 3 && p.size() < 6 &&
             (p[3] != '0' || p.size() == 4)) {
        // The length and leading-zero tests above leave one or two characters, so k is at most 99,
        // and each index has exactly one accepted spelling.
        int k = 0;
        for (char c : p.substr(3)) {
            if (c < '0' || c > '9') return false;
            k = k * 10 + (c - '0');
        }
        // An index past the current partition count is treated as absent, so mtdK exists only
        // while the flash has that many partitions.
        if (k >= static_cast<int>(g_state->flash->parts().size())) return false;
        *n = {Kind::Mtd, k};
    } else {
        return false;
    }
    return true;
}

// Recovers the pointer fs_open stored in fh. It is valid only until fs_release erases the entry
// from open_files.
OpenFile *of(fuse_file_info *fi) {
    return reinterpret_cast<OpenFile *>(fi->fh);
}

// The pid of the process whose request is being served. It has meaning only while a FUSE operation
// runs, which is why fs_release uses the stored opener instead.
pid_t caller() {
    return fuse_get_context()->pid;
}

// For example, 65536 becomes "0x10000"; offsets and lengths in the trace use this form.
std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

std::string mtd_name(int part) {
    return "mtd" + std::to_string(part);
}

// Index of the partition named `name` or "mtdK", or -1.
int part_by_name(const std::string &name) {
    const auto &parts = g_state->flash->parts();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].name == name || mtd_name(static_cast<int>(i)) == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// A non-negative rc prints as a number, e.g. 4096 becomes "4096". A negative rc prints "-"
// followed by errno_name of the positive code, and a non-empty note is appended in brackets.
std::string result(long rc, const char *note = "") {
    std::string s = rc < 0 ? "-" + errno_name(static_cast<int>(-rc)) : std::to_string(rc);
    if (*note) s += std::string(" [") + note + "]";
    return s;
}

// Operations that reach the flash end in their modelled device time.
void trace(const std::string &file, const std::string &what, long rc, const char *note = "",
           uint64_t ns = 0) {
    // This yields lines such as "mtd0 read 0x0 4096 = 4096 time=...ns"; the time part is left off
    // when ns is zero.
    std::string line = file + " " + what + " = " + result(rc, note);
    if (ns) line += " time=" + std::to_string(ns) + "ns";
    // Attributed to the current caller, so this may only run inside a request.
    g_state->trace.add(caller(), line);
}

// Power cut: the flash stops answering, so its caller dies mid-request.
void cut_power() {
    // It never signals pid 0 or 1 or the server's own process, so a request with no real caller
    // cannot take down init or the simulator.
    pid_t pid = caller();
    if (pid > 1 && pid != getpid()) kill(pid, SIGKILL);
}

// Returns the bytes [off, off+size) of text; substr clamps the end. An offset that is negative or
// at or past the end gives an empty string, which the caller sees as end of file.
std::string slice(const std::string &text, off_t off, size_t size) {
    if (off < 0 || static_cast<size_t>(off) >= text.size()) return {};
    return text.substr(off, size);
}

// The counter in decimal plus a newline, e.g. 3 becomes "3\n". fs_getattr uses its length as the
// file size, and fs_read uses its bytes.
std::string install_text() {
    return std::to_string(g_state->flash->install_count()) + "\n";
}

// ---- operations ----------------------------------------------------------

void *fs_init(fuse_conn_info *conn, fuse_config *cfg) {
    // Zero timeouts make the kernel ask fs_getattr again on every lookup. Partition sizes and the
    // text files change under the control file, and cached attributes would show stale sizes.
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->attr_timeout = 0;
    // With direct_io and no kernel cache, each read or write becomes one call below, and a short
    // read count is passed to the caller unchanged.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    // A larger write from a caller arrives as several fs_write calls, and each one is checked and
    // traced separately.
    conn->max_write = 1 << 20;
    // With atomic O_TRUNC the flag reaches fs_open, which is where "trace" gets cleared, rather
    // than arriving as a separate truncate.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    return nullptr;
}

// Runs as the session ends, before serve releases the flash. This is the last save of the image.
void fs_destroy(void *) {
    std::lock_guard lock(g_state->mu);
    g_state->flash->save();
}

int fs_getattr(const char *path, struct stat *st, fuse_file_info *) {
    std::lock_guard lock(g_state->mu);
    Node n;
    if (!path || !resolve(path, &n)) return -ENOENT;
    // Every timestamp is the mount time, since none of these files keeps its own.
    std::memset(st, 0, sizeof *st);
    st->st_nlink = 1;
    st->st_atime = st->st_mtime = st->st_ctime = g_state->mounted;
    const Flash &f = *g_state->flash;
    switch (n.kind) {
        case Kind::Dir:
            st->st_mode = S_IFDIR | 0755;
            st->st_nlink = 2;
            break;
        case Kind::Mtd:
            st->st_mode = S_IFREG | 0600;
            // This is the partition's current size, so it changes after a geometry ioctl resizes
            // the partition.
            st->st_size = f.parts()[n.part].size;
            break;
        case Kind::ProcMtd:
            st->st_mode = S_IFREG | 0444;
            st->st_size = static_cast<off_t>(f.proc_mtd().size());
            break;
        case Kind::InstallFlag:
            st->st_mode = S_IFREG | 0644;
            st->st_size = static_cast<off_t>(install_text().size());
            break;
        case Kind::Ctl:
            st->st_mode = S_IFREG | 0600;
            // The length of the current description. An open ctl reads its snapshot instead, which
            // can differ in length; direct_io lets reads go past st_size.
            st->st_size = static_cast<off_t>(g_state->control.describe().size());
            break;
        case Kind::TraceFile:
            st->st_mode = S_IFREG | 0600;
            st->st_size = static_cast<off_t>(g_state->trace.text().size());
            break;
    }
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags) {
    // Only the root is a directory. This check touches no shared state, so it runs before the
    // lock.
    if (!path || std::strcmp(path, "/") != 0) return -ENOTDIR;
    std::lock_guard lock(g_state->mu);
    // The offset argument is ignored, and every entry is passed with offset 0, so the whole
    // listing goes out in one call.
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (size_t i = 0; i < g_state->flash->parts().size(); ++i)
        fill(buf, mtd_name(static_cast<int>(i)).c_str(), nullptr, 0, fuse_fill_dir_flags{});
    for (const char *name : kFixedFiles) fill(buf, name, nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int fs_open(const char *path, fuse_file_info *fi) {
    std::lock_guard lock(g_state->mu);
    Node n;
    if (!resolve(path, &n)) return -ENOENT;
    if (n.kind == Kind::Dir) return -EISDIR;
    auto file = std::make_unique<OpenFile>();
    file->node = n;
    file->flags = fi->flags;
    file->opener = caller();
    // Used only for the trace text. Any access mode other than read-only or write-only is shown as
    // "rw".
    int acc = fi->flags & O_ACCMODE;
    const char *mode = acc == O_RDONLY ? "ro" : acc == O_WRONLY ? "wo" : "rw";
    switch (n.kind) {
        case Kind::Mtd: {
            const Partition &p = g_state->flash->parts()[n.part];
            std::string name = mtd_name(n.part);
            // The control rules may refuse the open. The refusal is traced with its note, and the
            // open fails with that errno, so no OpenFile is kept.
            Verdict v = g_state->control.check({Op::Open, name, p.name, {}, 0, 0});
            // O_TRUNC means nothing to a device.
            trace(name, std::string("open ") + mode, -v.err, v.note);
            if (v.err) return -v.err;
            break;
        }
        case Kind::ProcMtd:
            // Taken at open so that a caller reading in several chunks sees one consistent text,
            // even if the table changes between reads.
            file->snapshot = g_state->flash->proc_mtd();
            trace("proc_mtd", "open", 0);
            break;
        case Kind::Ctl:
            file->snapshot = g_state->control.describe();
            break;
        case Kind::TraceFile:
            // Opening "trace" with O_TRUNC empties it, which works because fs_init asked for
            // atomic O_TRUNC.
            if (fi->flags & O_TRUNC) g_state->trace.clear();
            break;
        default:
            break;
    }
    fi->direct_io = 1;
    fi->keep_cache = 0;
    // The object stays where make_unique put it after the move into the map, so the raw pointer in
    // fh remains valid until release.
    fi->fh = reinterpret_cast<uint64_t>(file.get());
    g_state->open_files.emplace(file.get(), std::move(file));
    return 0;
}

int fs_release(const char *, fuse_file_info *fi) {
    // The pointer is read before the lock. fh belongs to this one open, so no other thread can
    // erase it meanwhile.
    OpenFile *file = of(fi);
    std::lock_guard lock(g_state->mu);
    if (file->node.kind == Kind::Mtd) {
        // Closing a partition saves the image if anything changed, so the file on the host
        // reflects all writes made through that descriptor.
        if (g_state->flash->dirty()) g_state->flash->save();
        g_state->trace.add(file->opener, mtd_name(file->node.part) + " close = 0");
    }
    // This frees the OpenFile, and the fh value must not be used afterwards.
    g_state->open_files.erase(file);
    return 0;
}

int fs_read(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi) {
    OpenFile *file = of(fi);
    std::lock_guard lock(g_state->mu);
    std::string text;
    switch (file->node.kind) {
        case Kind::Mtd: {
            int k = file->node.part;
            const Partition &p = g_state->flash->parts()[k];
            std::string name = mtd_name(k);
            std::string what = "read " + hex(off) + " " + std::to_string(size);
            // The control rules see the offset and length before the flash does; on refusal the
            // flash is not read at all.
            Verdict v = g_state->control.check({Op::Read, name, p.name, {}, uint64_t(off), size});
            if (v.err) {
                trace(name, what, -v.err, v.note);
                return -v.err;
            }
            ssize_t n = g_state->flash->read(k, off, size, buf);
            // n is whatever the flash read returned, a byte count or a negative errno. The trace
            // carries the modelled device time of this read.
            trace(name, what, n, "", g_state->flash->last_ns());
            return static_cast<int>(n);
        }
        case Kind::ProcMtd:
        case Kind::Ctl:
            text = slice(file->snapshot, off, size);
            break;
        case Kind::InstallFlag:
            text = slice(install_text(), off, size);
            // Only reads from offset 0 are traced. A typical "cat" reads "3\n" and then hits end
            // of file at offset 2, so it logs one line, not two.
            if (off == 0) trace("install_flag", "read", g_state->flash->install_count());
            break;
        case Kind::TraceFile:
            text = slice(g_state->trace.text(), off, size);
            break;
        case Kind::Dir:
            return -EISDIR;
    }
    // text never exceeds size bytes, because slice bounds it with substr.
    std::memcpy(buf, text.data(), text.size());
    return static_cast<int>(text.size());
}

// Order matters: the control verdict comes first, a power cut ends the request early, and only
// then does a real write happen, followed by any bit flips the rules attach to it.
int write_mtd(int k, const char *buf, size_t size, off_t off) {
    Flash &f = *g_state->flash;
    std::string name = mtd_name(k);
    std::string part = f.parts()[k].name;
    std::string what = "write " + hex(off) + " " + std::to_string(size);
    Request r{Op::Write, name, part, {}, uint64_t(off), size};
    Verdict v = g_state->control.check(r);
    if (v.power_cut) {
        uint64_t ns = 0;
        // A torn value other than SIZE_MAX or 0 makes the flash write run with v.torn passed
        // through before power goes, and the trace records torn=N.
        if (v.torn != SIZE_MAX && v.torn > 0) {
            f.write(k, off, buf, size, v.torn);
            ns = f.last_ns();
            what += " torn=" + std::to_string(v.torn);
        }
        trace(name, what, -v.err, v.note, ns);
        // The caller is killed after its line is traced, so the trace shows the request that the
        // cut interrupted.
        cut_power();
        return -v.err;
    }
    if (v.err) {
        trace(name, what, -v.err, v.note);
        return -v.err;
    }
    ssize_t n = f.write(k, off, buf, size);
    if (n > 0) {
        // The request now carries the length actually written, so the flip rules are matched
        // against the bytes that reached the flash.
        r.len = static_cast<uint64_t>(n);
        for (const Control::FlipAt &flip : g_state->control.take_flips(r)) {
            // An empty target means this partition; a name is looked up by partition name or
            // "mtdK", and an unknown one is skipped silently. A flip on mtd2 at 0x10 with mask 0x1
            // appends " flip mtd2:0x10^0x1".
            const int target = flip.target.empty() ? k : part_by_name(flip.target);
            if (target < 0) continue;
            f.flip(target, flip.offset, flip.mask);
            what += " flip ";
            if (target != k) what += mtd_name(target) + ":";
            what += hex(flip.offset) + "^" + hex(flip.mask);
        }
    }
    // Modelled time is reported only when something was written.
    trace(name, what, n, "", n > 0 ? f.last_ns() : 0);
    return static_cast<int>(n);
}

// Takes one command per line. "a\n\nb" gives the lines "a", "" and "b"; a trailing newline adds no
// extra empty line, because the loop stops once the text is empty.
int write_ctl(const char *buf, size_t size) {
    std::string_view text(buf, size);
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string line(text.substr(0, nl));
        // A final line without a newline uses up the rest of the buffer.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        std::string err;
        bool ok = true;
        if (line == "trace clear") {
            g_state->trace.clear();
        } else {
            ok = g_state->control.apply(line, &err);
        }
        // An empty line is neither traced nor checked for failure.
        if (line.empty()) continue;
        trace("ctl", quote_name(line), ok ? 0 : -EINVAL);
        // The first failing line stops the write with EINVAL. Lines before it stay applied, and
        // lines after it are never seen.
        if (!ok) {
            std::fprintf(stderr, "flashsim: ctl: %s: %s\n", line.c_str(), err.c_str());
            return -EINVAL;
        }
    }
    return static_cast<int>(size);
}

int write_install_flag(const char *buf, size_t size) {
    std::string_view text(buf, size);
    // One trailing newline is allowed, so "echo 1 >" works. Any other text, including "01" or
    // "1\n\n", is rejected.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    Flash &f = *g_state->flash;
    int count = f.install_count();
    if (text == "1") {
        ++count;
    } else if (text == "0") {
        // The kernel does not count below zero.
        if (count > 0) --count;
    } else {
        trace("install_flag", "write " + quote_name(text), -EINVAL);
        return -EINVAL;
    }
    f.set_install_count(count);
    // The new count is saved to the image at once rather than at close, and the trace result is
    // the new count.
    f.save();
    trace("install_flag", "write " + quote_name(text), count);
    return static_cast<int>(size);
}

int fs_write(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi) {
    OpenFile *file = of(fi);
    std::lock_guard lock(g_state->mu);
    switch (file->node.kind) {
        case Kind::Mtd:
            return write_mtd(file->node.part, buf, size, off);
        case Kind::Ctl:
            return write_ctl(buf, size);
        case Kind::InstallFlag:
            return write_install_flag(buf, size);
        default:
            // proc_mtd, trace and the root refuse writes.
            return -EACCES;
    }
}

int fs_truncate(const char *path, off_t size, fuse_file_info *fi) {
    std::lock_guard lock(g_state->mu);
    Node n;
    // With an open file, its node is used; only a truncate by path needs resolving.
    if (fi) {
        n = of(fi)->node;
    } else if (!path || !resolve(path, &n)) {
        return -ENOENT;
    }
    // Devices and kernel files ignore truncation (dd opens its output with
    // O_TRUNC); emptying "trace" clears it.
    if (n.kind == Kind::TraceFile && size == 0) g_state->trace.clear();
    // Every file accepts truncation to any size and returns 0; only the directory refuses.
    return n.kind == Kind::Dir ? -EISDIR : 0;
}

// One request on a partition: power gate and faults first, then the flash.
template <typename Fn>
int request(Op op, int k, std::string_view entry, const std::string &args, Fn &&fn) {
    // Shared by the ioctls, and the caller holds mu. The verdict sees zero offset and length plus
    // an optional FIS entry name. A refusal is traced and returned, killing the caller if power
    // was cut; otherwise fn runs, and the device time is traced only when it returns 0.
    const Partition &p = g_state->flash->parts()[k];
    std::string name = mtd_name(k);
    std::string part = p.name;
    Verdict v = g_state->control.check({op, name, part, entry, 0, 0});
    std::string what = std::string(op_name(op)) + (args.empty() ? "" : " " + args);
    if (v.err) {
        trace(name, what, -v.err, v.note);
        if (v.power_cut) cut_power();
        return -v.err;
    }
    g_state->flash->begin_op();
    int rc = fn();
    trace(name, what, rc, "", rc == 0 ? g_state->flash->last_ns() : 0);
    return rc;
}

int fs_ioctl(const char *, unsigned int cmd, void *, fuse_file_info *fi, unsigned int, void *data) {
    OpenFile *file = of(fi);
    // Only partitions take ioctls. This needs no shared state, so it is checked before the lock.
    if (file->node.kind != Kind::Mtd) return -ENOTTY;
    std::lock_guard lock(g_state->mu);
    Flash &f = *g_state->flash;
    int k = file->node.part;
    // Taken from the flags recorded at open. Any access mode other than O_RDONLY counts as
    // writable.
    bool writable = (file->flags & O_ACCMODE) != O_RDONLY;
    switch (cmd) {
        case kMemGetInfo:
            return request(Op::Info, k, {}, "", [&] {
                MtdInfoUser info = f.info(k);
                // data is the ioctl's argument buffer; results are copied out with memcpy and
                // inputs copied in the same way.
                std::memcpy(data, &info, sizeof info);
                return 0;
            });
        case kMemErase:
        case kMemLock:
        case kMemUnlock: {
            EraseInfoUser r;
            std::memcpy(&r, data, sizeof r);
            Op op = cmd == kMemErase ? Op::Erase : cmd == kMemLock ? Op::Lock : Op::Unlock;
            const std::string what = hex(r.start) + " " + hex(r.length);
            if (!writable) {
                // The MTD character device refuses all three on a descriptor
                // not open for writing, before the flash driver sees them.
                trace(mtd_name(k), std::string(op_name(op)) + " " + what, -EPERM);
                return -EPERM;
            }
            return request(op, k, {}, what, [&] {
                if (op == Op::Erase) return f.erase(k, r.start, r.length);
                return f.lock(k, r.start, r.length, op == Op::Lock);
            });
        }
        // Unlike erase, lock and unlock, a read-only descriptor still passes the control check
        // here. The -EPERM comes from fn, so request traces it as a normal result.
        case kSetPartitionGeometry: {
            PartitionGeometry g;
            std::memcpy(&g, data, sizeof g);
            return request(Op::Geometry, k, {}, hex(g.offset) + " " + hex(g.size),
                           [&] { return writable ? f.set_geometry(k, g.offset, g.size) : -EPERM; });
        }
        case kSetFisEntry: {
            FisEntryUpdate u;
            std::memcpy(&u, data, sizeof u);
            // strnlen stops at the end of the field, so a name that fills the array with no
            // terminator is still bounded.
            std::string name(u.name, strnlen(u.name, sizeof u.name));
            return request(Op::Fis, k, name,
                           quote_name(name) + " " + hex(u.flash_base) + " " + hex(u.size) + " " +
                               hex(u.data_length),
                           [&] { return writable ? f.set_fis_entry(k, u) : -EPERM; });
        }
        case kSimFormatSingle: {
            uint32_t units;
            std::memcpy(&units, data, sizeof units);
            return request(Op::Format, k, {}, std::to_string(units),
                           [&] { return writable ? f.format_single(units) : -EPERM; });
        }
        case kSimPartitionSingle: {
            SingleCounts c;
            std::memcpy(&c, data, sizeof c);
            std::string args;
            // Units are joined with single spaces for the trace, e.g. {1, 2, 3} becomes "1 2 3".
            for (uint32_t u : c.units) args += (args.empty() ? "" : " ") + std::to_string(u);
            return request(Op::Partition, k, {}, args,
                           [&] { return writable ? f.partition_single(c) : -EPERM; });
        }
        case kSimReadSingleTable:
            return request(Op::Table, k, {}, "", [&] {
                SingleTable t{};
                int rc = f.read_single_table(&t);
                // The table is copied to the caller only on success, so a failure leaves the
                // buffer unchanged.
                if (rc == 0) std::memcpy(data, &t, sizeof t);
                return rc;
            });
        case kFormatSingle:
        case kPartitionSingle:
        case kReadSingleTable:
            // These pass a value or more bytes than their number encodes;
            // they arrive intact only through the preload interposer.
            trace(mtd_name(k), "ioctl " + hex(cmd), -ENOTTY, "needs the interposer");
            return -ENOTTY;
        default:
            trace(mtd_name(k), "ioctl " + hex(cmd), -ENOTTY);
            return -ENOTTY;
    }
}

// Only these ten operations are set. libfuse answers every other request, such as create or
// unlink, with ENOSYS.
fuse_operations make_ops() {
    fuse_operations ops{};
    ops.init = fs_init;
    ops.destroy = fs_destroy;
    ops.getattr = fs_getattr;
    ops.readdir = fs_readdir;
    ops.open = fs_open;
    ops.release = fs_release;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.ioctl = fs_ioctl;
    return ops;
}

bool write_all(int fd, const std::string &s) {
    // A single write call with no retry, so a short write counts as failure.
    return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
}

}  // namespace

int serve(const ServeOptions &o) {
    // In background mode this is replaced below by the pipe's write end, which the waiting parent
    // reads.
    int ready_fd = o.ready_fd;
    xeto::UniqueFd ready_read;
    if (!o.foreground) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            std::perror("flashsim: pipe");
            return 1;
        }
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("flashsim: fork");
            return 1;
        }
        if (pid > 0) {
            // The parent returns once the child has mounted, or has failed.
            close(fds[1]);
            char c = 0;
            // Blocks until the child writes 'r' or the pipe closes. If the child exits early, read
            // returns 0, and the parent returns 1.
            ssize_t n = XETO_RETRY_EINTR(::read(fds[0], &c, 1));
            close(fds[0]);
            return n == 1 && c == 'r' ? 0 : 1;
        }
        close(fds[0]);
        // A new session detaches the server from the starter's controlling terminal.
        setsid();
        // A server must not keep its starter's pipes open: a caller reading
        // our output to its end would wait for the unmount.
        if (fds[1] > 3) close_range(3, fds[1] - 1, 0);
        close_range(fds[1] + 1, ~0U, 0);
        ready_fd = fds[1];
    }

    // Lives on this stack frame until the loop ends, and g_state points at it in between.
    State state;
    std::string err;
    state.flash = Flash::open(o.image, &err);
    if (!state.flash) {
        std::fprintf(stderr, "flashsim: %s\n", err.c_str());
        return 1;
    }
    // Applied in order, and the first bad line stops the start before anything is mounted.
    for (const std::string &line : o.ctl) {
        if (!state.control.apply(line, &err)) {
            std::fprintf(stderr, "flashsim: --ctl '%s': %s\n", line.c_str(), err.c_str());
            return 1;
        }
    }
    if (!o.trace_file.empty() && !state.trace.mirror(o.trace_file, &err)) {
        std::fprintf(stderr, "flashsim: %s\n", err.c_str());
        return 1;
    }
    state.mounted = time(nullptr);
    g_state = &state;

    // allow_other lets processes of other users, such as those in the sandbox, use the files.
    // fsname and subtype are what the mount table shows.
    const char *argv[] = {"flashsim", "-o", "fsname=flashsim,subtype=flashsim,allow_other"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    fuse_operations ops = make_ops();
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    fuse_opt_free_args(&args);
    if (!fs) return 1;
    if (fuse_mount(fs, o.mountpoint.c_str()) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    fuse_session *se = fuse_get_session(fs);
    // Lets SIGTERM, SIGINT and SIGHUP end fuse_loop_mt, so the unmount, save and pidfile removal
    // below still run.
    fuse_set_signal_handlers(se);
    if (!o.pidfile.empty()) {
        xeto::UniqueFd fd(open(o.pidfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // A failed pidfile is only reported, and serving goes on.
        if (!fd || !write_all(fd.get(), std::to_string(getpid()) + "\n"))
            std::fprintf(stderr, "flashsim: cannot write %s\n", o.pidfile.c_str());
    }
    if (!o.foreground) {
        // Detach from the caller's terminal and pipes before saying ready, so
        // that a caller reading our output sees its end.
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            close(null);
        }
    }
    if (ready_fd >= 0) {
        // The foreground form writes "ready\n" to the descriptor it was given. The background form
        // writes the single 'r' the parent checks for.
        write_all(ready_fd, o.foreground ? "ready\n" : "r");
        close(ready_fd);
    }

    fuse_loop_config *cfg = fuse_loop_cfg_create();
    // One shared device descriptor, with up to four idle worker threads kept. The mutex still lets
    // only one request touch the flash at a time.
    fuse_loop_cfg_set_clone_fd(cfg, 0);
    fuse_loop_cfg_set_idle_threads(cfg, 4);
    int rc = fuse_loop_mt(fs, cfg);
    fuse_loop_cfg_destroy(cfg);
    fuse_remove_signal_handlers(se);
    fuse_unmount(fs);
    fuse_destroy(fs);
    // Must come after fuse_destroy, whose destroy callback saves through g_state->flash.
    g_state->flash.reset();
    g_state = nullptr;
    // The table is saved and the image unmapped: tell waiters we are done
    // (a zombie still answers kill(pid, 0) where nobody reaps it).
    if (!o.pidfile.empty()) unlink(o.pidfile.c_str());
    // Any nonzero loop result becomes exit status 1.
    return rc == 0 ? 0 : 1;
}

}  // namespace flashsim
