// The migration steps. Each converts one piece of an older build's
// configuration into what the running build expects. A step takes nothing
// and returns 0 or a positive value on success, a negative value on failure.
#pragma once

#include <cstdint>

int32_t UpdateUnlinkManUtil(void);
int32_t UpdateUnlinkOldPHPConf(void);
int32_t UpdateCrondConf(void);
int32_t UpdateZoneInfo(void);
int32_t UpdateServerCaCertPath(void);
int32_t UpdateBkpShareToFolder(void);
int32_t UpdateApacheAltPortConf(void);
int32_t UpdateEventPassCrypted(void);
int32_t UpdateSmbPasswdRemoveLowUid(void);
int32_t UpdateRemovePackageRcScripts(void);
int32_t UpdateEventPassEncrypt(void);
int32_t UpdateSmsPassEncrypt(void);
int32_t UpdateNtpToNtpd(void);
int32_t UpdateSnmpdCommunity(void);
int32_t UpdateRecycleBinConf(void);
int32_t UpdateBackupLetterDeskConf(void);
int32_t UpdateNtpdToNtpClient(void);
int32_t UpdateDomainDns(void);
int32_t UpdateDDNSHeartbeat(void);
int32_t UpdateNtpConf(void);
int32_t UpdateSmartTasksToScheduler(void);
int32_t UpdateGuestNetBridge(void);
int32_t UpdateNsswitchConf(void);
int32_t UpdatePoweroffSchedule(void);
int32_t UpdateTftpFirewallService(void);
int32_t UpdateSmbConfMaxProtocol(void);
int32_t UpdateBackupSchedToTask(void);
int32_t UpdateBackupTaskCommand(void);
int32_t UpdateConvertLogs(void);
int32_t UpdateHostname(void);
int32_t UpdateAutoUpdateSchedule(void);
int32_t UpdateDDNSConfDNSPod(void);
int32_t UpdateSmsProviderOrange(void);
int32_t UpdateFolderBackupMetadata(void);
int32_t UpdateWarningPercent(void);
int32_t UpdateIpsecPath(void);
int32_t UpdateOpenvpnClientPlugin(void);
int32_t UpdateNfsv4Enable(void);
int32_t UpdateDDNSPassEncrypt(void);
int32_t MigrateSetConfigureToNo(void);
int32_t UpdateNoop(void);
int32_t MigrateCheckInfoMaxLanPort(void);
int32_t MigrateCheckDomainConf(void);
int32_t MigrateRemovePciWifiConf(void);
int32_t MigrateRemoveSataDeepSleep(void);
int32_t MigrateCheckRegisterNic(void);
int32_t MigrateTruncateDpkgStatus(void);
