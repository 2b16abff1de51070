// Migration steps of the network-interface files, the guest-network
// bridge, the file-sharing registration list, the Windows-domain
// membership, the name-service order and the host name. They run before the
// network and the services are started, so the files they rewrite are not
// in use; the platform's own writers (lib/system) do the rewriting.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/file.h"
#include "core/file_lock.h"
#include "core/file_test.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"
#include "core/string_util.h"
#include "core/sz_list.h"
#include "step_util.h"
#include "system/net.h"
#include "system/nsswitch.h"
#include "system/smb.h"
#include "updater/migration/steps.h"

namespace {

constexpr char kSupportPciWifi[] = "support_pci_wifi";
constexpr char kNetworkScripts[] = "/etc/sysconfig/network-scripts";

// True on a model whose defaults name a PCI wireless card.
bool has_pci_wifi() {
    return CORAFileCheckKeyValue(xeto::step::kInfoDefaultsFile, kSupportPciWifi, "yes", 0) == 1;
}

// Adds (fEnable 1) or removes (0) `source` on the passwd, shadow and group
// lines, in that order. False at the first failure.
bool set_source_everywhere(const char *source, int fEnable) {
    for (const char *db : {"passwd", "shadow", "group"}) {
        if (XETONsswitchSetSource(db, source, fEnable) < 0) return false;
    }
    return true;
}

// Domain-enabled test: 1 when the file-sharing server is a domain member,
// 0 when it is not or cannot tell (logged).
int domain_enabled() {
    char name[256];
    int joined = 0;
    if (WINIQuery1(name, sizeof name, &joined) < 0) {
        STEP_LOG_ERR("Failed to WINIQuery1." XETO_ERR_FMT, XETO_ERR_ARGS);
        return 0;
    }
    return joined;
}

// Leaves the domain: the server becomes a member of workgroup "WorkGroup",
// the system records that it is no domain member, and user homes (a domain
// feature here) are switched off. False when the server's membership could
// not be changed, or when the home switch could not be written (the step
// then runs again at the next boot phase).
bool clear_domain_membership() {
    WinJoinReq req{};
    req.fDomain = 0;
    req.fWorkgroup = 1;
    std::strcpy(req.szWorkgroup, "WorkGroup");
    if (XETOWinJoin1(&req) < 0) {
        STEP_LOG_ERR("Failed to clear domain info, errno=" XETO_ERR_FMT, XETO_ERR_ARGS);
        return false;
    }
    if (XETOWinDomainStateSet(req.fDomain) < 0) {
        STEP_LOG_ERR("set domain config fail, errno=" XETO_ERR_FMT, XETO_ERR_ARGS);
    }
    switch (xeto::step::LockedSetKeyValue(CORA_LOCK_XETOINFO, xeto::step::kInfoFile,
                                          "enableduserhome", "no", xeto::step::kQuotedLine)) {
        case xeto::step::LockedWrite::kNotLocked:
        case xeto::step::LockedWrite::kNotWritten:
            return false;
        default:
            return true;
    }
}

// The guest network that follows the subnet of `addr` / `mask` (dotted
// texts that passed the address and netmask tests) as numbers with the
// first part in the top byte. False when either does not split into four.
struct GuestNet {
    uint32_t net;
    uint32_t mask;
};
bool guest_net(const char *addr, const char *mask, GuestNet *out) {
    int a[4];
    int m[4];
    if (XETONetAddrSplit(addr, a) != 4 || XETONetAddrSplit(mask, m) != 4) return false;
    uint32_t A = 0;
    uint32_t M = 0;
    for (int i = 0; i < 4; ++i) {
        A = (A << 8) | (static_cast<uint32_t>(a[i]) & 0xFF);
        M = (M << 8) | (static_cast<uint32_t>(m[i]) & 0xFF);
    }
    // A - M is A plus the block size, modulo 2^32: the next subnet.
    out->net = (A - M) & M;
    out->mask = M;
    return true;
}

template <size_t N>
void dotted(char (&out)[N], uint32_t v) {
    (void)xeto::FormatInto(out, "%u.%u.%u.%u", v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF,
                           v & 0xFF);
}

}  // namespace

// Drops the wireless-bridge files on a model without a PCI wireless card:
// an older build may have written them for a card this model does not
// have. Never fails; a file that is not there is fine.
int32_t MigrateRemovePciWifiConf(void) {
    if (has_pci_wifi()) return 0;
    char path[1024];
    for (const char *ifcfg : {"ifcfg-wlan0", "ifcfg-lbr0", "ifcfg-br0"}) {
        if (xeto::JoinPath(path, kNetworkScripts, ifcfg)) (void)CORAFileUnlink(path);
    }
    if (xeto::JoinPath(path, kNetworkScripts, "ifcfg-eth0"))
        (void)CORAFileRemoveKey(path, "BRIDGE");
    for (const char *file : {"/usr/xeto/etc/pci-wireless.info", "/etc/dhcpd/dhcpd-lbr0-lbr0.info",
                             "/etc/dhcpd/dhcpd-lbr0-lbr0.conf", "/etc/hostapd/hostapd-wlan0.info",
                             "/etc/hostapd/hostapd-wlan0.conf"}) {
        (void)CORAFileUnlink(file);
    }
    return 0;
}

// Restores the order of the directory sources on the passwd, shadow and
// group lines: on an LDAP-bound system winbind ends up last with ldap
// before it, on a domain member ldap ends up last with winbind before it.
int32_t UpdateNsswitchConf(void) {
    if (CORAFileCheckKeyValue(xeto::step::kInfoFile, "ldapbinded", "yes", 0) != 0) {
        if (!set_source_everywhere("winbind", 0) || !set_source_everywhere("ldap", 1) ||
            !set_source_everywhere("winbind", 1)) {
            STEP_LOG_ERR("Failed to set ldap to [%s]", kNsswitchConf);
            return -1;
        }
    } else if (CORAFileCheckKeyValue(xeto::step::kInfoFile, "domainjoined", "yes", 0) != 0) {
        if (!set_source_everywhere("ldap", 0) || !set_source_everywhere("winbind", 1) ||
            !set_source_everywhere("ldap", 1)) {
            STEP_LOG_ERR("Failed to set winbind to [%s]", kNsswitchConf);
            return -1;
        }
    }
    return 0;
}

// Writes the host name of the network settings into /etc/hostname and
// applies it, so the name survives an upgrade that moved where it is kept.
int32_t UpdateHostname(void) {
    static constexpr char kNetwork[] = "/etc/sysconfig/network";
    static constexpr char kHostnameFile[] = "/etc/hostname";
    char name[128] = {};
    if (CORAFileGetKeyValue(kNetwork, "HOSTNAME", name, sizeof name, 0) < 1) {
        STEP_LOG_ERR("failed to get HOSTNAME from %s" XETO_ERR_FMT, kNetwork, XETO_ERR_ARGS);
        return -1;
    }
    // Replaced as a whole: a failure leaves the previous name file intact.
    char line[sizeof name + 1];
    if (!xeto::FormatInto(line, "%s\n", name) || xeto::ReplaceWholeFile(kHostnameFile, line) != 0) {
        STEP_LOG_ERR("failed to write /etc/hostname [%m]");
        return -1;
    }
    // The name is one argument, never parsed by a shell. A non-zero exit
    // status is not a failure: the file holds the name for the next boot.
    if (CORAProcExec("/bin/hostname", name) < 0) {
        STEP_LOG_ERR("failed to exec /bin/hostname %s" XETO_ERR_FMT, name, XETO_ERR_ARGS);
        return -1;
    }
    if (access("/sbin/initctl", X_OK) == 0 && access("/usr/sbin/syslog-ng", X_OK) == 0) {
        // The system logger picks up the new name.
        (void)CORAProcExec("/sbin/initctl", "reload", "syslog-ng");
    }
    return 0;
}

// Drops interfaces that no longer exist from the list on which the
// file-sharing server registers its name; the settings file is rewritten
// only when a name went.
int32_t MigrateCheckRegisterNic(void) {
    struct ListGuard {
        ~ListGuard() { CORASzListFree(p); }
        SzList *p = nullptr;
    } list;
    list.p = CORASzListAlloc(1024);
    int cbJoin = 100;
    xeto::UniqueMalloc<char> join(static_cast<char *>(std::malloc(cbJoin)));
    if (list.p == nullptr || !join) return -1;

    SmbInfoAdv info{};
    if (XETOSmbInfoAdvGet(&info) < 0) return -1;
    if (info.szRegisterNic[0] == '\0') return 0;
    if (CORAStrSep(info.szRegisterNic, ",", &list.p) < 0) return -1;
    const int before = CORASzListCount(list.p);
    const int left = XETONetIfFilter(list.p);
    if (left < 0) return -1;
    if (left == before) return 0;
    if (left == 0) {
        info.szRegisterNic[0] = '\0';
    } else {
        char *buf = join.release();
        const int rc = CORASzListJoin(list.p, ",", &buf, &cbJoin);
        join.reset(buf);
        if (rc < 0 || !join) return -1;
        // Never longer than the list it came from.
        std::snprintf(info.szRegisterNic, sizeof info.szRegisterNic, "%s", join.get());
    }
    return XETOSmbInfoAdvSet(&info, SMB_INFO_GROUP_DOMAIN) < 0 ? -1 : 0;
}

// Leaves a Windows domain on a model that does not support domains. Fails
// when the membership could not be cleared, so that the next boot phase
// tries again.
int32_t MigrateCheckDomainConf(void) {
    static constexpr char kStep[] = "MigrateCheckDomainConf";
    static constexpr char kSupportDomain[] = "supportdomain";
    const int supported =
        CORAFileCheckKeyValue(xeto::step::kInfoDefaultsFile, kSupportDomain, "yes", 0);
    if (supported == 0 && domain_enabled() != 0) {
        return STEP_OUTCOME(kStep, clear_domain_membership(), " to removing config of domain");
    }
    const int supportedNow =
        CORAFileCheckKeyValue(xeto::step::kInfoDefaultsFile, kSupportDomain, "yes", 0);
    const int enabledNow = domain_enabled();
    STEP_LOG_ERR("[%s] Skip removing domain config (is_support: %d, is_enabled: %d)", kStep,
                 supportedNow, enabledNow);
    return 0;
}

// Creates the guest-network bridge "gbr" and its DHCP server in the subnet
// that follows the wireless LAN bridge's, on models with a PCI wireless
// card. Never fails: without a usable wireless LAN address there is simply
// no guest network yet.
int32_t UpdateGuestNetBridge(void) {
    static constexpr char kLbr0[] = "/etc/sysconfig/network-scripts/ifcfg-lbr0";
    static constexpr char kGbr[] = "/etc/sysconfig/network-scripts/ifcfg-gbr";
    static constexpr char kGbrDhcpConf[] = "/etc/dhcpd/dhcpd-gbr-gbr.conf";
    static constexpr char kGbrDhcpInfo[] = "/etc/dhcpd/dhcpd-gbr-gbr.info";
    if (!has_pci_wifi()) return 0;
    if (CORAFileIsRegular(kGbrDhcpConf) == 1 && CORAFileIsRegular(kGbr) == 1) return 0;

    char addr[20] = {};
    char mask[20] = {};
    for (auto [key, value] : {std::pair{"IPADDR", addr}, std::pair{"NETMASK", mask}}) {
        if (CORAFileGetKeyValue(kLbr0, key, value, 20, 0) < 1) {
            STEP_LOG_ERR("Failed to get key %s from file %s.", key, kLbr0);
            value[0] = '\0';
        }
    }
    if (!XETONetIsValidAddr(addr) || !XETONetCheckNetmask(mask)) return 0;

    XetoDhcpServer dhcp{};
    std::strcpy(dhcp.szIfName, "gbr");
    std::strcpy(dhcp.szTag, "gbr");
    std::strcpy(dhcp.szNetmask, mask);
    dhcp.leaseSeconds = 86400;
    GuestNet guest{};
    if (!guest_net(addr, mask, &guest)) {
        STEP_LOG_ERR("Failed to get dhcp config value of Guest Net");
        return 0;
    }
    char bridge[20];
    dotted(bridge, guest.net + 1);
    std::strcpy(dhcp.szRouter, bridge);
    std::strcpy(dhcp.szDns1, bridge);
    dotted(dhcp.szRangeStart, guest.net + 2);
    dotted(dhcp.szRangeEnd, guest.net + ~guest.mask - 1);

    // A server that is not switched on gets its settings written but stays
    // off.
    const bool enabled = CORAFileCheckKeyValue(kGbrDhcpInfo, "enable", "yes", 0) != 0;
    (void)XETODhcpServerWrite(&dhcp, 1);
    if (!enabled) (void)XETODhcpServerWrite(&dhcp, 0);

    if (CORAFileIsRegular(kGbr) == 1) {
        for (auto [key, value] : {std::pair{"IPADDR", bridge}, std::pair{"NETMASK", mask}}) {
            if (CORAFileSetKeyValue(kGbr, key, value, "%s=%s\n") < 0) {
                STEP_LOG_ERR("Failed to set key[%s] in [%s].", key, kGbr);
            }
        }
        return 0;
    }
    XetoNetAddrConf addrConf{};
    addrConf.fStatic = 1;
    addrConf.fOnBoot = 0;
    std::strcpy(addrConf.szAddr, bridge);
    std::strcpy(addrConf.szNetmask, mask);
    XetoBridgeConf bridgeConf{};
    bridgeConf.type = XETO_BRIDGE_LOCAL_BRIDGE;
    std::strcpy(bridgeConf.szDevice, "gbr");
    std::strcpy(bridgeConf.szMember, "gwlan");
    if (XETONetBridgeWrite(&addrConf, &bridgeConf) < 0) STEP_LOG_ERR("Failed to set ifcfg-gbr");
    return 0;
}
