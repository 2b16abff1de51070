// Host-side shell helpers (see the header).
#include "support/host_shell.h"

#include <sys/wait.h>

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "core/shell_quote.h"

namespace xeto::test {

std::string ShellWord(const std::string &s) {
    // Every byte quoted takes at most four ("'\''"), plus the two quotes and
    // the NUL.
    std::vector<char> buf(s.size() * 4 + 3);
    if (!xeto::ShellQuote(s, buf.data(), buf.size())) {
        ADD_FAILURE() << "cannot quote a value holding a NUL byte";
        return "''";
    }
    return buf.data();
}

std::string HostShell(const std::string &command, int *status) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) {
        if (status != nullptr) *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int st = pclose(p);
    if (status != nullptr) *status = st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

}  // namespace xeto::test
