// The update program's shell-command runner.
#pragma once

// Runs `szCmd` through "/bin/sh -c" and waits for it. 0 when it exited with
// status 0; -1 (logged) when it exited with another status, was ended by a
// signal, or could not be run; -1 without a log line for a null command.
// Build command lines with xeto::ShellCommand (core/shell_quote.h).
[[nodiscard]] int UPDTExecute(const char *szCmd);
