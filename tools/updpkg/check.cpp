// updpkg check: reads a package as the updater would and lists every
// problem with the file it concerns: the VERSION record through the
// updater's reader, the model, the extract sizes against what the files
// unpack to (in KiB, the capacity checks' unit), the images the platform's
// table requires, files that are not regular files (which the updater
// refuses), and on the boot-partition platform "checksum.xeto", line by
// line, with the check's own line walk.
#include <getopt.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/raii.h"
#include "updater/boot_cksum_verify.h"
#include "updater/flash/patch_info.h"
#include "updater/version.h"
#include "updpkg.h"

namespace updpkg {

namespace {

// Uses lstat, so a symbolic link counts as present and `st` describes the link itself; the S_ISREG
// tests below therefore report a link as not a regular file even when it points at one.
bool exists(const std::string &path, struct stat *st) {
    return lstat(path.c_str(), st) == 0;
}

// The code is printed as at least four uppercase hex digits, e.g. 0x12 becomes "0x0012"; the known
// check codes get a reason appended, and any other code is shown as the bare hex.
std::string code_text(int code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(code));
    switch (code) {
        case XETO_CKSUM_ERR_OPEN:
            return std::string(buf) + ", cannot be opened";
        case XETO_CKSUM_ERR_SHORT_READ:
            return std::string(buf) + ", sample beyond the end of the file";
        case XETO_CKSUM_ERR_SEEK:
            return std::string(buf) + ", sample position cannot be reached";
        case XETO_CKSUM_ERR_STAT:
            return std::string(buf) + ", file missing";
        case XETO_CKSUM_ERR_POSITION:
            return std::string(buf) + ", sample position below the file's size";
        case XETO_CKSUM_ERR_MISMATCH:
            return std::string(buf) + ", CRC, size or sample differs";
        default:
            return buf;
    }
}

// The walk of the updater's check, with the name of the line being checked
// kept for the report.
struct CksumWalk {
    // Borrowed from the caller's string, which must outlive the Scan call.
    const char *dir;
    // Name of the line whose check is in progress; empty when no line has failed.
    std::string current;
    // Every file name the walk reached, in order, so images without a line can be found once the
    // scan is over.
    std::vector<std::string> names;
};

// Callback handed to Scan with the CksumWalk as `ctx`. The name is stored before the check so
// that, when this line fails, the report can name it.
int check_line(void *ctx, const xeto::cksum::FileLine &line, int64_t *pllSize) {
    CksumWalk &walk = *static_cast<CksumWalk *>(ctx);
    walk.current = line.name;
    walk.names.push_back(line.name);
    const int rc = xeto::cksum::CheckLineInProcess(walk.dir, line, pllSize);
    // Kept only when this line failed: a later malformed line is no fault of it.
    if (rc == 0) walk.current.clear();
    return rc;
}

// Reports a missing file, then the first failure of the scan, and only when the whole scan passed,
// each present image that no line names.
void check_cksum(const std::string &dir, const std::vector<std::string> &images,
                 std::vector<Problem> *problems) {
    const std::string path = dir + "/" + kCksumFileName;
    xeto::UniqueFile f(std::fopen(path.c_str(), "r"));
    if (!f) {
        problems->push_back({kCksumFileName, "missing: the boot-partition platform needs it"});
        return;
    }
    CksumWalk walk{dir.c_str(), "", {}};
    // A nonzero result with `current` empty means no line check failed, so the failure lies in the
    // file's form; the message below says that.
    const int rc = xeto::cksum::Scan(f.get(), 0, check_line, &walk);
    if (rc != 0) {
        problems->push_back(
            {kCksumFileName,
             walk.current.empty()
                 ? "a malformed line, or no file line (" + code_text(rc) + ")"
                 : "the line of " + walk.current + " does not verify (" + code_text(rc) + ")"});
        return;
    }
    // Linear search per image; `images` leaves out the boot loader, so it needs no line.
    for (const std::string &image : images) {
        bool listed = false;
        for (const std::string &n : walk.names) listed = listed || n == image;
        if (!listed) problems->push_back({kCksumFileName, "no line for " + image});
    }
}

// Prefers the last line held by the capture over the generic reason.
std::string last_line(Capture &capture, const std::string &otherwise) {
    const std::vector<std::string> lines = capture.Lines();
    return lines.empty() ? otherwise : lines.back();
}

// Only a need larger than the declared value is a problem; equal passes. With needKiB 1025 and
// saysKiB 1024 the text reads: unpacks to 1025 KiB, but VERSION says extractsize="1024".
void check_size(const std::string &file, const char *key, int64_t needKiB, int64_t saysKiB,
                std::vector<Problem> *problems) {
    if (needKiB <= saysKiB) return;
    problems->push_back({file, "unpacks to " + std::to_string(needKiB) + " KiB, but VERSION says " +
                                   key + "=\"" + std::to_string(saysKiB) + "\""});
}

}  // namespace

// Appends to `problems` without clearing it. The size checks need the VERSION record, so they run
// only when it was read.
void CheckPackage(const std::string &dir, Platform p, const std::string &model,
                  std::vector<Problem> *problems) {
    PatchVersionInfo info{};
    int err = 0;
    bool fVersion = false;
    {
        // The block limits the capture to the reader's call; later checks print outside it.
        Capture capture;
        fVersion = UPDTGetPatchVersion(dir.c_str(), &info, &err) == 0;
        if (!fVersion) {
            const std::string why =
                err == 9 ? "\"unique\" cannot be read"
                         : "the updater cannot read it (code " + std::to_string(err) + ")";
            problems->push_back({kVersionFile, last_line(capture, why)});
        }
    }
    // Compares at most 32 characters, so names equal in their first 32 count as the same model; an
    // empty `model` skips the test.
    if (fVersion && !model.empty() && std::strncmp(info.szUnique, model.c_str(), 32) != 0) {
        problems->push_back({kVersionFile, std::string("the package is for \"") + info.szUnique +
                                               "\", the appliance is \"" + model + "\""});
    }

    struct stat st;
    const std::vector<std::string> required = RequiredImages(p);
    std::vector<std::string> images;
    // An absent image is a problem only when the table requires it; present images other than the
    // boot loader go to the checksum check.
    for (const std::string &name : KnownImages(p)) {
        const bool present = exists(dir + "/" + name, &st);
        bool needed = false;
        for (const std::string &r : required) needed = needed || r == name;
        if (!present && needed) {
            problems->push_back(
                {name, std::string("missing: the ") + PlatformName(p) + " platform needs it"});
        }
        if (present && name != kBootLoaderFile) images.push_back(name);
    }
    // The updater refuses any of its files that is there as something else
    // than a regular file.
    std::vector<std::string> files = KnownImages(p);
    for (const char *name :
         {kVersionFile, kCksumFileName, kRootArchive, kIndexDb, kUpdaterFile, kBootLoaderScript}) {
        files.push_back(name);
    }
    // A directory or link in any of these names is reported; an absent file is not.
    for (const std::string &name : files) {
        if (exists(dir + "/" + name, &st) && !S_ISREG(st.st_mode)) {
            problems->push_back({name, "not a regular file: the updater refuses the package"});
        }
    }

    // An archive that does not decompress is reported even without a VERSION record; its size is
    // compared only with one.
    if (exists(dir + "/" + kRootArchive, &st) && S_ISREG(st.st_mode)) {
        const int64_t bytes = UnpackedBytes(dir + "/" + kRootArchive, false);
        if (bytes < 0) {
            problems->push_back({kRootArchive, "does not decompress with xz"});
        } else if (fVersion) {
            check_size(kRootArchive, "extractsize", KiB(static_cast<uint64_t>(bytes)),
                       info.extractSize, problems);
        }
    }
    // The packages tree is sized however it exists, since lstat accepts any file type here.
    if (fVersion && exists(dir + "/" + kPackagesDir, &st)) {
        check_size(kPackagesDir, "packageextractsize", KiB(TreeBytes(dir + "/" + kPackagesDir)),
                   info.packageExtractSize, problems);
    }
    if (fVersion && exists(dir + "/" + kIndexDb, &st) && S_ISREG(st.st_mode)) {
        int64_t bytes = UnpackedBytes(dir + "/" + kIndexDb, true);
        // An index that cannot be unpacked counts with its raw size.
        if (bytes < 0) bytes = st.st_size;
        check_size(kIndexDb, "indexdbextractsize", KiB(static_cast<uint64_t>(bytes)),
                   info.indexdbExtractSize, problems);
    }
    if (p == Platform::kBootPartition) check_cksum(dir, images, problems);
}

int Check(int argc, char **argv) {
    static const option kCheckOptions[] = {
        {"platform", required_argument, nullptr, 'p'},
        {"model", required_argument, nullptr, 'm'},
        {"verbose", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    Platform platform = Platform::kJunior;
    std::string model;
    // Resetting `optind` to 1 makes getopt_long start a fresh scan of this argv.
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "v", kCheckOptions, nullptr)) != -1) {
        // A `--platform` value that does not parse falls through to the message below and a usage
        // error.
        if (opt == 'p' && ParsePlatform(optarg, &platform)) continue;
        if (opt == 'm') {
            model = optarg;
            continue;
        }
        if (opt == 'v') {
            SetVerbose(true);
            continue;
        }
        // For an unknown option getopt_long has already printed its own message, so only the
        // platform case prints here.
        if (opt == 'p') std::fprintf(stderr, "updpkg: unknown platform %s\n", optarg);
        return kExitUsage;
    }
    // Exactly one operand must follow the options.
    if (optind + 1 != argc) {
        std::fprintf(stderr, "updpkg: check wants one PKGDIR (see updpkg --help)\n");
        return kExitUsage;
    }
    const std::string dir = argv[optind];
    struct stat st;
    // Unlike the checks inside, stat follows links, so a link to a folder is accepted; a missing
    // folder is a problem, not a usage error.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "updpkg: %s: not a package folder\n", dir.c_str());
        return kExitProblems;
    }
    std::vector<Problem> problems;
    CheckPackage(dir, platform, model, &problems);
    PrintProblems(problems);
    return problems.empty() ? kExitOk : kExitProblems;
}

}  // namespace updpkg
