// Migration steps that move or delete files older builds kept elsewhere,
// patch the web server's alternate-port sites and the VPN client profiles,
// register TFTP with the firewall's service list, keep the old mail-server
// configuration and drop start scripts that packages now carry themselves.
// Nearly all of them log and go on: a file that cannot be moved is left
// where it was and the appliance still boots with it.
#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/file.h"
#include "core/file_test.h"
#include "core/format.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"
#include "step_util.h"
#include "system/firewall.h"
#include "updater/migration/steps.h"

namespace {

constexpr char kManUtilConf[] = "/usr/xeto/etc/manutil.conf";
constexpr char kOldPhpIni[] = "/usr/xeto/etc/php.ini";

constexpr char kOldServerCa[] = "/usr/xeto/apache/conf/server-ca.crt";
constexpr char kInterCrtDir[] = "/usr/xeto/etc/ssl/ssl.intercrt";
constexpr char kNewServerCa[] = "/usr/xeto/etc/ssl/ssl.intercrt/server-ca.crt";

constexpr char kSitesAvailable[] = "/usr/xeto/etc/sites-available";
constexpr char kSitesEnabled[] = "/usr/xeto/etc/sites-enabled";

constexpr char kRcDir[] = "/usr/local/etc/rc.d";
constexpr char kPackagesDir[] = "/var/packages";

constexpr char kLetterDeskOldConf[] = "/usr/xeto/etc/packages/LetterDesk/OldConf/";

constexpr char kOpenvpnDir[] = "/usr/xeto/etc/xetovpnclient/openvpn";
constexpr char kDownRootPlugin[] =
    "/lib/openvpn/openvpn-down-root.so /usr/xeto/etc.defaults/xetovpnclient/scripts/ip-down";

bool exists(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0;
}

// Runs a fixed command line through the shell, as system() does: -1 when
// the shell cannot be started, else the wait status. errno is cleared first
// so that a failure line names the shell's own error, not an older one.
int shell(const char *cmd) {
    errno = 0;
    return std::system(cmd);
}

// Deletes an obsolete file; one that is already gone is no failure.
int unlink_obsolete(const char *path) {
    return ::unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

}  // namespace

int32_t UpdateUnlinkManUtil(void) {
    const int err = unlink_obsolete(kManUtilConf);
    if (err != 0) STEP_LOG_ERR("Failed to update [%s], errno=%m", kManUtilConf);
    STEP_LOG_ERR("%s, err: %d", "UpdateUnlinkManUtil", err);
    return err;
}

int32_t UpdateUnlinkOldPHPConf(void) {
    const int err = unlink_obsolete(kOldPhpIni);
    if (err != 0) STEP_LOG_ERR("Failed to remove /usr/xeto/etc/php.ini, errno=(%m)");
    STEP_LOG_ERR("%s, err: %d", "UpdateUnlinkOldPHPConf", err);
    return err;
}

// Moves the intermediate CA certificate beside the other certificates. The
// old copy goes only once the new one is written.
int32_t UpdateServerCaCertPath(void) {
    if (CORAFileIsRegular(kOldServerCa) != 1) return 0;
    char cmd[4096];
    // Fixed paths only: nothing from outside reaches these command lines.
    const bool built = xeto::FormatInto(cmd, "/bin/mkdir -p %s", kInterCrtDir);
    if (!built || (shell(cmd) >> 8 & 0xff) != 0) {
        STEP_LOG_ERR("%s failed.(errno:%d/%m)", cmd, errno);
        return -1;
    }
    const bool copy = xeto::FormatInto(cmd, "/bin/cp %s '%s'", kOldServerCa, kNewServerCa);
    const int status = copy ? shell(cmd) : -1;
    if (status == -1 || (status >> 8 & 0xff) != 0) {
        STEP_LOG_ERR("%s failed.(errno:%d/%m)", cmd, errno);
        return -1;
    }
    (void)shell("/bin/rm /usr/xeto/apache/conf/server-ca.crt");
    return 0;
}

// Alternate-port sites inherit the rewrite rules of the main site: every
// "RewriteEngine on" line of such a site file gains "RewriteOptions Inherit".
int32_t UpdateApacheAltPortConf(void) {
    if (!exists(kSitesAvailable) && !exists(kSitesEnabled)) return 0;
    const char *const argv[] = {"/bin/busybox",
                                "find",
                                kSitesAvailable,
                                kSitesEnabled,
                                "-type",
                                "f",
                                "-name",
                                "*.alt_port*",
                                "-exec",
                                "sed",
                                "-i",
                                "s/RewriteEngine on/RewriteEngine on\\nRewriteOptions Inherit/g",
                                "{}",
                                ";",
                                nullptr};
    if (CORAProcExecv(argv[0], const_cast<char *const *>(argv), 1) != 0) {
        STEP_LOG_ERR("Fail to UpdateApacheAltPortConf");
    }
    return 0;
}

// Start scripts of installed packages now come with the packages: a script
// "/usr/local/etc/rc.d/NAME.sh" goes when "/var/packages/NAME" exists.
int32_t UpdateRemovePackageRcScripts(void) {
    char pattern[4096];
    if (!xeto::FormatInto(pattern, "%s/*.sh", kRcDir)) return -1;
    glob_t found{};
    const int rc = ::glob(pattern, GLOB_ERR, nullptr, &found);
    if (rc != 0 || found.gl_pathc == 0) {
        ::globfree(&found);
        return -1;
    }
    for (size_t i = 0; i < found.gl_pathc; ++i) {
        const char *script = found.gl_pathv[i];
        const char *slash = std::strrchr(script, '/');
        const char *name = slash != nullptr ? slash + 1 : script;
        char package[4096];
        if (!xeto::FormatInto(package, "%s/%s", kPackagesDir, name)) continue;
        const size_t len = std::strlen(package);
        if (len > 3) package[len - 3] = '\0';
        if (exists(package)) (void)::unlink(script);
    }
    ::globfree(&found);
    return 0;
}

// Keeps the old mail server's configuration where the mail package looks
// for it. Each copy is tried on its own.
int32_t UpdateBackupLetterDeskConf(void) {
    if (shell("/bin/mkdir -p /usr/xeto/etc/packages/LetterDesk/OldConf > /dev/null 2>&1") != 0) {
        STEP_LOG_ERR("backup aliases failed.");
    }
    static constexpr struct {
        const char *file;
        const char *what;
    } kFiles[] = {
        {"/usr/xeto/letterhall/etc/aliases", "aliases"},
        {"/usr/xeto/letterhall/etc/main.cf", "main.cf"},
        {"/usr/xeto/letterhall/etc/master.cf", "master.cf"},
        {"/usr/xeto/letterhall/etc/dovecot.conf", "dovecot.conf"},
    };
    for (const auto &f : kFiles) {
        if (CORAProcExec("/bin/cp", f.file, kLetterDeskOldConf) < 0) {
            STEP_LOG_ERR("backup %s failed.", f.what);
        }
    }
    return 0;
}

// Moves IPsec from /usr/local into the vendor tree. Where the new place is
// already filled (a second run), only the old copy is removed.
int32_t UpdateIpsecPath(void) {
    static constexpr char kNewCtl[] = "/usr/sbin/ipsec";
    static constexpr char kOldCtl[] = "/usr/local/sbin/ipsec";
    static constexpr char kNewTop[] = "/usr/xeto/ipsec";
    static constexpr struct {
        const char *oldDir;
        const char *newDir;
    } kDirs[] = {
        {"/usr/local/lib/ipsec", "/usr/xeto/ipsec/lib"},
        {"/usr/local/libexec/ipsec", "/usr/xeto/ipsec/libexec"},
    };
    char cmd[512];
    if (CORAFileIsRegular(kNewCtl) == 1) {
        if (xeto::FormatInto(cmd, "/bin/rm -rf %s", kOldCtl)) (void)shell(cmd);
    } else if (CORAFileIsRegular(kOldCtl) == 1) {
        if (xeto::FormatInto(cmd, "/bin/mv %s %s", kOldCtl, kNewCtl)) (void)shell(cmd);
    }
    if (CORAFileCheckDir(kNewTop) != 1) {
        if (xeto::FormatInto(cmd, "/bin/mkdir -p %s", kNewTop)) (void)shell(cmd);
    }
    for (const auto &d : kDirs) {
        if (CORAFileCheckDir(d.newDir) == 1) {
            if (xeto::FormatInto(cmd, "/bin/rm -rf %s", d.oldDir)) (void)shell(cmd);
        } else if (CORAFileCheckDir(d.oldDir) == 1) {
            if (xeto::FormatInto(cmd, "/bin/mv %s %s", d.oldDir, d.newDir)) (void)shell(cmd);
        }
    }
    return 0;
}

// VPN clients drop root rights after connecting, through the down-root
// plug-in: the key-value profiles get a "plugin" key, the client
// configuration files get their plug-in line replaced.
int32_t UpdateOpenvpnClientPlugin(void) {
    DIR *dir = ::opendir(kOpenvpnDir);
    if (dir == nullptr) {
        STEP_LOG_ERR("Fail to open folder (%s) (%m)", kOpenvpnDir);
        return 0;
    }
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_type != DT_REG) continue;
        const std::string_view name(e->d_name);
        char path[100];
        if (name.starts_with("ovpn_") && name.ends_with(".conf")) {
            if (!xeto::FormatInto(path, "%s/%s", kOpenvpnDir, e->d_name) ||
                CORAFileSetKeyValue(path, "plugin", kDownRootPlugin, nullptr) < 0) {
                STEP_LOG_ERR("Failed to Set key %s to file %s.", "plugin", path);
            }
        } else if (name.starts_with("client_o")) {
            char line[256];
            if (!xeto::FormatInto(path, "%s/%s", kOpenvpnDir, e->d_name) ||
                !xeto::FormatInto(line, "plugin %s", kDownRootPlugin) ||
                CORAFileSetLine(path, "plugin", line, 0) < 0) {
                STEP_LOG_ERR("Failed to Set line to file %s.", path);
            }
        }
    }
    ::closedir(dir);
    return 0;
}

// Offers TFTP (UDP port 69) among the firewall's services.
int32_t UpdateTftpFirewallService(void) {
    static constexpr char kServicesDir[] = "/usr/xeto/etc/services.d/";
    static constexpr char kServiceFile[] = "xeto_tftpsys.sc";
    if (!exists(kServicesDir) && ::mkdir(kServicesDir, 0777) != 0) {
        STEP_LOG_ERR("failed to mkdir %s", kServicesDir);
    }
    XETO_FW_PORT *dst = nullptr;
    const XETO_FW_PORT tftp = {1, 0, FW_PROTO_UDP, 69, 0, nullptr};
    if (XETOFwPortAppend(&tftp, &dst) != 0) return -1;
    const XETO_FW_SECTION_INFO info = {"TFTP", "firewall", "firewall_service_opt_tftp",
                                       "TFTP", "firewall", "firewall_service_desc_tftp",
                                       "TFTP", 1,          nullptr,
                                       dst};
    XETO_FW_SECTION *section = XETOFwSectionCompose(&info);
    XETOFwPortListFree(dst);
    if (section == nullptr) return -1;
    XETO_FW_SERVICE_REQ req = {1, 1, 1, 4, "xeto_tftpsys.sc", "TFTP", 1};
    const int rc = XETOFwServiceSectionSet(&req, section);
    const int err = errno;
    XETOFwSectionFree(section);
    if (rc < 0) {
        STEP_LOG_ERR("set section fail! (%s, %s)\n", kServiceFile, std::strerror(err));
        return -1;
    }
    return 0;
}
