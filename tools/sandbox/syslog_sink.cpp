// The launcher's syslog daemon. It runs in a thread of the launcher, so it
// outlives every process of the sandbox: the command's last messages are
// already queued on the socket when the sandbox's init has been reaped, and
// Stop() drains them before the capture file is closed.
#include "syslog_sink.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

namespace sandbox {

namespace {

// "Mmm dd hh:mm:ss " as syslog(3) and logger(1) stamp a local message.
bool is_rfc3164_stamp(std::string_view s) {
    if (s.size() < 16) return false;
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(s[i])) != 0; };
    return std::isupper(static_cast<unsigned char>(s[0])) &&
           std::islower(static_cast<unsigned char>(s[1])) &&
           std::islower(static_cast<unsigned char>(s[2])) && s[3] == ' ' &&
           (s[4] == ' ' || digit(4)) && digit(5) && s[6] == ' ' && digit(7) && digit(8) &&
           s[9] == ':' && digit(10) && digit(11) && s[12] == ':' && digit(13) && digit(14) &&
           s[15] == ' ';
}

}  // namespace

std::string FormatSyslogLine(std::string_view msg) {
    int severity = 5;  // a message without a priority is a notice
    if (!msg.empty() && msg[0] == '<') {
        const size_t close = msg.find('>');
        if (close != std::string_view::npos && close > 1 && close <= 4) {
            int pri = 0;
            bool digits = true;
            for (size_t i = 1; i < close; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(msg[i])))
                    digits = false;
                else
                    pri = pri * 10 + (msg[i] - '0');
            }
            if (digits) {
                severity = pri;
                msg.remove_prefix(close + 1);
            }
        }
    }
    severity &= 7;
    if (is_rfc3164_stamp(msg)) {
        msg.remove_prefix(16);
        // The tag ("updater" or "tag[pid]") ends at the first ": ".
        const size_t colon = msg.find(": ");
        if (colon != std::string_view::npos) msg.remove_prefix(colon + 2);
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0')) msg.remove_suffix(1);

    std::string line = std::to_string(severity);
    line += '\t';
    for (char c : msg) {
        if (c == '\n')
            line += "#012";
        else if (c == '\r')
            line += "#015";
        else
            line += c;
    }
    return line;
}

bool SyslogSink::Start(const std::string &socketPath, const std::string &captureFile,
                       std::string *error) {
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof addr.sun_path) {
        *error = "the /dev/log path is too long for a socket: " + socketPath;
        return false;
    }
    if (!captureFile.empty()) {
        out_.reset(std::fopen(captureFile.c_str(), "we"));
        if (!out_) {
            *error =
                "cannot create the syslog capture " + captureFile + ": " + std::strerror(errno);
            return false;
        }
    }
    sock_.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    stop_.reset(eventfd(0, EFD_CLOEXEC));
    if (!sock_ || !stop_) {
        *error = std::string("cannot make the /dev/log socket: ") + std::strerror(errno);
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (bind(sock_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        chmod(socketPath.c_str(), 0666) != 0) {
        *error = "cannot bind /dev/log: " + std::string(std::strerror(errno));
        return false;
    }
    // A bigger queue keeps a chatty command from blocking on the socket.
    const int size = 1 << 20;
    setsockopt(sock_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    try {
        thread_ = std::thread(&SyslogSink::Serve, this);
    } catch (const std::exception &e) {
        *error = std::string("cannot start the syslog thread: ") + e.what();
        return false;
    }
    return true;
}

void SyslogSink::Serve() {
    std::vector<char> buf(256 * 1024);
    bool draining = false;
    for (;;) {
        if (!draining) {
            pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                draining = true;
            }
            if (fds[1].revents != 0) draining = true;
        }
        const ssize_t n = recv(sock_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (draining) break;  // queue empty after the stop request: done
            continue;
        }
        if (out_) {
            const std::string line = FormatSyslogLine(std::string_view(buf.data(), n));
            std::fprintf(out_.get(), "%s\n", line.c_str());
            std::fflush(out_.get());
        }
    }
}

void SyslogSink::Stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        if (write(stop_.get(), &one, sizeof one) != sizeof one) {
            // The thread would never wake: nothing better to do than detach.
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    out_.reset();
    sock_.reset();
    stop_.reset();
}

}  // namespace sandbox
