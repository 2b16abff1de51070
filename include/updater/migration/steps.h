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
// step_util; every step logs under the unit name "updater_lib".
#pragma once

#include <cstdint>

[[nodiscard]] int32_t UpdateUnlinkManUtil(void);
[[nodiscard]] int32_t UpdateUnlinkOldPHPConf(void);
[[nodiscard]] int32_t UpdateCrondConf(void);
[[nodiscard]] int32_t UpdateZoneInfo(void);
[[nodiscard]] int32_t UpdateServerCaCertPath(void);
[[nodiscard]] int32_t UpdateBkpShareToFolder(void);
[[nodiscard]] int32_t UpdateApacheAltPortConf(void);
[[nodiscard]] int32_t UpdateEventPassCrypted(void);
[[nodiscard]] int32_t UpdateSmbPasswdRemoveLowUid(void);
[[nodiscard]] int32_t UpdateRemovePackageRcScripts(void);
[[nodiscard]] int32_t UpdateEventPassEncrypt(void);
[[nodiscard]] int32_t UpdateSmsPassEncrypt(void);
[[nodiscard]] int32_t UpdateNtpToNtpd(void);
[[nodiscard]] int32_t UpdateSnmpdCommunity(void);
[[nodiscard]] int32_t UpdateRecycleBinConf(void);
[[nodiscard]] int32_t UpdateBackupLetterDeskConf(void);
[[nodiscard]] int32_t UpdateNtpdToNtpClient(void);
[[nodiscard]] int32_t UpdateDomainDns(void);
[[nodiscard]] int32_t UpdateDDNSHeartbeat(void);
[[nodiscard]] int32_t UpdateNtpConf(void);
[[nodiscard]] int32_t UpdateSmartTasksToScheduler(void);
[[nodiscard]] int32_t UpdateGuestNetBridge(void);
[[nodiscard]] int32_t UpdateNsswitchConf(void);
[[nodiscard]] int32_t UpdatePoweroffSchedule(void);
[[nodiscard]] int32_t UpdateTftpFirewallService(void);
[[nodiscard]] int32_t UpdateSmbConfMaxProtocol(void);
[[nodiscard]] int32_t UpdateBackupSchedToTask(void);
[[nodiscard]] int32_t UpdateBackupTaskCommand(void);
[[nodiscard]] int32_t UpdateConvertLogs(void);
[[nodiscard]] int32_t UpdateHostname(void);
[[nodiscard]] int32_t UpdateAutoUpdateSchedule(void);
[[nodiscard]] int32_t UpdateDDNSConfDNSPod(void);
[[nodiscard]] int32_t UpdateSmsProviderOrange(void);
[[nodiscard]] int32_t UpdateFolderBackupMetadata(void);
[[nodiscard]] int32_t UpdateWarningPercent(void);
[[nodiscard]] int32_t UpdateIpsecPath(void);
[[nodiscard]] int32_t UpdateOpenvpnClientPlugin(void);
[[nodiscard]] int32_t UpdateNfsv4Enable(void);
[[nodiscard]] int32_t UpdateDDNSPassEncrypt(void);
[[nodiscard]] int32_t MigrateSetConfigureToNo(void);
[[nodiscard]] int32_t UpdateNoop(void);
[[nodiscard]] int32_t MigrateCheckInfoMaxLanPort(void);
[[nodiscard]] int32_t MigrateCheckDomainConf(void);
[[nodiscard]] int32_t MigrateRemovePciWifiConf(void);
[[nodiscard]] int32_t MigrateRemoveSataDeepSleep(void);
[[nodiscard]] int32_t MigrateCheckRegisterNic(void);
[[nodiscard]] int32_t MigrateTruncateDpkgStatus(void);
