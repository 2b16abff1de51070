// Migration steps whose conversions have not been written yet. Each one
// does nothing and reports success, so that the tables already run in their
// final order; a step moves out of this unit, into its group's unit, only
// when its conversion is built and tested. One placeholder per line, always
// in the form below, so that what is still missing can be found with grep.
#include "updater/migration/steps.h"

// clang-format off
int32_t UpdateUnlinkManUtil(void) { return 0; }
int32_t UpdateUnlinkOldPHPConf(void) { return 0; }
int32_t UpdateCrondConf(void) { return 0; }
int32_t UpdateZoneInfo(void) { return 0; }
int32_t UpdateServerCaCertPath(void) { return 0; }
int32_t UpdateApacheAltPortConf(void) { return 0; }
int32_t UpdateSmbPasswdRemoveLowUid(void) { return 0; }
int32_t UpdateRemovePackageRcScripts(void) { return 0; }
int32_t UpdateSnmpdCommunity(void) { return 0; }
int32_t UpdateRecycleBinConf(void) { return 0; }
int32_t UpdateBackupLetterDeskConf(void) { return 0; }
int32_t UpdateNtpConf(void) { return 0; }
int32_t UpdateTftpFirewallService(void) { return 0; }
int32_t UpdateSmbConfMaxProtocol(void) { return 0; }
int32_t UpdateIpsecPath(void) { return 0; }
int32_t UpdateOpenvpnClientPlugin(void) { return 0; }
int32_t MigrateTruncateDpkgStatus(void) { return 0; }
// clang-format on
