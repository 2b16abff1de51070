// The [global] section of the file-sharing configuration files, rewritten
// in place of the first one of its name, for the units of this folder that
// change single file-sharing settings.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace xeto::sys {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Rewrites `file` through the temporary file `tmp` (created afresh, never
// followed through a link), renamed over it: every entry line of the first
// [global] section is written again with `format` ("%s=%s\n" and the like),
// the keys of `remove` are dropped, the keys of `set` take their new value
// (those not found are added at the end of the section), and every other
// line stays as it is. A missing file, or one without [global], gets the
// section; a file holding a NUL byte or a header line longer than the
// section readers take is refused as unreadable, and a rewrite that would
// write a line longer than they take is refused as a write error.
// 0 or an error code (0x0900, 0x0A00, 0x0B00, 0x2800); the file is
// left as it was on failure.
[[nodiscard]] int RewriteGlobal(const char *file, const char *tmp, const char *format,
                                const Entries &set, const std::vector<std::string> &remove);

}  // namespace xeto::sys
