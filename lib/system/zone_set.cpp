// Setting the appliance's time zone (see system/zone.h).
//
// The zone name comes from a configuration file, so it is checked before it
// becomes part of a path, and the zone file is copied in-process: no shell
// ever sees the name.
#include <sys/stat.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/file.h"
#include "core/file_lock.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/log.h"
#include "system/zone.h"

namespace {

constexpr char kInfoFile[] = "/etc/xetoinfo.conf";
constexpr uint32_t kLockSeconds = 5;
// The longest zone name: the zone file path must fit 256 bytes.
constexpr size_t kMaxZoneName = 255 - (sizeof kZoneDir - 1);

bool zone_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '+' || c == '-';
}

// The resolved zone file lies inside the resolved zone folder.
bool inside_zone_dir(const char *path) {
    char dir[PATH_MAX];
    char file[PATH_MAX];
    if (::realpath(kZoneDir, dir) == nullptr || ::realpath(path, file) == nullptr) return false;
    const size_t n = std::strlen(dir);
    return std::strncmp(file, dir, n) == 0 && file[n] == '/';
}

// Writes the whole clock file through clock.tmp. False (logged, clock.tmp
// removed) when any step fails.
bool write_clock(const char *zone, int fUtc) {
    FILE *f = std::fopen(kZoneClockTmp, "we");
    if (f == nullptr) {
        syslog(LOG_ERR, "%s(%d): fopen SZF_CLOCK_TMP failed", "XETOZoneSet", __LINE__);
        return false;
    }
    const char *format = fUtc == 1 ? "ZONE=Timezone/%s\nUTC=true\nARC=false\n"
                                   : "ZONE=Timezone/%s\nUTC=false\nARC=false\n";
    const bool printed = std::fprintf(f, format, zone) > 0;
    int line = 0;
    const char *what = nullptr;
    if (std::fflush(f) != 0 || !printed) {
        line = __LINE__;
        what = "fflush";
    } else if (::fsync(::fileno(f)) != 0) {
        line = __LINE__;
        what = "fsync";
    }
    if (std::fclose(f) != 0 && what == nullptr) {
        line = __LINE__;
        what = "fclose";
    }
    if (what != nullptr) {
        syslog(LOG_ERR, "%s(%d): %s failed", "XETOZoneSet", line, what);
        (void)::unlink(kZoneClockTmp);
        return false;
    }
    return true;
}

// /etc/TZ from the zone list; failures are logged and passed over.
void write_short_zone(const char *zone) {
    char shortZone[80];
    if (CORAFileGetKeyValue(kZoneList, zone, shortZone, sizeof shortZone, 0) < 1) {
        syslog(LOG_ERR, "%s (%d) Failed to get the short zone [%s] from [%s]", "XETOZoneSet",
               __LINE__, zone, kZoneList);
        return;
    }
    if (xeto::ReplaceWholeFile(kZoneTzFile, std::string(shortZone) + "\n") != 0) {
        syslog(LOG_ERR, "%s(%d): write [%s] failed", "XETOZoneSet", __LINE__, kZoneTzFile);
    }
}

int set_locked(const char *szZone, int fUtc) {
    if (szZone == nullptr) {
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    const char *zone = std::strcmp(szZone, "Kwajalein") == 0 ? "Fiji" : szZone;
    if (!XETOZoneNameIsPlain(zone)) {
        syslog(LOG_ERR, "%s(%d): refused zone name [%s]", "XETOZoneSet", __LINE__, zone);
        CORA_ERROR_SET(CORA_ERR_BAD_PARAMETER);
        return -1;
    }
    char path[256];
    struct stat st;
    if (!xeto::FormatInto(path, "%s%s", kZoneDir, zone) || ::stat(path, &st) != 0 ||
        !S_ISREG(st.st_mode) || !inside_zone_dir(path)) {
        syslog(LOG_ERR, "%s(%d): stat [%s] failed", "XETOZoneSet", __LINE__, path);
        CORA_ERROR_SET(CORA_ERR_FSTAT);
        return -1;
    }
    std::string compiled;
    if (!xeto::ReadWholeFile(path, &compiled) ||
        xeto::ReplaceWholeFile(kZoneLocaltime, compiled) != 0) {
        syslog(LOG_ERR, "%s(%d): copy [%s] to [%s] failed", "XETOZoneSet", __LINE__, path,
               kZoneLocaltime);
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    if (CORAFileSetKeyValue(kInfoFile, "timezone", zone, "%s=\"%s\"\n") != 1) {
        syslog(LOG_ERR, "%s(%d): set key value failed for timezone [%s]", "XETOZoneSet", __LINE__,
               zone);
    }
    write_short_zone(zone);
    if (!write_clock(zone, fUtc)) {
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    if (std::rename(kZoneClockTmp, kZoneClockFile) != 0) {
        syslog(LOG_ERR, "%s(%d): rename [%s] failed", "XETOZoneSet", __LINE__, kZoneClockTmp);
        (void)::unlink(kZoneClockTmp);
        CORA_ERROR_SET(CORA_ERR_RENAME);
        return -1;
    }
    // This process follows the new zone from now on (a TZ of the
    // environment would hide /etc/localtime), and so does the kernel's
    // offset, without daylight-saving correction.
    ::unsetenv("TZ");
    ::tzset();
    struct timezone tz = {};
    tz.tz_minuteswest = static_cast<int>(::timezone / 60);
    tz.tz_dsttime = 0;
    if (::settimeofday(nullptr, &tz) != 0) {
        syslog(LOG_ERR, "%s(%d): settimeofday failed %m", "XETOZoneSet", __LINE__);
    }
    return 1;
}

}  // namespace

bool XETOZoneNameIsPlain(const char *szZone) {
    if (szZone == nullptr) return false;
    const std::string_view name(szZone);
    if (name.empty() || name.size() > kMaxZoneName) return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        // Empty parts cover a leading '/', "//" and a trailing '/'.
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part) {
            if (!zone_char(c)) return false;
        }
        start = end + 1;
    }
    return true;
}

int XETOZoneSet(const char *szZone, int fUtc) {
    if (CORAFileLock(CORA_LOCK_XETOINFO | CORA_LOCK_EX_NB, kLockSeconds) != 0) {
        syslog(LOG_ERR, "%s(%d): lock file failed", "XETOZoneSet", __LINE__);
        return -1;
    }
    const int rc = set_locked(szZone, fUtc);
    (void)CORAFileUnlock(CORA_LOCK_XETOINFO);
    return rc;
}
