// Disks by device path: which kind of disk a device path names (internal,
// in an expansion unit, eSATA), its number, and the display name of the
// expansion unit that holds it.
//
// Device paths of the appliance's disks:
//   "/dev/sd<x>"           internal disk; <x> a letter, "a" is disk 1
//   "/dev/eunit<U>/sd<x>"  disk <x> ("a" is disk 1) of expansion unit <U> (1-99)
//   "/dev/esata<N>"        eSATA disk number <N> (1-99)
// Any other text is no known disk (kind 0).
#pragma once

#include <cstddef>

// Disk kinds.
enum : int {
    XETO_DISK_KIND_UNKNOWN = 0,
    XETO_DISK_KIND_INTERNAL = 1,
    XETO_DISK_KIND_EUNIT = 2,
    XETO_DISK_KIND_ESATA = 8,
};

struct XETO_DISK_PATH {
    int number;  // disk number within its kind (from 1); 0 when unknown
    int kind;    // XETO_DISK_KIND_*
    int unit;    // expansion unit number (kind 2), else 0
};

// Parses a disk's device path into *pDisk. 0, also for a path that names
// no known disk (kind 0); -1 with 0x0D00 for null arguments.
[[nodiscard]] int XETODiskPathParse(const char *szDisk, XETO_DISK_PATH *pDisk);

// Writes the display name of the expansion unit that holds the disk,
// "Expansion Unit <U>", into szName (cbName bytes). 0; -1 with 0x0D00 for
// null arguments or a disk of no expansion unit, 0x0100 when the name does
// not fit.
[[nodiscard]] int XETOEunitNameGet(const char *szDisk, char *szName, size_t cbName);
