// The update program's shell-command runner.
#pragma once

// Runs `szCmd` through "/bin/sh -c" and waits for it. 0 when it exited with
// status 0; -1 (logged) when it exited with another status, was ended by a
// signal, or could not be run; -1 without a log line for a null command.
// Build command lines with xeto::ShellCommand (core/shell_quote.h).
[[nodiscard]] int UPDTExecute(const char *szCmd);

// Opens `szPath`, a file in a folder that everyone may write to ("/tmp"),
// as a new empty file of this process: whatever lies under the name (a
// link planted there above all) is removed first, and the file is created
// exclusively, without following links, with mode 0600. Its descriptor
// (close-on-exec), or -1 with errno set. A command that then writes into it
// by redirection writes into this file: in a sticky folder nobody else can
// replace it.
[[nodiscard]] int UPDTCreateFresh(const char *szPath);

// Makes sure nothing but a regular file lies under `szPath`, a name in a
// folder everyone may write to: a link (never followed), FIFO, device node or
// empty folder found there is removed. 0 when the name is free or holds a
// regular file; -1 with errno set when something else could not be removed.
[[nodiscard]] int UPDTClearNonRegular(const char *szPath);

// Opens `szPath` for reading and writing as a regular file of its own,
// created (mode 0644) when absent, without ever following a link: whatever
// else lies under the name is removed first (UPDTClearNonRegular). Its
// descriptor (close-on-exec), or -1 with errno set.
[[nodiscard]] int UPDTOpenRegular(const char *szPath);
