// Process execution: the few ways in which the updater and its library start
// external programs, and process lookups through ps and pid files.
//
// A child's result is read from its wait status: its exit code (0..255) when
// it ended normally, -1 when a signal ended it. Every child here first points
// its standard streams at "/dev/null". Detaching children (CORAProcExec and
// the timed execution) also drop the parent's lock-file streams, start a new
// session and change to "/". Each operation restores the caller's SIGCHLD
// action before it returns. Command lines for the shell are built with
// xeto::ShellCommand (core/shell_quote.h), never by hand.
#pragma once

#include <signal.h>

#include <sys/types.h>

#include "core/shell_quote.h"

// Runs `szProg` (an absolute path; PATH is not searched) detached, with
// argument 0 equal to the path and the arguments up to the first null of
// a1..a4, in an environment holding only PATH, and waits for it. Returns its
// exit code 0..255 (255 also when it cannot be executed); -1 with 0x2A00
// when it cannot be started or waited for, or a signal ended it.
[[nodiscard]] int CORAProcExec(const char *szProg, const char *a1 = nullptr,
                               const char *a2 = nullptr, const char *a3 = nullptr,
                               const char *a4 = nullptr);

// Runs `szProg` with the null-terminated vector `argv` (argv[0] is the
// program name) and the inherited environment; only the standard streams are
// redirected. With fWait: its exit code, or -1 (cannot fork or wait, or ended
// by a signal, also when it cannot be executed). Without: 0 once it is
// started (the caller reaps it). Sets no code except 0x0D00 for bad args.
[[nodiscard]] int CORAProcExecv(const char *szProg, char *const argv[], int fWait);

// fork(); the child has its standard streams on "/dev/null". Child pid in the
// parent, 0 in the child, -1 (logged, no code) when fork fails.
[[nodiscard]] int CORAProcFork(void);

// Double fork for background work: 1 in the caller once the intermediate
// child has ended, 0 in the grandchild (streams on "/dev/null", after one
// second), -1 when the first fork fails.
[[nodiscard]] int CORAProcForkNoWaitChild(void);

// Runs `szfProg` detached (environment inherited) with the following
// arguments, up to the terminating null (at most 30), for at most
// ulSecTimeout seconds. Returns its exit code; 0 with 0x2E00 when it had to
// be ended (SIGTERM, then SIGKILL); -1 with 0x2A00 when it cannot be started
// or waited for, or a signal ended it; -1 with 0x0D00 for bad arguments.
// Not reentrant: one timed execution at a time.
[[nodiscard]] int CORAProcTimedExecWithEnv(unsigned long ulSecTimeout, const char *szfProg, ...)
    __attribute__((sentinel));

// Lists the processes whose ps line matches `szName` (a grep pattern) and
// stores the first cPids of their pids in `pids`. Returns how many matched,
// which may exceed cPids; -1 with 0x0A00 (temporary file), 0x0100 (pattern
// too long) or 0x0D00.
[[nodiscard]] int CORAPs(const char *szName, int *pids, int cPids);

// 1 when CORAPs finds at least one process matching `szName`, else 0 (0 with
// 0x0D00 for a null pattern).
[[nodiscard]] int CORAProcIsProcAlive(const char *szName);

// 1 when the first line of "ps -I" that matches `szName` (grep lines left
// out) contains it, else 0.
[[nodiscard]] int CORAProcIsRunning(const char *szName);

// 1 when the kernel module `szName` is loaded ("/sys/module/<name>" is a
// directory), 0 when it is not there; -1 with 0x0D00, 0x2700 (cannot stat)
// or 0xA000 (not a directory).
[[nodiscard]] int CORAProcModuleIsLoad(const char *szName);

// The pid stored in `szPidFile`; 0 when it holds no number; -1 when the path
// is null or the file cannot be opened.
[[nodiscard]] int CORAProcPidFileRead(const char *szPidFile);

// Sends `sig` (>= 0) to the pid in `szPidFile`. 0; -1 with 0x0D00 (bad
// arguments), 0x0900 (no usable pid) or 0x8100 (kill failed).
[[nodiscard]] int CORAProcSignalByPidFile(const char *szPidFile, int sig);

// 1 when the process named in `szPidFile` exists (signal 0 can be sent),
// else 0.
[[nodiscard]] int CORAProcIsAliveByPidFile(const char *szPidFile);

namespace xeto {

// Child side of every operation here: standard input, output and error on
// "/dev/null". Keeps the inherited descriptors when it cannot be opened.
void ProcStdioToDevNull() noexcept;

// Child side of a detaching operation, after ProcStdioToDevNull: drop the
// parent's lock-file streams, start a new session, change to "/".
void ProcDetach() noexcept;

// Waits for child `pid`, retrying on EINTR: its exit code when it ended
// normally, -1 when a signal ended it or the wait failed, 0 when there is no
// such child any more (ECHILD).
[[nodiscard]] int ProcWaitResult(pid_t pid) noexcept;

// Lets children be waited for while it lives: a caller that set SA_NOCLDWAIT
// or ignores SIGCHLD would have its children reaped by the kernel, and
// waitpid would then report ECHILD instead of the exit status. Lifts exactly
// that (a caller's own handler stays) and puts the caller's action back.
class ChildWaitable {
  public:
    ChildWaitable() noexcept;
    ~ChildWaitable();
    ChildWaitable(const ChildWaitable &) = delete;
    ChildWaitable &operator=(const ChildWaitable &) = delete;

  private:
    struct sigaction saved_ {};
    bool changed_ = false;
};

}  // namespace xeto
