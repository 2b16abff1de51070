// The three shapes of the flash engine's log lines, besides the common
// "unit:line " prefix of core/log.h (XETO_LOG_ERR):
//
//   FLASH_LOG_FN   "Operation(line): text"      (operation = __func__)
//   FLASH_LOG_SRC  "unit:line(Operation) text"
//   FLASH_LOG_RAW  "text"                        (the text carries its own context)
//   FLASH_LOG_AS   the FLASH_LOG_FN shape for a helper that logs on behalf of
//                  the operation it was given (name and line of the call)
//
// All go to the system log at error priority. The appliance's log scrapers
// match these lines, so each message keeps the exact shape it has always had.
// Only for the engine's own units.
#pragma once

#include <syslog.h>

#include "core/log.h"

#define FLASH_LOG_FN(fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define FLASH_LOG_SRC(fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, XETO_UNIT, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
#define FLASH_LOG_AS(fn, line, fmt, ...) \
    syslog(LOG_ERR, "%s(%d): " fmt, (fn), (line)__VA_OPT__(, ) __VA_ARGS__)
#define FLASH_LOG_RAW(fmt, ...) syslog(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
