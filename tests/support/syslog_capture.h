// In-process capture of syslog(3) for unit tests. A test program that calls
// CapturedSyslog() links this unit, whose syslog/vsyslog replace the C
// library's for the whole program: library code under test then logs into
// memory instead of the machine's log, and tests match the lines exactly.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace xeto::test {

struct SyslogLine {
    int priority;  // LOG_ERR, LOG_DEBUG, ...
    std::string text;
    bool operator==(const SyslogLine &) const = default;
};

// Gtest prints a line as its priority and text.
inline void PrintTo(const SyslogLine &l, std::ostream *os) {
    *os << "{" << l.priority << ", \"" << l.text << "\"}";
}

// Lines logged since the last ClearSyslog(), oldest first.
const std::vector<SyslogLine> &CapturedSyslog();
void ClearSyslog();
// Texts only, with the "unit:line " prefix replaced by "unit:N " so tests do
// not depend on line numbers.
std::vector<std::string> CapturedSyslogTexts();

}  // namespace xeto::test
