// The unit name in front of the log lines of the update program's shell
// runner and of every migration step. The appliance's log scrapers know
// these messages under this one name, whichever source file wrote them, so
// those units log with it instead of their own file name.
#pragma once

inline constexpr char kUpdaterLogUnit[] = "updater_lib";
