// File-sharing settings: the advanced settings of "/usr/xeto/etc/smbinfo.conf"
// and the Windows-domain membership kept in the file-sharing server's
// configuration "/usr/xeto/etc/smb.conf", both in section [global].
//
// smbinfo.conf is rewritten through "/usr/xeto/etc/smbinfo.conf.tmp" with
// entry lines "    key=value" (four blanks first); the other sections and
// the comments stay as they are. smb.conf [global] entries are rewritten as
// "\tkey=value" lines.
#pragma once

#include <cstdint>

inline constexpr char kSmbInfoConf[] = "/usr/xeto/etc/smbinfo.conf";
inline constexpr char kSmbInfoConfTmp[] = "/usr/xeto/etc/smbinfo.conf.tmp";
inline constexpr char kSmbConf[] = "/usr/xeto/etc/smb.conf";

// Groups of advanced settings that a write changes.
enum : int {
    SMB_INFO_GROUP_DOMAIN = 2,  // the domain settings, "register nic" among them
};

// The advanced file-sharing settings this library changes. Settings it
// does not know stay in the file untouched.
struct SmbInfoAdv {
    // "register nic": the interfaces on which the server registers its
    // name, comma-separated ("eth0,eth1").
    char szRegisterNic[1024];
};

// Fills `pInfo` from [global] of smbinfo.conf; an absent key, section or
// file reads as an empty value (nothing has been set yet). 0; -1 with
// 0x0D00, 0x0900 / 0x0A00 (unreadable file) or 0x0100 (a value too long).
[[nodiscard]] int XETOSmbInfoAdvGet(SmbInfoAdv *pInfo);

// Writes the settings of group `group` (SMB_INFO_GROUP_DOMAIN) from
// `pInfo` into [global] of smbinfo.conf. 0; -1 with 0x0D00 for another
// group, or the code of the failed rewrite (the file is then unchanged).
[[nodiscard]] int XETOSmbInfoAdvSet(const SmbInfoAdv *pInfo, int group);

// Reads the membership from [global] of smb.conf: *pfJoined is 1 when
// "security" is "domain" or "ads" (any case), else 0; szName (cbName bytes,
// may be null) gets the realm of an "ads" member, else the workgroup (cut
// to fit; empty when absent). 0; -1 when "security" is missing or the file
// cannot be read (the record of the section read).
[[nodiscard]] int WINIQuery1(char *szName, int cbName, int *pfJoined);

// A change of membership.
struct WinJoinReq {
    int32_t fDomain;     // 1: join the domain below; 0: be a workgroup member
    int32_t fWorkgroup;  // 1: set the workgroup name below
    char szWorkgroup[64];
    char szUser[256];      // domain administrator, for a join
    char szPassword[256];  // never written anywhere
};

// Switches the file-sharing server's membership: with fDomain 0, security
// "user", no realm, and the workgroup name when fWorkgroup is set (and the
// name is not empty). Joining a domain (fDomain 1) needs the domain
// controller and is the account service's work: refused with 0x0D00. 0;
// -1 with the rewrite's code.
[[nodiscard]] int XETOWinJoin1(const WinJoinReq *pReq);

// Records the membership in the system configuration: "domainjoined" is
// "yes" for a non-zero flag, else "no". The domain administrators' group is
// set up by the account service when it joins; nothing else is written
// here. 0; -1 as CORAINFOSetKeyValue.
[[nodiscard]] int XETOWinDomainStateSet(int fJoined);
