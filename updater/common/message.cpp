// The message file of an update run: one user-facing text under the key
// "extramsg" in "/tmp/update.message", which the update front end shows when
// an update is refused or must be retried. Each write replaces the previous
// text; the file is rewritten safely, so the front end never reads half a
// message.
#include "updater/common/message.h"
#include "core/file.h"
#include "updater/common/context.h"

int UPDTSetMessage(const char *text) {
    return CORAFileSetKeyValue(kMessageFile, kMessageKey, text, kMessageFormat);
}
