// Fuzzes the reader of the power schedule file.
//
// Input: a power schedule file. Properties:
//  - a list read never holds more entries than its capacity, and a smaller
//    capacity reads a prefix of the same entries;
//  - an entry that encodes as a task id decodes from it to the same entry.
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "sched/autopower.h"

namespace {
constexpr size_t kMaxInput = 1 << 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    for (int list : {XETO_POWER_LIST_ON, XETO_POWER_LIST_OFF}) {
        XETO_POWER_SCHED full[kPowerSchedMax];
        XETO_POWER_SCHED few[3];
        FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        if (f == nullptr) return 0;  // fmemopen refuses an empty buffer
        const int n = XETOAutoPowerConfRead(f, list, kPowerSchedMax, full);
        std::fclose(f);
        f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
        const int m = XETOAutoPowerConfRead(f, list, 3, few);
        std::fclose(f);
        FUZZ_CHECK(n <= kPowerSchedMax);
        FUZZ_CHECK((n < 0) == (m < 0));
        if (n < 0) continue;
        FUZZ_CHECK(m == (n < 3 ? n : 3));
        for (int i = 0; i < m; ++i) {
            FUZZ_CHECK(few[i].enabled == full[i].enabled && few[i].weekDays == full[i].weekDays &&
                       few[i].hour == full[i].hour && few[i].minute == full[i].minute);
        }
        for (int i = 0; i < n; ++i) {
            const long id = XETOAutoPowerTaskId(list, &full[i]);
            if (id < 0) continue;
            const long digit = (id / 10000000) % 10;
            FUZZ_CHECK(digit == (list == XETO_POWER_LIST_ON ? 6 : 8) + full[i].enabled);
            FUZZ_CHECK((id / 10000) % 1000 == full[i].weekDays);
            FUZZ_CHECK((id / 100) % 100 == full[i].hour);
            FUZZ_CHECK(id % 100 == full[i].minute);
        }
    }
    return 0;
}
