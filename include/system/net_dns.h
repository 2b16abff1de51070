// The static resolver setting: one DNS server that the appliance uses
// instead of the ones its DHCP lease names.
//
// The list is staged in "/etc/resolv.conf.static" ("nameserver\t%s\n" per
// server) and then copied over "/etc/resolv.conf" under the host lock (bit
// 0x100), keeping the previous file as "/etc/resolv.conf.update" until the
// copy is in place. Both staging files are gone afterwards, so the server
// lives on only in /etc/resolv.conf, and "dns_mode" of the system
// configuration says "static".
//
// After a change this process re-reads the resolver configuration
// (res_init); the appliance's services are started after the migration
// steps and read the new file when they start, so nothing else is told.
#pragma once

inline constexpr char kResolvConf[] = "/etc/resolv.conf";
inline constexpr char kResolvConfStatic[] = "/etc/resolv.conf.static";
inline constexpr char kResolvConfUpdate[] = "/etc/resolv.conf.update";

// True when `szAddr` is a non-empty IPv4 or IPv6 address text.
[[nodiscard]] bool XETONetIsDnsAddress(const char *szAddr);

// Makes `szServer` the appliance's only, static DNS server (see above).
// 0; -1 when it is not an address (0x0D00: nothing is changed), or when the
// list cannot be staged, "dns_mode" cannot be set or /etc/resolv.conf cannot
// be replaced (the previous /etc/resolv.conf is then put back).
[[nodiscard]] int XETONetSetStaticDns(const char *szServer);
