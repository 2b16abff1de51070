// Cost of the key read on a system configuration file of 2,000 lines
// against the plainest possible scan of the same file in the same run: open,
// fgets every line into a fixed buffer, compare its start with "key=",
// close. The key read adds what the plain scan lacks (comment columns,
// trimming, quotes, lines of any length); the goal is to stay within 1.5x
// of the plain scan.
//
// Each is measured for a key near the end of the file (the whole file is
// read) and for an absent key.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DXETO_BUILD_BENCH=ON
//   cmake --build build-bench --target kv_bench && build-bench/bench/kv_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/file.h"

namespace {

constexpr int kLines = 2000;
constexpr char kLastKey[] = "setting_1999";
constexpr char kAbsentKey[] = "no_such_setting";

// A file that looks like the appliance's settings: mostly key="value"
// lines, some comments and blank lines, a few unquoted values.
const std::string &ConfigFile() {
    static const std::string path = [] {
        const char *base = std::getenv("TMPDIR");
        std::string dir = std::string(base != nullptr ? base : "/tmp") + "/kvbench.XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) std::abort();
        std::string file = dir + "/xetoinfo.conf";
        FILE *f = std::fopen(file.c_str(), "w");
        if (f == nullptr) std::abort();
        for (int i = 0; i < kLines; ++i) {
            if (i % 50 == 0) {
                std::fprintf(f, "# section %d of the settings\n", i / 50);
            } else if (i % 97 == 0) {
                std::fputc('\n', f);
            } else if (i % 7 == 0) {
                std::fprintf(f, "setting_%d=%d\n", i, i * 13);
            } else {
                std::fprintf(f, "setting_%d=\"value of setting %d, %.*s\"\n", i, i, i % 40,
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN");
            }
        }
        std::fprintf(f, "%s=\"the last one\"\n", kLastKey);
        std::fclose(f);
        std::atexit([] {
            std::string d = ConfigFile();
            ::unlink(d.c_str());
            ::rmdir(d.substr(0, d.rfind('/')).c_str());
        });
        return file;
    }();
    return path;
}

// The baseline: one fgets-and-compare pass. Returns whether the key's line
// was found (the value is not even extracted).
bool PlainScan(const char *file, const char *key) {
    FILE *f = std::fopen(file, "r");
    if (f == nullptr) return false;
    const size_t len = std::strlen(key);
    char line[4096];
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, len) == 0 && line[len] == '=') {
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

void BM_PlainScan(benchmark::State &state, const char *key) {
    const std::string &file = ConfigFile();
    for (auto _ : state) benchmark::DoNotOptimize(PlainScan(file.c_str(), key));
}

void BM_GetKeyValue(benchmark::State &state, const char *key) {
    const std::string &file = ConfigFile();
    char value[512];
    for (auto _ : state) {
        const int rc = CORAFileGetKeyValue(file.c_str(), key, value, sizeof value, 0);
        if (rc < 0) {
            state.SkipWithError("CORAFileGetKeyValue failed");
            break;
        }
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(value);
    }
}

BENCHMARK_CAPTURE(BM_PlainScan, last_key, kLastKey);
BENCHMARK_CAPTURE(BM_GetKeyValue, last_key, kLastKey);
BENCHMARK_CAPTURE(BM_PlainScan, absent_key, kAbsentKey);
BENCHMARK_CAPTURE(BM_GetKeyValue, absent_key, kAbsentKey);

}  // namespace

BENCHMARK_MAIN();
