// Small file operations of the configuration code: create a file if it is
// missing, test for a regular file or an absolute directory, open a new
// temporary file, remove a file.
#pragma once

#include <cstdio>

// Creates `path` empty unless it is already a regular file (which is left
// untouched). 0; -1 with 0x0D00 for a null path, or -1 without a code (and a
// log line) when it cannot be created.
[[nodiscard]] int CORAFileTouch(const char *path);

// 1 when `path` exists and is a regular file (following symbolic links),
// else 0 (also for a null path).
[[nodiscard]] int CORAFileIsRegular(const char *path);

// 1 when the absolute path `path` is an existing directory, else 0. A null,
// one-character or relative path is refused with 0x0D00 (so "/" gives 0).
[[nodiscard]] int CORAFileCheckDir(const char *path);

// Creates a new file from `szTemplate`, which ends in "XXXXXX" and is
// completed in place, and returns a write stream on it; null with 0x0D00
// (null template) or 0x0900 (nothing is left behind then).
[[nodiscard]] FILE *CORAFileTempfileOpen(char *szTemplate);

// unlink(path), its result unchanged; -1 with 0x0D00 for a null path.
[[nodiscard]] int CORAFileUnlink(const char *path);
