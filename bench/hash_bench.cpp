// Throughput of the one-block string hash against std::unordered_map with
// std::string keys and values, on the same 10,000 keys in the same run.
//
// The keys look like the ones the appliance stores (section keys with a
// numeric suffix, values of a few to a few dozen bytes). "Set" builds the
// container from empty, rebuilds included; "Get" looks every key up in a
// full container, plus the same number of absent keys.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DXETO_BUILD_BENCH=ON
//   cmake --build build-bench --target hash_bench && build-bench/bench/hash_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/hash.h"

namespace {

constexpr int kKeys = 10000;

struct Data {
    std::vector<std::string> keys;
    std::vector<std::string> absent;
    std::vector<std::string> values;
};

const Data &data() {
    static const Data d = [] {
        static const char *const kStems[] = {"share_name_",  "run hour ", "ddns.provider.",
                                             "net.eth0.ip_", "task ",     "vpn_user_"};
        Data out;
        for (int i = 0; i < kKeys; ++i) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%s%d", kStems[i % 6], i);
            out.keys.emplace_back(buf);
            std::snprintf(buf, sizeof buf, "%s%d_x", kStems[(i + 3) % 6], i);
            out.absent.emplace_back(buf);
            out.values.emplace_back(std::string(4 + i % 29, static_cast<char>('a' + i % 26)));
        }
        return out;
    }();
    return d;
}

void BM_SzHashSet(benchmark::State &state) {
    const Data &d = data();
    for (auto _ : state) {
        SzHash *h = CORASzHashAlloc(1024);
        for (int i = 0; i < kKeys; ++i) {
            if (CORASzHashSetValue(&h, d.keys[i].c_str(), d.values[i].c_str()) < 0) {
                state.SkipWithError("CORASzHashSetValue failed");
                break;
            }
        }
        benchmark::DoNotOptimize(h);
        CORASzHashFree(h);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_StdMapSet(benchmark::State &state) {
    const Data &d = data();
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> m;
        for (int i = 0; i < kKeys; ++i) m[d.keys[i]] = d.values[i];
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations() * kKeys);
}

void BM_SzHashGet(benchmark::State &state) {
    const Data &d = data();
    SzHash *h = CORASzHashAlloc(1024);
    for (int i = 0; i < kKeys; ++i) {
        if (CORASzHashSetValue(&h, d.keys[i].c_str(), d.values[i].c_str()) < 0) {
            state.SkipWithError("CORASzHashSetValue failed");
            CORASzHashFree(h);
            return;
        }
    }
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            benchmark::DoNotOptimize(CORASzHashGetValue(h, d.keys[i].c_str()));
            benchmark::DoNotOptimize(CORASzHashGetValue(h, d.absent[i].c_str()));
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeys * 2);
    CORASzHashFree(h);
}

void BM_StdMapGet(benchmark::State &state) {
    const Data &d = data();
    std::unordered_map<std::string, std::string> m;
    for (int i = 0; i < kKeys; ++i) m[d.keys[i]] = d.values[i];
    for (auto _ : state) {
        for (int i = 0; i < kKeys; ++i) {
            // Callers hold C strings, so the map pays for building the key.
            auto it = m.find(d.keys[i].c_str());
            benchmark::DoNotOptimize(it == m.end() ? nullptr : it->second.c_str());
            auto miss = m.find(d.absent[i].c_str());
            benchmark::DoNotOptimize(miss == m.end() ? nullptr : miss->second.c_str());
        }
    }
    state.SetItemsProcessed(state.iterations() * kKeys * 2);
}

}  // namespace

BENCHMARK(BM_SzHashSet);
BENCHMARK(BM_StdMapSet);
BENCHMARK(BM_SzHashGet);
BENCHMARK(BM_StdMapGet);
BENCHMARK_MAIN();
