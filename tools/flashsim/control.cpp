// Fault injection and the operation trace of the simulated flash.
//
// Faults are kept in the order they were set; a request is matched against
// them in that order and the first that applies fires (its count drops by
// one, and at zero it is gone). The power gate comes before any fault: once
// the power is off every flash operation fails and its caller is killed.
#include "control.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "layout.h"

namespace flashsim {
namespace {

// parse_op casts the index to Op and op_name indexes back, so this order must match the Op
// enumerators.
constexpr const char *kOpNames[] = {"open", "read",     "write", "erase",  "lock",      "unlock",
                                    "info", "geometry", "fis",   "format", "partition", "table"};

bool parse_op(std::string_view name, Op *op) {
    for (size_t i = 0; i < std::size(kOpNames); ++i) {
        if (name == kOpNames[i]) {
            *op = static_cast<Op>(i);
            return true;
        }
    }
    return false;
}

// Accepts a number from 1 to 4095, or a glibc errno name for codes 1 to 133, such as "EIO" for 5.
bool parse_errno(std::string_view text, int *err) {
    uint32_t n = 0;
    if (parse_u32(text, &n) && n > 0 && n < 4096) {
        *err = static_cast<int>(n);
        return true;
    }
    for (int e = 1; e < 134; ++e) {
        const char *name = strerrorname_np(e);
        if (name && text == name) {
            *err = e;
            return true;
        }
    }
    return false;
}

// The value goes through parse_u32, so only what that accepts reaches the 64-bit field.
bool parse_u64(std::string_view text, uint64_t *out) {
    uint32_t v = 0;
    if (!parse_u32(text, &v)) return false;
    *out = v;
    return true;
}

std::string hex(uint64_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

const char *op_name(Op op) {
    return kOpNames[static_cast<int>(op)];
}

// Only these operations advance the powercut countdown and fail once the power is off. Open, read,
// info and table do neither.
bool is_flash_op(Op op) {
    switch (op) {
        case Op::Write:
        case Op::Erase:
        case Op::Lock:
        case Op::Unlock:
        case Op::Geometry:
        case Op::Fis:
        case Op::Format:
        case Op::Partition:
            return true;
        default:
            return false;
    }
}

// Falls back to the decimal code when glibc knows no name for it.
std::string errno_name(int err) {
    const char *name = strerrorname_np(err);
    return name ? name : std::to_string(err);
}

// Splits one command line into words. A blank line is accepted and does nothing. Only fail, failat
// and flip add a fault; any other error sets *err and returns false.
bool Control::apply(std::string_view line, std::string *err) {
    std::vector<std::string> w;
    if (!split_words(line, &w, err)) return false;
    if (w.empty()) return true;
    auto bad = [&](const char *usage) {
        *err = std::string("usage: ") + usage;
        return false;
    };
    const std::string &key = w[0];
    // "clear" drops the faults and any pending cut but leaves power_off_ as it is; only "power on"
    // restores power.
    if (key == "clear" && w.size() == 1) {
        faults_.clear();
        cut_after_ = -1;
        torn_ = SIZE_MAX;
        return true;
    }
    if (key == "power") {
        if (w.size() != 2 || w[1] != "on") return bad("power on");
        power_off_ = false;
        cut_after_ = -1;
        torn_ = SIZE_MAX;
        return true;
    }
    // The cut fires on the flash operation after K more have passed. With K = 2, two succeed and
    // the third fails with the power cut. torn defaults to 0, and SIZE_MAX means no cut is
    // pending.
    if (key == "powercut") {
        uint32_t k = 0, torn = 0;
        if (w.size() < 2 || w.size() > 3 || !parse_u32(w[1], &k) ||
            (w.size() == 3 && (w[2].rfind("torn=", 0) != 0 || !parse_u32(w[2].substr(5), &torn))))
            return bad("powercut K [torn=BYTES]");
        cut_after_ = k;
        torn_ = w.size() == 3 ? torn : 0;
        return true;
    }
    Fault f;
    if (key == "fail") {
        // COUNT defaults to 1, and 0 is refused, since the count is decremented before it is
        // tested against zero.
        uint32_t count = 1;
        if (w.size() < 3 || w.size() > 5 || !parse_op(w[1], &f.op) ||
            (w.size() > 3 && (!parse_u32(w[3], &count) || count == 0)) ||
            (w.size() > 4 && !parse_errno(w[4], &f.err)))
            return bad("fail OP TARGET [COUNT] [ERRNO]");
        f.kind = Kind::Fail;
        f.target = w[2];
        f.count = count;
    } else if (key == "failat") {
        if (w.size() < 4 || w.size() > 5 || !parse_op(w[1], &f.op) ||
            (f.op != Op::Read && f.op != Op::Write) || !parse_u64(w[3], &f.offset) ||
            (w.size() > 4 && !parse_errno(w[4], &f.err)))
            return bad("failat read|write TARGET OFFSET [ERRNO]");
        f.kind = Kind::FailAt;
        f.target = w[2];
    } else if (key == "flip") {
        uint32_t mask = 1;
        // A trailing on=TARGET is removed before the word count is checked. With it, the flip
        // fires on a write to that other target.
        if (w.size() > 3 && w.back().rfind("on=", 0) == 0) {
            f.trigger = w.back().substr(3);
            w.pop_back();
        }
        if (w.size() < 3 || w.size() > 4 || !parse_u64(w[2], &f.offset) ||
            (w.size() > 3 && (!parse_u32(w[3], &mask) || mask == 0 || mask > 0xFF)))
            return bad("flip TARGET OFFSET [MASK] [on=TARGET]");
        f.kind = Kind::Flip;
        f.op = Op::Write;
        f.target = w[1];
        f.mask = static_cast<uint8_t>(mask);
    } else {
        *err = "unknown command '" + key + "'";
        return false;
    }
    // Faults are appended, so earlier ones take precedence when several match a request.
    faults_.push_back(std::move(f));
    return true;
}

// A triggered flip matches on its trigger alone and ignores target and offset. Otherwise the
// target must be "*", the file, the partition, or the entry of a Fis request. A FailAt or an
// untriggered Flip also needs r.off <= offset < r.off + r.len, so off 0x1000 with len 0x200 covers
// 0x1000 to 0x11ff.
bool Control::matches(const Fault &f, const Request &r) {
    if (f.op != r.op) return false;
    // A flip set off by a write elsewhere: whatever that write covers.
    if (!f.trigger.empty()) return f.trigger == "*" || f.trigger == r.file || f.trigger == r.part;
    if (f.target != "*" && f.target != r.file && f.target != r.part &&
        !(r.op == Op::Fis && f.target == r.entry))
        return false;
    if (f.kind == Kind::Fail) return true;
    return r.off <= f.offset && f.offset < r.off + r.len;
}

Verdict Control::check(const Request &r) {
    Verdict v;
    // The power gate runs before any fault is consulted, so a power cut hides injected errors.
    if (is_flash_op(r.op)) {
        ++flash_ops_;
        if (!power_off_ && cut_after_ == 0) {
            power_off_ = true;
            // The torn byte count goes into the Verdict only on the operation that cuts the power.
            v.torn = torn_;
        } else if (cut_after_ > 0) {
            --cut_after_;
        }
        if (power_off_) {
            v.err = EIO;
            v.power_cut = true;
            v.note = "power cut";
            return v;
        }
    }
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->kind == Kind::Flip || !matches(*it, r)) continue;
        v.err = it->err;
        v.note = "injected";
        // Erasing invalidates it, so the break must follow at once. Only the first matching fault
        // fires.
        if (--it->count == 0) faults_.erase(it);
        break;
    }
    return v;
}

// Every matching flip is removed after one use, whatever its count. A triggered flip reports its
// own target as the place to corrupt; an empty name means the file being written.
std::vector<Control::FlipAt> Control::take_flips(const Request &r) {
    std::vector<FlipAt> out;
    for (auto it = faults_.begin(); it != faults_.end();) {
        if (it->kind == Kind::Flip && matches(*it, r)) {
            out.push_back({it->trigger.empty() ? std::string() : it->target, it->offset, it->mask});
            it = faults_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// Writes the state back in the command syntax, with offsets and masks in hex and errors by name.
std::string Control::describe() const {
    std::string s = power_off_ ? "power off\n" : "power on\n";
    s += "flash-ops " + std::to_string(flash_ops_) + "\n";
    if (cut_after_ >= 0) {
        s += "powercut " + std::to_string(cut_after_);
        // torn is shown only when a cut is pending with a nonzero tear.
        if (torn_ != SIZE_MAX && torn_) s += " torn=" + std::to_string(torn_);
        s += "\n";
    }
    for (const Fault &f : faults_) {
        switch (f.kind) {
            case Kind::Fail:
                s += std::string("fail ") + op_name(f.op) + " " + quote_name(f.target) + " " +
                     std::to_string(f.count) + " " + errno_name(f.err) + "\n";
                break;
            case Kind::FailAt:
                s += std::string("failat ") + op_name(f.op) + " " + quote_name(f.target) + " " +
                     hex(f.offset) + " " + errno_name(f.err) + "\n";
                break;
            case Kind::Flip:
                s += "flip " + quote_name(f.target) + " " + hex(f.offset) + " " + hex(f.mask);
                if (!f.trigger.empty()) s += " on=" + quote_name(f.trigger);
                s += "\n";
                break;
        }
    }
    return s;
}

Trace::~Trace() {
    if (mirror_) std::fclose(mirror_);
}

void Trace::add(pid_t pid, const std::string &text) {
    // The sequence number is incremented before use. Each line is kept in buf_ and flushed to the
    // mirror at once, so the file is current if the process dies.
    std::string line = std::to_string(++seq_) + " " + std::to_string(pid) + " " + text + "\n";
    buf_ += line;
    if (mirror_) {
        std::fputs(line.c_str(), mirror_);
        std::fflush(mirror_);
    }
}

bool Trace::mirror(const std::string &path, std::string *err) {
    // "a" appends to an existing trace, and glibc's "e" opens the file close-on-exec. On failure
    // mirror_ stays null and add writes only to buf_.
    mirror_ = std::fopen(path.c_str(), "ae");
    if (!mirror_) *err = path + ": " + std::strerror(errno);
    return mirror_ != nullptr;
}

}  // namespace flashsim
