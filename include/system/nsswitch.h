// The name-service order "/etc/nsswitch.conf": one line per database, its
// name, a colon, then its sources separated by blanks ("passwd: files
// winbind ldap"). The file is made from "/etc.defaults/nsswitch.conf" when
// it is missing.
#pragma once

inline constexpr char kNsswitchConf[] = "/etc/nsswitch.conf";
inline constexpr char kNsswitchDefaults[] = "/etc.defaults/nsswitch.conf";

// Adds (fEnable 1) `szSource` at the end of the first line of `szDatabase`
// ("%s:") when the line lacks it, or removes it (fEnable 0) with its
// leading blank (the bare word when it has none) when present; the line is
// rewritten in place, the rest of the file is kept. A source counts as
// present only as a whole word. 0, also when nothing needed changing; -1
// when the file cannot be made or read (0x0900 / 0x0A00), the database has
// no line (0x2000), a line would not fit (0x0100) or the rewrite fails.
[[nodiscard]] int XETONsswitchSetSource(const char *szDatabase, const char *szSource, int fEnable);
