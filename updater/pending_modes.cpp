// The system update, whose flash machinery has not been built into this
// version yet. It refuses with a log line instead of pretending to have done its work; the
// update sequence replaces this definition.
#include "core/log.h"
#include "updater/modes.h"
#include "updater/progress.h"

int UPDTSystemUpdate(const UpdateOptions *) {
    XETO_LOG_ERR("system update is not available in this build");
    UPDTSetProgress('A', -1);
    return -1;
}
