// The disk self-test list of older builds, "/usr/xeto/etc/smarttasks.info":
// one test per line, tab-separated: the disks, the test type ("quick" or
// another word), the week-day mask in hexadecimal (bit d for day d, Sunday
// first) and the time as hour:minute.
#pragma once

namespace xeto::step {

struct SmartLine {
    char disks[16];  // at most 15 characters, no blanks
    char type[16];
    unsigned mask;  // 1-127
    int hour;       // 0-23
    int minute;     // 0-59
};

// Splits one line (its line feed optional) into *out. False when the line
// is not a self-test: fields missing, trailing text, a mask outside 1-127,
// an hour or minute out of range.
[[nodiscard]] bool ParseSmartLine(const char *line, SmartLine *out);

}  // namespace xeto::step
