// The file-sharing password file, "/usr/xeto/etc/private/smbpasswd": one
// account per line, the name, ':', the decimal user id, ':', then further
// fields.
#pragma once

namespace xeto::step {

// True when a line (its line feed optional) is the entry of a system
// account: its user id, the digits right after the first ':', is followed
// by ':' and is below 1024. Comments, blank lines and lines that do not
// read as an entry (no id, a signed one, or one past the range of an
// unsigned long) are not.
[[nodiscard]] bool IsSystemAccountEntry(const char *line);

}  // namespace xeto::step
