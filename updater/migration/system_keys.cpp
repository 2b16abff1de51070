// Migration steps that copy, rename, rotate, add or remove single keys of
// the system configuration file (/etc/xetoinfo.conf) and of the NFS
// configuration. Each runs at a boot phase before the services start, so
// the files are quiet, but other programs may still rewrite the system
// configuration file: writes that the appliance's own tools also make hold
// its lock.
#include <iterator>

#include "core/file.h"
#include "core/file_test.h"
#include "core/file_text.h"
#include "core/log.h"
#include "step_util.h"
#include "system/info.h"
#include "system/net_dns.h"
#include "updater/migration/steps.h"

namespace {
constexpr char kMaxLanPort[] = "maxlanport";
constexpr char kSataDeepSleep[] = "sata_deep_sleep_en";
constexpr char kSataDeepSleepTimer[] = "satadeepsleeptimer";
}  // namespace

// Marks the system as not configured yet unless an installation finished
// (its marker file is there), so the set-up wizard runs after the upgrade.
int32_t MigrateSetConfigureToNo(void) {
    static constexpr char kStep[] = "MigrateSetConfigureToNo";
    if (CORAFileIsRegular("/.WEBINST_OK") == 1 || CORAFileIsRegular("/.GRINST_OK") == 1) return 0;
    if (CORAINFOSetKeyValue("configured", "no") != 0) {
        STEP_LOG_ERR("[%s] Failed to set 'configured' of /etc/xetoinfo.conf to no", kStep);
        return -1;
    }
    STEP_LOG_ERR("[%s] Success to set 'configured' of /etc/xetoinfo.conf to no", kStep);
    return 0;
}

// Renames the time-client switch "run_ntpdate" to "run_ntpd". The old key
// goes only once the new one is written, so a failed write keeps the
// setting for the next run.
int32_t UpdateNtpToNtpd(void) {
    char value[32] = {};
    int32_t result = 0;
    switch (xeto::step::MoveKey(xeto::step::kInfoFile, "run_ntpdate", xeto::step::kInfoFile,
                                "run_ntpd", xeto::step::kQuotedLine, value, sizeof value)) {
        case xeto::step::KeyMove::kNotRead:
            STEP_LOG_ERR("Failed to get run_ntpdate in /etc/xetoinfo.conf." XETO_ERR_FMT,
                         XETO_ERR_ARGS);
            break;
        case xeto::step::KeyMove::kNotWritten:
            STEP_LOG_ERR("Failed to add run_ntpd in /etc/xetoinfo.conf." XETO_ERR_FMT,
                         XETO_ERR_ARGS);
            result = -1;
            break;
        case xeto::step::KeyMove::kNotRemoved:
            STEP_LOG_ERR("Failed to remove run_ntpdate in /etc/xetoinfo.conf." XETO_ERR_FMT,
                         XETO_ERR_ARGS);
            result = -1;
            break;
        case xeto::step::KeyMove::kDone:
            break;
    }
    STEP_LOG_ERR("updater: %s, err=%d", "UpdateNtpToNtpd", result);
    return result;
}

// Splits the time switch: "run_ntpd" becomes the client switch
// "run_ntp_client" (moved only once written), and the server, new in this
// build, starts switched off.
int32_t UpdateNtpdToNtpClient(void) {
    char value[32] = {};
    int32_t result = 0;
    switch (xeto::step::MoveKey(xeto::step::kInfoFile, "run_ntpd", xeto::step::kInfoFile,
                                "run_ntp_client", xeto::step::kQuotedLine, value, sizeof value)) {
        case xeto::step::KeyMove::kNotRead:
            STEP_LOG_ERR("Failed to get run_ntpd in /etc/xetoinfo.conf. " XETO_ERR_FMT,
                         XETO_ERR_ARGS);
            break;
        case xeto::step::KeyMove::kNotWritten:
            STEP_LOG_ERR("Failed to add run_ntp_client in /etc/xetoinfo.conf. " XETO_ERR_FMT,
                         XETO_ERR_ARGS);
            result = -1;
            break;
        case xeto::step::KeyMove::kNotRemoved:
            STEP_LOG_ERR("Failed to remove run_ntpd in /etc/xetoinfo.conf. " XETO_ERR_FMT,
                         XETO_ERR_ARGS);
            result = -1;
            break;
        case xeto::step::KeyMove::kDone:
            break;
    }
    if (CORAFileSetKeyValue(xeto::step::kInfoFile, "run_ntp_server", "no",
                            xeto::step::kQuotedLine) < 0) {
        STEP_LOG_ERR("Failed to add run_ntp_server in /etc/xetoinfo.conf. " XETO_ERR_FMT,
                     XETO_ERR_ARGS);
        return -1;
    }
    return result;
}

// Turns a stored domain DNS server into the static DNS setting. The key
// goes once it is applied, or when it holds no usable address; a setting
// that could not be applied stays for the next run. The buffer holds any
// IPv6 address text.
int32_t UpdateDomainDns(void) {
    static constexpr char kKey[] = "domain_dns";
    char value[64] = {};
    if (CORAFileGetKeyValue(xeto::step::kInfoFile, kKey, value, sizeof value, 0) < 1) return 0;
    const bool usable = XETONetIsDnsAddress(value);
    const int32_t result = usable ? XETONetSetStaticDns(value) : -1;
    if (!usable || result == 0) (void)CORAFileRemoveKey(xeto::step::kInfoFile, kKey);
    return result;
}

// Rotates the warning thresholds among USB, SD card and eSATA: the new USB
// value is the old SD-card one, the new SD-card value the old eSATA one and
// the new eSATA value the old USB one, for disks and partitions alike. All
// six are read first and written in one rewrite of the file, so a failure
// leaves every old value in place. Running it again rotates once more.
int32_t UpdateWarningPercent(void) {
    // Each key takes the value of the key named beside it.
    static constexpr const char *kRotation[][2] = {
        {"usb_disk_warning_percent", "sdcard_warning_percent"},
        {"sdcard_warning_percent", "esata_disk_warning_percent"},
        {"esata_disk_warning_percent", "usb_disk_warning_percent"},
        {"usb_partition_warning_percent", "sdcard_partition_warning_percent"},
        {"sdcard_partition_warning_percent", "esata_partition_warning_percent"},
        {"esata_partition_warning_percent", "usb_partition_warning_percent"},
    };
    constexpr int kCount = static_cast<int>(std::size(kRotation));
    char values[kCount][32] = {};
    for (int i = 0; i < kCount; ++i) {
        if (CORAFileGetKeyValue(xeto::step::kInfoFile, kRotation[i][0], values[i], sizeof values[i],
                                0) < 1) {
            STEP_LOG_ERR("Failed to get key %s from file %s.", kRotation[i][0],
                         xeto::step::kInfoFile);
            return -1;
        }
    }
    xeto::file::HashGuard set;
    set.p = CORASzHashAlloc(1024);
    bool ok = set.p != nullptr;
    for (int i = 0; ok && i < kCount; ++i) {
        int from = 0;
        while (std::string_view(kRotation[from][0]) != kRotation[i][1]) ++from;
        ok = CORASzHashSetValue(&set.p, kRotation[i][0], values[from]) >= 0;
    }
    if (!ok ||
        CORAFileSetKeys(xeto::step::kInfoFile, set.p, nullptr, xeto::step::kQuotedLine) < 0) {
        STEP_LOG_ERR("Failed to Set key %s to file %s.", kRotation[0][0], xeto::step::kInfoFile);
        return -1;
    }
    return 0;
}

// Copies the number of LAN ports of this model from the factory defaults.
int32_t MigrateCheckInfoMaxLanPort(void) {
    static constexpr char kStep[] = "MigrateCheckInfoMaxLanPort";
    char value[32] = {};
    bool ok = true;
    switch (xeto::step::CopyKey(xeto::step::kInfoDefaultsFile, kMaxLanPort, xeto::step::kInfoFile,
                                kMaxLanPort, xeto::step::kQuotedLine, value, sizeof value)) {
        case xeto::step::KeyMove::kNotRead:
            STEP_LOG_ERR(
                "[%s] failed to get maxlanport from /etc.defaults/xetoinfo.conf "
                "errno=" XETO_ERR_FMT,
                kStep, XETO_ERR_ARGS);
            ok = false;
            break;
        case xeto::step::KeyMove::kNotWritten:
            STEP_LOG_ERR(
                "[%s] failed to set maxlanport(%s) into /etc/xetoinfo.conf "
                "errno=" XETO_ERR_FMT,
                kStep, value, XETO_ERR_ARGS);
            ok = false;
            break;
        default:
            break;
    }
    return STEP_OUTCOME(kStep, ok, " !");
}

// Drops the deep-sleep settings on a model whose defaults do not define
// them. Never fails: a key that stays is harmless, the next boot tries again.
int32_t MigrateRemoveSataDeepSleep(void) {
    char value[8] = {};
    // Present, or the defaults cannot be read: keep the settings.
    if (CORAFileGetKeyValue(xeto::step::kInfoDefaultsFile, kSataDeepSleep, value, sizeof value,
                            0) != 0) {
        return 0;
    }
    if (CORAFileRemoveKey(xeto::step::kInfoFile, kSataDeepSleep) < 0) {
        STEP_LOG_ERR("Failed to CORAFiIleRemoveKey: %s", kSataDeepSleep);
    }
    if (CORAFileRemoveKey(xeto::step::kInfoFile, kSataDeepSleepTimer) < 0) {
        STEP_LOG_ERR("Failed to CORAFileRemoveKey: %s", kSataDeepSleepTimer);
    }
    return 0;
}

// Switches NFSv4 on where the NFS configuration has no setting for it yet;
// a present value, even an unreadable one, is the user's and stays.
int32_t UpdateNfsv4Enable(void) {
    static constexpr char kNfsConf[] = "/etc/nfs/xeto_nfs_conf";
    static constexpr char kKey[] = "nfsv4_enable";
    if (CORAFileIsRegular(kNfsConf) != 1) return 0;
    char value[4] = {};
    if (CORAFileGetKeyValue(kNfsConf, kKey, value, sizeof value, 0) != 0) return 0;
    // No line format: this file's lines are unquoted.
    if (CORAFileSetKeyValue(kNfsConf, kKey, "yes", nullptr) < 0) {
        STEP_LOG_ERR("CORAFileSetKeyValue fail szFile=[%s], szKey=[%s], xetoerr=[0x%04X]", kNfsConf,
                     kKey, CORAErrorCodeGet());
    }
    return 0;
}
