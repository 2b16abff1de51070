// updpkg create: a package directory from a description file or options,
// with the file names the updater reads, "hda1.tgz" compressed with xz, the
// VERSION record with the extract sizes in the capacity checks' units (KiB),
// and "checksum.xeto" for the boot-partition platform. The result is read
// back with the updater's own VERSION reader and checked like `check` does;
// a package that would not pass is reported, with status 1.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "updater/boot_cksum_verify.h"
#include "updater/flash/patch_info.h"
#include "updater/version.h"
#include "updpkg.h"

namespace updpkg {

namespace {

// What the package is made of: from the options and the description file.
struct Recipe {
    // Later options overwrite earlier ones, except `images`, which accumulates in the order given.
    Platform platform = Platform::kJunior;
    std::string unique, major, minor, phase, build;
    std::vector<std::pair<std::string, std::string>> images;  // name, file
    std::string rootfs, packages, indexdb, bootLoader, bootLoaderScript, updater, tar;
};

// Shared by getopt_long and the description reader, so every long option taking a value, except
// "description", is also a valid key in a description file.
const option kOptions[] = {
    {"description", required_argument, nullptr, 'd'},
    {"platform", required_argument, nullptr, 'p'},
    {"unique", required_argument, nullptr, 'u'},
    {"major", required_argument, nullptr, 'M'},
    {"minor", required_argument, nullptr, 'm'},
    {"phase", required_argument, nullptr, 'P'},
    {"build", required_argument, nullptr, 'b'},
    {"image", required_argument, nullptr, 'i'},
    {"rootfs", required_argument, nullptr, 'r'},
    {"packages", required_argument, nullptr, 'k'},
    {"indexdb", required_argument, nullptr, 'x'},
    {"boot-loader", required_argument, nullptr, 'l'},
    {"boot-loader-script", required_argument, nullptr, 's'},
    {"updater", required_argument, nullptr, 'U'},
    {"tar", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {nullptr, 0, nullptr, 0},
};

// Returns false so a caller can write `return fail(...)` or `ok || fail(...)`.
bool fail(const std::string &text) {
    std::fprintf(stderr, "updpkg: %s\n", text.c_str());
    return false;
}

// A path of a description file is relative to the file's folder.
std::string resolve(const std::string &base, const std::string &path) {
    // Command-line values come with an empty base and stay as given. From a file in folder "pkg",
    // "img/kernel" becomes "pkg/img/kernel"; an absolute path is kept.
    if (base.empty() || path.empty() || path[0] == '/') return path;
    return base + "/" + path;
}

// Declared ahead because reading a description and applying an option call each other.
bool apply(Recipe *recipe, int opt, const std::string &value, const std::string &base);

// Reads "name=value" lines (value optionally in double quotes).
bool read_description(Recipe *recipe, const std::string &path) {
    std::ifstream in(path);
    if (!in) return fail("cannot read " + path);
    const size_t slash = path.rfind('/');
    // A path without a slash has the current folder as its base.
    const std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        const size_t eq = line.find('=');
        // Without '=' the name runs to the end of the line; the line is then rejected below.
        std::string name = line.substr(first, eq == std::string::npos ? eq : eq - first);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
        // Quotes are stripped only when the value both begins and ends with one, e.g.
        // `unique="ABC"` gives ABC; trailing blanks and a carriage return are cut first.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        const option *o = kOptions;
        while (o->name != nullptr && (name != o->name || o->has_arg != required_argument)) ++o;
        // Nesting "description" inside a description file is refused, as are lines without '=' or
        // with an unknown name.
        if (eq == std::string::npos || o->name == nullptr || o->val == 'd') {
            return fail(path + ":" + std::to_string(n) + ": not an option: " + line);
        }
        // The file's folder is passed so relative paths in it resolve against that folder.
        if (!apply(recipe, o->val, value, base)) return false;
    }
    return true;
}

// Returns false for an option it does not know; `-d` reads its file at its place among the
// options, so options after it override its values.
bool apply(Recipe *recipe, int opt, const std::string &value, const std::string &base) {
    switch (opt) {
        case 'd':
            return read_description(recipe, value);
        case 'p':
            if (!ParsePlatform(value, &recipe->platform)) return fail("unknown platform " + value);
            return true;
        case 'u':
            recipe->unique = value;
            return true;
        case 'M':
            recipe->major = value;
            return true;
        case 'm':
            recipe->minor = value;
            return true;
        case 'P':
            recipe->phase = value;
            return true;
        case 'b':
            recipe->build = value;
            return true;
        case 'i': {
            const size_t eq = value.find('=');
            // The file part may be empty; copying then fails in build.
            if (eq == std::string::npos || eq == 0) return fail("--image wants NAME=FILE");
            recipe->images.push_back({value.substr(0, eq), resolve(base, value.substr(eq + 1))});
            return true;
        }
        case 'r':
            recipe->rootfs = resolve(base, value);
            return true;
        case 'k':
            recipe->packages = resolve(base, value);
            return true;
        case 'x':
            recipe->indexdb = resolve(base, value);
            return true;
        case 'l':
            recipe->bootLoader = resolve(base, value);
            return true;
        case 's':
            recipe->bootLoaderScript = resolve(base, value);
            return true;
        case 'U':
            recipe->updater = resolve(base, value);
            return true;
        case 't':
            recipe->tar = resolve(base, value);
            return true;
    }
    return false;
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The source must be a regular file (stat follows links), and the copy's mode is set to `mode`
// whatever the source's mode was.
bool copy_file(const std::string &from, const std::string &to, mode_t mode) {
    struct stat st;
    if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return fail(from + ": not a readable file");
    }
    if (!Run({"cp", "--", from, to}) || chmod(to.c_str(), mode) != 0) {
        return fail("cannot copy " + from + " to " + to);
    }
    return true;
}

// The first bytes of a file, to tell archives apart.
std::string magic(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    char buf[6] = {};
    in.read(buf, sizeof buf);
    // Files shorter than six bytes give fewer bytes, so they never match a six-byte signature.
    return std::string(buf, static_cast<size_t>(in.gcount()));
}

// "hda1.tgz" from a tree or an archive; *pTarBytes what it unpacks to.
bool make_root_archive(const std::string &from, const std::string &out, int64_t *pTarBytes) {
    const std::string target = out + "/" + kRootArchive;
    const std::string tar = out + "/.hda1.tar";
    bool ok = false;
    if (is_dir(from)) {
        ok = Run({kTarProgram, "--numeric-owner", "-C", from, "-cf", tar, "."});
    } else if (magic(from) == std::string("\xFD"
                                          "7zXZ\0",
                                          6)) {
        // Already what the staging feeds to xz: shipped as it is.
        if (!copy_file(from, target, 0644)) return false;
        *pTarBytes = UnpackedBytes(target, false);
        if (*pTarBytes < 0) return fail(from + ": does not decompress with xz");
        return true;
    } else if (magic(from).rfind("\x1F\x8B", 0) == 0) {
        // Run's further arguments name the input and output files: here no input, and the
        // decompressed stream goes to the temporary tar.
        ok = Run({"gzip", "-dc", "--", from}, "", tar);
    } else {
        ok = Run({"cp", "--", from, tar});
    }
    struct stat st;
    if (!ok || stat(tar.c_str(), &st) != 0) {
        // The partial temporary file is removed before failing.
        unlink(tar.c_str());
        return fail("cannot archive " + from);
    }
    *pTarBytes = st.st_size;
    // Preset 6 needs 9 MiB to decompress on the appliance; CRC32 is the
    // check every xz decoder knows.
    ok = Run({kXzProgram, "-z", "-6", "--check=crc32", "-T1", "-c"}, tar, target);
    // The temporary tar goes whether or not xz succeeded; a partial archive is removed with the
    // whole folder by Create.
    unlink(tar.c_str());
    return ok || fail("cannot compress " + from + " with xz");
}

bool write_version(const Recipe &recipe, const std::string &out, int64_t extract, int64_t packages,
                   int64_t indexdb) {
    const std::pair<const char *, std::string> keys[] = {
        {"unique", recipe.unique},
        {"majorversion", recipe.major},
        {"minorversion", recipe.minor},
        {"buildphase", recipe.phase},
        {"buildnumber", recipe.build},
        {"extractsize", std::to_string(extract)},
        {"packageextractsize", std::to_string(packages)},
        {"indexdbextractsize", std::to_string(indexdb)},
    };
    std::string text;
    for (const auto &[key, value] : keys) {
        // A value with a quote or line break could not sit inside the double quotes, so it is
        // refused; an empty value is written as "".
        if (value.find_first_of("\"\n") != std::string::npos) {
            return fail(std::string("the value of ") + key + " holds a quote or a line break");
        }
        text += std::string(key) + "=\"" + value + "\"\n";
    }
    std::ofstream f(out + "/" + kVersionFile);
    f << text;
    f.close();
    // Checking after close also catches errors from flushing the buffered text.
    return f.good() || fail("cannot write " + out + "/" + kVersionFile);
}

// Copies the images, the boot-loader files and the updater, builds the root archive, copies
// packages and index, then writes VERSION and, for the boot-partition platform, the checksum file.
// A part not given leaves its size at 0, and VERSION records 0 KiB for it.
bool build(const Recipe &recipe, const std::string &out) {
    const std::vector<std::string> known = KnownImages(recipe.platform);
    std::vector<std::string> shipped;
    for (const auto &[name, file] : recipe.images) {
        if (!copy_file(file, out + "/" + name, 0644)) return false;
        shipped.push_back(name);
    }
    if (!recipe.bootLoader.empty() &&
        !copy_file(recipe.bootLoader, out + "/" + kBootLoaderFile, 0644)) {
        return false;
    }
    if (!recipe.bootLoaderScript.empty() &&
        !copy_file(recipe.bootLoaderScript, out + "/" + kBootLoaderScript, 0755)) {
        return false;
    }
    if (!recipe.updater.empty() && !copy_file(recipe.updater, out + "/" + kUpdaterFile, 0755))
        return false;

    int64_t tarBytes = 0, packageBytes = 0, indexBytes = 0;
    if (!recipe.rootfs.empty() && !make_root_archive(recipe.rootfs, out, &tarBytes)) return false;
    if (!recipe.packages.empty()) {
        if (!is_dir(recipe.packages)) return fail(recipe.packages + ": not a folder");
        if (!Run({"cp", "-R", "--", recipe.packages, out + "/" + kPackagesDir})) {
            return fail("cannot copy " + recipe.packages);
        }
        // Measured on the copy, which is what the package holds.
        packageBytes = static_cast<int64_t>(TreeBytes(out + "/" + kPackagesDir));
    }
    if (!recipe.indexdb.empty()) {
        const std::string target = out + "/" + kIndexDb;
        if (!copy_file(recipe.indexdb, target, 0644)) return false;
        indexBytes = UnpackedBytes(target, true);
        struct stat st;
        // An index that cannot be unpacked is recorded with its raw size.
        if (indexBytes < 0 && stat(target.c_str(), &st) == 0) indexBytes = st.st_size;
    }
    if (!write_version(recipe, out, KiB(static_cast<uint64_t>(tarBytes)),
                       KiB(static_cast<uint64_t>(packageBytes)),
                       KiB(static_cast<uint64_t>(indexBytes)))) {
        return false;
    }

    if (recipe.platform == Platform::kBootPartition) {
        // The lines the boot-partition patch copies, in the order of its
        // table; no trailer, as the patch writes its own file.
        std::vector<const char *> names;
        // `names` keeps pointers into the strings of `known`, which live until build returns and
        // so remain valid through WriteFile.
        for (const std::string &k : known) {
            for (const std::string &s : shipped) {
                if (s == k) names.push_back(k.c_str());
            }
        }
        char why[512];
        const std::string output = out + "/" + kCksumFileName;
        if (!xeto::cksum::WriteFile(out.c_str(), output.c_str(), names.data(), names.size(), false,
                                    why, sizeof why)) {
            return fail(why);
        }
    }
    return true;
}

}  // namespace

// Options go through apply with an empty base, so paths on the command line are used as given.
int Create(int argc, char **argv) {
    Recipe recipe;
    optind = 1;
    int opt;
    while ((opt = getopt_long(argc, argv, "v", kOptions, nullptr)) != -1) {
        if (opt == 'v') {
            SetVerbose(true);
            continue;
        }
        // getopt_long has already printed why the option was refused.
        if (opt == '?') return kExitUsage;
        if (!apply(&recipe, opt, optarg, "")) {
            // A description file that cannot be read is a failure; a bad
            // option value a usage error.
            return opt == 'd' ? kExitProblems : kExitUsage;
        }
    }
    if (optind + 1 != argc) {
        std::fprintf(stderr, "updpkg: create wants one OUTDIR (see updpkg --help)\n");
        return kExitUsage;
    }
    const std::vector<std::string> known = KnownImages(recipe.platform);
    for (const auto &image : recipe.images) {
        bool ok = false;
        // The boot loader has its own option, so `--image` refuses its name, as well as any name
        // outside the platform's table.
        for (const std::string &k : known) ok = ok || (k == image.first && k != kBootLoaderFile);
        if (!ok) {
            std::fprintf(stderr, "updpkg: --image %s: not a boot image of the %s platform\n",
                         image.first.c_str(), PlatformName(recipe.platform));
            return kExitUsage;
        }
    }
    const std::string out = argv[optind];
    // mkdir fails on an existing path, so the removals below only ever delete a folder this call
    // created.
    if (mkdir(out.c_str(), 0755) != 0) {
        std::fprintf(stderr, "updpkg: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
        return kExitProblems;
    }
    // A half-made package is no package: nothing is left of it.
    if (!build(recipe, out)) {
        Run({"rm", "-rf", "--", out});
        return kExitProblems;
    }

    std::vector<Problem> problems;
    // No model is given, so only the package's own consistency is checked.
    CheckPackage(out, recipe.platform, "", &problems);
    if (!problems.empty()) {
        // Nor of one the updater would refuse.
        PrintProblems(problems);
        Run({"rm", "-rf", "--", out});
        return kExitProblems;
    }
    // The tar is written only after the package passed; when tar fails, the package folder is
    // kept.
    if (!recipe.tar.empty() &&
        !Run({kTarProgram, "--numeric-owner", "-C", out, "-cf", recipe.tar, "."})) {
        std::fprintf(stderr, "updpkg: cannot write %s\n", recipe.tar.c_str());
        return kExitProblems;
    }
    return kExitOk;
}

}  // namespace updpkg
