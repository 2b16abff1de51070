// A share's recycle bin: switched in its section of the share configuration
// "/usr/xeto/etc/smb.conf" (system/share_enum.h lists the shares), as the
// entry "recycle bin" with the value "yes" or "no".
#pragma once

// Switches the recycle bin of share szName on (fOn 1) or off. "home" (any
// case) is the users' home service: its switch is
// "enable_homeshare_recyclebin" of /etc/xetoinfo.conf. Any other share gets
// "\trecycle bin=yes|no" in its section (the first such line replaced, later
// ones dropped, else added at the end of the section; the other lines stay as
// they are), under the share configuration lock (bit 0x40) held
// exclusively. 0; -1 with the error record: 0x2000 when there is no such
// share, 0x0400 when the lock is not had in 5 seconds, or the code of the
// failed read or rewrite (the file is then unchanged).
[[nodiscard]] int XETOShareRecycleBinSet(const char *szName, int fOn);
