// Shares by name from the share configuration (see system/share_enum.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/file_lock.h"
#include "core/file_test.h"
#include "core/file_text.h"
#include "core/hash.h"
#include "core/list.h"
#include "core/log.h"
#include "system/share_enum.h"
#include "system/volume.h"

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

// Links followed on the way before a path counts as a loop, as the kernel does.
constexpr int kMaxLinks = 40;

bool has_dot_dot(std::string_view path) {
    while (!path.empty()) {
        const size_t end = path.find('/');
        if (path.substr(0, end) == "..") return true;
        if (end == std::string_view::npos) break;
        path.remove_prefix(end + 1);
    }
    return false;
}

// Where the absolute `path` leads once every link on the way is followed,
// into *out. What does not exist (yet) is kept as written: it holds no link.
// False with errno on a loop of links or a component that cannot be looked
// at.
bool resolve(const char *path, std::string *out) {
    std::vector<std::string> todo;  // components still to walk, the next last
    auto push = [&todo](std::string_view p) {
        std::vector<std::string> parts;
        while (!p.empty()) {
            const size_t end = p.find('/');
            parts.emplace_back(p.substr(0, end));
            if (end == std::string_view::npos) break;
            p.remove_prefix(end + 1);
        }
        todo.insert(todo.end(), parts.rbegin(), parts.rend());
    };
    push(path);
    std::string done;  // "" is the root
    bool missing = false;
    int links = 0;
    while (!todo.empty()) {
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Only a link's target brings one here.
            if (!done.empty()) done.erase(done.rfind('/'));
            continue;
        }
        std::string next = done + "/" + part;
        struct stat st {};
        if (!missing && ::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) return false;
            missing = true;
        }
        if (missing || !S_ISLNK(st.st_mode)) {
            done = std::move(next);
            continue;
        }
        if (++links > kMaxLinks) {
            errno = ELOOP;
            return false;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
        if (n < 0) return false;
        if (static_cast<size_t>(n) == sizeof target) {
            errno = ENAMETOOLONG;
            return false;
        }
        if (n > 0 && target[0] == '/') done.clear();
        push(std::string_view(target, static_cast<size_t>(n)));
    }
    *out = done.empty() ? "/" : done;
    return true;
}

// A share's folder stays on the volume that holds it: no "..", and no link
// on the way that leads elsewhere. Logs why it refuses.
bool stays_on_volume(const char *name, const char *path) {
    char volume[1024];
    if (XETOShareNamePathGet(path, volume, sizeof volume) != 0) {
        XETO_LOG_ERR("Refused path %s of share %s: not on a volume", path, name);
        return false;
    }
    if (has_dot_dot(path)) {
        XETO_LOG_ERR("Refused path %s of share %s: it holds \"..\"", path, name);
        return false;
    }
    std::string real;
    if (!resolve(path, &real)) {
        XETO_LOG_ERR("Refused path %s of share %s: cannot follow it (%m)", path, name);
        return false;
    }
    const size_t n = std::strlen(volume);
    if (real.compare(0, n, volume) != 0 || (real.size() > n && real[n] != '/')) {
        XETO_LOG_ERR("Refused path %s of share %s: it leads to %s, off volume %s", path, name,
                     real.c_str(), volume);
        return false;
    }
    return true;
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
    if (!stays_on_volume(szName, path)) {
        CORA_ERROR_SET(CORA_ERR_PERMISSION);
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
