// Migration steps that copy, rename, rotate, add or remove single keys of
// the system configuration file (/etc/xetoinfo.conf) and of the NFS
// configuration. Each runs at a boot phase before the services start, so
// the files are quiet, but other programs may still rewrite the system
// configuration file: writes that the appliance's own tools also make hold
// its lock.
#include "core/file.h"
#include "core/file_test.h"
#include "core/log.h"
#include "step_util.h"
#include "updater/migration/steps.h"

namespace {
constexpr char kMaxLanPort[] = "maxlanport";
constexpr char kSataDeepSleep[] = "sata_deep_sleep_en";
constexpr char kSataDeepSleepTimer[] = "satadeepsleeptimer";
}  // namespace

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
