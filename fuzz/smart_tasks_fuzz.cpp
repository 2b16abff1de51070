// Fuzzes the reader of the old disk self-test list and the disk path parser
// that names its tasks.
//
// Input: one line of the list (cut at its first NUL, as the line reader's C
// string is). Properties:
//  - an accepted line has blank-free disks and type of at most 15
//    characters, a mask in 1-127, an hour in 0-23 and a minute in 0-59, and
//    the line written back from them is accepted as the same test;
//  - the disks parse as a disk of a known kind or of none; a known disk has
//    a number, an expansion-unit disk a unit whose name can be had, and no
//    other disk an expansion-unit name.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../updater/migration/smart_tasks.h"
#include "fuzz_util.h"
#include "system/disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    line = line.substr(0, line.find('\0'));
    xeto::step::SmartLine s;
    if (!xeto::step::ParseSmartLine(line.c_str(), &s)) return 0;
    const size_t cbDisks = std::strlen(s.disks);
    const size_t cbType = std::strlen(s.type);
    FUZZ_CHECK(cbDisks > 0 && cbDisks <= 15 && cbType > 0 && cbType <= 15);
    FUZZ_CHECK(std::strpbrk(s.disks, " \t\n\r\v\f") == nullptr);
    FUZZ_CHECK(s.mask >= 1 && s.mask <= 127);
    FUZZ_CHECK(s.hour >= 0 && s.hour <= 23 && s.minute >= 0 && s.minute <= 59);

    char again[128];
    std::snprintf(again, sizeof again, "%s\t%s\t%x\t%d:%d\n", s.disks, s.type, s.mask, s.hour,
                  s.minute);
    xeto::step::SmartLine t;
    FUZZ_CHECK(xeto::step::ParseSmartLine(again, &t));
    FUZZ_CHECK(std::strcmp(s.disks, t.disks) == 0 && std::strcmp(s.type, t.type) == 0);
    FUZZ_CHECK(s.mask == t.mask && s.hour == t.hour && s.minute == t.minute);

    XETO_DISK_PATH disk{};
    FUZZ_CHECK(XETODiskPathParse(s.disks, &disk) == 0);
    char name[64];
    const bool named = XETOEunitNameGet(s.disks, name, sizeof name) == 0;
    switch (disk.kind) {
        case XETO_DISK_KIND_UNKNOWN:
            FUZZ_CHECK(disk.number == 0 && disk.unit == 0 && !named);
            break;
        case XETO_DISK_KIND_INTERNAL:
            FUZZ_CHECK(disk.number >= 1 && disk.number <= 26 && disk.unit == 0 && !named);
            break;
        case XETO_DISK_KIND_EUNIT:
            FUZZ_CHECK(disk.number >= 1 && disk.number <= 26 && disk.unit >= 1 && disk.unit <= 99);
            FUZZ_CHECK(named &&
                       std::strcmp(name, ("Expansion Unit " + std::to_string(disk.unit)).c_str()) ==
                           0);
            break;
        case XETO_DISK_KIND_ESATA:
            FUZZ_CHECK(disk.number >= 1 && disk.number <= 99 && disk.unit == 0 && !named);
            break;
        default:
            FUZZ_CHECK(false);
    }
    return 0;
}
