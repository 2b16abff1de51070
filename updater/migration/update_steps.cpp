// The two step tables, in the order in which the walk runs them. The order
// is part of the behaviour: rows are not sorted by build number (3199 stands
// before 3134, 3738 before 3736), and a row's place decides when it runs
// relative to its neighbours.
#include "updater/migration/update_steps.h"
#include "updater/migration/steps.h"

// The service-phase row of the boot table that does nothing: kept so that
// the table keeps its rows and order.
int32_t UpdateNoop(void) {
    // Returns 0, the result the steps give on success, so this row never stops anything.
    return 0;
}

// Each row holds a build number, a step and the boot phase it belongs to, and rows sharing a
// number run in the order written. The order carries data from one step to the next:
// UpdateNtpToNtpd (2520) turns run_ntpdate into run_ntpd, then UpdateNtpdToNtpClient (2615) moves
// run_ntpd to run_ntp_client and adds run_ntp_server="no". A stored run_ntpdate="yes" therefore
// ends as run_ntp_client="yes"; swapped, the 2615 step would find no run_ntpd yet. UpdateHostname
// is the only row here in the network phase. The closing row has no step, and new rows go above
// it.
const ConfigUpdateStep UpdateVersionSteps[] = {
    {0, UpdateUnlinkManUtil, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {0, UpdateUnlinkOldPHPConf, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {0, UpdateCrondConf, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {0, UpdateZoneInfo, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2170, UpdateServerCaCertPath, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2173, UpdateBkpShareToFolder, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2177, UpdateApacheAltPortConf, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2178, UpdateEventPassCrypted, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2198, UpdateSmbPasswdRemoveLowUid, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2201, UpdateRemovePackageRcScripts, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2205, UpdateEventPassEncrypt, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2205, UpdateSmsPassEncrypt, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2520, UpdateNtpToNtpd, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2532, UpdateSnmpdCommunity, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2534, UpdateRecycleBinConf, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2558, UpdateBackupLetterDeskConf, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2615, UpdateNtpdToNtpClient, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2615, UpdateDomainDns, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {2636, UpdateDDNSHeartbeat, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3199, UpdateNtpConf, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3134, UpdateSmartTasksToScheduler, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3142, UpdateGuestNetBridge, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3157, UpdateNsswitchConf, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3174, UpdatePoweroffSchedule, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3174, UpdateTftpFirewallService, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3186, UpdateSmbConfMaxProtocol, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3187, UpdateBackupSchedToTask, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3202, UpdateBackupTaskCommand, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3716, UpdateConvertLogs, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3738, UpdateHostname, CONFIG_UPDATE_EVENT_BEFORE_NETWORK_START},
    {3736, UpdateAutoUpdateSchedule, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3744, UpdateDDNSConfDNSPod, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3763, UpdateSmsProviderOrange, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3763, UpdateFolderBackupMetadata, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3767, UpdateWarningPercent, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3768, UpdateIpsecPath, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3790, UpdateOpenvpnClientPlugin, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3792, UpdateNfsv4Enable, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {3798, UpdateDDNSPassEncrypt, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {0, nullptr, CONFIG_UPDATE_EVENT_ALL},
};

// Every row carries 0, so only the order and the phase tell the rows apart. The phases interleave:
// MigrateSetConfigureToNo and MigrateCheckDomainConf both belong to the space-assembly phase,
// though rows of other phases stand between them. UpdateSmbConfMaxProtocol also has a row in the
// version table, so it can run from both tables. As in the version table, the closing row has no
// step and ends the table.
const ConfigUpdateStep UpdateBootSteps[] = {
    {0, MigrateSetConfigureToNo, CONFIG_UPDATE_EVENT_BEFORE_SPACE_ASSEMBLE},
    {0, UpdateNoop, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {0, MigrateCheckInfoMaxLanPort, CONFIG_UPDATE_EVENT_BEFORE_NETWORK_START},
    {0, MigrateCheckDomainConf, CONFIG_UPDATE_EVENT_BEFORE_SPACE_ASSEMBLE},
    {0, MigrateRemovePciWifiConf, CONFIG_UPDATE_EVENT_BEFORE_NETWORK_START},
    {0, MigrateRemoveSataDeepSleep, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {0, UpdateSmbConfMaxProtocol, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {0, MigrateCheckRegisterNic, CONFIG_UPDATE_EVENT_BEFORE_SERVICE_START},
    {0, MigrateTruncateDpkgStatus, CONFIG_UPDATE_EVENT_BEFORE_NETWORK_START},
    {0, nullptr, CONFIG_UPDATE_EVENT_ALL},
};
