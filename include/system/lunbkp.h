// LUN backup tasks: the task sections of "/usr/xeto/etc/lunbkp/lunbkptask.conf",
// one [section] per task, named after the task.
#pragma once

inline constexpr char kLunBkpTaskConf[] = "/usr/xeto/etc/lunbkp/lunbkptask.conf";

// One LUN backup task as its section holds it; absent keys read as "".
struct XETO_LUNBKP_TASK {
    char szName[256];       // section name
    char szLunName[256];    // "lunname"
    char szFullPath[1024];  // "full_path"
    char szBkpServer[256];  // "bkp_server": backup server name
    char szBkpIp[64];       // "bkp_ip": backup server address
    char szDestType[16];    // "dest_type"
    char szScheduleId[32];  // "schedule_id"
};

// Reads task szTask into *pTask. 1; 0 when the task has no section (or an
// empty one); -1 on failure (0x0D00 for bad arguments, the file error, or
// 0x0100 when a value does not fit its field).
[[nodiscard]] int XETOLunBkpTaskGet(const char *szTask, XETO_LUNBKP_TASK *pTask);
