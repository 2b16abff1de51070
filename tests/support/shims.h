// Scripts that stand in for appliance programs a Debian host lacks or runs
// differently, for Appliance::AddShim.
#pragma once

namespace xeto::test {

// "/sbin/sfdisk -l -uS -N<n> /dev/<disk>": prints the fixture's line for
// partition n, kept in /etc/sfdisk/<n>; nothing when the fixture has none.
inline constexpr char kSfdiskShim[] =
    "#!/bin/sh\n"
    "for a; do case \"$a\" in -N*) n=${a#-N};; esac; done\n"
    "[ -f \"/etc/sfdisk/$n\" ] && cat \"/etc/sfdisk/$n\"\n"
    "exit 0\n";

// "/bin/get_key_value FILE KEY": prints the value of KEY in FILE.
inline constexpr char kGetKeyValueShim[] =
    "#!/bin/sh\n"
    "sed -n \"s/^$2=\\\"\\{0,1\\}\\([^\\\"]*\\)\\\"\\{0,1\\}\\$/\\1/p\" \"$1\" | head -n 1\n";

}  // namespace xeto::test
