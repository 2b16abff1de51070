// Fuzzes the parser of the port list text of firewall service descriptions
// (the values of "dst.ports" and "src.ports").
//
// Input: the text (cut at its first NUL, as a value read from a file is).
// Properties:
//  - a refused text gives no list and the bad-parameter code;
//  - an accepted one gives as many records as the text has ports (commas
//    before the last '/', plus one), each of direction 1, a port or a range
//    of ports in 1-65535, and all the protocols named after the last '/';
//  - the list written back as text either does not fit (only when the
//    ports of the text already take 1024 bytes or more) or parses to the
//    same ports, and writing that list gives the same text again.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fuzz_util.h"
#include "system/firewall.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

// The protocol bits a text names after its last '/', or -1.
int32_t model_protocols(std::string_view names) {
    int32_t bits = 0;
    for (;;) {
        const size_t comma = names.find(',');
        const std::string_view name = names.substr(0, comma);
        if (name == "tcp") {
            bits |= FW_PROTO_TCP;
        } else if (name == "udp") {
            bits |= FW_PROTO_UDP;
        } else {
            return -1;
        }
        if (comma == std::string_view::npos) return bits;
        names.remove_prefix(comma + 1);
    }
}

bool same_ports(const XETO_FW_PORT *a, const XETO_FW_PORT *b) {
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
        if (a->range != b->range || a->protocol != b->protocol) return false;
        if (a->range == 0 && a->first != b->first) return false;
        if (a->range == 1) {
            const bool ordered = a->first <= a->last;
            const int32_t lo = ordered ? a->first : a->last;
            const int32_t hi = ordered ? a->last : a->first;
            if (b->first != lo || b->last != hi) return false;
        }
    }
    return a == nullptr && b == nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > kMaxInput) return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    text.resize(std::strlen(text.c_str()));

    XETO_FW_PORT *list = nullptr;
    const int n = XETOFwPortTextParse(text.c_str(), &list);
    if (n < 0) {
        FUZZ_CHECK(n == -1 && list == nullptr);
        FUZZ_CHECK(CORAErrorCodeGet() == CORA_ERR_BAD_PARAMETER);
        return 0;
    }
    const size_t slash = text.rfind('/');
    FUZZ_CHECK(slash != std::string::npos);
    const std::string_view ports = std::string_view(text).substr(0, slash);
    const int32_t protocol = model_protocols(std::string_view(text).substr(slash + 1));
    FUZZ_CHECK(protocol > 0);
    int count = 0;
    for (const XETO_FW_PORT *p = list; p != nullptr; p = p->next) {
        ++count;
        FUZZ_CHECK(p->direction == 1 && p->protocol == protocol);
        FUZZ_CHECK(p->first >= 1 && p->first <= 65535);
        if (p->range == 1) {
            FUZZ_CHECK(p->last >= 1 && p->last <= 65535);
        } else {
            FUZZ_CHECK(p->range == 0 && p->last == 0);
        }
    }
    FUZZ_CHECK(count == n);
    size_t commas = 0;
    for (char c : ports) commas += c == ',' ? 1 : 0;
    FUZZ_CHECK(static_cast<size_t>(n) == commas + 1);

    char again[4096];
    if (XETOFwPortListText(list, again, sizeof again) != 0) {
        FUZZ_CHECK(CORAErrorCodeGet() == CORA_ERR_BUFFER_TOO_SMALL);
        FUZZ_CHECK(ports.size() >= 1024);
        XETOFwPortListFree(list);
        return 0;
    }
    XETO_FW_PORT *reread = nullptr;
    FUZZ_CHECK(XETOFwPortTextParse(again, &reread) == n);
    FUZZ_CHECK(same_ports(list, reread));
    char twice[4096];
    FUZZ_CHECK(XETOFwPortListText(reread, twice, sizeof twice) == 0);
    FUZZ_CHECK(std::strcmp(again, twice) == 0);
    XETOFwPortListFree(reread);
    XETOFwPortListFree(list);
    return 0;
}
