// Runs the staging of the root-filesystem archive, or the image-file list,
// as the update sequence would, for sandbox scenarios:
//   stage_rootfs stage DECOMPRESS EXTRACT_KIB PACKAGES_KIB INDEXDB_KIB UPDDIR VOLUME
//       -> exit 0 when UPDTStageRootfs succeeds, 1 when it fails; with
//          STAGE_IGNORE_SIGCHLD set in the environment, SIGCHLD is ignored
//          first, as a careless caller might
//   stage_rootfs patch-files SIZE
//       -> "COUNT NAME..." from a SIZE-byte buffer, exit 1 on failure, 4 when
//          something beyond the buffer was written
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "updater/common/context.h"
#include "updater/staging.h"

namespace {

int stage(char **argv) {
    PatchVersionInfo patch{};
    patch.extractSize = std::strtoll(argv[3], nullptr, 10);
    patch.packageExtractSize = std::strtoll(argv[4], nullptr, 10);
    patch.indexdbExtractSize = std::strtoll(argv[5], nullptr, 10);
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", argv[6]);
    std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", argv[7]);
    if (std::getenv("STAGE_IGNORE_SIGCHLD") != nullptr) signal(SIGCHLD, SIG_IGN);
    // The update sequence runs in the update directory.
    if (chdir(gszUpdateDir) != 0) return 3;
    return UPDTStageRootfs(std::atoi(argv[2]), &patch) == 0 ? 0 : 1;
}

int patch_files(const char *arg) {
    const size_t size = std::strtoul(arg, nullptr, 10);
    std::vector<char> buf(size + 1, 'X');
    int count = -1;
    if (system_patch_file_get(buf.data(), size, &count) != 0) return 1;
    std::printf("%d", count);
    for (int i = 0; i < count; ++i) std::printf(" %s", buf.data() + i * kPatchFileSlot);
    std::printf("\n");
    return buf[size] == 'X' ? 0 : 4;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 8 && std::strcmp(argv[1], "stage") == 0) return stage(argv);
    if (argc == 3 && std::strcmp(argv[1], "patch-files") == 0) return patch_files(argv[2]);
    return 2;
}
