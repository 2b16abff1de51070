// The DHCP server files of one interface (see system/net.h).
#include <cstring>
#include <string>

#include "core/error.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "system/net.h"

namespace {

// A NUL-terminated, non-empty text of at most N bytes usable in a file
// name.
template <size_t N>
bool name_word(const char (&text)[N]) {
    // The terminator is found within N bytes first, so strchr and strcmp stay inside the array.
    const void *nul = std::memchr(text, '\0', N);
    return nul != nullptr && text[0] != '\0' && std::strchr(text, '/') == nullptr &&
           std::strcmp(text, ".") != 0 && std::strcmp(text, "..") != 0;
}

template <size_t N>
bool terminated(const char (&text)[N]) {
    return std::memchr(text, '\0', N) != nullptr;
}

// Only termination is checked; the addresses themselves are not validated.
bool fields_terminated(const XetoDhcpServer &s) {
    return terminated(s.szRangeStart) && terminated(s.szRangeEnd) && terminated(s.szDomainSearch) &&
           terminated(s.szDns1) && terminated(s.szDns2) && terminated(s.szNetmask) &&
           terminated(s.szRouter);
}

std::string conf_text(const XetoDhcpServer &s) {
    const std::string tag = std::string("dhcp-option=tag:") + s.szTag + ",";
    std::string text = std::string("interface=") + s.szIfName + "\n";
    text += std::string("dhcp-range=set:") + s.szTag + "," + s.szRangeStart + "," + s.szRangeEnd +
            "," + s.szNetmask + "," + std::to_string(s.leaseSeconds) + "\n";
    text += tag + "option:router," + s.szRouter + "\n";
    // The domain-search line appears only when set, and the second DNS server only when non-empty.
    // The router and first DNS server lines are always written.
    if (s.szDomainSearch[0] != '\0')
        text += tag + "option:domain-search," + s.szDomainSearch + "\n";
    text += tag + "option:dns-server," + s.szDns1;
    if (s.szDns2[0] != '\0') text += std::string(",") + s.szDns2;
    return text + "\n";
}

}  // namespace

// Any fEnable other than 1 counts as disabled. Disabling rewrites only the info file and leaves an
// existing conf file in place.
int XETODhcpServerWrite(const XetoDhcpServer *pServer, int fEnable) {
    CORA_CHECK_ARG(pServer != nullptr, -1);
    CORA_CHECK_ARG(name_word(pServer->szIfName) && name_word(pServer->szTag), -1);
    CORA_CHECK_ARG(fields_terminated(*pServer), -1);
    // A failure to make the folder shows in the writes below.
    (void)CORAProcExec("/bin/mkdir", "-p", kDhcpdDir);

    char info[256];
    char conf[256];
    if (!xeto::FormatInto(info, "%s/dhcpd-%s-%s.info", kDhcpdDir, pServer->szIfName,
                          pServer->szTag) ||
        !xeto::FormatInto(conf, "%s/dhcpd-%s-%s.conf", kDhcpdDir, pServer->szIfName,
                          pServer->szTag)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    const std::string enable = std::string("enable=\"") + (fEnable == 1 ? "yes" : "no") + "\"\n";
    // ReplaceWholeFile returns 0 or an error code that goes straight into the error record. The
    // conf file is written only after the info file succeeds.
    int code = xeto::ReplaceWholeFile(info, enable);
    if (code == 0 && fEnable == 1) code = xeto::ReplaceWholeFile(conf, conf_text(*pServer));
    if (code != 0) {
        XETO_LOG_ERR("failed to write the DHCP server of %s [0x%04X]", pServer->szIfName, code);
        CORA_ERROR_SET(code);
        return -1;
    }
    return 0;
}
