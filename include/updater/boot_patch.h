// The boot-image patch of the boot-partition platform: the boot images are
// files on the boot partition (mounted at "/tmp/bootmnt" by the unlock of
// updater/flash/boot_lock.h), next to the checksum file "checksum.xeto" that
// the boot side checks them against. The update decides which images the
// package brings, saves the current ones to "xetob@ckup" on the volume,
// copies the new ones in and rebuilds the checksum file, verifies the result,
// and puts the saved images back when installing fails.
//
// The steps work on the rows of gPatchInfo in use (gUpdateContext.
// nPatchEntries; the boot-partition table) and on the package files in the
// current directory, which is the update directory gszUpdateDir.
#pragma once

inline constexpr char kBootImageBackupDir[] = "xetob@ckup";
inline constexpr char kBootCksumFile[] = "checksum.xeto";

// Sets fneedupdate (1: the package brings the image) and datalen (the disk
// space the image takes) of every row. 0, or -1 (logged "Lake of %s for
// upgrade") when a required image is missing from the package or a file
// cannot be examined.
[[nodiscard]] int XETOBootInitPatch(void);

// Copies the boot partition's current copy of every image to be replaced,
// and its checksum file, into gszVolumePath/xetob@ckup (created when
// missing), syncs them and records them in "install.journal" there. When
// that record is already there, an earlier run was cut off while installing:
// its copies go back onto the boot partition first (see
// XETOBootRestorePatch) and only then are the images saved afresh. 0, or -1
// (logged) when the folder cannot be made, a required image or the checksum
// file cannot be saved, or an interrupted install cannot be undone.
[[nodiscard]] int XETOBootBackupPatch(void);

// Copies the package's images onto the boot partition. Without fRunR the
// boot partition's checksum file is replaced at the end by the package's
// lines for the installed images; with fRunR and equal build numbers only
// those lines are replaced in it, with different build numbers it is left
// alone. 0; -1 (logged); or the version reader's result code (6, 7, 8, 9)
// when a version record cannot be read.
[[nodiscard]] int XETOBootInstallPatch(int fRunR);

// Checks "/tmp/bootmnt" against its checksum file (no trailer required);
// 0 at once for a group update. 0, or -1 (logged) on any mismatch.
[[nodiscard]] int XETOBootVerifyPatch(void);

// Undoes an install that failed or did not verify: each image this run
// replaced gets its saved copy back, an image that was new is deleted again,
// and the checksum file, once the install changed it, gets this run's saved
// copy back. Works on the mounted boot partition. Once all is back the
// record of the install goes. 0, or -1 (logged per file) when anything could
// not be put back (the record and the copies then stay for the next run).
[[nodiscard]] int XETOBootRestorePatch(void);

// The update is done: the record of the install goes, so that the next run
// does not take the installed images for an interrupted install. 0, or -1
// (logged).
[[nodiscard]] int XETOBootPatchDone(void);

// Replaces, in file szDest, every line that contains szPattern by the first
// line of file szSource that contains it (plain, case-sensitive substring),
// written after the lines kept. 0, or -1 (logged) on a null argument, an
// unreadable file, a pattern absent from szSource or a failed move.
[[nodiscard]] int XETOBootReplaceLine(const char *szSource, const char *szDest,
                                      const char *szPattern);
