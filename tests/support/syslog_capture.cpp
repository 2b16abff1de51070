// Replaces the C library's syslog for the test program (see the header).
#include "support/syslog_capture.h"

#include <syslog.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>

namespace {
// A function-local static is built on first use, so syslog calls made during static initialization
// still find the vector.
std::vector<xeto::test::SyslogLine> &lines() {
    static std::vector<xeto::test::SyslogLine> v;
    return v;
}

// Text longer than 4095 characters is cut short; LOG_PRI keeps only the priority bits and drops
// any facility ORed into `priority`.
void record(int priority, const char *fmt, va_list ap) {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    lines().push_back({LOG_PRI(priority), buf});
}
}  // namespace

extern "C" void syslog(int priority, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(priority, fmt, ap);
    va_end(ap);
}

extern "C" void vsyslog(int priority, const char *fmt, va_list ap) {
    record(priority, fmt, ap);
}

namespace xeto::test {

const std::vector<SyslogLine> &CapturedSyslog() {
    return lines();
}
void ClearSyslog() {
    lines().clear();
}

// For example, "updater_lib:123 text" gives p at the colon and q at the space, so it becomes
// "updater_lib:N text". Without a colon or digits, or without a space after them, the text is kept
// as logged.
std::vector<std::string> CapturedSyslogTexts() {
    std::vector<std::string> out;
    for (const SyslogLine &l : lines()) {
        // "unit:123 text" -> "unit:N text"
        const char *t = l.text.c_str();
        const char *p = t;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
        const char *digits = p + 1;
        const char *q = digits;
        while (*p == ':' && std::isdigit(static_cast<unsigned char>(*q))) ++q;
        if (p > t && *p == ':' && q > digits && *q == ' ') {
            out.push_back(std::string(t, p + 1) + "N" + q);
        } else {
            out.push_back(l.text);
        }
    }
    return out;
}

}  // namespace xeto::test
