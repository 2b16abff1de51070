// Fuzzes the readers of the version record: the package's "VERSION", the
// running system's record (the same file as its "VERSION" and its model
// file) and the migration's pre-upgrade record.
//
// Input: the file. Properties:
//  - each reader answers 0 or -1, and -1 comes with one of its own codes;
//  - a record read holds a build number other than 0, a version above 99
//    that is major * 100 + minor % 100, sizes in KiB whose byte counts fit
//    64 bits, and a model name that ends inside its field;
//  - the package record needs every key the system record needs, in the
//    same fields: where the package reader accepts the file, the system
//    reader and the migration's reader accept it too and read the same
//    numbers;
//  - an accepted package record written back as a plain record reads back
//    the same.
#include <sys/stat.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "updater/migration/libconfigupdate.h"
#include "updater/version.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

// A package directory and a system root, both below the scratch directory.
struct Dirs {
    std::string package, root;
};

const Dirs &MakeDirs() {
    static const Dirs dirs = [] {
        Dirs d{fuzz::ScratchDir() + "/package", fuzz::ScratchDir() + "/root"};
        FUZZ_CHECK(::mkdir(d.package.c_str(), 0755) == 0);
        FUZZ_CHECK(::mkdir(d.root.c_str(), 0755) == 0);
        FUZZ_CHECK(::mkdir((d.root + "/etc.defaults").c_str(), 0755) == 0);
        return d;
    }();
    return dirs;
}

void CheckPatch(const PatchVersionInfo &p) {
    FUZZ_CHECK(strnlen(p.szUnique, sizeof p.szUnique) < sizeof p.szUnique);
    FUZZ_CHECK(p.buildNumber != 0);
    FUZZ_CHECK(p.zpxVersion > 99);
    FUZZ_CHECK(p.zpxVersion == p.major * 100 + p.minor % 100);
    for (int64_t kib : {p.extractSize, p.packageExtractSize, p.indexdbExtractSize}) {
        FUZZ_CHECK(kib >= 0 && kib <= INT64_MAX / 1024);
    }
}

bool SamePatch(const PatchVersionInfo &a, const PatchVersionInfo &b) {
    return std::strcmp(a.szUnique, b.szUnique) == 0 && a.major == b.major && a.minor == b.minor &&
           a.buildPhase == b.buildPhase && a.buildNumber == b.buildNumber &&
           a.zpxVersion == b.zpxVersion && a.extractSize == b.extractSize &&
           a.packageExtractSize == b.packageExtractSize &&
           a.indexdbExtractSize == b.indexdbExtractSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const Dirs &dirs = MakeDirs();
    const std::string version = dirs.package + "/VERSION";
    fuzz::WriteFile(version, text);
    fuzz::WriteFile(dirs.root + "/etc.defaults/VERSION", text);
    fuzz::WriteFile(dirs.root + "/etc.defaults/xetoinfo.conf", text);

    PatchVersionInfo patch{};
    int patchErr = 0;
    const int patchRc = UPDTGetPatchVersion(dirs.package.c_str(), &patch, &patchErr);
    FUZZ_CHECK(patchRc == 0 || patchRc == -1);
    FUZZ_CHECK(patchRc == 0 ? patchErr == 0 : patchErr == 7 || patchErr == 9);

    SysVersionInfo sys{};
    int sysErr = 0;
    const int sysRc = UPDTGetSysVersion(dirs.root.c_str(), &sys, &sysErr);
    FUZZ_CHECK(sysRc == 0 || sysRc == -1);
    FUZZ_CHECK(sysRc == 0 ? sysErr == 0 : sysErr == 6 || sysErr == 8);
    if (sysRc == 0) {
        FUZZ_CHECK(strnlen(sys.szUnique, sizeof sys.szUnique) < sizeof sys.szUnique);
        FUZZ_CHECK(sys.buildNumber != 0);
        FUZZ_CHECK(sys.zpxVersion > 99 && sys.zpxVersion == sys.major * 100 + sys.minor % 100);
    }

    ConfigUpdateInfo orig{};
    const int origRc = ConfigUpdateGetOrigInfo(version.c_str(), "all", &orig);
    FUZZ_CHECK(origRc == 0 || origRc == -1);
    if (origRc == 0) {
        FUZZ_CHECK(orig.buildNumber != 0);
        FUZZ_CHECK(orig.eventCode == CONFIG_UPDATE_EVENT_ALL);
    }
    if (sysRc == 0) FUZZ_CHECK(origRc == 0 && orig.buildNumber == sys.buildNumber);
    if (patchRc != 0) return 0;

    CheckPatch(patch);
    FUZZ_CHECK(sysRc == 0);
    FUZZ_CHECK(std::strcmp(sys.szUnique, patch.szUnique) == 0);
    FUZZ_CHECK(sys.major == patch.major && sys.minor == patch.minor);
    FUZZ_CHECK(sys.buildPhase == patch.buildPhase && sys.buildNumber == patch.buildNumber);

    // The record written back plainly reads the same.
    char plain[512];
    const int n = std::snprintf(
        plain, sizeof plain,
        "unique=\"%s\"\nmajorversion=\"%" PRId32 "\"\nminorversion=\"%" PRId32
        "\"\nbuildphase=\"%" PRId32 "\"\nbuildnumber=\"%" PRId32 "\"\nextractsize=\"%" PRId64
        "\"\npackageextractsize=\"%" PRId64 "\"\nindexdbextractsize=\"%" PRId64 "\"\n",
        patch.szUnique, patch.major, patch.minor, patch.buildPhase, patch.buildNumber,
        patch.extractSize, patch.packageExtractSize, patch.indexdbExtractSize);
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) < sizeof plain);
    fuzz::WriteFile(version, plain);
    PatchVersionInfo again{};
    int againErr = 0;
    const int againRc = UPDTGetPatchVersion(dirs.package.c_str(), &again, &againErr);
    // A number is written back no wider than it was read ("+0012" as "12"),
    // so it fits its field again; a model name with a quote or a line break
    // in it is not written back as itself.
    if (std::strpbrk(patch.szUnique, "\"\n\r") != nullptr) return 0;
    FUZZ_CHECK(againRc == 0);
    FUZZ_CHECK(SamePatch(again, patch));
    return 0;
}
