// Dropping vanished interfaces from a list of names (see system/net.h).
#include <net/if.h>

#include "core/log.h"
#include "core/sz_list.h"
#include "system/net.h"

int XETONetIfFilter(SzList *pList) {
    CORA_CHECK_ARG(pList != nullptr, -1);
    for (int i = CORASzListCount(pList) - 1; i >= 0; --i) {
        const char *name = CORASzListGet(pList, i);
        if (name != nullptr && *name != '\0' && if_nametoindex(name) != 0) continue;
        (void)CORASzListRemove(pList, i);
    }
    return CORASzListCount(pList);
}
