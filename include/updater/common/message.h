// The message file of an update run: one user-facing text under the key
// "extramsg" in "/tmp/update.message", which the update front end shows when
// an update is refused or must be retried.
#pragma once

// Sets the user message: the line extramsg="<text>" in the message file,
// replacing an earlier one. 1 on success; -1 (error record set) on failure.
// Set on the way to a failing result, which the run reports by itself, so
// callers do not check it.
int UPDTSetMessage(const char *text);
