// The logging convention of the whole program.
//
// Every syslog message starts with "unit:line " so that one line tells where
// it was written; a caller reporting a failed library call appends the error
// record with XETO_ERR_FMT / XETO_ERR_ARGS.
#pragma once

#include <syslog.h>

#include "core/error.h"

#define XETO_LOG(prio, fmt, ...) \
    syslog((prio), "%s:%d " fmt, XETO_UNIT, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define XETO_LOG_ERR(fmt, ...) XETO_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define XETO_LOG_DEBUG(fmt, ...) XETO_LOG(LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)

// Suffix naming the error record of the last failed library call.
#define XETO_ERR_FMT "[0x%04X %s:%d]"
#define XETO_ERR_ARGS CORAErrorCodeGet(), CORAErrorFileGet(), CORAErrorLineGet()

// Parameter check of a library entry point: logs the failed condition, sets
// 0x0D00 with this unit and line, and returns `ret` from the caller.
#define CORA_CHECK_ARG(cond, ret)                                                                 \
    do {                                                                                          \
        if (!(cond)) {                                                                            \
            syslog(LOG_ERR, "%s:%d Invaild Argument (%s)=[%d]\n", XETO_UNIT, __LINE__, #cond, 0); \
            CORAErrorSet(CORA_ERR_BAD_PARAMETER, XETO_UNIT, __LINE__);                            \
            return ret;                                                                           \
        }                                                                                         \
    } while (0)
