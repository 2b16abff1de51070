// The migration steps. Each converts one piece of an older build's
// configuration into what the running build expects. A step takes nothing
// and returns 0 or a positive value on success, a negative value on failure.
//
// Where they live: one unit per group of steps under updater/migration/ --
// system_keys (single keys of the system and NFS configuration), network
// (interfaces, bridges, domain, name service, host name), services (service
// configuration files), files (files moved or deleted, site and VPN files,
// firewall services), credentials (stored passwords, DDNS and SMS
// settings), backup (backup task files), schedules (crontab and scheduler
// tasks), event_log (log conversion). The shared pieces of the steps
// (their log line, key moves, locked writes) are the private unit
// step_util; every step logs under the unit name "updater_lib". A step not
// built yet is a one-line placeholder in pending_steps.cpp.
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
