// Parsing and checking of the launcher's command line. Everything that can
// be judged without touching the machine is refused here, with one line, so
// that the setup stage only meets the machine's own failures.
#include "options.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace sandbox {

// The exit statuses listed at the end are the launcher's own constants in options.h (77, 125, 126,
// 127); any other status is passed through from the command.
const char kUsage[] =
    "usage: sandbox --root DIR [options] [--] COMMAND [ARG...]\n"
    "Runs COMMAND as root inside a simulated appliance: private mount, IPC, UTS and PID\n"
    "namespaces, chrooted into DIR, with the host's /usr (and /bin, /sbin, /lib*) read-only.\n"
    "\n"
    "  --root DIR            fixture root; its folders and files appear writable at /\n"
    "  --shims DIR           files laid out like /usr (DIR/bin/cksum is /usr/bin/cksum,\n"
    "                        that is /bin/cksum) that replace host programs inside\n"
    "  --syslog FILE         write every message sent to /dev/log to FILE, one per line:\n"
    "                        severity (0-7), a tab, the text after the syslog header\n"
    "  --volume PATH:SIZE    tmpfs of SIZE (e.g. 64M) at PATH, seeded from DIR/PATH and\n"
    "                        copied back to DIR/PATH when the command ends\n"
    "  --bind SRC:DST[:ro]   bind the host file or folder SRC at DST inside\n"
    "  --mknod PATH:T:MAJ:MIN  create a device node inside (T is b or c)\n"
    "  --sys405 MODE         answer of system call 405: enosys, ok (returns 0) or errno:N;\n"
    "                        without it the call reaches the kernel unfiltered\n"
    "  --tz TZ               set TZ for the command\n"
    "  --env NAME=VALUE      add a variable to the command's environment\n"
    "  --preload LIB         set LD_PRELOAD=LIB (a path inside) for the command\n"
    "  --cwd DIR             working directory inside (default /)\n"
    "  --hostname NAME       host name inside (default appliance)\n"
    "  --proc-live NAME      also show the live /proc/NAME (mounts, self and a few\n"
    "                        harmless entries are always shown unless DIR/proc has them)\n"
    "  --proc-pids N         show the live /proc/PID folders of PIDs 1 to N (default 4096)\n"
    "  --work DIR            empty folder to use as scratch mount point (default: a\n"
    "                        temporary folder, removed at the end)\n"
    "  -h, --help            print this text\n"
    "\n"
    "Exit status: the command's own (128+N when it died of signal N); 77 when this\n"
    "machine cannot host the sandbox (not root, no namespaces, no overlay or procfs);\n"
    "125 for a bad option or fixture; 126/127 when COMMAND cannot be run.\n";

namespace {

// Values start at 256 so that no long-only option can collide with a single-byte short option such
// as 'h', which getopt_long returns as its own character.
enum LongOnly {
    kOptRoot = 256,
    kOptShims,
    kOptSyslog,
    kOptVolume,
    kOptBind,
    kOptMknod,
    kOptSys405,
    kOptTz,
    kOptEnv,
    kOptPreload,
    kOptCwd,
    kOptHostname,
    kOptProcLive,
    kOptProcPids,
    kOptWork,
};

// With a null flag pointer getopt_long returns the val field, so each entry's enum value is what
// the switch in ParseOptions sees; the all-zero entry ends the table and must stay last.
const struct option kLongOptions[] = {
    {"root", required_argument, nullptr, kOptRoot},
    {"shims", required_argument, nullptr, kOptShims},
    {"syslog", required_argument, nullptr, kOptSyslog},
    {"volume", required_argument, nullptr, kOptVolume},
    {"bind", required_argument, nullptr, kOptBind},
    {"mknod", required_argument, nullptr, kOptMknod},
    {"sys405", required_argument, nullptr, kOptSys405},
    {"tz", required_argument, nullptr, kOptTz},
    {"env", required_argument, nullptr, kOptEnv},
    {"preload", required_argument, nullptr, kOptPreload},
    {"cwd", required_argument, nullptr, kOptCwd},
    {"hostname", required_argument, nullptr, kOptHostname},
    {"proc-live", required_argument, nullptr, kOptProcLive},
    {"proc-pids", required_argument, nullptr, kOptProcPids},
    {"work", required_argument, nullptr, kOptWork},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

// Always yields at least one part and keeps empty pieces: "a::b" gives "a", "", "b"; "" gives one
// empty part; a trailing separator gives an empty last part.
std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t pos = text.find(sep, start);
        // When pos is npos, pos - start is still at least the remaining length, so substr takes
        // the rest of the text.
        parts.emplace_back(text.substr(start, pos - start));
        if (pos == std::string_view::npos) break;
        start = pos + 1;
    }
    return parts;
}

// Paths given to the overlay mount may not hold its option separators.
bool is_overlay_safe(const std::string &path) {
    // Overlay options use ':' between lower layers and ',' between options, and '\' escapes; any
    // of them in a layer path would change how the kernel splits the option string.
    return path.find_first_of(":,\\") == std::string::npos;
}

bool parse_uint(const std::string &text, unsigned max, unsigned *out) {
    // Only plain digits get through, so a sign, spaces or a "0x" prefix are refused before
    // strtoul, which would otherwise accept "-1" and wrap it to a huge value.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
    // errno catches ERANGE for numbers too long for unsigned long; max is inclusive, so
    // parse_uint("4095", 4095, ...) succeeds.
    if (errno != 0 || v > max) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// tmpfs sizes: a number with an optional k, m or g suffix.
bool is_size(const std::string &text) {
    // Examples: "64" and "64M" pass, "64MB" fails because the suffix must be the last character,
    // "M" fails because digits is 0; upper and lower case suffixes both pass.
    if (text.empty()) return false;
    size_t digits = text.find_first_not_of("0123456789");
    if (digits == 0) return false;
    if (digits == std::string::npos) return true;
    return digits + 1 == text.size() &&
           std::string_view("kKmMgG").find(text[digits]) != std::string_view::npos;
}

bool parse_volume(const std::string &arg, VolumeSpec *v, std::string *error) {
    // A path holding ':' splits into three or more parts and is refused, as is the root itself,
    // since a volume must sit below it.
    const auto parts = split(arg, ':');
    if (parts.size() != 2 || !IsCleanAbsolutePath(parts[0]) || parts[0] == "/" ||
        !is_size(parts[1])) {
        *error = "bad --volume '" + arg + "' (want /PATH:SIZE, e.g. /volume1:64M)";
        return false;
    }
    *v = {parts[0], parts[1]};
    return true;
}

bool parse_bind(const std::string &arg, BindSpec *b, std::string *error) {
    const auto parts = split(arg, ':');
    // The host source only needs a leading '/', while the inside target must be clean and not the
    // root; a third part is accepted only when it is exactly "ro".
    const bool ok = (parts.size() == 2 || (parts.size() == 3 && parts[2] == "ro")) &&
                    !parts[0].empty() && parts[0][0] == '/' && IsCleanAbsolutePath(parts[1]) &&
                    parts[1] != "/";
    if (!ok) {
        *error = "bad --bind '" + arg + "' (want /HOST/PATH:/INSIDE[:ro])";
        return false;
    }
    *b = {parts[0], parts[1], parts.size() == 3};
    return true;
}

bool parse_node(const std::string &arg, NodeSpec *n, std::string *error) {
    const auto parts = split(arg, ':');
    // The limits 4095 and 1048575 are the largest major and minor numbers a Linux dev_t holds (12
    // and 20 bits); parse_uint writes straight into the node, which is harmless on failure because
    // the whole Options is thrown away.
    const bool ok = parts.size() == 4 && IsCleanAbsolutePath(parts[0]) && parts[0] != "/" &&
                    (parts[1] == "b" || parts[1] == "c") && parse_uint(parts[2], 4095, &n->major) &&
                    parse_uint(parts[3], 1048575, &n->minor);
    if (!ok) {
        *error = "bad --mknod '" + arg + "' (want /PATH:b|c:MAJOR:MINOR)";
        return false;
    }
    n->path = parts[0];
    // Only the first character is kept; the check above guarantees it is 'b' or 'c'.
    n->type = parts[1][0];
    return true;
}

bool parse_sys405(const std::string &arg, Options *o, std::string *error) {
    unsigned value = 0;
    if (arg == "enosys") {
        value = ENOSYS;
    } else if (arg == "ok") {
        value = 0;
    } else if (arg.rfind("errno:", 0) != 0 || !parse_uint(arg.substr(6), 4095, &value) ||
               value == 0) {
        *error = "bad --sys405 '" + arg + "' (want enosys, ok or errno:N with N in 1..4095)";
        return false;
    }
    // Every accepted mode, "ok" included, turns the rule on; without --sys405 the call stays
    // unfiltered.
    o->filter405 = true;
    o->errno405 = static_cast<int>(value);
    return true;
}

}  // namespace

// "/a/./b" and "/.." fail; "//a", "/a/" and "/" pass, because empty parts from doubled or trailing
// slashes are allowed.
bool IsCleanAbsolutePath(const std::string &path) {
    if (path.empty() || path[0] != '/') return false;
    for (const std::string &part : split(path, '/')) {
        if (part == "." || part == "..") return false;
    }
    return true;
}

bool ParseOptions(int argc, char **argv, Options *out, bool *help, std::string *error) {
    *help = false;
    // Options are built in a local copy so that `out` stays untouched on every failure and on
    // --help.
    Options o;
    // optind is reset to 1 so that getopt_long restarts its scan on every call; opterr = 0
    // silences its own messages, so the caller prints only the one-line error.
    optind = 1;
    opterr = 0;
    int opt;
    // '+': stop at the first word that is not an option; it starts the command.
    while ((opt = getopt_long(argc, argv, "+h", kLongOptions, nullptr)) != -1) {
        // optarg is null for --help, the only option without an argument.
        const std::string arg = optarg != nullptr ? optarg : "";
        bool ok = true;
        switch (opt) {
            case 'h':
                *help = true;
                return true;
            // A repeated single-value option replaces the earlier value; list options such as
            // --volume or --env accumulate.
            case kOptRoot:
                o.root = arg;
                break;
            case kOptShims:
                o.shims = arg;
                break;
            case kOptSyslog:
                o.syslogFile = arg;
                break;
            case kOptWork:
                o.workDir = arg;
                break;
            case kOptVolume:
                // The entry is appended first and then filled in place, so the parse helpers need
                // no copy.
                o.volumes.emplace_back();
                ok = parse_volume(arg, &o.volumes.back(), error);
                break;
            case kOptBind:
                o.binds.emplace_back();
                ok = parse_bind(arg, &o.binds.back(), error);
                break;
            case kOptMknod:
                o.nodes.emplace_back();
                ok = parse_node(arg, &o.nodes.back(), error);
                break;
            case kOptSys405:
                ok = parse_sys405(arg, &o, error);
                break;
            case kOptTz:
                o.tz = arg;
                break;
            case kOptEnv:
                // find('=') succeeding guarantees a non-empty arg, so arg[0] is safe; "=x" is
                // refused for its empty name, while "A=" is kept with an empty value.
                ok = arg.find('=') != std::string::npos && arg[0] != '=';
                if (ok)
                    o.env.push_back(arg);
                else
                    *error = "bad --env '" + arg + "' (want NAME=VALUE)";
                break;
            case kOptPreload:
                o.preload = arg;
                break;
            case kOptCwd:
                o.cwd = arg;
                ok = IsCleanAbsolutePath(arg);
                if (!ok) *error = "bad --cwd '" + arg + "' (want an absolute path)";
                break;
            case kOptHostname:
                o.hostname = arg;
                // 64 bytes is the Linux limit for a host name, so sethostname in the launcher
                // would otherwise fail later.
                ok = !arg.empty() && arg.size() <= 64;
                if (!ok) *error = "bad --hostname '" + arg + "'";
                break;
            case kOptProcLive:
                ok =
                    !arg.empty() && arg.find('/') == std::string::npos && arg != "." && arg != "..";
                if (ok)
                    o.liveProc.push_back(arg);
                else
                    *error = "bad --proc-live '" + arg + "' (want one /proc entry name)";
                break;
            case kOptProcPids:
                // 1 << 22 is 4194304, the largest PID limit Linux allows; 0 is accepted and shows
                // no PID folders.
                ok = parse_uint(arg, 1u << 22, &o.procPids);
                if (!ok) *error = "bad --proc-pids '" + arg + "' (want a number up to 4194304)";
                break;
            default: {
                // For an unknown option or a missing argument getopt_long returns '?', and
                // argv[optind - 1] is the word it was looking at.
                const char *word = argv[optind - 1];
                *error = std::string("unknown option or missing argument: ") +
                         (word != nullptr ? word : "?");
                return false;
            }
        }
        if (!ok) return false;
    }
    // Everything after the first non-option word, or after "--", becomes the command with its
    // arguments unchanged.
    for (int i = optind; i < argc; ++i) o.command.emplace_back(argv[i]);

    // The checks that need the whole command line run after the loop, so the order of options does
    // not matter.
    if (o.root.empty() || o.root[0] != '/') {
        *error = "--root /DIR is required (an absolute path)";
        return false;
    }
    // Both paths end up in the overlay's lowerdir list (the fixture through its /usr), so neither
    // may hold a separator.
    if (!is_overlay_safe(o.root) || (!o.shims.empty() && !is_overlay_safe(o.shims))) {
        *error = "--root and --shims paths may not contain ':', ',' or '\\'";
        return false;
    }
    if (!o.shims.empty() && o.shims[0] != '/') {
        *error = "--shims wants an absolute path";
        return false;
    }
    if (o.command.empty()) {
        *error = "no command given";
        return false;
    }
    *out = std::move(o);
    return true;
}

}  // namespace sandbox
