// The process-wide error record of the platform library.
//
// Every library operation that fails leaves a code, the name of the unit
// that detected the failure and the line there. Callers copy the three into
// their own log line ("[0x%04X %s:%d]"); nothing clears the record on success.
#pragma once

#include <cstdint>

// Error codes set by the library. Every code has a zero low byte.
enum : int32_t {
    CORA_ERR_BUFFER_TOO_SMALL = 0x0100,
    CORA_ERR_NO_MEMORY = 0x0200,
    CORA_ERR_LOCK_TIMEOUT = 0x0400,
    CORA_ERR_UNLOCK = 0x0500,
    CORA_ERR_OPEN = 0x0900,
    CORA_ERR_READ = 0x0A00,
    CORA_ERR_WRITE = 0x0B00,
    CORA_ERR_LOCK_DIR = 0x0C00,
    CORA_ERR_BAD_PARAMETER = 0x0D00,
    CORA_ERR_NOT_FOUND = 0x2000,
    CORA_ERR_SECTION_EMPTY = 0x2200,
    CORA_ERR_FSTAT = 0x2700,
    CORA_ERR_RENAME = 0x2800,
    CORA_ERR_CHILD = 0x2A00,
    CORA_ERR_TIMEOUT = 0x2E00,
    CORA_ERR_FORMAT_STRING = 0x3100,
    CORA_ERR_BAD_FORMAT = 0x4000,
    CORA_ERR_UTF8 = 0x8000,
    CORA_ERR_SYSCALL = 0x8100,
    CORA_ERR_MODULE = 0xA000,
    CORA_ERR_PERMISSION = 0xD900,
};

[[nodiscard]] int CORAErrorCodeGet(void);
[[nodiscard]] const char *CORAErrorFileGet(void);
[[nodiscard]] int CORAErrorLineGet(void);
// Sets the code alone; file becomes null and line 0.
void CORAErrorCodeSet(int code);
void CORAErrorSet(int code, const char *file, int line);

// Appends `text` (taken literally, not as a format) and a newline to `path`,
// creating it; flushes and syncs. 0 on success; -1 with 0x0D00 (null
// argument), 0x0900 (cannot open) or 0x0B00 (write failed).
[[nodiscard]] int CORAErrorLogSet(const char *path, const char *text);
// Empties `path` (creating it), flushes and syncs. Always 0; sets no code.
[[nodiscard]] int CORAErrorLogClear(const char *path);

#ifndef XETO_UNIT
#error "XETO_UNIT must name the source unit (set by the build)"
#endif

// Sets the error record with this unit's name and the current line.
#define CORA_ERROR_SET(code) CORAErrorSet((code), XETO_UNIT, __LINE__)
