// The message file of an update run: one user-facing text under the key
// "extramsg" in "/tmp/update.message", which the update front end shows when
// an update is refused or must be retried. Each write replaces the previous
// text; the file is rewritten safely, so the front end never reads half a
// message.
#include "updater/common/message.h"
#include "core/file.h"
#include "core/log.h"
#include "updater/common/context.h"
#include "updater/common/execute.h"

int UPDTSetMessage(const char *text) {
    // The file lives in "/tmp": whatever else was planted under its name is
    // removed, so the rewrite neither reads nor takes the mode of a link's
    // target.
    if (UPDTClearNonRegular(kMessageFile) != 0) {
        // A folder with something in it is not this run's to empty: the run
        // goes on without its message.
        XETO_LOG_ERR("cannot write the message file %s [%m]", kMessageFile);
        return -1;
    }
    return CORAFileSetKeyValue(kMessageFile, kMessageKey, text, kMessageFormat);
}
