// Fault injection and the operation trace of the simulated flash.
//
// A scenario sets faults by writing lines of the control language to the
// mount's "ctl" file (or with `serve --ctl LINE`): fail the next N requests
// of a kind on a partition, fail the read or write that covers an offset,
// flip a byte silently after the write that covers it, cut the power after
// the Kth flash operation. Each fault fires as often as it was set and is
// then gone. The trace records every operation with the caller's pid, one
// line each, for tests to assert sequences. README.md gives both languages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace flashsim {

enum class Op {
    Open,
    Read,
    Write,
    Erase,
    Lock,
    Unlock,
    Info,
    Geometry,
    Fis,
    Format,
    Partition,
    Table
};

const char *op_name(Op op);
// Operations that change the flash or the kernel's table; they count toward
// a power cut and fail once the power is off.
bool is_flash_op(Op op);

// A request as faults see it.
struct Request {
    Op op;
    std::string_view file;   // "mtd1"
    std::string_view part;   // its partition's name
    std::string_view entry;  // FIS entry named by a set-FIS-entry request
    uint64_t off = 0;        // read/write range inside the partition
    uint64_t len = 0;
};

struct Verdict {
    int err = 0;             // errno to answer with, 0 to go on
    bool power_cut = false;  // the caller is to be killed
    size_t torn = SIZE_MAX;  // bytes of the cut write that still land
    const char *note = "";   // for the trace
};

class Control {
  public:
    // Applies one line of the control language; false with a reason on a bad
    // line (nothing is changed then). Blank lines and comments are accepted.
    bool apply(std::string_view line, std::string *err);
    // Decides a request: the power first, then the failure faults. Consumes
    // what fires.
    Verdict check(const Request &r);
    // A byte to flip: `target` names the partition ("" for the one written),
    // `offset` is inside it.
    struct FlipAt {
        std::string target;
        uint64_t offset;
        uint8_t mask;
    };
    // The flips that a completed write over [r.off, r.off + r.len) triggers;
    // consumes them.
    std::vector<FlipAt> take_flips(const Request &r);
    // The state in the control language, for reading "ctl".
    std::string describe() const;

  private:
    enum class Kind { Fail, FailAt, Flip };
    struct Fault {
        Kind kind;
        Op op;
        std::string target;
        unsigned count = 1;
        int err = 5;  // EIO
        uint64_t offset = 0;
        uint8_t mask = 0x01;
        std::string trigger;  // flip: any write to this partition fires it ("" = target)
    };
    static bool matches(const Fault &f, const Request &r);

    std::vector<Fault> faults_;
    long long cut_after_ = -1;  // flash operations still allowed, -1 when none is set
    size_t torn_ = SIZE_MAX;
    bool power_off_ = false;
    uint64_t flash_ops_ = 0;
};

class Trace {
  public:
    ~Trace();
    // Appends "SEQ PID TEXT\n".
    void add(pid_t pid, const std::string &text);
    const std::string &text() const { return buf_; }
    void clear() { buf_.clear(); }
    // Also appends every later line to a host file.
    bool mirror(const std::string &path, std::string *err);

  private:
    std::string buf_;
    uint64_t seq_ = 0;
    FILE *mirror_ = nullptr;
};

// "EROFS" for EROFS; the number for unnamed values.
std::string errno_name(int err);

}  // namespace flashsim
