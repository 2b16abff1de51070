// The static DNS server setting (see system/net_dns.h).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/error.h"
#include "core/file_lock.h"
#include "core/file_test.h"
#include "core/log.h"
#include "core/proc.h"
#include "core/raii.h"
#include "system/info.h"
#include "system/net_dns.h"

namespace {

constexpr char kDiff[] = "/usr/bin/diff";
constexpr char kCp[] = "/bin/cp";
constexpr uint32_t kLockSeconds = 5;

// Writes the server list afresh through a temporary file renamed over the
// staging file. 0 or -1 (error record set); no temporary file stays.
int write_static_list(const char *server) {
    xeto::TempFile tmp;
    if (!tmp.create(std::string(kResolvConfStatic) + ".XXXXXX")) {
        CORA_ERROR_SET(CORA_ERR_OPEN);
        return -1;
    }
    const bool written = std::fprintf(tmp.get(), "nameserver\t%s\n", server) > 0 &&
                         std::fflush(tmp.get()) == 0 && fsync(fileno(tmp.get())) == 0 &&
                         fchmod(fileno(tmp.get()), 0644) == 0;
    if (tmp.close() != 0 || !written) {
        CORA_ERROR_SET(CORA_ERR_WRITE);
        return -1;
    }
    if (tmp.commit(kResolvConfStatic) != 0) {
        CORA_ERROR_SET(CORA_ERR_RENAME);
        return -1;
    }
    return 0;
}

// Replaces /etc/resolv.conf by the staged list; the caller holds the host
// lock. On failure the previous file is put back. 0 or -1.
int replace_resolv_conf() {
    // A system without a resolver file yet has nothing to keep aside.
    const bool kept = rename(kResolvConf, kResolvConfUpdate) == 0;
    if (!kept && errno != ENOENT) {
        XETO_LOG_ERR("rename %s to %s failed: %m", kResolvConf, kResolvConfUpdate);
        CORA_ERROR_SET(CORA_ERR_RENAME);
        return -1;
    }
    if (CORAProcExec(kCp, kResolvConfStatic, kResolvConf) != 0) {
        XETO_LOG_ERR("copy %s form %s failed: %m", kResolvConf, kResolvConfStatic);
        CORA_ERROR_SET(CORA_ERR_WRITE);
    } else if (chmod(kResolvConf, 0644) != 0) {
        XETO_LOG_ERR("chmod %s failed: %m", kResolvConf);
        CORA_ERROR_SET(CORA_ERR_WRITE);
    } else {
        res_init();
        return 0;
    }
    if (kept) {
        (void)rename(kResolvConfUpdate, kResolvConf);
    } else {
        (void)unlink(kResolvConf);
    }
    return -1;
}

// Brings /etc/resolv.conf up to date from the staged list. 0 or -1.
int apply_static_list() {
    if (CORAFileIsRegular(kResolvConfStatic) != 1) return 0;
    if (CORAProcExec(kDiff, kResolvConfStatic, kResolvConf) == 0) return 0;
    if (CORAFileLock(CORA_LOCK_HOST | CORA_LOCK_EX_NB, kLockSeconds) != 0) {
        XETO_LOG_ERR("CORAFileLock failed." XETO_ERR_FMT, XETO_ERR_ARGS);
        return -1;
    }
    const int rc = replace_resolv_conf();
    (void)CORAFileUnlock(CORA_LOCK_HOST);
    return rc;
}

}  // namespace

bool XETONetIsDnsAddress(const char *szAddr) {
    if (szAddr == nullptr || *szAddr == '\0') return false;
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, szAddr, addr) == 1 || inet_pton(AF_INET6, szAddr, addr) == 1;
}

int XETONetSetStaticDns(const char *szServer) {
    CORA_CHECK_ARG(XETONetIsDnsAddress(szServer), -1);
    int rc = write_static_list(szServer);
    if (rc == 0) rc = CORAINFOSetKeyValue("dns_mode", "static");
    if (rc == 0) rc = apply_static_list();
    // Whatever happened, the staging files go: the list lives on only in
    // /etc/resolv.conf.
    (void)unlink(kResolvConfUpdate);
    (void)unlink(kResolvConfStatic);
    return rc;
}
