// Firewall service descriptions: one [section] file per service family in
// /usr/xeto/etc/services.d (or /usr/local/etc/services.d for packages),
// each section one service with its title, description and ports. The
// firewall's rule editor offers these services by name.
//
// Ports of a section are written as a port list text: the ports in list
// order joined by ',' (a range "first:last", smaller first), then '/', then
// the protocol names joined by ',' in the order "tcp", "udp" ("69/udp",
// "5000:5001,80/tcp,udp"). Every port of one list carries the same
// protocols.
#pragma once

#include <cstdint>

// Protocol bits of a port record.
enum : int32_t { FW_PROTO_TCP = 0x1, FW_PROTO_UDP = 0x2 };

// One port or port range of a service, in a singly linked list.
struct XETO_FW_PORT {
    int32_t direction;  // 0 or 1
    int32_t range;      // 1: first..last; 0: the single port first
    int32_t protocol;   // FW_PROTO_* bits, at least one
    int32_t first;      // 1..65535
    int32_t last;       // 1..65535, with the range flag only
    XETO_FW_PORT *next;
};

// Appends a copy of *pPort (its `next` ignored) to the list *ppList (null:
// an empty list). 0; -1 with 0x0D00 when a value is out of range, 0x0200
// when memory runs out.
[[nodiscard]] int XETOFwPortAppend(const XETO_FW_PORT *pPort, XETO_FW_PORT **ppList);

// Frees a whole list (null allowed).
void XETOFwPortListFree(XETO_FW_PORT *pList);

// The port list text of a list into szText (cbText bytes). 0; -1 with
// 0x0D00 (logged "Different protocol in port linked list") when the
// records' protocols differ or the list is empty, 0x0100 (logged "input
// array too small") when either half passes 1024 bytes or the whole does
// not fit szText.
[[nodiscard]] int XETOFwPortListText(const XETO_FW_PORT *pList, char *szText, int cbText);

// Parses a port list text into a new list *ppList (direction 1). The
// number of records; -1 with 0x0D00 when the text is malformed (nothing is
// returned then).
[[nodiscard]] int XETOFwPortTextParse(const char *szText, XETO_FW_PORT **ppList);

// What a service section says of itself.
struct XETO_FW_SECTION_INFO {
    const char *szSection;     // section name, < 256 bytes
    const char *szTitleGroup;  // < 64
    const char *szTitleKey;    // < 128
    const char *szTitle;       // < 128
    const char *szDescGroup;   // < 64
    const char *szDescKey;     // < 128
    const char *szDesc;        // < 128
    int32_t portForward;       // 1: the router may forward the ports
    const XETO_FW_PORT *pSrc;  // source ports, or null
    const XETO_FW_PORT *pDst;  // destination ports, required
};

// A composed service section: the texts copied into fixed buffers and the
// port lists copied.
struct XETO_FW_SECTION {
    char szSection[256];
    char szTitleGroup[64];
    char szTitleKey[128];
    char szTitle[128];
    char szDescGroup[64];
    char szDescKey[128];
    char szDesc[128];
    int32_t portForward;
    XETO_FW_PORT *pSrc;
    XETO_FW_PORT *pDst;
};

// A copy of *pInfo, freed with XETOFwSectionFree; null with 0x0D00 when a
// text is missing or too long or there are no destination ports, 0x0200
// when memory runs out.
[[nodiscard]] XETO_FW_SECTION *XETOFwSectionCompose(const XETO_FW_SECTION_INFO *pInfo);
void XETOFwSectionFree(XETO_FW_SECTION *pSection);

// Where and how a service section is written.
struct XETO_FW_SERVICE_REQ {
    int32_t restart;     // 1 or 2
    int32_t services;    // service bits, 1..31
    int32_t routerMode;  // 1..3
    int32_t rules;       // rule bits, 1..31
    char szFile[256];    // file name inside the folder, no '/'
    char szSection[256];
    int32_t dirSelector;  // 1: /usr/xeto/etc/services.d, else /usr/local/etc/services.d
};

// Writes section pReq->szSection of the service file: creates the folder
// when missing (not its parents), refuses destination ports that overlap,
// for a shared protocol, the destination ports of any other section of the
// folder's files ("Port conflict with existing ports!"), and sets the keys
// "port_forward" (yes/no), "desc", "desc_key" and "title_key" (group:key),
// "title", "dst.ports" and, with source ports, "src.ports", every value in
// double quotes; other keys of the section stay. The restart flag, router
// mode and rule bits are checked for range only: the service is not
// restarted and no router rule is set here. 0; -1 with the error record
// (errno tells why a file operation failed).
[[nodiscard]] int XETOFwServiceSectionSet(const XETO_FW_SERVICE_REQ *pReq,
                                          const XETO_FW_SECTION *pSection);
