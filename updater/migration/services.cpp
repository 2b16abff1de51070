// Migration steps of service configuration files: the file-sharing server's
// configuration and password file, the SNMP agent, the NTP daemon, the
// system crontab, the time zone, the recycle-bin settings of shares and the
// package manager's status file. They run before the services start, so no
// daemon rereads a file half-way; every rewrite still goes through a
// temporary file, so a failure leaves the old file whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/error.h"
#include "core/file.h"
#include "core/file_test.h"
#include "core/file_text.h"
#include "core/file_whole.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/line_reader.h"
#include "core/list.h"
#include "core/log.h"
#include "core/raii.h"
#include "sched/crontab.h"
#include "smbpasswd.h"
#include "step_util.h"
#include "system/share.h"
#include "system/share_enum.h"
#include "system/zone.h"
#include "updater/migration/steps.h"

namespace {

constexpr char kSmbPasswd[] = "/usr/xeto/etc/private/smbpasswd";
constexpr char kSnmpdConf[] = "/usr/xeto/etc/snmpd.conf";
constexpr char kNtpConf[] = "/etc/ntp.conf";
constexpr char kNtpPool[] = "/etc/ntp.conf.pool";
constexpr char kDpkgStatus[] = "/var/lib/dpkg/status";
constexpr char kGlobal[] = "global";
constexpr char kMaxProtocol[] = "max protocol";

// Removes the "max protocol" cap from the [global] section of one copy of
// the file-sharing configuration; a section without it is not rewritten.
int drop_max_protocol(const char *file) {
    xeto::file::HashGuard hash;
    hash.p = CORASzHashAlloc(1024);
    if (hash.p == nullptr) {
        STEP_LOG_ERR("Failed to alloc hash, (%m)" XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    if (CORAFileGetSection(file, kGlobal, &hash.p) <= 0) {
        STEP_LOG_ERR("CORAFileGetSection(%s, %s) fail (%m)" XETO_ERR_FMT, file, kGlobal,
                     XETO_ERR_ARGS);
        return -1;
    }
    if (CORASzHashGetValue(hash.p, kMaxProtocol) == nullptr) return 0;
    if (CORASzHashRemoveKey(hash.p, kMaxProtocol) == nullptr) {
        STEP_LOG_ERR("Fail to CORASzHashRemoveKey(%s) for [%s = %s]" XETO_ERR_FMT, kMaxProtocol,
                     "smb2", file, XETO_ERR_ARGS);
        return -1;
    }
    if (CORAFileSetSection(file, kGlobal, kGlobal, hash.p, "\t%s=%s\n") != 1) {
        STEP_LOG_ERR("CORAFileSetSection(%s, %s) fail" XETO_ERR_FMT, file, kGlobal, XETO_ERR_ARGS);
        return -1;
    }
    return 0;
}

// Appends `line` and a line feed at the end of `file` (after a line feed
// of its own when the last line lacks one), through a safe rewrite.
bool append_line(const char *file, const char *line) {
    std::string text;
    if (!xeto::ReadWholeFile(file, &text)) return false;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text.append(line).append("\n");
    return xeto::ReplaceWholeFile(file, text) == 0;
}

// The NTP configuration's line editor: removes the first line matching
// `pattern` (no `line`), or sets it to `line`, appending when none matches.
// Its messages name the time settings unit.
int ntp_edit(const char *pattern, const char *line) {
    static constexpr char kUnit[] = "time_update_conf";
    if (line == nullptr) {
        if (CORAFileSetLine(kNtpConf, pattern, nullptr, 0) < 0) {
            syslog(LOG_ERR, "%s (%d) Failed to remove line in ntp.conf (0x%x)", kUnit, __LINE__,
                   CORAErrorCodeGet());
            return -1;
        }
        return 0;
    }
    char found[128];
    const int got = CORAFileGetLine(kNtpConf, pattern, found, sizeof found, 0);
    if (got < 0) {
        syslog(LOG_ERR, "%s (%d) Failed to get line in ntp.conf (0x%x)", kUnit, __LINE__,
               CORAErrorCodeGet());
        return -1;
    }
    if (got > 0) {
        if (CORAFileSetLine(kNtpConf, pattern, line, 0) <= 0) {
            syslog(LOG_ERR, "%s (%d) Failed to set line in ntp.conf (0x%x)", kUnit, __LINE__,
                   CORAErrorCodeGet());
            return -1;
        }
        return 0;
    }
    if (!append_line(kNtpConf, line)) {
        syslog(LOG_ERR, "%s (%d) Failed to add line in ntp.conf (0x%x)", kUnit, __LINE__,
               CORAErrorCodeGet());
        return -1;
    }
    return 0;
}

// Drops every non-comment line of the crontab that holds `text`, one safe
// rewrite per line: a failure leaves the crontab as the last rewrite made
// it, never empty or torn.
bool drop_crontab_lines(const char *text) {
    // A crontab holds a few dozen lines; the bound only stops a runaway.
    for (int i = 0; i < 4096; ++i) {
        const int removed = CORAFileSetLine(kCrontabFile, text, nullptr, 0);
        if (removed < 0) return false;
        if (removed == 0) return true;
    }
    return false;
}

}  // namespace

namespace xeto::step {

bool IsSystemAccountEntry(const char *line) {
    while (*line == ' ' || *line == '\t') ++line;
    if (*line == '#' || *line == '\0' || *line == '\n' || *line == '\r') return false;
    const char *colon = std::strchr(line, ':');
    if (colon == nullptr) return false;
    // A digit must follow: an empty or signed id field is no number.
    if (colon[1] < '0' || colon[1] > '9') return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long uid = std::strtoul(colon + 1, &end, 10);
    return errno != ERANGE && *end == ':' && uid < 1024;
}

}  // namespace xeto::step

int32_t UpdateSmbConfMaxProtocol(void) {
    const int defaults = drop_max_protocol("/usr/xeto/etc.defaults/smb.conf");
    const int live = drop_max_protocol("/usr/xeto/etc/smb.conf");
    return defaults < 0 || live < 0 ? -1 : 0;
}

// Drops the entries of system accounts (user id below 1024) from the
// file-sharing password file. All or nothing: the old file stays unless the
// whole copy was written.
int32_t UpdateSmbPasswdRemoveLowUid(void) {
    xeto::UniqueFile in(std::fopen(kSmbPasswd, "re"));
    if (!in) return -1;
    char tmpPath[] = "/usr/xeto/etc/private/smbpasswd.XXXXXX";
    const int fd = ::mkstemp(tmpPath);
    if (fd < 0) {
        STEP_LOG_ERR("mkstemp tmpfile failed, %m");
        return -1;
    }
    xeto::UniqueFile out(::fdopen(fd, "w"));
    if (!out) {
        STEP_LOG_ERR("open tmpfile failed, %m");
        ::close(fd);
        ::unlink(tmpPath);
        return -1;
    }
    int result = 0;
    xeto::LineReader reader(in.get());
    while (reader.Next()) {
        if (xeto::step::IsSystemAccountEntry(reader.CStr())) continue;
        const std::string_view line = reader.Line();
        if (std::fwrite(line.data(), 1, line.size(), out.get()) != line.size()) {
            STEP_LOG_ERR("fputs failed (%m) %s", reader.CStr());
        }
    }
    if (reader.Failed() || std::ferror(in.get()) != 0) {
        STEP_LOG_ERR("read smbpasswd failed (%m) %d", -1);
        result = -1;
    } else if (std::fflush(out.get()) != 0 || std::ferror(out.get()) != 0 ||
               ::fsync(::fileno(out.get())) != 0) {
        STEP_LOG_ERR("write [%s] failed (%m) %d", tmpPath, -1);
        result = -1;
    }
    if (std::fclose(out.release()) != 0) result = -1;
    if (result == 0 && std::rename(tmpPath, kSmbPasswd) == 0) return 0;
    ::unlink(tmpPath);
    return -1;
}

// Lets the SNMP agent answer read-only queries from the appliance itself.
// A running agent keeps its configuration and gains the line at the end;
// otherwise the file holds only that line.
int32_t UpdateSnmpdCommunity(void) {
    static constexpr char kLocalCommunity[] = "rocommunity plov localhost\n";
    std::string text;
    if (CORAFileCheckKeyValue(xeto::step::kInfoFile, "runsnmpd", "yes", 0) == 1) {
        if (!xeto::ReadWholeFile(kSnmpdConf, &text) && errno != ENOENT) {
            STEP_LOG_ERR("fail to open [%s]! errno=%d/%m", kSnmpdConf, errno);
            return -1;
        }
        text += "\n";
    }
    text += kLocalCommunity;
    if (xeto::ReplaceWholeFile(kSnmpdConf, text) != 0) {
        STEP_LOG_ERR("fail to open [%s]! errno=%d/%m", kSnmpdConf, errno);
        return -1;
    }
    return 0;
}

// Moves the NTP daemon to one preferred server: the first "prefer" line,
// else the first server line marked preferred, else the local clock.
int32_t UpdateNtpConf(void) {
    // A missing crontab is not made here (the removal would create it empty).
    if (CORAFileIsRegular(kCrontabFile) == 1 &&
        XETOUpdateCrontab("/usr/sbin/ntpdate", nullptr, 0) != 0) {
        STEP_LOG_ERR("Failed to remove ntpdate in /etc/crontab." XETO_ERR_FMT, XETO_ERR_ARGS);
    }
    if (CORAFileIsRegular(kNtpConf) != 1) return 0;
    if (ntp_edit("logfile", nullptr) != 0) {
        STEP_LOG_ERR("Failed to remove logfile in /etc/ntp.conf." XETO_ERR_FMT, XETO_ERR_ARGS);
    }
    if (ntp_edit("fudge", nullptr) != 0) {
        STEP_LOG_ERR("Failed to remove fudge in /etc/ntp.conf." XETO_ERR_FMT, XETO_ERR_ARGS);
    }
    if (ntp_edit("driftfile", nullptr) != 0) {
        STEP_LOG_ERR("Failed to remove driftfile in /etc/ntp.conf." XETO_ERR_FMT, XETO_ERR_ARGS);
    }
    char prefer[128] = "";
    const int got = CORAFileGetLine(kNtpConf, "prefer", prefer, sizeof prefer, 0);
    if (got < 0) {
        prefer[0] = '\0';
        STEP_LOG_ERR("Failed to get prefer line in /etc/ntp.conf." XETO_ERR_FMT, XETO_ERR_ARGS);
    } else if (got == 0) {
        char server[128];
        const int gotServer = CORAFileGetLine(kNtpConf, "server", server, sizeof server, 0);
        if (gotServer < 0) {
            STEP_LOG_ERR("Failed to get server line in /etc/ntp.conf." XETO_ERR_FMT, XETO_ERR_ARGS);
        } else if (gotServer == 0) {
            (void)xeto::FormatInto(prefer, "%s", "server 127.127.1.0 prefer");
        } else if (!xeto::FormatInto(prefer, "%s prefer", server)) {
            prefer[0] = '\0';
        }
    }
    // Without the line that replaces them the server lines stay: removing
    // them would leave the daemon with no time source at all.
    if (prefer[0] == '\0') return 0;
    for (;;) {
        const int removed = CORAFileSetLine(kNtpConf, "server", nullptr, 0);
        if (removed == 0) break;
        if (removed < 0) {
            STEP_LOG_ERR("Failed to remove server line in /etc/ntp.conf." XETO_ERR_FMT,
                         XETO_ERR_ARGS);
            break;
        }
    }
    if (ntp_edit("prefer", prefer) != 0) {
        STEP_LOG_ERR("Failed to insert prefer server in /etc/ntp.conf." XETO_ERR_FMT,
                     XETO_ERR_ARGS);
    }
    if (ntp_edit("includefile /etc/ntp.conf.pool", nullptr) != 0) {
        STEP_LOG_ERR("Failed to remove includefile /etc/ntp.conf.pool");
        return 0;
    }
    (void)::unlink(kNtpPool);
    return 0;
}

// Drops obsolete jobs from the system crontab: the database vacuum and the
// removal of old log pages.
int32_t UpdateCrondConf(void) {
    if (CORAFileIsRegular(kCrontabFile) == 1) {
        if (!drop_crontab_lines("vacuumdb")) {
            STEP_LOG_ERR("Failed to remove vacuumdb from crontab.");
        }
        if (!drop_crontab_lines("/bin/rm -f /var/log/*.html")) {
            STEP_LOG_ERR("Failed to remove \"rm -f /var/log/\\*.html\" from crontab.");
        }
    }
    STEP_LOG_ERR("%s", "UpdateCrondConf");
    return 0;
}

// Empties the package manager's status file; the packages register again
// when they start.
int32_t MigrateTruncateDpkgStatus(void) {
    const int fd = ::open(kDpkgStatus, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        STEP_LOG_ERR("Failed to truncate the file [%s] [%m]", kDpkgStatus);
        return -1;
    }
    ::close(fd);
    return 0;
}

// Applies the configured zone again, so that its files come from the new
// build's zone data; the clock mode of the old clock file is kept.
int32_t UpdateZoneInfo(void) {
    char zone[256];
    std::unique_ptr<char[]> longZone;
    const char *name = zone;
    int needed = 0;
    if (XETOZoneGet(zone, sizeof zone, &needed) != 0) {
        if (CORAErrorCodeGet() != CORA_ERR_BUFFER_TOO_SMALL || needed <= 0) {
            STEP_LOG_ERR("get timezone failed");
            return -1;
        }
        longZone.reset(new (std::nothrow) char[needed]());
        if (!longZone) return -1;
        if (XETOZoneGet(longZone.get(), needed, nullptr) != 0) {
            STEP_LOG_ERR("get timezone failed");
            return -1;
        }
        name = longZone.get();
    }
    syslog(LOG_WARNING, "update zoneinfo: %s", name);
    int utc = 0;
    (void)XETOZoneIsDayLightSaving(&utc);
    if (XETOZoneSet(name, utc) < 0) {
        STEP_LOG_ERR("set timezone failed");
        return -1;
    }
    return 0;
}

// Turns the old switch of the recycle bin for all shares into the switch of
// each share. The old key goes only once every share has its own.
int32_t UpdateRecycleBinConf(void) {
    static constexpr char kKey[] = "cifs_recycle_bin_enabled";
    if (CORAFileCheckKeyValue(xeto::step::kInfoFile, kKey, "yes", 0) == 1) {
        SzList *list = CORASzListAlloc(1024);
        bool ok = list != nullptr && XETOShareEnum(XETO_SHARE_ENUM_ALL, &list) >= 0 &&
                  XETOShareRecycleBinSet("home", 1) >= 0;
        for (int i = 0; ok && i < CORASzListCount(list); ++i) {
            ok = XETOShareRecycleBinSet(CORASzListGet(list, i), 1) >= 0;
        }
        CORASzListFree(list);
        if (!ok) {
            STEP_LOG_ERR("Upgrade recycle bin conf failed. " XETO_ERR_FMT, XETO_ERR_ARGS);
            return -1;
        }
    }
    (void)CORAFileRemoveKey(xeto::step::kInfoFile, kKey);
    return 0;
}
