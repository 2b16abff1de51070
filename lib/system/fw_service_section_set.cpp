// Composing and writing firewall service sections (see system/firewall.h).
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/file.h"
#include "core/file_text.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/raii.h"
#include "system/firewall.h"

namespace {

// dirSelector 1 selects this folder; any other value selects the package folder.
constexpr char kVendorDir[] = "/usr/xeto/etc/services.d";
constexpr char kPackageDir[] = "/usr/local/etc/services.d";
// Each key is written as a tab, the key, "=", and the value in double quotes.
constexpr char kLine[] = "\t%s=\"%s\"\n";

// False for a null input or when FormatInto cannot place the text in out.
template <size_t N>
bool copy_text(char (&out)[N], const char *in) {
    return in != nullptr && xeto::FormatInto(out, "%s", in);
}

// Deep-copies through XETOFwPortAppend, which validates each record. Once *ok is false nothing
// more is copied, and the partial list is still returned so the caller can free it.
XETO_FW_PORT *copy_list(const XETO_FW_PORT *in, bool *ok) {
    XETO_FW_PORT *out = nullptr;
    for (; in != nullptr && *ok; in = in->next) *ok = XETOFwPortAppend(in, &out) == 0;
    return out;
}

// Each record is the closed interval from first to last, or just first for a single port. A pair
// clashes only if the intervals meet and the records share a protocol bit. For example,
// 8000:8010/tcp against 8005 with tcp|udp gives 8000≤8005, 8005≤8010 and a shared tcp bit, so
// true.
bool overlap(const XETO_FW_PORT *a, const XETO_FW_PORT *b) {
    for (; a != nullptr; a = a->next) {
        const int32_t aLast = a->range == 1 ? a->last : a->first;
        for (const XETO_FW_PORT *q = b; q != nullptr; q = q->next) {
            const int32_t qLast = q->range == 1 ? q->last : q->first;
            const bool ports = a->first <= qLast && q->first <= aLast;
            if (ports && (a->protocol & q->protocol) != 0) return true;
        }
    }
    return false;
}

// The destination ports of another service section that overlap `dst`,
// or "" when none does. Unreadable files and malformed port texts are
// passed over: they describe no port.
std::string conflict(const char *dir, const char *file, const char *section,
                     const XETO_FW_PORT *dst) {
    // A missing folder means no other section exists, so there is no clash.
    DIR *d = ::opendir(dir);
    if (d == nullptr) return "";
    std::string found;
    while (const dirent *e = ::readdir(d)) {
        // Dot entries are skipped, hidden files included.
        if (e->d_name[0] == '.') continue;
        const std::string path = xeto::JoinPath(dir, e->d_name);
        xeto::UniqueFile f(std::fopen(path.c_str(), "re"));
        std::vector<xeto::FileSection> sections;
        if (!f || !xeto::ReadAllSections(f.get(), &sections)) continue;
        for (const xeto::FileSection &s : sections) {
            // The section being rewritten is skipped so its old ports cannot clash with its new
            // ones.
            if (std::strcmp(e->d_name, file) == 0 && s.name == section) continue;
            for (const auto &[key, value] : s.entries) {
                if (key != "dst.ports") continue;
                XETO_FW_PORT *theirs = nullptr;
                // The parser returns the record count, and leaves theirs null on failure, so the
                // free below covers every case.
                if (XETOFwPortTextParse(value.c_str(), &theirs) > 0 && overlap(dst, theirs)) {
                    found = value;
                }
                XETOFwPortListFree(theirs);
            }
            // The first clashing value found is the one reported.
            if (!found.empty()) break;
        }
        if (!found.empty()) break;
    }
    ::closedir(d);
    return found;
}

// Keeps the joined path inside the services folder by rejecting "/", "." and "..".
bool plain_file_name(const char *name) {
    return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

}  // namespace

// Returns a deep copy that the caller releases with XETOFwSectionFree, or null with the error
// record set. All texts must be non-null and fit, the section name must be non-empty, pDst is
// required and pSrc is optional.
XETO_FW_SECTION *XETOFwSectionCompose(const XETO_FW_SECTION_INFO *pInfo) {
    CORA_CHECK_ARG(pInfo != nullptr && pInfo->pDst != nullptr, nullptr);
    auto *s = new (std::nothrow) XETO_FW_SECTION{};
    if (s == nullptr) {
        CORA_ERROR_SET(CORA_ERR_NO_MEMORY);
        return nullptr;
    }
    bool ok = copy_text(s->szSection, pInfo->szSection) && s->szSection[0] != '\0' &&
              copy_text(s->szTitleGroup, pInfo->szTitleGroup) &&
              copy_text(s->szTitleKey, pInfo->szTitleKey) &&
              copy_text(s->szTitle, pInfo->szTitle) &&
              copy_text(s->szDescGroup, pInfo->szDescGroup) &&
              copy_text(s->szDescKey, pInfo->szDescKey) && copy_text(s->szDesc, pInfo->szDesc);
    if (!ok) {
        // No lists are attached yet, so a plain delete frees everything.
        delete s;
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return nullptr;
    }
    s->portForward = pInfo->portForward;
    // Both copies share ok, so a failed source copy also skips the destination copy.
    s->pSrc = copy_list(pInfo->pSrc, &ok);
    s->pDst = copy_list(pInfo->pDst, &ok);
    if (!ok) {
        // Frees whatever partial lists were attached.
        XETOFwSectionFree(s);
        return nullptr;
    }
    return s;
}

void XETOFwSectionFree(XETO_FW_SECTION *pSection) {
    if (pSection == nullptr) return;
    XETOFwPortListFree(pSection->pSrc);
    XETOFwPortListFree(pSection->pDst);
    delete pSection;
}

// restart, services, routerMode and rules are only range-checked here. The port texts are built
// before the clash scan, so a malformed list fails before any file is touched.
int XETOFwServiceSectionSet(const XETO_FW_SERVICE_REQ *pReq, const XETO_FW_SECTION *pSection) {
    CORA_CHECK_ARG(pReq != nullptr && pSection != nullptr && pSection->pDst != nullptr, -1);
    CORA_CHECK_ARG(pReq->restart == 1 || pReq->restart == 2, -1);
    CORA_CHECK_ARG(pReq->services >= 1 && pReq->services <= 31, -1);
    CORA_CHECK_ARG(pReq->routerMode >= 1 && pReq->routerMode <= 3, -1);
    CORA_CHECK_ARG(pReq->rules >= 1 && pReq->rules <= 31, -1);
    CORA_CHECK_ARG(plain_file_name(pReq->szFile) && pReq->szSection[0] != '\0', -1);
    const char *dir = pReq->dirSelector == 1 ? kVendorDir : kPackageDir;
    // mkdir is not recursive, and an existing folder is accepted.
    if (::mkdir(dir, 0755) != 0 && errno != EEXIST) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    char dst[2048];
    char src[2048] = "";
    // Without pSrc, src stays "" and no src.ports key is set.
    if (XETOFwPortListText(pSection->pDst, dst, sizeof dst) != 0 ||
        (pSection->pSrc != nullptr && XETOFwPortListText(pSection->pSrc, src, sizeof src) != 0)) {
        XETO_LOG_ERR("Port to Str fail!" XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    const std::string clash = conflict(dir, pReq->szFile, pReq->szSection, pSection->pDst);
    if (!clash.empty()) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        XETO_LOG_ERR("Port conflict with existing ports! (port: %s)" XETO_ERR_FMT, clash.c_str(),
                     XETO_ERR_ARGS);
        // errno is set after the logging so that the caller sees EADDRINUSE for a port clash.
        errno = EADDRINUSE;
        return -1;
    }
    char path[512];
    if (!xeto::FormatInto(path, "%s/%s", dir, pReq->szFile)) {
        CORA_ERROR_SET(CORA_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // The guard releases the hash on every return below.
    xeto::file::HashGuard hash;
    hash.p = CORASzHashAlloc(1024);
    if (hash.p == nullptr) return -1;
    struct stat st;
    const bool exists = ::stat(path, &st) == 0;
    // The existing section is loaded first, so keys not set below, including an older src.ports,
    // are kept. A failed stat is treated as a new file.
    if (exists && CORAFileGetSection(path, pReq->szSection, &hash.p) < 0) return -1;
    const std::string titleKey = std::string(pSection->szTitleGroup) + ":" + pSection->szTitleKey;
    const std::string descKey = std::string(pSection->szDescGroup) + ":" + pSection->szDescKey;
    // These keys overwrite loaded values. Title and description keys are written as "group:key".
    const std::pair<const char *, const char *> keys[] = {
        {"port_forward", pSection->portForward == 1 ? "yes" : "no"},
        {"desc", pSection->szDesc},
        {"desc_key", descKey.c_str()},
        {"title", pSection->szTitle},
        {"title_key", titleKey.c_str()},
        {"dst.ports", dst},
    };
    for (const auto &[key, value] : keys) {
        if (CORASzHashSetValue(&hash.p, key, value) < 0) return -1;
    }
    if (pSection->pSrc != nullptr && CORASzHashSetValue(&hash.p, "src.ports", src) < 0) return -1;
    // A result of 0 from CORAFileAddSection is handled by rewriting the section through
    // CORAFileSetSection, which must report 1.
    const int added = CORAFileAddSection(path, pReq->szSection, hash.p, kLine);
    if (added < 0) return -1;
    if (added == 0 && CORAFileSetSection(path, pReq->szSection, nullptr, hash.p, kLine) != 1) {
        return -1;
    }
    return 0;
}
