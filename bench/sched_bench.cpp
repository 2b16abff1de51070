// Task store and crontab throughput for stores of 100, 1,000 and 10,000
// tasks, against the floor of the same run: writing the store's bytes to
// its two copies by plain safe replacement, which every save must do.
//
//   load    enumerate the store into records (text form, Base64, trigger time)
//   sort    sort the list by name, alternately ascending and descending
//   save    a full save of one task: store copies replaced, then the crontab
//           regenerated from the whole store (enumerate, sort by id, write)
//   crontab the crontab regeneration alone, for a loaded list
//   floor   the store's bytes written to both copies, nothing else
//
// The goal is a full save of 1,000 tasks under 50 ms and linear growth.
// Runs as root: the program works in a private mount namespace with empty
// "/tmp", "/etc" and "/run" and a writable overlay of "/usr", so the real
// paths of the appliance are used without touching this machine.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DXETO_BUILD_BENCH=ON
//   cmake --build build-bench --target sched_bench && build-bench/bench/sched_bench
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/file_whole.h"
#include "sched/sched.h"
#include "sched/store.h"

namespace {

bool private_appliance() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        return false;
    }
    for (const char *d : {"/tmp", "/etc", "/run"}) {
        if (mount("tmpfs", d, "tmpfs", 0, "size=512m") != 0) return false;
    }
    mkdir("/run/.usr", 0755);
    mkdir("/run/.usr/upper", 0755);
    mkdir("/run/.usr/work", 0755);
    if (mount("overlay", "/usr", "overlay", 0,
              "lowerdir=/usr,upperdir=/run/.usr/upper,workdir=/run/.usr/work") != 0) {
        return false;
    }
    mkdir("/usr/xeto", 0755);
    mkdir("/usr/xeto/etc", 0755);
    return true;
}

// A store of n enabled daily tasks with ids 1..n.
std::string make_store(int n) {
    std::string s;
    for (int id = 1; id <= n; ++id) {
        const std::string i = std::to_string(id);
        s += "[" + i + "]\nid=" + i + "\ncan edit owner=1\ncan edit name=1\nlistable=1\n" +
             "can run from ui=1\ncan delete from ui=1\ncan edit from ui=1\n" +
             "can run app same time=1\ncan run task same time=0\nsimple edit form=0\nowner=0\n" +
             "start year=2026\nstart month=1\nstart day=1\nrun hour=" + std::to_string(id % 24) +
             "\nrun min=" + std::to_string(id % 60) + "\nrepeat hour=0\nlast work hour=0\n" +
             "name=Backup of share " + i + "\nedit form=\n" +
             "edit dialog=XETO.VNP.TaskScheduler.EditDialog\napp=XETO.Backup\n" +
             "app name=#backup:app_name#\napp args={\"task\":" + i + "}\naction=#backup:run#\n" +
             "week=1111111\ncmd=L3Vzci9iaW4vYmFja3VwIC0tdGFzayAx\nstate=enabled\ntype=daily\n";
    }
    return s;
}

void setup(int n) {
    const std::string store = make_store(n);
    if (xeto::ReplaceWholeFile(kSchedTaskStore, store) != 0 ||
        xeto::ReplaceWholeFile(kSchedTaskStorePersist, store) != 0 ||
        xeto::ReplaceWholeFile("/etc/crontab", "SHELL=/bin/sh\n") != 0) {
        std::abort();
    }
}

void BM_Load(benchmark::State &state) {
    setup(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        XETO_SCHED_TASK *list = nullptr;
        if (XETOSchedStoreEnum(&list, nullptr) != state.range(0)) state.SkipWithError("load");
        XETOSchedTaskListFree(&list);
    }
    state.SetComplexityN(state.range(0));
}

void BM_Sort(benchmark::State &state) {
    setup(static_cast<int>(state.range(0)));
    XETO_SCHED_TASK *list = nullptr;
    if (XETOSchedStoreEnum(&list, nullptr) < 0) state.SkipWithError("load");
    int order = 1;
    for (auto _ : state) {
        if (XETOSchedTaskListSort(&list, "name", order) != 0) state.SkipWithError("sort");
        order = 1 - order;
    }
    XETOSchedTaskListFree(&list);
    state.SetComplexityN(state.range(0));
}

void BM_Save(benchmark::State &state) {
    setup(static_cast<int>(state.range(0)));
    XETO_SCHED_TASK *t = XETOSchedTaskAlloc();
    if (t == nullptr || XETOSchedTaskLoad(1, t) != 0) state.SkipWithError("load task 1");
    unsigned hour = 0;
    for (auto _ : state) {
        XETOSchedTaskSetRunHour(t, hour++ % 24);
        if (XETOSchedTaskSave(t) != 0) state.SkipWithError("save");
    }
    XETOSchedTaskFree(t);
    state.SetComplexityN(state.range(0));
}

void BM_Crontab(benchmark::State &state) {
    setup(static_cast<int>(state.range(0)));
    XETO_SCHED_TASK *list = nullptr;
    if (XETOSchedStoreEnum(&list, nullptr) < 0 || XETOSchedTaskListSort(&list, "id", 1) != 0) {
        state.SkipWithError("load");
    }
    for (auto _ : state) {
        if (XETOSchedCrontabWriteTasks(list) != 0) state.SkipWithError("crontab");
    }
    XETOSchedTaskListFree(&list);
    state.SetComplexityN(state.range(0));
}

void BM_Floor(benchmark::State &state) {
    const std::string store = make_store(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (xeto::ReplaceWholeFile(kSchedTaskStorePersist, store) != 0 ||
            xeto::ReplaceWholeFile(kSchedTaskStore, store) != 0) {
            state.SkipWithError("floor");
        }
    }
    state.SetComplexityN(state.range(0));
}

#define SIZES ->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity()
BENCHMARK(BM_Load) SIZES;
BENCHMARK(BM_Sort) SIZES;
BENCHMARK(BM_Save) SIZES;
BENCHMARK(BM_Crontab) SIZES;
BENCHMARK(BM_Floor) SIZES;

}  // namespace

int main(int argc, char **argv) {
    if (!private_appliance()) {
        std::fprintf(stderr, "sched_bench: needs root for a private mount namespace (%s)\n",
                     std::strerror(errno));
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
