// Interface and bridge files (see system/net.h).
#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/file_test.h"
#include "core/file_text.h"
#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "system/net.h"

namespace {

bool set(SzHash **hash, const char *key, const char *value) {
    return CORASzHashSetValue(hash, key, value) >= 0;
}

// Fills the two hashes for the record's role. False on a wrong type or a
// failed insertion.
bool role_keys(const XetoBridgeConf &b, SzHash **pSet, SzHash **pRemove, bool *wrong_type) {
    // NONE drops TYPE, PRIMARY and BRIDGE. BRIDGE and LOCAL_BRIDGE set TYPE=bridge and PRIMARY to
    // the member, and drop BRIDGE. MEMBER sets BRIDGE to the member and drops TYPE and PRIMARY.
    // Keys in pRemove carry empty values.
    bool ok = set(pSet, "DEVICE", b.szDevice);
    switch (b.type) {
        case XETO_BRIDGE_NONE:
            ok = ok && set(pRemove, "TYPE", "") && set(pRemove, "PRIMARY", "") &&
                 set(pRemove, "BRIDGE", "");
            break;
        case XETO_BRIDGE_BRIDGE:
        case XETO_BRIDGE_LOCAL_BRIDGE:
            ok = ok && set(pSet, "TYPE", "bridge") && set(pSet, "PRIMARY", b.szMember) &&
                 set(pRemove, "BRIDGE", "");
            break;
        case XETO_BRIDGE_MEMBER:
            ok = ok && set(pSet, "BRIDGE", b.szMember) && set(pRemove, "TYPE", "") &&
                 set(pRemove, "PRIMARY", "");
            break;
        default:
            *wrong_type = true;
            return false;
    }
    // LOCAL_LAN=yes is kept only for a local bridge; every other role drops it.
    if (b.type == XETO_BRIDGE_LOCAL_BRIDGE) return ok && set(pSet, "LOCAL_LAN", "yes");
    return ok && set(pRemove, "LOCAL_LAN", "");
}

// Address texts are not validated here. DHCP drops any old static address and netmask.
bool addressing_keys(const XetoNetAddrConf &a, SzHash **pSet, SzHash **pRemove) {
    bool ok = set(pSet, "ONBOOT", a.fOnBoot != 0 ? "yes" : "no");
    if (a.fStatic != 0) {
        return ok && set(pSet, "IPADDR", a.szAddr) && set(pSet, "NETMASK", a.szNetmask) &&
               set(pSet, "BOOTPROTO", "static");
    }
    return ok && set(pSet, "BOOTPROTO", "dhcp") && set(pRemove, "IPADDR", "") &&
           set(pRemove, "NETMASK", "");
}

}  // namespace

// pBridge is required. pAddr is optional, and when it is null ONBOOT, BOOTPROTO and the address
// keys are left as they are in the file.
int XETONetBridgeWrite(const XetoNetAddrConf *pAddr, const XetoBridgeConf *pBridge) {
    if (pBridge == nullptr) {
        XETO_LOG_ERR("Wrong Parameter.");
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    // The terminator is checked inside each fixed array before strchr reads it. A device without
    // '/' cannot step out of the scripts folder.
    CORA_CHECK_ARG(std::memchr(pBridge->szDevice, '\0', sizeof pBridge->szDevice) != nullptr &&
                       pBridge->szDevice[0] != '\0' &&
                       std::strchr(pBridge->szDevice, '/') == nullptr,
                   -1);
    CORA_CHECK_ARG(std::memchr(pBridge->szMember, '\0', sizeof pBridge->szMember) != nullptr, -1);
    CORA_CHECK_ARG(pAddr == nullptr ||
                       (std::memchr(pAddr->szAddr, '\0', sizeof pAddr->szAddr) != nullptr &&
                        std::memchr(pAddr->szNetmask, '\0', sizeof pAddr->szNetmask) != nullptr),
                   -1);
    // A device name too long for this 54-byte path fails with BUFFER_TOO_SMALL.
    char path[54];
    if (!xeto::FormatInto(path, "%s/ifcfg-%s", kNetworkScriptsDir, pBridge->szDevice)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    xeto::file::HashGuard toSet;
    xeto::file::HashGuard toRemove;
    toSet.p = CORASzHashAlloc(1024);
    toRemove.p = CORASzHashAlloc(1024);
    if (toSet.p == nullptr || toRemove.p == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return -1;
    }
    bool wrong_type = false;
    // A failure that is not a wrong type can only be a failed insertion, which is reported as no
    // memory.
    if (!role_keys(*pBridge, &toSet.p, &toRemove.p, &wrong_type) ||
        (pAddr != nullptr && !addressing_keys(*pAddr, &toSet.p, &toRemove.p))) {
        if (wrong_type) {
            XETO_LOG_ERR("Failed to set bridge config with wrong type.");
            CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        } else {
            CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        }
        return -1;
    }
    // The backup exists only when the file does. Neither a path too long for saved nor a failed cp
    // stops the rewrite.
    if (CORAFileIsRegular(path) == 1) {
        char saved[64];
        // The copy is a courtesy for the user; the rewrite does not need it.
        if (xeto::FormatInto(saved, "%s.saved", path))
            (void)CORAProcExec("/bin/cp", "-f", path, saved);
    }
    // Values are written unquoted as key=value, and the keys in toRemove are dropped.
    return CORAFileSetKeys(path, toSet.p, toRemove.p, "%s=%s\n") >= 0 ? 0 : -1;
}
