// Fuzzes the task store's section reading and the record's text form.
//
// Input: a task store file. Properties:
//  - the one-pass reader sees exactly the sections that reading each one
//    by name sees (names in order, duplicates included, same entries);
//  - a section that makes a task (text form to record) gives a record
//    whose text form makes the same record again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/file.h"
#include "core/file_whole.h"
#include "core/hash.h"
#include "core/list.h"
#include "fuzz_util.h"
#include "sched/backend.h"
#include "sched/sched.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

std::map<std::string, std::string> HashEntries(const SzHash *h) {
    std::map<std::string, std::string> out;
    for (int slot = 0; slot < CORASzHashSlotCount(h); ++slot) {
        const char *k = CORASzHashSlotKey(h, slot);
        if (k != nullptr) out[k] = CORASzHashSlotValue(h, slot);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    const std::string path = fuzz::ScratchDir() + "/store";
    fuzz::WriteFile(path, std::string_view(reinterpret_cast<const char *>(data), size));

    std::vector<xeto::FileSection> sections;
    FILE *f = std::fopen(path.c_str(), "r");
    FUZZ_CHECK(f != nullptr);
    const bool ok = xeto::ReadAllSections(f, &sections);
    std::fclose(f);

    SzList *names = CORASzListAlloc(1024);
    const int n = CORAFileEnumSection(path.c_str(), &names);
    FUZZ_CHECK(ok == (n >= 0));
    if (!ok) {
        CORASzListFree(names);
        return 0;
    }
    FUZZ_CHECK(static_cast<size_t>(n) == sections.size());
    auto *task = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
    auto *again = static_cast<XETO_SCHED_TASK *>(std::calloc(1, sizeof(XETO_SCHED_TASK)));
    for (int i = 0; i < n; ++i) {
        const xeto::FileSection &s = sections[static_cast<size_t>(i)];
        FUZZ_CHECK(s.name == CORASzListGet(names, i));
        SzHash *byName = CORASzHashAlloc(1024);
        FUZZ_CHECK(CORAFileGetSection(path.c_str(), s.name.c_str(), &byName) >= 0);
        SzHash *onePass = CORASzHashAlloc(1024);
        for (const auto &[k, v] : s.entries) {
            FUZZ_CHECK(CORASzHashSetValue(&onePass, k.c_str(), v.c_str()) >= 0);
        }
        FUZZ_CHECK(HashEntries(byName) == HashEntries(onePass));
        std::memset(task, 0, sizeof *task);
        if (XETOSchedTaskFromHash(task, onePass) == 0) {
            SzHash *text = CORASzHashAlloc(1024);
            FUZZ_CHECK(XETOSchedTaskToHash(&text, task) == 0);
            std::memset(again, 0, sizeof *again);
            FUZZ_CHECK(XETOSchedTaskFromHash(again, text) == 0);
            // Line feeds of values become spaces in the text form.
            for (char *p = task->szName; *p != '\0'; ++p) {
                if (*p == '\n') *p = ' ';
            }
            FUZZ_CHECK(std::strcmp(again->szName, task->szName) == 0);
            FUZZ_CHECK(std::strcmp(again->szCmd, task->szCmd) == 0);
            FUZZ_CHECK(again->id == task->id && again->owner == task->owner &&
                       again->state == task->state && again->type == task->type);
            CORASzHashFree(text);
        }
        CORASzHashFree(byName);
        CORASzHashFree(onePass);
    }
    std::free(task);
    std::free(again);
    CORASzListFree(names);
    return 0;
}
