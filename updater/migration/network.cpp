// Migration steps of the network-interface files, the guest-network
// bridge, the file-sharing registration list, the Windows-domain
// membership, the name-service order and the host name. They run before the
// network and the services are started, so the files they rewrite are not
// in use; the platform's own writers (lib/system) do the rewriting.
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/file.h"
#include "core/file_lock.h"
#include "core/file_test.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "step_util.h"
#include "system/nsswitch.h"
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
