// Run modes whose machinery has not been built into this version yet. Each
// refuses with a log line instead of pretending to have done its work; the
// units that implement the modes replace these definitions.
#include "core/log.h"
#include "updater/modes.h"
#include "updater/progress.h"

int UPDTConfigUpgrade(const char *, const char *) {
    XETO_LOG_ERR("configuration upgrade is not available in this build");
    return -1;
}

int UPDTCheckSystemOnDisk(const char *, int fNetworkInstall) {
    if (!fNetworkInstall) {
        XETO_LOG_ERR("Bad parameters: is network install: %d", fNetworkInstall);
        return -1;
    }
    XETO_LOG_ERR("disk check is not available in this build");
    return -1;
}

int UPDTSystemUpdate(const UpdateOptions *) {
    XETO_LOG_ERR("system update is not available in this build");
    UPDTSetProgress('A', -1);
    return -1;
}
