// Migration steps whose conversions have not been written yet. Each one
// does nothing and reports success, so that the tables already run in their
// final order; a step moves out of this unit, into its group's unit, only
// when its conversion is built and tested. One placeholder per line, always
// in the form below, so that what is still missing can be found with grep.
#include "updater/migration/steps.h"

// clang-format off
int32_t UpdateBkpShareToFolder(void) { return 0; }
int32_t UpdateEventPassCrypted(void) { return 0; }
int32_t UpdateEventPassEncrypt(void) { return 0; }
int32_t UpdateSmsPassEncrypt(void) { return 0; }
int32_t UpdateNtpToNtpd(void) { return 0; }
int32_t UpdateNtpdToNtpClient(void) { return 0; }
int32_t UpdateDomainDns(void) { return 0; }
int32_t UpdateDDNSHeartbeat(void) { return 0; }
int32_t UpdateSmartTasksToScheduler(void) { return 0; }
int32_t UpdateGuestNetBridge(void) { return 0; }
int32_t UpdateNsswitchConf(void) { return 0; }
int32_t UpdatePoweroffSchedule(void) { return 0; }
int32_t UpdateBackupSchedToTask(void) { return 0; }
int32_t UpdateBackupTaskCommand(void) { return 0; }
int32_t UpdateConvertLogs(void) { return 0; }
int32_t UpdateHostname(void) { return 0; }
int32_t UpdateAutoUpdateSchedule(void) { return 0; }
int32_t UpdateDDNSConfDNSPod(void) { return 0; }
int32_t UpdateSmsProviderOrange(void) { return 0; }
int32_t UpdateFolderBackupMetadata(void) { return 0; }
int32_t UpdateWarningPercent(void) { return 0; }
int32_t UpdateDDNSPassEncrypt(void) { return 0; }
int32_t MigrateSetConfigureToNo(void) { return 0; }
int32_t MigrateCheckDomainConf(void) { return 0; }
int32_t MigrateRemovePciWifiConf(void) { return 0; }
int32_t MigrateCheckRegisterNic(void) { return 0; }
// clang-format on
