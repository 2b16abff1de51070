// Port records of firewall service descriptions and their text form (see
// system/firewall.h).
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "system/firewall.h"

namespace {

// Each of the two parts of a port text, the ports and the protocols, must stay under this many
// bytes, even when the caller's buffer is larger.
constexpr int kHalfBytes = 1024;

// Port 0 is rejected, so 1 to 65535 is the whole accepted range.
bool port_ok(int32_t p) {
    return p >= 1 && p <= 65535;
}

// Direction and range are 0/1 flags, and the protocol must be non-zero with no bit beyond TCP and
// UDP. The upper bound is checked only for ranges, because XETOFwPortAppend clears it for single
// ports.
bool record_ok(const XETO_FW_PORT &p) {
    return (p.direction == 0 || p.direction == 1) && (p.range == 0 || p.range == 1) &&
           p.protocol >= 1 && (p.protocol & ~(FW_PROTO_TCP | FW_PROTO_UDP)) == 0 &&
           port_ok(p.first) && (p.range == 0 || port_ok(p.last));
}

// Only plain digits are taken, with no sign or blanks. At most five digits keeps the value at
// 99999 or below, so the sum cannot overflow before the range test. For example, "8080" gives
// true, while "0" and "70000" give false. *out is written even when the range test fails.
bool parse_port(std::string_view s, int32_t *out) {
    if (s.empty() || s.size() > 5) return false;
    int32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *out = v;
    return port_ok(v);
}

}  // namespace

// Validates the record, then appends a heap copy at the tail of *ppList, walking the list each
// time. The caller's next pointer is ignored. The list owns the copy until XETOFwPortListFree.
int XETOFwPortAppend(const XETO_FW_PORT *pPort, XETO_FW_PORT **ppList) {
    CORA_CHECK_ARG(pPort != nullptr && ppList != nullptr, -1);
    CORA_CHECK_ARG(record_ok(*pPort), -1);
    auto *copy = new (std::nothrow) XETO_FW_PORT(*pPort);
    if (copy == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    copy->next = nullptr;
    // A single port keeps no leftover upper bound.
    if (copy->range == 0) copy->last = 0;
    XETO_FW_PORT **tail = ppList;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = copy;
    return 0;
}

void XETOFwPortListFree(XETO_FW_PORT *pList) {
    while (pList != nullptr) {
        XETO_FW_PORT *next = pList->next;
        delete pList;
        pList = next;
    }
}

// Every record must share the first record's protocol. The text is comma-joined ports, then "/",
// then the protocols. For example, {22} and {8010:8000} with TCP|UDP give "22,8000:8010/tcp,udp".
// On any failure szText is left unwritten.
int XETOFwPortListText(const XETO_FW_PORT *pList, char *szText, int cbText) {
    CORA_CHECK_ARG(szText != nullptr && cbText > 0, -1);
    if (pList == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        XETO_LOG_ERR("Different protocol in port linked list" XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    std::string ports;
    const int32_t protocol = pList->protocol;
    for (const XETO_FW_PORT *p = pList; p != nullptr; p = p->next) {
        if (p->protocol != protocol) {
            CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
            XETO_LOG_ERR("Different protocol in port linked list" XETO_ERR_FMT, XETO_ERR_ARGS);
            return -1;
        }
        if (!ports.empty()) ports += ",";
        if (p->range == 1) {
            // A range prints low:high whichever order it was stored in.
            const int32_t lo = p->first < p->last ? p->first : p->last;
            const int32_t hi = p->first < p->last ? p->last : p->first;
            ports += std::to_string(lo) + ":" + std::to_string(hi);
        } else {
            ports += std::to_string(p->first);
        }
    }
    std::string protos;
    if ((protocol & FW_PROTO_TCP) != 0) protos = "tcp";
    if ((protocol & FW_PROTO_UDP) != 0) protos += protos.empty() ? "udp" : ",udp";
    const std::string text = ports + "/" + protos;
    // A text of exactly cbText bytes leaves no room for the terminator, so it fails as well.
    if (ports.size() >= kHalfBytes || protos.size() >= kHalfBytes ||
        text.size() >= static_cast<size_t>(cbText)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        XETO_LOG_ERR("input array too small" XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    std::memcpy(szText, text.c_str(), text.size() + 1);
    return 0;
}

// The protocol part follows the last '/' and is a comma list of "tcp" or "udp"; repeats are
// allowed. Every port item gets that protocol and direction 1. For example, "80,1000:2000/tcp"
// returns 2. *ppList is overwritten only on success.
int XETOFwPortTextParse(const char *szText, XETO_FW_PORT **ppList) {
    CORA_CHECK_ARG(szText != nullptr && ppList != nullptr, -1);
    const std::string_view text(szText);
    const size_t slash = text.rfind('/');
    if (slash == std::string_view::npos) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    int32_t protocol = 0;
    std::string_view protos = text.substr(slash + 1);
    while (true) {
        const size_t comma = protos.find(',');
        // An empty name, as from a trailing comma or a bare "/", fails.
        const std::string_view name = protos.substr(0, comma);
        if (name == "tcp") {
            protocol |= FW_PROTO_TCP;
        } else if (name == "udp") {
            protocol |= FW_PROTO_UDP;
        } else {
            CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
            return -1;
        }
        if (comma == std::string_view::npos) break;
        protos.remove_prefix(comma + 1);
    }
    XETO_FW_PORT *list = nullptr;
    int count = 0;
    std::string_view ports = text.substr(0, slash);
    while (true) {
        const size_t comma = ports.find(',');
        const std::string_view item = ports.substr(0, comma);
        const size_t colon = item.find(':');
        XETO_FW_PORT p{1, colon != std::string_view::npos ? 1 : 0, protocol, 0, 0, nullptr};
        const bool ok = colon == std::string_view::npos
                            ? parse_port(item, &p.first)
                            : parse_port(item.substr(0, colon), &p.first) &&
                                  parse_port(item.substr(colon + 1), &p.last);
        // XETOFwPortAppend rechecks the record, so a reversed or zero bound also lands here. The
        // partial list is freed so nothing stays allocated.
        if (!ok || XETOFwPortAppend(&p, &list) != 0) {
            XETOFwPortListFree(list);
            CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
            return -1;
        }
        ++count;
        if (comma == std::string_view::npos) break;
        ports.remove_prefix(comma + 1);
    }
    *ppList = list;
    return count;
}
