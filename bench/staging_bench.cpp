// Staging of the root-filesystem archive with -x against the bare
// decompression: UPDTStageRootfs runs xz in a child process and watches it,
// writing progress once a second; this measures what that watching costs on
// top of "xz -cd archive > target" run the same way through the shell. A
// staging that waited out whole seconds would show a ratio far above 1.
// (StageDecompress - StageWithoutArchive) / BareDecompress is the figure.
//
// Runs as root in a private mount namespace: /tmp is a private tmpfs that
// holds the update directory, the volume and the progress file, and
// "/bin/mkdir", "/bin/mount" and "/bin/umount" are no-op scripts there, so
// the image backup touches nothing of this machine (it stops at once, as
// "/tmpRoot" does not exist). Log lines are masked.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "updater/common/context.h"
#include "updater/staging.h"

namespace {

constexpr size_t kRawBytes = 4 << 20;

bool write_file(const std::string &path, const std::string &bytes, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return chmod(path.c_str(), mode) == 0;
}

// Private /tmp with the package and the volume; false when not possible.
bool setup() {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "size=256m") != 0) {
        return false;
    }
    if (mkdir("/tmp/upd", 0755) != 0 || mkdir("/tmp/vol", 0755) != 0) return false;
    if (!write_file("/tmp/noop", "#!/bin/sh\nexit 0\n", 0755)) return false;
    for (const char *prog : {"/usr/bin/mkdir", "/usr/bin/mount", "/usr/bin/umount"}) {
        if (mount("/tmp/noop", prog, nullptr, MS_BIND, nullptr) != 0) return false;
    }
    std::string raw(kRawBytes, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < raw.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Half noise, half text-like runs: something xz has work on.
        raw[i] = (i / 4096) % 2 ? static_cast<char>(x) : static_cast<char>('a' + x % 4);
    }
    if (!write_file("/tmp/raw", raw)) return false;
    if (std::system("/usr/bin/xz -c -3 /tmp/raw > /tmp/upd/hda1.tgz") != 0) return false;
    unlink("/tmp/raw");
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "/tmp/upd");
    std::snprintf(gszVolumePath, sizeof gszVolumePath, "/tmp/vol");
    setlogmask(LOG_MASK(LOG_EMERG));
    return chdir(gszUpdateDir) == 0;
}

void BM_StageDecompress(benchmark::State &state) {
    PatchVersionInfo patch{};
    patch.extractSize = kRawBytes / 1024;
    for (auto _ : state) {
        unlink("/tmp/vol/XetoUpgrade.tar");
        if (UPDTStageRootfs(1, &patch) != 0) state.SkipWithError("staging failed");
    }
}
BENCHMARK(BM_StageDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();

// The rest of the staging (the image backup's commands, the progress
// record) without an archive: subtract it to see the watching alone.
void BM_StageWithoutArchive(benchmark::State &state) {
    PatchVersionInfo patch{};
    rename("/tmp/upd/hda1.tgz", "/tmp/hda1.tgz");
    for (auto _ : state) {
        if (UPDTStageRootfs(1, &patch) != 0) state.SkipWithError("staging failed");
    }
    rename("/tmp/hda1.tgz", "/tmp/upd/hda1.tgz");
}
BENCHMARK(BM_StageWithoutArchive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareDecompress(benchmark::State &state) {
    for (auto _ : state) {
        unlink("/tmp/vol/XetoUpgrade.tar");
        if (std::system("/usr/bin/xz -cd /tmp/upd/hda1.tgz > /tmp/vol/XetoUpgrade.tar") != 0) {
            state.SkipWithError("xz failed");
        }
    }
}
BENCHMARK(BM_BareDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (!setup()) {
        std::fprintf(stderr, "staging_bench: needs root and a private mount namespace\n");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
