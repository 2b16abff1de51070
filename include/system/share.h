// The shares of the appliance, as far as the configuration migration needs
// them: list them, find a share's folder, switch its recycle bin.
//
// A share is a section of "/usr/xeto/etc/smb.conf" other than [global]; its
// entries "path" (the shared folder), "recycle bin" ("yes" or "no") and
// "share state" (a decimal number of state bits) are what these operations
// use. They read the shares through a cache, the key-value database file
// "/tmp/.db.xetoshare.3810": one line per share, the key being the share
// name upper-cased, the value the name, path, recycle-bin flag (0 or 1) and
// state joined by tabs; plus "#XETO@SYNC@TIME=" and the configuration
// file's modification time in seconds, and a padding line that keeps the
// file at 8192 bytes at least. The cache is rebuilt from the configuration
// file (a temporary file renamed over it) when it is missing, smaller than
// 8192 bytes, or its time differs from the configuration file's.
#pragma once

struct SzList;

inline constexpr char kShareConfFile[] = "/usr/xeto/etc/smb.conf";
inline constexpr char kShareDbFile[] = "/tmp/.db.xetoshare.3810";

// Type flags of XETOShareEnum.
enum : int {
    // Shares at the root of a USB volume: the path is "/volumeUSB..." with
    // at most one folder below the volume ("/volumeUSB1/usbshare").
    SHARE_ENUM_USB_ROOT = 0x001,
    // Shares whose path begins with "/volumeSATA".
    SHARE_ENUM_SATA = 0x002,
    // Every other share, except those whose state has both bits 0x1 and 0x2.
    SHARE_ENUM_LOCAL = 0x004,
    // The names in case-insensitive order instead of file order.
    SHARE_ENUM_SORTED = 0x200,
};

// Pushes the names of the shares the flags select onto *ppList (which may
// move), holding the share configuration lock (bit 0x40) shared. The number
// of names pushed; -1 with the error record (0x0400 when the lock is not
// had in time, 0x0900 when the configuration cannot be read).
[[nodiscard]] int XETOShareEnum(int flags, SzList **ppList);

// Copies the folder of share szName (any case) into szPath (cbPath bytes).
// 0; -1 with 0x2000 when there is no such share, 0x0100 when the path does
// not fit, 0x0D00 (logged) when the path is not absolute, holds a ".." part
// or leads, through a link, out of its volume (the first folder of the
// path).
[[nodiscard]] int XETOSharePathGet(const char *szName, char *szPath, int cbPath);

// Switches the recycle bin of share szName on (fOn 1) or off. "home" (any
// case) is the users' home service: its switch is
// "enable_homeshare_recyclebin" of /etc/xetoinfo.conf. Any other share gets
// "recycle bin=yes|no" in its section, under the share configuration lock
// held exclusively. 0; a negative value with the error record.
[[nodiscard]] int XETOShareRecycleBinSet(const char *szName, int fOn);
