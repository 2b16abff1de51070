// Converting a 16 MiB binary event log (the largest ring older builds kept)
// into its text log, against a plain read of the same file in the same
// run. Goal: at least 50 MiB/s of input, and peak resident memory that does
// not grow with the log (the conversion streams it record by record): the
// counter peak_rss_growth_kib is the growth of the process's peak resident
// size over the conversions of a 1 MiB and a 16 MiB log.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DXETO_BUILD_BENCH=ON
//   cmake --build build-bench --target event_log_bench && build-bench/bench/event_log_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/migration/event_log.h"

namespace {

constexpr size_t kMiB = 1024 * 1024;

const std::string &Dir() {
    static const std::string dir = [] {
        const char *base = std::getenv("TMPDIR");
        std::string d = std::string(base != nullptr ? base : "/tmp") + "/eventlogbench.XXXXXX";
        if (::mkdtemp(d.data()) == nullptr) std::abort();
        return d;
    }();
    return dir;
}

void put16(std::string *s, uint32_t v) {
    s->push_back(static_cast<char>(v & 0xff));
    s->push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A catalogue of 64 sections of 32 events, as large as the appliance's.
const std::string &Catalogue() {
    static const std::string path = [] {
        const std::string p = Dir() + "/events";
        FILE *f = std::fopen(p.c_str(), "w");
        if (f == nullptr) std::abort();
        for (unsigned s = 0; s < 64; ++s) {
            std::fprintf(f, "[%X]\n", (s + 1) << 20);
            for (unsigned e = 0; e < 32; ++e) {
                std::fprintf(f, "\t%X=User [@1] changed the setting [@2] of [@3] (event %u)\n",
                             ((s + 1) << 20) | e, e);
            }
        }
        std::fclose(f);
        return p;
    }();
    return path;
}

// A wrapped ring log of about `cb` bytes, written record by record.
std::string RingLog(size_t cb) {
    const std::string p = Dir() + "/ring" + std::to_string(cb / kMiB);
    FILE *f = std::fopen(p.c_str(), "w");
    if (f == nullptr) std::abort();
    std::fseek(f, 16, SEEK_SET);
    size_t pos = 16;
    size_t next = 0;
    size_t oldest = 0;
    for (uint32_t i = 0; pos < cb; ++i) {
        const std::string text2 = "SYSTEM";
        const std::string args[4] = {"user" + std::to_string(i % 97),
                                     "volume" + std::to_string(i % 7),
                                     "share" + std::to_string(i % 13), ""};
        std::string tail = text2;
        for (const std::string &a : args) tail += a;
        std::string r;
        put16(&r, static_cast<uint32_t>(24 + tail.size()));
        put16(&r, i % 4);
        put32(&r, 1600000000u + i);
        put16(&r, 0);
        put16(&r, static_cast<uint32_t>(text2.size()));
        put32(&r, (((i / 32) % 64 + 1) << 20) | (i % 32));
        for (const std::string &a : args) put16(&r, static_cast<uint32_t>(a.size()));
        r += tail;
        std::fwrite(r.data(), 1, r.size(), f);
        pos += r.size();
        if (next != 0 && oldest == 0) oldest = pos;
        if (next == 0 && pos >= cb / 3) next = pos;  // the ring wrapped here
    }
    // The record at the wrap point is the stale one the writer was about
    // to overwrite: the oldest record is the one after it.
    std::string header("RINGLOG1", 8);
    put32(&header, static_cast<uint32_t>(oldest));
    put32(&header, static_cast<uint32_t>(next));
    std::fseek(f, 0, SEEK_SET);
    std::fwrite(header.data(), 1, header.size(), f);
    std::fclose(f);
    return p;
}

long PeakRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_ConvertRingLog(benchmark::State &state) {
    const size_t cb = static_cast<size_t>(state.range(0)) * kMiB;
    const std::string log = RingLog(cb);
    xeto::eventlog::Catalogue catalogue(Catalogue().c_str());
    const long before = PeakRssKiB();
    for (auto _ : state) {
        FILE *in = std::fopen(log.c_str(), "r");
        FILE *out = std::fopen("/dev/null", "w");
        setvbuf(in, nullptr, _IOFBF, 256 * 1024);
        setvbuf(out, nullptr, _IOFBF, 256 * 1024);
        const auto r = xeto::eventlog::ConvertRingLog(in, out, &catalogue);
        benchmark::DoNotOptimize(r.lines);
        std::fclose(in);
        std::fclose(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cb));
    state.counters["peak_rss_growth_kib"] = static_cast<double>(PeakRssKiB() - before);
}
BENCHMARK(BM_ConvertRingLog)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond);

// The baseline: the same file read in 64 KiB blocks.
void BM_PlainRead(benchmark::State &state) {
    const size_t cb = static_cast<size_t>(state.range(0)) * kMiB;
    const std::string log = RingLog(cb);
    static char block[64 * 1024];
    for (auto _ : state) {
        FILE *in = std::fopen(log.c_str(), "r");
        while (std::fread(block, 1, sizeof block, in) == sizeof block) {
        }
        std::fclose(in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * cb));
}
BENCHMARK(BM_PlainRead)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
