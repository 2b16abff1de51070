// Key-value and [section] configuration files.
//
// The appliance keeps its settings in small text files that many programs
// read and rewrite: flat files of "key=value" lines ("/etc/xetoinfo.conf",
// "/etc.defaults/VERSION", "/tmp/update.message") and sectioned files in
// which "[name]" header lines open groups of entries. These operations read
// such files line by line and rewrite them safely: every change goes to a
// temporary file beside the target, which is flushed, synced, given the
// target's owner and permission bits and then renamed over it, so a reader
// never sees a half-written file and a failure leaves the target untouched.
//
// Every failure sets the error record (core/error.h). "Not found" is an
// ordinary result (0) that sets 0x2000 all the same. The library takes no
// lock; callers that must not lose a concurrent change bracket their
// read-modify-write cycle with the file lock table.
#pragma once

#include <cstddef>
#include <cstdio>

#include "core/hash.h"
#include "core/list.h"

// Line match flags of the line operations (and 0x0001 of the key read).
enum : int {
    CORA_FILE_MATCH_LAST = 0x0001,    // use the last matching line, not the first
    CORA_FILE_MATCH_BEGIN = 0x0002,   // the line must begin with the pattern
    CORA_FILE_MATCH_END = 0x0004,     // the line (without its line end) must end with it
    CORA_FILE_MATCH_NOCASE = 0x0400,  // compare both upper-cased as UTF-8
};

// Mode bit of CORAFileModifySection: write the hash in place of the section
// (clear: remove the section).
enum : int { CORA_FILE_SECTION_WRITE = 0x0001 };

// Format used when a writer is given none.
inline constexpr char kCoraFileDefaultFormat[] = "%s=%s\n";

// ---- flat key-value files -------------------------------------------------

// Reads the value of `szKey` (first matching line; the last one with flag
// 0x1) into szValue (cbValue bytes; null allowed when cbValue is 0). Returns
// the value's length + 1; 0 with 0x2000 when absent (a bare "key=" is
// absent); -1 with 0x0D00, 0x0900 (cannot open), 0x0A00 (read error) or
// 0x0100 (does not fit; the buffer is left as it was).
[[nodiscard]] int CORAFileGetKeyValue(const char *szFile, const char *szKey, char *szValue,
                                      int cbValue, int flags);

// Sets `szKey` to `szValue` with `szFormat` (null: "%s=%s\n"): the first line
// of the key is replaced, later ones are dropped, an absent key is appended.
// A missing file is created holding just that line. 1; -1 on failure (an
// empty key is refused with 0x0D00).
[[nodiscard]] int CORAFileSetKeyValue(const char *szFile, const char *szKey, const char *szValue,
                                      const char *szFormat);

// Drops every line of `szKey`. Returns the number dropped; 0 with 0x2000
// when the key is absent (the file is not rewritten); -1 on failure (an
// empty key is refused with 0x0D00; a file that cannot be opened sets no
// code).
[[nodiscard]] int CORAFileRemoveKey(const char *szFile, const char *szKey);

// Rewrites the file once: the first line of each key in pRemove is dropped,
// the first line of each key in pSet is replaced, and the keys of pSet not
// found are appended. Keys handled are removed from both hashes. Returns the
// number of lines dropped, replaced or appended; -1 on failure.
[[nodiscard]] int CORAFileSetKeys(const char *szFile, SzHash *pSet, SzHash *pRemove,
                                  const char *szFormat);

// 1 when the value of `szKey` equals szExpected ignoring ASCII case, 0 when
// it differs or on failure, fNotFound when the key is absent.
[[nodiscard]] int CORAFileCheckKeyValue(const char *szFile, const char *szKey,
                                        const char *szExpected, int fNotFound);

// ---- lines ------------------------------------------------------------------

// 1 when `szLine` matches `szPattern` under `flags` (comment lines never
// match), else 0 (also for bad arguments, with 0x0D00).
[[nodiscard]] int CORAFileLineMatch(const char *szLine, const char *szPattern, int flags);

// 1 when the key of `szLine` (text before its first '=', trimmed) is szKey;
// comment lines never hold a key. 0 otherwise.
[[nodiscard]] int CORAFileLineKeyMatch(const char *szLine, const char *szKey);

// Copies the first (flag 0x1: last) line matching szPattern, without its line
// feed, into szBuf. Returns its length + 1; 0 with 0x2000 when none matches;
// -1 with 0x0D00, 0x0900 or 0x0100 (does not fit).
[[nodiscard]] int CORAFileGetLine(const char *szFile, const char *szPattern, char *szBuf, int cbBuf,
                                  int flags);

// Replaces the first (flag 0x1: last) line matching szPattern with szNewLine
// and a line feed, or drops it when szNewLine is null. A missing file is
// created holding the new line. 1; 0 with 0x2000 when no line matches (the
// file is not rewritten); -1 on failure.
[[nodiscard]] int CORAFileSetLine(const char *szFile, const char *szPattern, const char *szNewLine,
                                  int flags);

// ---- [section] files --------------------------------------------------------

// 1 when the line (cbLine bytes) starts with '[' and its last character
// other than white space is ']', else 0.
[[nodiscard]] int CORAFileIsSectionLine(const char *szLine, size_t cbLine);

// 1 when the header line names `szSection` ("[name]" and only white space
// after it), 0 otherwise, -1 with 0x0D00 for a null argument.
[[nodiscard]] int CORAFileMatchSection(const char *szLine, size_t cbLine, const char *szSection);

// Adds the entries of the first section named szSection to *ppHash (which
// may move). Returns the number of entries in the hash afterwards (its
// previous count when the section is absent); -1 on failure.
[[nodiscard]] int CORAFileGetSection(const char *szFile, const char *szSection, SzHash **ppHash);

// Copies the value of szKey in section szSection into szValue (cut to
// cbValue - 1 bytes). 0; -1 with 0x0D00, 0x2200 (section missing or empty)
// or 0x2000 (key absent).
[[nodiscard]] int CORAFileGetSectionValue(const char *szFile, const char *szSection,
                                          const char *szKey, char *szValue, int cbValue);

// Sets szKey in the existing, non-empty section szSection and rewrites the
// whole section from the resulting hash with szFormat (required). 0; -1.
[[nodiscard]] int CORAFileSetSectionValue(const char *szFile, const char *szSection,
                                          const char *szKey, const char *szValue,
                                          const char *szFormat);

// Replaces every section named szSection by the entries of pHash under
// szNewName (null: the same name). 1 when found; 0 with 0x2000 when absent;
// -1 on failure.
[[nodiscard]] int CORAFileSetSection(const char *szFile, const char *szSection,
                                     const char *szNewName, const SzHash *pHash,
                                     const char *szFormat);

// Removes every section named szSection; comment lines inside it stay. 1 when
// found; 0 with 0x2000 when absent; -1 on failure.
[[nodiscard]] int CORAFileRemoveSection(const char *szFile, const char *szSection);

// Rewrites (mode bit 0x1) or removes (mode 0) every section named szSection;
// results as CORAFileSetSection and CORAFileRemoveSection.
[[nodiscard]] int CORAFileModifySection(const char *szFile, const char *szSection,
                                        const char *szNewName, const SzHash *pHash, int mode,
                                        const char *szFormat);

// Appends section szSection with the entries of pHash, creating the file.
// 1 when appended; 0 when the section already exists; -1 on failure.
[[nodiscard]] int CORAFileAddSection(const char *szFile, const char *szSection, const SzHash *pHash,
                                     const char *szFormat);

// Pushes the name of every header line, in file order and duplicates
// included, onto *ppList (which may move). Returns the list's count; -1.
[[nodiscard]] int CORAFileEnumSection(const char *szFile, SzList **ppList);

// Prints "[name]\n" (when szSection is given) and one line per entry of pHash
// (when given) in slot order to `fp`. 0; -1 with 0x0D00 (bad format or null
// stream) or 0x0B00 (write failed).
[[nodiscard]] int CORASzHashWriteSection(FILE *fp, const char *szSection, const SzHash *pHash,
                                         const char *szFormat);

// 1 when szFormat holds "%s", then '=', then "%s", then a line feed (or is
// null); 0 with 0x4000 otherwise.
[[nodiscard]] int CORAFileCheckFormat(const char *szFormat);
