// Network settings of the appliance: IPv4 address texts, the list of the
// system's interfaces, and the writers of the interface files
// "/etc/sysconfig/network-scripts/ifcfg-NAME" (unquoted "KEY=value" lines)
// and of the DHCP server files "/etc/dhcpd/dhcpd-NAME-TAG.info" (key
// "enable") and "/etc/dhcpd/dhcpd-NAME-TAG.conf" (the server's lines).
#pragma once

#include <cstdint>

struct SzList;

inline constexpr char kNetworkScriptsDir[] = "/etc/sysconfig/network-scripts";
inline constexpr char kDhcpdDir[] = "/etc/dhcpd";

// ---- address texts ------------------------------------------------------------

// Splits a dotted text into at most four numbers (each read as C reads an
// integer constant: 0x... hexadecimal, a leading 0 octal, else decimal),
// stored in `parts`. Returns how many were found before the text ended or
// stopped being numbers and dots; 4 for a complete address.
[[nodiscard]] int XETONetAddrSplit(const char *szAddr, int parts[4]);

// True when `szAddr` is four dot-separated numbers, the first from 1 to 223
// and not 127, the others from 0 to 255: a host or network address of
// classes A to C.
[[nodiscard]] bool XETONetIsValidAddr(const char *szAddr);

// True when `szMask` is four dot-separated numbers from 0 to 255 whose bits
// form one unbroken run of ones from the top, at least one bit long; the
// text is then rewritten in place as "%d.%d.%d.%d" (it never grows).
[[nodiscard]] bool XETONetCheckNetmask(char *szMask);

// ---- interfaces ---------------------------------------------------------------

// Removes from `pList` every name that is not one of the system's current
// network interfaces (as the kernel names them, if_nametoindex); the
// order of the others is kept. Returns how many are left; -1 with 0x0D00.
[[nodiscard]] int XETONetIfFilter(SzList *pList);

// ---- DHCP server --------------------------------------------------------------

// The DHCP server of one interface. Texts are NUL-terminated.
struct XetoDhcpServer {
    int32_t leaseSeconds;
    char szRangeStart[20];
    char szRangeEnd[20];
    char szIfName[16];
    char szDomainSearch[4096];  // empty: no domain-search option
    char szDns1[20];
    char szDns2[20];  // empty: one DNS server
    char szNetmask[20];
    char szRouter[20];
    char szTag[20];
};

// Writes the DHCP server settings of `pServer`: makes /etc/dhcpd
// ("/bin/mkdir -p"), writes dhcpd-NAME-TAG.info holding enable="yes" or
// enable="no", and with fEnable 1 also dhcpd-NAME-TAG.conf:
//   interface=NAME
//   dhcp-range=set:TAG,START,END,NETMASK,LEASE
//   dhcp-option=tag:TAG,option:router,ROUTER
//   dhcp-option=tag:TAG,option:domain-search,LIST   (when LIST is set)
//   dhcp-option=tag:TAG,option:dns-server,DNS1[,DNS2]
// Names and tags must be plain file-name words (no '/', not empty). 0; -1
// with 0x0D00, 0x0100 (a path does not fit) or the code of the failed write.
[[nodiscard]] int XETODhcpServerWrite(const XetoDhcpServer *pServer, int fEnable);

// ---- interface and bridge files -----------------------------------------------

// How an interface is addressed.
struct XetoNetAddrConf {
    int32_t fStatic;  // 1: the address below; 0: DHCP
    int32_t fOnBoot;  // 0: ONBOOT=no; else ONBOOT=yes
    char szAddr[20];
    char szNetmask[20];
};

// Role of an interface file.
enum : int32_t {
    XETO_BRIDGE_NONE = 1,          // a plain interface
    XETO_BRIDGE_BRIDGE = 2,        // a bridge; szMember is its primary member
    XETO_BRIDGE_LOCAL_BRIDGE = 3,  // a bridge of a local LAN (LOCAL_LAN=yes)
    XETO_BRIDGE_MEMBER = 4,        // a member of the bridge named szMember
};

struct XetoBridgeConf {
    int32_t type;  // XETO_BRIDGE_*
    char szDevice[16];
    char szMember[16];
};

// Rewrites ifcfg-DEVICE for `pBridge` (and `pAddr` when given): DEVICE,
// then TYPE/PRIMARY/BRIDGE and LOCAL_LAN by the type, then ONBOOT,
// BOOTPROTO, IPADDR and NETMASK from the addressing record; keys it does
// not name stay. A regular file is first copied to ifcfg-DEVICE.saved. 0;
// -1 ("Wrong Parameter." for a missing record, a wrong type is logged too).
[[nodiscard]] int XETONetBridgeWrite(const XetoNetAddrConf *pAddr, const XetoBridgeConf *pBridge);
