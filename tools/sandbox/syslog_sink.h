// The appliance's /dev/log: a datagram socket served by the launcher from a
// thread outside the sandbox's process tree, writing each message to a
// capture file as "<severity>\t<text>\n".
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "core/raii.h"

namespace sandbox {

// Turns one datagram as syslog(3) or logger(1) send it into a capture line
// (without the newline): the severity (0-7), a tab, and the text after the
// "<PRI>timestamp tag[pid]: " header. Trailing newlines are dropped; a line
// feed or carriage return inside the text is written as "#012" / "#015".
std::string FormatSyslogLine(std::string_view datagram);

class SyslogSink {
  public:
    SyslogSink() = default;
    SyslogSink(const SyslogSink &) = delete;
    SyslogSink &operator=(const SyslogSink &) = delete;
    ~SyslogSink() { Stop(); }

    // Binds a datagram socket at `socketPath` (mode 0666) and starts serving
    // it; messages go to `captureFile` (created or emptied), or nowhere when
    // it is empty. False with a one-line reason on failure.
    bool Start(const std::string &socketPath, const std::string &captureFile, std::string *error);

    // Reads every message still queued, then stops the thread. Safe to call
    // twice or without Start.
    void Stop();

  private:
    void Serve();

    xeto::UniqueFd sock_;
    xeto::UniqueFd stop_;  // eventfd: tells the thread to drain and end
    xeto::UniqueFile out_;
    std::thread thread_;
};

}  // namespace sandbox
