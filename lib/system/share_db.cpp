// The share cache "/tmp/.db.xetoshare.3810", its rebuild from the file
// sharing configuration, and the share list and path lookups on it (see
// system/share.h).
#include "share_db.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/error.h"
#include "core/file_lock.h"
#include "core/file_whole.h"
#include "core/log.h"
#include "core/raii.h"
#include "core/sz_list.h"
#include "core/unicode.h"
#include "system/share.h"

namespace xeto::share {
namespace {

// The value of this line is the configuration file's modification time in decimal, and read_db
// counts the cache as current only when it matches.
constexpr char kSyncKey[] = "#XETO@SYNC@TIME";
// db_text pads a shorter cache up to this size, and read_db takes any shorter file for stale.
constexpr size_t kMinDbBytes = 8192;
constexpr uint32_t kLockSeconds = 5;

// The buffer allows four bytes for each input byte plus a NUL. If the UTF-8 conversion fails, each
// byte is upper-cased as ASCII instead.
std::string upper(const std::string &name) {
    std::string out(name.size() * 4 + 1, '\0');
    if (CORAUnicodeUTF8StrUpper(name.c_str(), out.data(), static_cast<int>(out.size())) < 0) {
        std::string ascii = name;
        for (char &c : ascii) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return ascii;
    }
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool yes(const std::string &v) {
    return ::strcasecmp(v.c_str(), "yes") == 0;
}

// The shares of the configuration file, straight from it.
bool read_conf(std::vector<Share> *out) {
    // The global section is skipped, and a repeated section name is matched without regard to case
    // through Find. Keys are compared exactly, so a key repeated within a section leaves its last
    // value.
    xeto::UniqueFile f(std::fopen(kShareConfFile, "re"));
    std::vector<xeto::FileSection> sections;
    if (!f || !xeto::ReadAllSections(f.get(), &sections)) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return false;
    }
    for (const xeto::FileSection &s : sections) {
        if (::strcasecmp(s.name.c_str(), "global") == 0) continue;
        // Duplicates of a section name read as the first one.
        if (Find(*out, s.name.c_str()) != nullptr) continue;
        Share share;
        share.name = s.name;
        for (const auto &[key, value] : s.entries) {
            if (key == "path") share.path = value;
            if (key == "recycle bin") share.recycleBin = yes(value);
            // A value that is not a number reads as 0.
            if (key == "share state") share.state = std::strtoul(value.c_str(), nullptr, 10);
        }
        out->push_back(share);
    }
    return true;
}

// Each share becomes a line NAME=name, path, 1 or 0 for the recycle bin, and state, separated by
// tabs. NAME is only a key; read_db rebuilds everything from the value.
std::string db_text(const std::vector<Share> &shares, long long mtime) {
    std::string text = std::string(kSyncKey) + "=" + std::to_string(mtime) + "\n";
    for (const Share &s : shares) {
        text += upper(s.name) + "=" + s.name + "\t" + s.path + "\t" + (s.recycleBin ? "1" : "0") +
                "\t" + std::to_string(s.state) + "\n";
    }
    // For example, 100 bytes of text get "#" plus 8090 spaces plus "\n", which brings the cache to
    // 8192 bytes. The padding line has no '=', so read_db skips it.
    if (text.size() < kMinDbBytes)
        text += "#" + std::string(kMinDbBytes - text.size() - 2, ' ') + "\n";
    return text;
}

// The shares of a current cache; false when it is stale or unreadable.
bool read_db(long long mtime, std::vector<Share> *out) {
    std::string text;
    if (!xeto::ReadWholeFile(kShareDbFile, &text) || text.size() < kMinDbBytes) return false;
    bool synced = false;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        // A last line without a line feed is still read.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        if (key == kSyncKey) {
            synced = value == std::to_string(mtime);
            continue;
        }
        if (key.starts_with("#")) continue;
        Share s;
        size_t a = value.find('\t');
        size_t b = a == std::string_view::npos ? a : value.find('\t', a + 1);
        size_t c = b == std::string_view::npos ? b : value.find('\t', b + 1);
        if (c == std::string_view::npos) return false;
        s.name = value.substr(0, a);
        s.path = value.substr(a + 1, b - a - 1);
        s.recycleBin = value.substr(b + 1, c - b - 1) == "1";
        s.state = std::strtoul(std::string(value.substr(c + 1)).c_str(), nullptr, 10);
        out->push_back(s);
    }
    return synced;
}

// The caller passes a path that starts with "/volumeUSB". For example, "/volumeUSB1/usbshare/"
// gives the rest "usbshare/", whose only '/' is its last byte, so the result is true.
// "/volumeUSB1/a/b" gives false.
bool usb_root(std::string_view path) {
    // "/volumeUSB1" or "/volumeUSB1/usbshare", not a folder further down.
    const std::string_view below = path.substr(1);
    const size_t slash = below.find('/');
    if (slash == std::string_view::npos) return true;
    const std::string_view rest = below.substr(slash + 1);
    return rest.find('/') == std::string_view::npos ||
           rest.find('/') == rest.size() - 1;  // a trailing '/'
}

bool selected(const Share &s, int flags) {
    const std::string_view path(s.path);
    if (path.starts_with("/volumeUSB")) return (flags & SHARE_ENUM_USB_ROOT) != 0 && usb_root(path);
    if (path.starts_with("/volumeSATA")) return (flags & SHARE_ENUM_SATA) != 0;
    // A local share is left out when both of the two low state bits are set.
    return (flags & SHARE_ENUM_LOCAL) != 0 && (s.state & 0x3) != 0x3;
}

}  // namespace

// Names are compared case-insensitively as UTF-8, and the first match in order wins.
const Share *Find(const std::vector<Share> &shares, const char *name) {
    for (const Share &s : shares) {
        if (CORAUnicodeUTF8StrCaseCmp(s.name.c_str(), name) == 0) return &s;
    }
    return nullptr;
}

bool Load(std::vector<Share> *out) {
    out->clear();
    struct stat st;
    if (::stat(kShareConfFile, &st) != 0) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return false;
    }
    const long long mtime = static_cast<long long>(st.st_mtime);
    if (read_db(mtime, out)) return true;
    // read_db may have left part of a stale cache in *out.
    out->clear();
    if (!read_conf(out)) return false;
    // A cache that cannot be written only costs the next caller a rebuild.
    (void)xeto::ReplaceWholeFile(kShareDbFile, db_text(*out, mtime), 0600);
    return true;
}

}  // namespace xeto::share

int XETOShareEnum(int flags, SzList **ppList) {
    CORA_CHECK_ARG(ppList != nullptr && *ppList != nullptr, -1);
    // The lock is shared and non-blocking, waiting at most kLockSeconds. It is released as soon as
    // the load ends, before sorting and pushing.
    if (CORAFileLock(CORA_LOCK_SMB | CORA_LOCK_SH_NB, xeto::share::kLockSeconds) != 0) {
        CORA_ERROR_SET(CORA_ERR_LOCK_TIMEOUT);
        return -1;
    }
    std::vector<xeto::share::Share> shares;
    const bool loaded = xeto::share::Load(&shares);
    (void)CORAFileUnlock(CORA_LOCK_SMB);
    if (!loaded) return -1;
    if ((flags & SHARE_ENUM_SORTED) != 0) {
        // The stable sort keeps configuration-file order among names that compare equal.
        std::stable_sort(shares.begin(), shares.end(), [](const auto &a, const auto &b) {
            return CORAUnicodeUTF8StrCaseCmp(a.name.c_str(), b.name.c_str()) < 0;
        });
    }
    int pushed = 0;
    for (const auto &s : shares) {
        if (!xeto::share::selected(s, flags)) continue;
        // If a push fails, the names pushed before it stay in the list.
        if (CORASzListPush(ppList, s.name.c_str()) < 0) return -1;
        ++pushed;
    }
    return pushed;
}

int XETOSharePathGet(const char *szName, char *szPath, int cbPath) {
    CORA_CHECK_ARG(szName != nullptr && szPath != nullptr && cbPath > 0, -1);
    std::vector<xeto::share::Share> shares;
    if (!xeto::share::Load(&shares)) return -1;
    const xeto::share::Share *s = xeto::share::Find(shares, szName);
    if (s == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NOT_FOUND);
        return -1;
    }
    const std::string &path = s->path;
    // The path must be absolute, longer than "/", and contain no ".." component.
    bool plain = path.size() > 1 && path[0] == '/' && path.find("/../") == std::string::npos &&
                 !path.ends_with("/..");
    if (plain) {
        // Through links the folder must stay on the volume it names.
        const std::string volume = path.substr(0, path.find('/', 1));
        char real[PATH_MAX];
        // If realpath fails, for example on a folder that does not exist, the textual check alone
        // decides. Comparing against volume plus "/" keeps "/volume10" from passing for
        // "/volume1".
        if (::realpath(path.c_str(), real) != nullptr) {
            const std::string_view r(real);
            plain = r == volume || r.starts_with(volume + "/");
        }
    }
    if (!plain) {
        XETO_LOG_ERR("share [%s] path [%s] refused: it leaves its volume", szName, path.c_str());
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    // There must be room for the NUL, so a 10-byte path needs cbPath of at least 11.
    if (path.size() + 1 > static_cast<size_t>(cbPath)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    std::memcpy(szPath, path.c_str(), path.size() + 1);
    return 0;
}
