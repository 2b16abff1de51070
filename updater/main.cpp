// Entry point of the updater: the start that every run shares, the command
// line, and the choice of exactly one run mode. The modes themselves live
// in their own units; main only routes and returns their result code.
#include <getopt.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "updater/common/context.h"
#include "updater/common/progress.h"
#include "updater/config_upgrade.h"
#include "updater/system_update.h"

namespace {

constexpr char kOptions[] = "hgxv:r:c:p:d:";

// The banner is a free text; it only has to identify the tool.
constexpr const char *kBanner[] = {
    "updater: system update and configuration migration tool",
    "",
};

constexpr const char *kUsage[] = {
    ("updater [-h] [[-g][-v vol][-x]] [[-c before_network_start|before_service_start][-p version "
     "file]] [-d vol]"),
    " -g: for group update",
    " -c: Do configuration upgrade",
    " -p: version file path for '-c' option ",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to XetoUpgrade.tar, default to mv hda1.tgz to XetoUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
};

void print_usage() {
    for (const char *line : kBanner) std::printf("%s\n", line);
    for (const char *line : kUsage) std::printf("%s\n", line);
    std::fflush(stdout);
}

// Copies an option argument into a fixed buffer. A value that does not fit
// is refused: cut, it would name another volume or directory.
template <size_t N>
[[nodiscard]] bool keep(char (&dst)[N], const char *src) {
    const int n = std::snprintf(dst, N, "%s", src);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// Logs a command line the updater does not take; the run ends with -1.
int invalid_option(int opt) {
    XETO_LOG_ERR("updater: invalid option [%c]", opt);
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    // Every command of the update is waited for. A SIGCHLD left ignored by
    // whoever started the updater would have the kernel reap them first, and
    // each would then count as not run at all, though it ran.
    std::signal(SIGCHLD, SIG_DFL);
    const int fUsbBoot = manutil_is_usb_boot();
    XETO_LOG_ERR("Start of the updater...");

    UPDTSetProgress('A', 0);
    UPDTLogTrim();
    UPDTLog("Start of the update...");

    static_assert(sizeof kDefaultVolume <= sizeof gszVolumePath);
    std::memcpy(gszVolumePath, kDefaultVolume, sizeof kDefaultVolume);
    char szEventName[64] = {};
    char szVersionFile[128] = {};
    bool fConfigUpgrade = false;
    bool fDiskCheck = false;
    int fDecompress = 0;
    int fRunR = 0;

    int opt;
    bool fits = true;
    while ((opt = getopt(argc, argv, kOptions)) != -1) {
        switch (opt) {
            case 'h':
                print_usage();
                return 0;
            case 'g':
                gUpdateContext.fGroupUpdate = 1;
                break;
            case 'x':
                fDecompress = 1;
                break;
            case 'v':
                fits = keep(gszVolumePath, optarg);
                break;
            case 'r':
                fRunR = 1;
                fits = keep(gszVolumePath, optarg);
                break;
            case 'c':
                fConfigUpgrade = true;
                fits = keep(szEventName, optarg);
                break;
            case 'p':
                fits = keep(szVersionFile, optarg);
                break;
            case 'd':
                fDiskCheck = true;
                fits = keep(gszVolumePath, optarg);
                break;
            default:
                return invalid_option(opt);
        }
        if (!fits) {
            XETO_LOG_ERR("updater: value of option [%c] too long", opt);
            print_usage();
            return -1;
        }
    }

    // A word left over ("before_service_start" without its "-c") is no
    // request for a full system update.
    if (optind < argc) return invalid_option('?');

    if (access(kInitrdPath, F_OK) != 0) gUpdateContext.fNetworkInstall = 1;

    if (fDiskCheck) return UPDTCheckSystemOnDisk(gszVolumePath, gUpdateContext.fNetworkInstall);
    if (fConfigUpgrade) return UPDTConfigUpgrade(szVersionFile, szEventName);

    const UpdateOptions options{argv[0], fUsbBoot, fRunR, fDecompress};
    return UPDTSystemUpdate(&options);
}
