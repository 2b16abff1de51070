// Version records and the upgrade rules. Both records are key-value files;
// every value must fit its fixed buffer (a build number of nine or more
// characters does not), and numbers are read with the C library's decimal
// conversion, so text that is not a number reads as 0 and makes the record
// invalid; so does a size that is negative or too large to compute with.
#include "updater/version.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/file.h"
#include "core/format.h"
#include "core/log.h"
#include "updater/capacity.h"
#include "updater/common/context.h"
#include "updater/common/message.h"
#include "updater/common/number.h"
#include "updater/common/progress.h"
#include "updater/root_partition.h"

namespace {

constexpr char kMsgZpx22[] = "Please upgrade to ZPX 2.2 first.";
constexpr char kMsgZpx40[] = "Please upgrade to ZPX 4.0 first.";
constexpr char kMsgSysVolume[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";

// A size in KiB as the package records it. Text that is not a number reads
// as 0; a negative size, or one whose byte count does not fit 64 bits, is no
// size at all (the capacity checks double it and add margins to it).
bool to_size(const char *text, int64_t *pValue) {
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < 0 || v > INT64_MAX / 1024) return false;
    *pValue = v;
    return true;
}

int32_t zpx_version(int32_t major, int32_t minor) {
    return major * 100 + minor % 100;
}

// A key read succeeds when the file opens, the key is there with a value
// and the value with its NUL fits `size` bytes. 'key=""' is an empty value
// and reads as ""; a bare 'key=' has no value and counts as absent.
bool read_key(const char *file, const char *key, char *buf, int size) {
    buf[0] = '\0';
    return CORAFileGetKeyValue(file, key, buf, size, 0) >= 1;
}

}  // namespace

int UPDTGetSysVersion(const char *root, SysVersionInfo *info, int *pErr) {
    if (root == nullptr || info == nullptr || pErr == nullptr) {
        XETO_LOG_ERR("bad parameters");
        return -1;
    }
    char path[128];
    char unique[33];
    if (!xeto::FormatInto(path, "%s/%s", root, kSysInfoDefaults) ||
        !read_key(path, "unique", unique, sizeof unique)) {
        XETO_LOG_ERR("fail to read company in %s", path);
        *pErr = 8;
        return -1;
    }

    char major[5], minor[5], phase[17], build[9];
    if (!xeto::FormatInto(path, "%s/%s", root, kSysVersionFile) ||
        !read_key(path, "majorversion", major, sizeof major)) {
        XETO_LOG_ERR("fail to read major version in %s", path);
        *pErr = 6;
        return -1;
    }
    if (!read_key(path, "minorversion", minor, sizeof minor)) {
        XETO_LOG_ERR("fail to read minor version in %s", path);
        *pErr = 6;
        return -1;
    }
    if (!read_key(path, "buildphase", phase, sizeof phase)) {
        XETO_LOG_ERR("fail to read buildphase in %s", path);
        *pErr = 6;
        return -1;
    }
    if (!read_key(path, "buildnumber", build, sizeof build)) {
        XETO_LOG_ERR("fail to read buildnumber in %s", path);
        *pErr = 6;
        return -1;
    }

    std::snprintf(info->szUnique, sizeof info->szUnique, "%s", unique);
    info->major = UPDTStrToInt32(major);
    info->minor = UPDTStrToInt32(minor);
    info->zpxVersion = zpx_version(info->major, info->minor);
    info->buildNumber = UPDTStrToInt32(build);
    info->buildPhase = UPDTStrToInt32(phase);
    if (info->buildNumber == 0 || info->zpxVersion <= 99) {
        XETO_LOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major,
                     minor);
        *pErr = 6;
        return -1;
    }
    return 0;
}

int UPDTGetPatchVersion(const char *dir, PatchVersionInfo *info, int *pErr) {
    if (dir == nullptr || info == nullptr || pErr == nullptr) {
        XETO_LOG_ERR("bad parameters");
        return -1;
    }
    char path[512];
    struct stat st;
    // Root reads any file, so test the owner-read bit itself: a VERSION the
    // packager did not make readable is not a finished package.
    if (!xeto::FormatInto(path, "%s/%s", dir, "VERSION") || stat(path, &st) != 0 ||
        st.st_size == 0 || (st.st_mode & (S_IFMT | S_IRUSR)) != (S_IFREG | S_IRUSR)) {
        XETO_LOG_ERR("the file [%s]", path);
        *pErr = 7;
        return -1;
    }

    char unique[33];
    if (!read_key(path, "unique", unique, sizeof unique)) {
        *pErr = 9;
        return -1;
    }
    char major[5], minor[5], phase[17], build[9], extract[128], pkgExtract[128], idxExtract[128];
    struct Key {
        const char *key;
        char *buf;
        int size;
        const char *failure;
    };
    const Key keys[] = {
        {"majorversion", major, sizeof major, "Fail to read new major version"},
        {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
        {"buildphase", phase, sizeof phase, "Fail to read new build phase"},
        {"buildnumber", build, sizeof build, "Fail to read new build number"},
        {"extractsize", extract, sizeof extract, "Fail to get patch size"},
        {"packageextractsize", pkgExtract, sizeof pkgExtract, "Fail to get package size"},
        {"indexdbextractsize", idxExtract, sizeof idxExtract, "Fail to get indexdb size"},
    };
    for (const Key &k : keys) {
        if (!read_key(path, k.key, k.buf, k.size)) {
            XETO_LOG_ERR("%s", k.failure);
            *pErr = 7;
            return -1;
        }
    }

    std::snprintf(info->szUnique, sizeof info->szUnique, "%s", unique);
    info->major = UPDTStrToInt32(major);
    info->minor = UPDTStrToInt32(minor);
    info->buildPhase = UPDTStrToInt32(phase);
    info->buildNumber = UPDTStrToInt32(build);
    info->zpxVersion = zpx_version(info->major, info->minor);
    const struct {
        const char *text;
        int64_t *value;
        const char *key;
    } sizes[] = {{extract, &info->extractSize, "extractsize"},
                 {pkgExtract, &info->packageExtractSize, "packageextractsize"},
                 {idxExtract, &info->indexdbExtractSize, "indexdbextractsize"}};
    for (const auto &size : sizes) {
        if (!to_size(size.text, size.value)) {
            XETO_LOG_ERR("bad %s of patch in [%s]: %s", size.key, path, size.text);
            *pErr = 7;
            return -1;
        }
    }
    if (info->buildNumber == 0 || info->zpxVersion <= 99) {
        XETO_LOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major,
                     minor);
        *pErr = 7;
        return -1;
    }
    return 0;
}

int UPDTCheckVersion(const SysVersionInfo *sys, const PatchVersionInfo *patch, int fSkipMinimum,
                     int fAllowEqual, int *pErr) {
    if (sys == nullptr || patch == nullptr || pErr == nullptr) {
        XETO_LOG_ERR("bad parameters");
        return -1;
    }
    if (sys->major <= 1 || patch->major <= 1) {
        XETO_LOG_ERR("orgMajorVersion=%d, patch version: %d", sys->major, patch->major);
        *pErr = 13;
        return -1;
    }
    if (!fSkipMinimum && sys->zpxVersion < 400) {
        XETO_LOG_ERR("orgZPXVersion=%d", sys->zpxVersion);
        UPDTSetMessage(sys->zpxVersion <= 200 ? kMsgZpx22 : kMsgZpx40);
        *pErr = 20;
        return -1;
    }
    const bool newer = fAllowEqual ? patch->buildNumber >= sys->buildNumber
                                   : patch->buildNumber > sys->buildNumber;
    XETO_LOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", sys->buildNumber, patch->buildNumber);
    if (!newer) {
        *pErr = 10;
        return -1;
    }
    char line[256];
    std::snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %d.%d.%d.%d",
                  sys->major, sys->minor, sys->buildPhase, sys->buildNumber, patch->major,
                  patch->minor, patch->buildPhase, patch->buildNumber);
    UPDTLog(line);
    return 0;
}

namespace {

int analyze(int fNetworkInstall, PatchVersionInfo *patch) {
    int err = 0;
    *patch = PatchVersionInfo{};
    if (UPDTGetPatchVersion(gszUpdateDir, patch, &err) != 0) return err;

    if (!IsSystemPartitionSufficient(patch->extractSize)) {
        UPDTSetMessage(kMsgSysVolume);
        return 16;
    }

    SysVersionInfo sys{};
    if (UPDTGetSysVersion("/", &sys, &err) != 0) return err;
    if (UPDTCheckVersion(&sys, patch, fNetworkInstall, 0, &err) != 0) return err;

    if (std::strncmp(sys.szUnique, patch->szUnique, 32) != 0) {
        XETO_LOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.szUnique, patch->szUnique);
        return 12;
    }
    if (CheckPackageSize(patch->packageExtractSize) != 0) return 16;
    if (!fNetworkInstall) return 0;

    // Network install: the disk may already hold a system that is newer.
    char dev[64];
    if (disk_sys_device_path_get(dev, sizeof dev) != 0 || MountRootPartition(dev) != 0) {
        XETO_LOG_ERR("fail to mount root partition at %s", kDiskRoot);
        return 5;
    }
    SysVersionInfo disk{};
    if (UPDTGetSysVersion(kDiskRoot, &disk, &err) != 0) return 0;
    if (UPDTCheckVersion(&disk, patch, fNetworkInstall, 1, &err) != 0) return err;
    return 0;
}

}  // namespace

int UPDTAnalyzePackage(int fNetworkInstall, PatchVersionInfo *patch) {
    if (patch == nullptr) {
        XETO_LOG_ERR("bad parameters");
        return 7;
    }
    const int rc = analyze(fNetworkInstall, patch);
    // Every return passes here: never leave the disk's root mounted.
    if (fNetworkInstall) (void)UmountRootPartition();
    return rc;
}
