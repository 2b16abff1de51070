// Shares by name: which shares exist and where their folders are, read from
// the share configuration kSmbConf, "/usr/xeto/etc/smb.conf" (one [section] per share,
// named after the share).
//
// Keys read from a share's section: "path", the share's folder (absolute),
// and "share_state", its state as a decimal number (absent: 0); a state with
// both of its two lowest bits set marks a share that is not available (its
// volume is missing or locked). The sections "global", "homes" and
// "printers" configure the file server, not shares.
//
// The share configuration lock (bit 0x40 of the lock table) is held shared
// while the file is read, so no writer of the shares changes it meanwhile.
#pragma once

#include <cstddef>

#include "system/smb.h"

struct SzList;

// Type flags of XETOShareEnum.
enum : int {
    XETO_SHARE_ENUM_LOCAL = 0x001,  // shares on neither USB nor eSATA volumes
    XETO_SHARE_ENUM_USB = 0x002,    // "/volumeUSB<N>/<name>": the root of a USB volume
    XETO_SHARE_ENUM_SATA = 0x004,   // shares whose path begins with "/volumeSATA"
    // With LOCAL: leave out the shares whose state has both low bits set.
    XETO_SHARE_ENUM_AVAILABLE = 0x200,
    XETO_SHARE_ENUM_ALL = 0x207,
};

// Pushes the names of the shares that `flags` select onto *ppList (which may
// move), in the configuration's order. The number pushed; -1 on failure
// (0x0D00 bad arguments, 0x0400 the lock was not had in 5 seconds, or the
// file error; a missing configuration is no share at all).
[[nodiscard]] int XETOShareEnum(int flags, SzList **ppList);

// Writes the folder of share szName into szPath (cbPath bytes), as the
// configuration gives it. A folder must stay on the volume that holds it:
// a path on no volume, with a ".." component, or that leads off its volume
// through a link on the way (followed as far as the path exists) is refused
// with one error line saying why. 0; -1 with 0x0D00 (bad arguments), 0x2000
// (no such share, or no absolute path), 0xD900 (refused), 0x0100 (does not
// fit), 0x0400 (lock) or the file error.
[[nodiscard]] int XETOSharePathGet(const char *szName, char *szPath, size_t cbPath);
