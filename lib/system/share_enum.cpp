// Shares by name from the share configuration (see system/share_enum.h).
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/file.h"
#include "core/file_lock.h"
#include "core/file_test.h"
#include "core/file_text.h"
#include "core/log.h"
#include "core/sz_hash.h"
#include "core/sz_list.h"
#include "system/share_enum.h"

namespace {

constexpr uint32_t kLockSeconds = 5;

// Holds the share configuration lock shared for a scope.
class ShareLock {
  public:
    ShareLock() : held_(CORAFileLock(CORA_LOCK_SMB | CORA_LOCK_SH_NB, kLockSeconds) == 0) {}
    ~ShareLock() {
        if (held_) (void)CORAFileUnlock(CORA_LOCK_SMB);
    }
    ShareLock(const ShareLock &) = delete;
    ShareLock &operator=(const ShareLock &) = delete;
    bool held() const { return held_; }

  private:
    bool held_;
};

bool is_server_section(const char *name) {
    return std::strcmp(name, "global") == 0 || std::strcmp(name, "homes") == 0 ||
           std::strcmp(name, "printers") == 0;
}

bool starts_with(const char *s, const char *prefix) {
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// "/volumeUSB<N>/<name>" and nothing below it.
bool is_usb_root(const char *path) {
    const char *p = path + std::strlen("/volumeUSB");
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p != '/' || p[1] == '\0') return false;
    const char *rest = std::strchr(p + 1, '/');
    return rest == nullptr || rest[1] == '\0';
}

bool selected(int flags, const SzHash *share) {
    const char *path = CORASzHashGetValue(share, "path");
    if (path == nullptr) path = "";
    if (starts_with(path, "/volumeUSB")) {
        return (flags & XETO_SHARE_ENUM_USB) != 0 && is_usb_root(path);
    }
    if (starts_with(path, "/volumeSATA")) return (flags & XETO_SHARE_ENUM_SATA) != 0;
    if ((flags & XETO_SHARE_ENUM_LOCAL) == 0) return false;
    const char *state = CORASzHashGetValue(share, "share_state");
    const long st = state != nullptr ? std::strtol(state, nullptr, 10) : 0;
    return (flags & XETO_SHARE_ENUM_AVAILABLE) == 0 || (st & 3) != 3;
}

}  // namespace

int XETOShareEnum(int flags, SzList **ppList) {
    CORA_CHECK_ARG(nullptr != ppList && nullptr != *ppList, -1);
    // No configuration, no share: nothing to lock against.
    if (CORAFileIsRegular(kSmbConf) != 1) return 0;
    ShareLock lock;
    if (!lock.held()) return -1;
    SzList *names = CORASzListAlloc(1024);
    if (names == nullptr) return -1;
    struct ListOwner {
        SzList *&p;
        ~ListOwner() { CORASzListFree(p); }
    } owner{names};
    const int n = CORAFileEnumSection(kSmbConf, &names);
    if (n < 0) return -1;
    xeto::file::HashGuard share;
    share.p = CORASzHashAlloc(1024);
    if (share.p == nullptr) return -1;
    int pushed = 0;
    for (int i = 0; i < n; ++i) {
        const char *name = CORASzListGet(names, i);
        if (name == nullptr || name[0] == '\0' || is_server_section(name)) continue;
        // A name given twice is one share: its first section.
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j) seen = std::strcmp(CORASzListGet(names, j), name) == 0;
        if (seen) continue;
        CORASzHashClear(share.p);
        if (CORAFileGetSection(kSmbConf, name, &share.p) < 0) return -1;
        if (!selected(flags, share.p)) continue;
        if (CORASzListPush(ppList, name) < 0) return -1;
        ++pushed;
    }
    return pushed;
}

int XETOSharePathGet(const char *szName, char *szPath, size_t cbPath) {
    CORA_CHECK_ARG(nullptr != szName && '\0' != szName[0], -1);
    CORA_CHECK_ARG(nullptr != szPath && 0 < cbPath, -1);
    ShareLock lock;
    if (!lock.held()) return -1;
    xeto::file::HashGuard share;
    share.p = CORASzHashAlloc(1024);
    if (share.p == nullptr) return -1;
    if (is_server_section(szName)) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    if (CORAFileGetSection(kSmbConf, szName, &share.p) < 0) return -1;
    const char *path = CORASzHashGetValue(share.p, "path");
    if (path == nullptr || path[0] != '/') {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    const size_t len = std::strlen(path);
    if (len >= cbPath) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    std::memcpy(szPath, path, len + 1);
    return 0;
}
