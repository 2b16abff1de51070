// Migration steps of the network-interface files, the guest-network bridge,
// the file-sharing registration list, the domain membership, the
// name-service order and the host name, run through the real updater in the
// sandbox (rows of the migration fixture).
#include <gtest/gtest.h>

#include <string>

#include "support/migration_fixture.h"
#include "support/migration_rows.h"

namespace xeto::test {
namespace {

constexpr char kInfo[] = "/etc/xetoinfo.conf";
constexpr char kDefaults[] = "/etc.defaults/xetoinfo.conf";
constexpr char kNet[] = "before_network_start";
constexpr int kNewest = 3800;

// Defaults of a model without and with a PCI wireless card; the system
// file already holds the model's port count, so the network phase's port
// copy changes nothing.
const std::string kNoWifiDefaults = "maxlanport=\"2\"\nsupport_pci_wifi=\"no\"\n";
const std::string kWifiDefaults = "maxlanport=\"2\"\nsupport_pci_wifi=\"yes\"\n";
const std::string kPorts = "maxlanport=\"2\"\n";
const SyslogLine kPortsCopied = Err("updater_lib:N [MigrateCheckInfoMaxLanPort] Success !");

std::string Scripts(const std::string &name) {
    return "/etc/sysconfig/network-scripts/" + name;
}

// MigrateRemovePciWifiConf (boot table, every network phase).
const std::map<std::string, std::string> kWifiFiles = {
    {Scripts("ifcfg-wlan0"), "DEVICE=wlan0\n"},
    {Scripts("ifcfg-lbr0"), "DEVICE=lbr0\nIPADDR=192.168.10.1\n"},
    {Scripts("ifcfg-br0"), "DEVICE=br0\n"},
    {Scripts("ifcfg-eth0"), "DEVICE=eth0\nBRIDGE=lbr0\nBOOTPROTO=dhcp\n"},
    {Scripts("ifcfg-eth1"), "DEVICE=eth1\nBRIDGE=br1\n"},
    {"/usr/xeto/etc/pci-wireless.info", "enable=\"yes\"\n"},
    {"/etc/dhcpd/dhcpd-lbr0-lbr0.info", "enable=\"yes\"\n"},
    {"/etc/dhcpd/dhcpd-lbr0-lbr0.conf", "interface=lbr0\n"},
    {"/etc/hostapd/hostapd-wlan0.info", "ssid=\"nas\"\n"},
    {"/etc/hostapd/hostapd-wlan0.conf", "interface=wlan0\n"},
};

std::map<std::string, std::string> With(std::map<std::string, std::string> files,
                                        const std::map<std::string, std::string> &more) {
    files.insert(more.begin(), more.end());
    return files;
}

const MigrationCase kPciWifiRows[] = {
    {.name = "wifi_files_removed_without_card",
     .before = With(kWifiFiles,
                    {{"/var/lib/dpkg/status", ""}, {kInfo, kPorts}, {kDefaults, kNoWifiDefaults}}),
     .event = kNet,
     .version = VersionFile(kNewest),
     .after = {{Scripts("ifcfg-wlan0"), std::nullopt},
               {Scripts("ifcfg-lbr0"), std::nullopt},
               {Scripts("ifcfg-br0"), std::nullopt},
               {Scripts("ifcfg-eth0"), "DEVICE=eth0\nBOOTPROTO=dhcp\n"},
               {"/usr/xeto/etc/pci-wireless.info", std::nullopt},
               {"/etc/dhcpd/dhcpd-lbr0-lbr0.info", std::nullopt},
               {"/etc/dhcpd/dhcpd-lbr0-lbr0.conf", std::nullopt},
               {"/etc/hostapd/hostapd-wlan0.info", std::nullopt},
               {"/etc/hostapd/hostapd-wlan0.conf", std::nullopt}},
     .syslog = {From(kNewest, kNet), kPortsCopied}},
    // Without defaults no card is known either.
    {.name = "wifi_files_removed_without_defaults",
     .before = {{"/var/lib/dpkg/status", ""}, {Scripts("ifcfg-wlan0"), "DEVICE=wlan0\n"}},
     .event = kNet,
     .version = VersionFile(kNewest),
     .after = {{Scripts("ifcfg-wlan0"), std::nullopt}},
     .status = 255,
     .syslog = {From(kNewest, kNet),
                Err("updater_lib:N [MigrateCheckInfoMaxLanPort] failed to get maxlanport from "
                    "/etc.defaults/xetoinfo.conf errno=[0x0900 file_get_key_value:N]"),
                Err("updater_lib:N [MigrateCheckInfoMaxLanPort] Failed !"),
                Err("libconfigupdate:N failed to update config for version: 3800"),
                CheckUnread("support_pci_wifi", "0x0900")}},
    {.name = "wifi_files_kept_with_card",
     .before = With(kWifiFiles,
                    {{"/var/lib/dpkg/status", ""}, {kInfo, kPorts}, {kDefaults, kWifiDefaults}}),
     .event = kNet,
     .version = VersionFile(kNewest),
     .syslog = {From(kNewest, kNet), kPortsCopied}},
};

// UpdateHostname (row 3738, network phase): the name of the network
// settings goes into /etc/hostname and is applied with the real hostname
// in the sandbox's own host-name namespace; the logger reload (a stub)
// records the name it sees.
constexpr char kNetwork[] = "/etc/sysconfig/network";
constexpr char kSeenName[] = "/var/tmp/seen-name";
const StubProgram kInitctl = {"/sbin/initctl", std::string("/bin/hostname > ") + kSeenName + "\n"};
const StubProgram kSyslogNg = {"/usr/sbin/syslog-ng"};
const SyslogLine kHostnameStep = Ran(3738);

const MigrationCase kHostnameRows[] = {
    {.name = "hostname_written_and_applied",
     .before = {{"/var/lib/dpkg/status", ""},
                {kInfo, kPorts},
                {kDefaults, kWifiDefaults},
                {kNetwork, "NETWORKING=yes\nHOSTNAME=\"nas-new\"\n"},
                {"/etc/hostname", "nas-old\n"}},
     .event = kNet,
     .version = VersionFile(3738),
     .after = {{"/etc/hostname", "nas-new\n"}, {kSeenName, "nas-new\n"}},
     .syslog = {From(3738, kNet), kHostnameStep, kPortsCopied},
     .stubs = {kInitctl, kSyslogNg},
     .calls = {{"/sbin/initctl", "reload", "syslog-ng"}}},
    // Without the logger nothing is reloaded.
    {.name = "hostname_without_logger",
     .before = {{"/var/lib/dpkg/status", ""},
                {kInfo, kPorts},
                {kDefaults, kWifiDefaults},
                {kNetwork, "HOSTNAME=nas-new\n"}},
     .event = kNet,
     .version = VersionFile(3700),
     .after = {{"/etc/hostname", "nas-new\n"}},
     .syslog = {From(3700, kNet), kHostnameStep, kPortsCopied},
     .stubs = {kInitctl}},
    // A host-name program that exits non-zero is no failure.
    {.name = "hostname_refused_is_not_a_failure",
     .before = {{"/var/lib/dpkg/status", ""},
                {kInfo, kPorts},
                {kDefaults, kWifiDefaults},
                {kNetwork, "HOSTNAME=nas new\n"}},
     .event = kNet,
     .version = VersionFile(3738),
     .after = {{"/etc/hostname", "nas new\n"}},
     .syslog = {From(3738, kNet), kHostnameStep, kPortsCopied},
     .stubs = {{"/bin/hostname", "exit 1\n"}},
     .calls = {{"/bin/hostname", "nas new"}}},
    {.name = "hostname_missing_fails",
     .before = {{"/var/lib/dpkg/status", ""},
                {kInfo, kPorts},
                {kDefaults, kWifiDefaults},
                {kNetwork, "NETWORKING=yes\n"},
                {"/etc/hostname", "nas-old\n"}},
     .event = kNet,
     .version = VersionFile(3738),
     .status = 255,
     .syslog = {From(3738, kNet), kHostnameStep,
                Err("updater_lib:N failed to get HOSTNAME from "
                    "/etc/sysconfig/network[0x2000 file_get_key_value:N]"),
                Err("libconfigupdate:N failed to exec 3738"), kPortsCopied}},
    // Binary, half-written network settings: no name, nothing written.
    {.name = "hostname_malformed_settings_fail",
     .before = {{"/var/lib/dpkg/status", ""},
                {kInfo, kPorts},
                {kDefaults, kWifiDefaults},
                {kNetwork, std::string("\x7f\x00HOSTNAME", 10)}},
     .event = kNet,
     .version = VersionFile(3738),
     .status = 255,
     .syslog = {From(3738, kNet), kHostnameStep,
                Err("updater_lib:N failed to get HOSTNAME from "
                    "/etc/sysconfig/network[0x2000 file_get_key_value:N]"),
                Err("libconfigupdate:N failed to exec 3738"), kPortsCopied}},
    {.name = "hostname_not_run_after_3738",
     .before = {{"/var/lib/dpkg/status", ""},
                {kInfo, kPorts},
                {kDefaults, kWifiDefaults},
                {kNetwork, "HOSTNAME=nas-new\n"}},
     .event = kNet,
     .version = VersionFile(3739),
     .syslog = {From(3739, kNet), kPortsCopied}},
};

// UpdateNsswitchConf (row 3157): the directory sources of passwd, shadow
// and group are put in the order of the system's binding.
constexpr char kNss[] = "/etc/nsswitch.conf";
const std::string kNssMixed =
    "# name services\npasswd: files winbind\nshadow: files\ngroup: files ldap winbind\n"
    "hosts: files dns\n";

const MigrationCase kNsswitchRows[] = {
    {.name = "nsswitch_ldap_before_winbind_when_ldap_bound",
     .before = {{kInfo, "ldapbinded=\"yes\"\n" + kWarnings}, {kNss, kNssMixed}},
     .version = VersionFile(3157),
     .after = {{kInfo, "ldapbinded=\"yes\"\n" + kWarningsRotated},
               {kNss,
                "# name services\npasswd: files ldap winbind\nshadow: files ldap winbind\n"
                "group: files ldap winbind\nhosts: files dns\n"}},
     .syslog = ServiceRun(3157)},
    {.name = "nsswitch_winbind_before_ldap_when_domain_member",
     .before = {{kInfo, "domainjoined=\"YES\"\n" + kWarnings}, {kNss, kNssMixed}},
     .version = VersionFile(3157),
     .after = {{kInfo, "domainjoined=\"YES\"\n" + kWarningsRotated},
               {kNss,
                "# name services\npasswd: files winbind ldap\nshadow: files winbind ldap\n"
                "group: files winbind ldap\nhosts: files dns\n"}},
     .syslog = ServiceRun(3157)},
    {.name = "nsswitch_untouched_when_unbound",
     .before = {{kInfo, "domainjoined=\"no\"\n" + kWarnings}, {kNss, kNssMixed}},
     .version = VersionFile(3157),
     .after = {{kInfo, "domainjoined=\"no\"\n" + kWarningsRotated}},
     .syslog = ServiceRun(3157)},
    // A missing file is made from the defaults first.
    {.name = "nsswitch_made_from_defaults",
     .before = {{kInfo, "ldapbinded=\"yes\"\n" + kWarnings},
                {"/etc.defaults/nsswitch.conf", "passwd: files\nshadow: files\ngroup: files\n"}},
     .version = VersionFile(3157),
     .after = {{kInfo, "ldapbinded=\"yes\"\n" + kWarningsRotated},
               {kNss,
                "passwd: files ldap winbind\nshadow: files ldap winbind\n"
                "group: files ldap winbind\n"}},
     .syslog = ServiceRun(3157)},
    // A damaged file (a line longer than any reader takes) stays as it is.
    {.name = "nsswitch_damaged_file_fails",
     .before = {{kInfo, "ldapbinded=\"yes\"\n" + kWarnings},
                {kNss, "passwd: files winbind" + std::string(70000, ' ') + "\n"}},
     .version = VersionFile(3157),
     .after = {{kInfo, "ldapbinded=\"yes\"\n" + kWarningsRotated}},
     .status = 255,
     .syslog = ServiceRun(3157, {{3157,
                                  {Err("updater_lib:N Failed to set ldap to [/etc/nsswitch.conf]"),
                                   Err("libconfigupdate:N failed to exec 3157")}}})},
    // A database without a line: the step stops at the first failure.
    {.name = "nsswitch_database_missing_fails",
     .before = {{kInfo, "domainjoined=\"yes\"\n" + kWarnings},
                {kNss, "passwd: files ldap\ngroup: files ldap\n"}},
     .version = VersionFile(3157),
     .after = {{kInfo, "domainjoined=\"yes\"\n" + kWarningsRotated},
               {kNss, "passwd: files\ngroup: files ldap\n"}},
     .status = 255,
     .syslog =
         ServiceRun(3157, {{3157,
                            {Err("updater_lib:N Failed to set winbind to [/etc/nsswitch.conf]"),
                             Err("libconfigupdate:N failed to exec 3157")}}})},
};

// UpdateGuestNetBridge (row 3142): the guest bridge and its DHCP server in
// the subnet after the wireless LAN bridge's.
constexpr char kLbr0[] = "/etc/sysconfig/network-scripts/ifcfg-lbr0";
constexpr char kGbr[] = "/etc/sysconfig/network-scripts/ifcfg-gbr";
constexpr char kGbrInfo[] = "/etc/dhcpd/dhcpd-gbr-gbr.info";
constexpr char kGbrConf[] = "/etc/dhcpd/dhcpd-gbr-gbr.conf";

std::string GuestConf(const std::string &start, const std::string &end, const std::string &mask,
                      const std::string &bridge) {
    return "interface=gbr\ndhcp-range=set:gbr," + start + "," + end + "," + mask +
           ",86400\ndhcp-option=tag:gbr,option:router," + bridge +
           "\ndhcp-option=tag:gbr,option:dns-server," + bridge + "\n";
}

std::map<std::string, std::string> GuestBefore(const std::string &lbr0,
                                               std::map<std::string, std::string> more = {}) {
    more.insert({{kInfo, kWarnings}, {kDefaults, kWifiDefaults}, {kLbr0, lbr0}});
    return more;
}

// A guest DHCP server never set up before: its switch is read as off.
const SyslogLine kNoGuestServer = CheckUnread("enable", "0x0900");

// The run when the wireless LAN settings give neither address nor mask.
std::vector<SyslogLine> Lbr0Unread() {
    return ServiceRun(3142, {{3142,
                              {Err("updater_lib:N Failed to get key IPADDR from file "
                                   "/etc/sysconfig/network-scripts/ifcfg-lbr0."),
                               Err("updater_lib:N Failed to get key NETMASK from file "
                                   "/etc/sysconfig/network-scripts/ifcfg-lbr0.")}}});
}

const MigrationCase kGuestRows[] = {
    {.name = "guest_bridge_created",
     .before = GuestBefore("DEVICE=lbr0\nIPADDR=192.168.10.1\nNETMASK=255.255.255.0\n"),
     .version = VersionFile(3142),
     .after = {{kInfo, kWarningsRotated},
               {kGbrInfo, "enable=\"no\"\n"},
               {kGbrConf,
                GuestConf("192.168.11.2", "192.168.11.254", "255.255.255.0", "192.168.11.1")},
               {kGbr,
                "DEVICE=gbr\nPRIMARY=gwlan\nTYPE=bridge\nLOCAL_LAN=yes\nIPADDR=192.168.11.1\n"
                "BOOTPROTO=static\nNETMASK=255.255.255.0\nONBOOT=no\n"}},
     .syslog = ServiceRun(3142, {{3142, {kNoGuestServer}}})},
    // A switched-on server stays on; the mask is written in its normal form.
    {.name = "guest_bridge_wide_mask_server_on",
     .before =
         GuestBefore("IPADDR=10.1.2.3\nNETMASK=255.255.000.0\n", {{kGbrInfo, "enable=\"yes\"\n"}}),
     .version = VersionFile(3142),
     .after = {{kInfo, kWarningsRotated},
               {kGbrInfo, "enable=\"yes\"\n"},
               {kGbrConf, GuestConf("10.2.0.2", "10.2.255.254", "255.255.0.0", "10.2.0.1")},
               {kGbr,
                "DEVICE=gbr\nPRIMARY=gwlan\nTYPE=bridge\nLOCAL_LAN=yes\nIPADDR=10.2.0.1\n"
                "BOOTPROTO=static\nNETMASK=255.255.0.0\nONBOOT=no\n"}},
     .syslog = ServiceRun(3142)},
    // An existing bridge file keeps everything but its two address keys.
    {.name = "guest_bridge_file_kept",
     .before = GuestBefore("IPADDR=192.168.10.1\nNETMASK=255.255.255.0\n",
                           {{kGbr, "DEVICE=gbr\nIPADDR=1.1.1.1\nONBOOT=yes\nMTU=1400\n"}}),
     .version = VersionFile(3142),
     .after = {{kInfo, kWarningsRotated},
               {kGbrInfo, "enable=\"no\"\n"},
               {kGbrConf,
                GuestConf("192.168.11.2", "192.168.11.254", "255.255.255.0", "192.168.11.1")},
               {kGbr,
                "DEVICE=gbr\nIPADDR=192.168.11.1\nONBOOT=yes\nMTU=1400\nNETMASK=255.255.255.0\n"}},
     .syslog = ServiceRun(3142, {{3142, {kNoGuestServer}}})},
    // Both files there: the step is done already.
    {.name = "guest_bridge_done_before",
     .before = GuestBefore("IPADDR=192.168.10.1\nNETMASK=255.255.255.0\n",
                           {{kGbr, "DEVICE=gbr\n"}, {kGbrConf, "interface=gbr\n"}}),
     .version = VersionFile(3142),
     .after = {{kInfo, kWarningsRotated}},
     .syslog = ServiceRun(3142)},
    // Unusable wireless LAN addresses: nothing, and no message.
    {.name = "guest_bridge_loopback_address_ignored",
     .before = GuestBefore("IPADDR=127.0.0.1\nNETMASK=255.0.0.0\n"),
     .version = VersionFile(3142),
     .after = {{kInfo, kWarningsRotated}},
     .syslog = ServiceRun(3142)},
    {.name = "guest_bridge_broken_mask_ignored",
     .before = GuestBefore("IPADDR=192.168.10.1\nNETMASK=255.0.255.0\n"),
     .version = VersionFile(3142),
     .after = {{kInfo, kWarningsRotated}},
     .syslog = ServiceRun(3142)},
    {.name = "guest_bridge_without_lbr0_logs_reads",
     .before = {{kInfo, kWarnings}, {kDefaults, kWifiDefaults}},
     .version = VersionFile(3142),
     .after = {{kInfo, kWarningsRotated}},
     .syslog = Lbr0Unread()},
    // Binary, half-written wireless LAN settings: no address, no guest
    // network.
    {.name = "guest_bridge_malformed_lbr0_ignored",
     .before = GuestBefore(std::string("\x7f\x00IPADDR=192.168.10.1\x00NETMASK", 30)),
     .version = VersionFile(3142),
     .after = {{kInfo, kWarningsRotated}},
     .syslog = Lbr0Unread()},
    // A model without a wireless card gets no guest network.
    {.name = "guest_bridge_not_without_card",
     .before = {{kInfo, kWarnings},
                {kDefaults, kNoWifiDefaults},
                {kLbr0, "IPADDR=192.168.10.1\nNETMASK=255.255.255.0\n"}},
     .version = VersionFile(3142),
     .after = {{kInfo, kWarningsRotated}},
     .syslog = ServiceRun(3142)},
};

// MigrateCheckRegisterNic (boot table, every service phase): "lo" is the
// one interface every machine has; "nas9" none has.
constexpr char kSmbInfo[] = "/usr/xeto/etc/smbinfo.conf";
constexpr char kSvc[] = "before_service_start";
const MigrationCase kRegisterNicRows[] = {
    {.name = "register_nic_vanished_dropped",
     .before = {{kSmbInfo,
                 "# advanced\n[global]\n    enable wins=no\n    register nic=nas9,lo\n"
                 "[homes]\n\tbrowseable = no\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .after = {{kSmbInfo,
                "# advanced\n[global]\n    enable wins=no\n    register nic=lo\n"
                "[homes]\n\tbrowseable = no\n"}},
     .syslog = ServiceRun(kNewest)},
    {.name = "register_nic_all_vanished_cleared",
     .before = {{kSmbInfo, "[global]\nregister nic = \"nas9,nas8\"\nwins support=no\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .after = {{kSmbInfo, "[global]\n    register nic=\n    wins support=no\n"}},
     .syslog = ServiceRun(kNewest)},
    // Every name still there: the file is not rewritten (not even into the
    // writer's form).
    {.name = "register_nic_all_present_untouched",
     .before = {{kSmbInfo, "[global]\nregister nic=lo\nwins support=no\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .syslog = ServiceRun(kNewest)},
    {.name = "register_nic_empty_untouched",
     .before = {{kSmbInfo, "[global]\nregister nic=\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .syslog = ServiceRun(kNewest)},
    // A settings file that cannot be read fails the step, unchanged.
    {.name = "register_nic_unreadable_fails",
     .before = {{kSmbInfo, "[global]\nregister nic=" + std::string(70000, 'x') + "\n"}},
     .event = kSvc,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog =
         [] {
             std::vector<SyslogLine> lines = ServiceRun(kNewest);
             lines.push_back(Err("libconfigupdate:N failed to update config for version: 3800"));
             return lines;
         }()},
};

// MigrateCheckDomainConf (boot table, every storage phase): a domain
// member on a model without domain support leaves the domain.
constexpr char kSmbConf[] = "/usr/xeto/etc/smb.conf";
constexpr char kSpace[] = "before_space_assemble";
const std::string kAdsMember =
    "[global]\n\tsecurity = ads\n\tworkgroup = CORP\n\trealm = CORP.EXAMPLE\n"
    "\tserver string = nas\n[public]\n\tpath = /volume1/public\n";
const SyslogLine kConfiguredNo =
    Err("updater_lib:N [MigrateSetConfigureToNo] Success to set 'configured' of /etc/xetoinfo.conf "
        "to no");
SyslogLine DomainSkip(int supported, int enabled) {
    return Err("updater_lib:N [MigrateCheckDomainConf] Skip removing domain config (is_support: " +
               std::to_string(supported) + ", is_enabled: " + std::to_string(enabled) + ")");
}

const MigrationCase kDomainRows[] = {
    {.name = "domain_left_without_support",
     .before = {{kInfo, "configured=\"yes\"\ndomainjoined=\"yes\"\nenableduserhome=\"yes\"\n"},
                {kDefaults, "supportdomain=\"no\"\n"},
                {kSmbConf, kAdsMember}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .after = {{kInfo, "configured=\"no\"\ndomainjoined=\"no\"\nenableduserhome=\"no\"\n"},
               {kSmbConf,
                "[global]\n\tsecurity=user\n\tworkgroup=WorkGroup\n\tserver string=nas\n"
                "[public]\n\tpath = /volume1/public\n"}},
     .syslog = {From(kNewest, kSpace), kConfiguredNo,
                Err("updater_lib:N [MigrateCheckDomainConf] Success to removing config of "
                    "domain")}},
    {.name = "domain_kept_with_support",
     .before = {{kInfo, "configured=\"no\"\ndomainjoined=\"yes\"\n"},
                {kDefaults, "supportdomain=\"yes\"\n"},
                {kSmbConf, kAdsMember}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .syslog = {From(kNewest, kSpace), kConfiguredNo, DomainSkip(1, 1)}},
    {.name = "domain_workgroup_member_skipped",
     .before = {{kInfo, "configured=\"no\"\n"},
                {kDefaults, "supportdomain=\"no\"\n"},
                {kSmbConf, "[global]\n\tsecurity = user\n\tworkgroup = HOME\n"}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .syslog = {From(kNewest, kSpace), kConfiguredNo, DomainSkip(0, 0)}},
    // A file-sharing configuration without [global] (damaged): the
    // membership is unknown and nothing is changed.
    {.name = "domain_unknown_with_damaged_server_conf",
     .before = {{kInfo, "configured=\"no\"\n"},
                {kDefaults, "supportdomain=\"no\"\n"},
                {kSmbConf, std::string("\x7f"
                                       "ELF\x00security = ads\n",
                                       20)}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .syslog = {From(kNewest, kSpace), kConfiguredNo,
                Err("updater_lib:N Failed to WINIQuery1.[0x2200 file_get_section:N]"),
                Err("updater_lib:N Failed to WINIQuery1.[0x2200 file_get_section:N]"),
                DomainSkip(0, 0)}},
    // The system configuration lock cannot be had (a folder stands where its
    // lock file goes): the server has left the domain, but the step reports the failure so
    // the next boot phase completes it.
    {.name = "domain_leave_without_lock_fails",
     .before = {{kInfo, "configured=\"no\"\ndomainjoined=\"yes\"\n"},
                {kDefaults, "supportdomain=\"no\"\n"},
                {kSmbConf, kAdsMember},
                {"/tmp/lock/lock_xetoinfo/x", ""}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .after = {{kSmbConf,
                "[global]\n\tsecurity=user\n\tworkgroup=WorkGroup\n\tserver string=nas\n"
                "[public]\n\tpath = /volume1/public\n"}},
     .status = 255,
     .syslog = {From(kNewest, kSpace),
                Err("updater_lib:N [MigrateSetConfigureToNo] Failed to set 'configured' of "
                    "/etc/xetoinfo.conf to no"),
                Err("libconfigupdate:N failed to update config for version: 3800"),
                Err("updater_lib:N set domain config fail, errno=[0x0900 file_lock:N]"),
                Err("updater_lib:N [MigrateCheckDomainConf] Failed to removing config of domain"),
                Err("libconfigupdate:N failed to update config for version: 3800")}},
    // The server's configuration cannot be rewritten (a folder stands in
    // the way of its temporary file): the step fails and nothing changes.
    {.name = "domain_leave_failure_reported",
     .before = {{kInfo, "configured=\"no\"\ndomainjoined=\"yes\"\n"},
                {kDefaults, "supportdomain=\"no\"\n"},
                {kSmbConf, kAdsMember},
                {"/usr/xeto/etc/smb.conf.tmp/x", ""}},
     .event = kSpace,
     .version = VersionFile(kNewest),
     .status = 255,
     .syslog = {From(kNewest, kSpace), kConfiguredNo,
                Err("updater_lib:N Failed to clear domain info, errno=[0x0900 win_domain:N]"),
                Err("updater_lib:N [MigrateCheckDomainConf] Failed to removing config of domain"),
                Err("libconfigupdate:N failed to update config for version: 3800")}},
};

TEST_P(MigrationTest, Network) {
    RunMigrationCase(GetParam());
}

INSTANTIATE_TEST_SUITE_P(PciWifi, MigrationTest, ::testing::ValuesIn(kPciWifiRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Hostname, MigrationTest, ::testing::ValuesIn(kHostnameRows),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Nsswitch, MigrationTest, ::testing::ValuesIn(OnFactory(kNsswitchRows)),
                         MigrationCaseName);

INSTANTIATE_TEST_SUITE_P(GuestBridge, MigrationTest, ::testing::ValuesIn(OnFactory(kGuestRows)),
                         MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(RegisterNic, MigrationTest,
                         ::testing::ValuesIn(OnFactory(kRegisterNicRows)), MigrationCaseName);
INSTANTIATE_TEST_SUITE_P(Domain, MigrationTest, ::testing::ValuesIn(kDomainRows),
                         MigrationCaseName);

// ---- a factory configuration tree through both boot phases, twice ---------

// A model with a wireless card and domain support, upgraded from build 2520:
// the factory defaults, and a system configuration that an older build left.
const std::map<std::string, std::string> kFactoryTree = {
    {kDefaults,
     "maxlanport=\"2\"\nsupport_pci_wifi=\"yes\"\nsupportdomain=\"yes\"\n"
     "sata_deep_sleep_en=\"no\"\n"},
    {kInfo,
     "maxlanport=\"1\"\nconfigured=\"yes\"\nrun_ntpdate=\"yes\"\ndomain_dns=\"10.0.0.53\"\n"
     "domainjoined=\"yes\"\nsata_deep_sleep_en=\"yes\"\n" +
         kWarnings},
    {kNetwork, "NETWORKING=yes\nHOSTNAME=nas-factory\n"},
    {"/etc/hostname", "localhost\n"},
    {"/etc/resolv.conf", "nameserver 192.168.10.254\n"},
    {kLbr0, "DEVICE=lbr0\nIPADDR=192.168.10.1\nNETMASK=255.255.255.0\n"},
    {kNss, "passwd: files ldap winbind\nshadow: files\ngroup: files\nhosts: files dns\n"},
    {kSmbInfo, "[global]\n    register nic=lo,nas9\n"},
    {kSmbConf, kAdsMember},
};

// What both phases leave, apart from the warning thresholds.
std::map<std::string, std::string> FactoryTreeAfter(const std::string &warnings) {
    return {
        {kInfo, std::string(kFactoryZoneKey) +
                    "maxlanport=\"2\"\nconfigured=\"yes\"\ndomainjoined=\"yes\"\n"
                    "sata_deep_sleep_en=\"yes\"\n" +
                    warnings +
                    "run_ntp_client=\"yes\"\nrun_ntp_server=\"no\"\ndns_mode=\"static\"\n"},
        {"/etc/hostname", "nas-factory\n"},
        {"/etc/resolv.conf", "nameserver\t10.0.0.53\n"},
        {kNss,
         "passwd: files winbind ldap\nshadow: files winbind ldap\ngroup: files winbind ldap\n"
         "hosts: files dns\n"},
        {kSmbInfo, "[global]\n    register nic=lo\n"},
        {kGbrInfo, "enable=\"no\"\n"},
        {kGbrConf, GuestConf("192.168.11.2", "192.168.11.254", "255.255.255.0", "192.168.11.1")},
        {kGbr,
         "DEVICE=gbr\nPRIMARY=gwlan\nTYPE=bridge\nLOCAL_LAN=yes\nIPADDR=192.168.11.1\n"
         "BOOTPROTO=static\nNETMASK=255.255.255.0\nONBOOT=no\n"},
    };
}

class FactoryTree : public ApplianceTest {};

// The network and service phases bring the tree into the new form; the
// same two phases again change nothing more but the warning thresholds,
// which rotate once per run. The host name is applied with the real
// hostname in the sandbox and read back there.
TEST_F(FactoryTree, BothPhasesTwice) {
    Appliance a;
    a.InstallUpdater("/usr/local/bin/updater");
    for (const auto &[path, text] : kFactoryTree) a.WriteFile(path, text);
    AddFactoryFiles(a);
    a.WriteFile(kPreUpgradeVersionFile, VersionFile(2520));
    // Each run has its own host-name namespace: the name is read back
    // within the network phase's run, right after the updater.
    const std::string updater = std::string("/usr/local/bin/updater -p ") + kPreUpgradeVersionFile;
    const auto run_phases = [&] {
        RunResult r =
            a.Run({"/bin/sh", "-c",
                   updater + " -c before_network_start && /bin/hostname > /var/tmp/name"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(a.ReadFile("/var/tmp/name"), "nas-factory\n");
        r = a.Run(
            {"/usr/local/bin/updater", "-c", "before_service_start", "-p", kPreUpgradeVersionFile});
        EXPECT_EQ(r.status, 0) << r.err;
    };
    a.MakeDir("/var/tmp", 01777);

    run_phases();
    for (const auto &[path, text] : FactoryTreeAfter(kWarningsRotated)) {
        EXPECT_EQ(a.ReadFile(path), text) << path;
    }
    EXPECT_EQ(a.ReadFile(kSmbConf), kAdsMember);  // the model supports domains
    for (const char *gone : {"/etc/resolv.conf.static", "/etc/resolv.conf.update"}) {
        EXPECT_FALSE(a.Exists(gone)) << gone;
    }

    run_phases();
    for (const auto &[path, text] :
         FactoryTreeAfter("usb_disk_warning_percent=\"3\"\nsdcard_warning_percent=\"1\"\n"
                          "esata_disk_warning_percent=\"2\"\nusb_partition_warning_percent=\"6\"\n"
                          "sdcard_partition_warning_percent=\"4\"\n"
                          "esata_partition_warning_percent=\"5\"\n")) {
        EXPECT_EQ(a.ReadFile(path), text) << path << " after the second run";
    }
}

}  // namespace
}  // namespace xeto::test
