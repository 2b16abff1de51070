// Room checks before an update: the system partition must hold the unpacked
// root-filesystem archive plus a margin, and an internal data volume must
// hold twice the add-on packages.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the system partition holds `needKiB` plus the 10240 KiB margin.
[[nodiscard]] bool IsSystemPartitionSufficient(int64_t needKiB);
// True when an old system partition of `size1Sectors` will be grown at the
// next boot (its size is one of the old layouts and the data partition
// starts far enough out).
[[nodiscard]] bool IsSystemPartitionResizable(int64_t size1Sectors);
// Size in sectors of partition `n` of `disk` ("/dev/hda" or "hda") as the
// partition tool reports it, with its start sector and type; -1 on failure.
[[nodiscard]] int64_t RCPartitionConfigs(int n, const char *disk, uint64_t *pStart,
                                         uint32_t *pType);
// Parses one line of the partition tool ("<device> <start> <end> <size>
// <type> ..."): the size, with the start and the type (hexadecimal). Each
// field taken must be followed by a blank on the line; -1 otherwise.
[[nodiscard]] int64_t RCParsePartitionLine(const char *line, uint64_t *pStart, uint32_t *pType);
// True when the defaults configuration's "supportraid" starts with "yes";
// asked once per process.
[[nodiscard]] bool conf_support_raid(void);
// 0 when some internal volume has more than 2 x `packageKiB` free (or no
// internal volume is mounted at all); -1 otherwise, with the user message.
[[nodiscard]] int CheckPackageSize(int64_t packageKiB);
