// The library's logger, exported for the host application as well.
//
// A record: CR LF, "YYYYMMDD-HHMMSS<LEVEL:TTTTTTTT>: " (thread id as eight
// upper-case hex digits), the message, and a line break; at most 1023 bytes.
// Files: <szPath><szName>/<YYYY_MM_DD>/<szName>_<YYYY_MM_DD_HH_MM_SS>.log,
// begun anew each day, every nMaxRecords records and after LogUnInit.
// Any thread may log at any time.
#pragma once

#include <cstdint>

#include <kzhttp/export.h>

// Output flags of LOG_CONFIG::nFlags (0 means LOG_TO_STDOUT).
#define LOG_TO_FILE 1
#define LOG_TO_STDOUT 2
#define LOG_TO_STDERR 4

// Levels: smaller is more severe; the printed name is taken by level & 7.
#define LOG_LEVEL_RESR0 0
#define LOG_LEVEL_RESR1 1
#define LOG_LEVEL_RESR2 2
#define LOG_LEVEL_ERROR 3
#define LOG_LEVEL_WARN 4
#define LOG_LEVEL_RESR3 5
#define LOG_LEVEL_INFO 6
#define LOG_LEVEL_DEBUG 7

struct LOG_CONFIG {
    int32_t nFlags;       // LOG_TO_* combined
    char szPath[512];     // directory that holds the logs (its parent must exist)
    char szName[512];     // subdirectory and file-name prefix
    int32_t nMaxRecords;  // records per file; 0 or less means 32768
};

extern "C" {
// Copies the settings; always true. Nothing is created before the first record.
KZHTTP_API bool LogInit(const LOG_CONFIG* pConfig);
// Closes the current file; the next record begins a new one.
KZHTTP_API void LogUnInit();
// True when the record was written or dropped by the mask; false when the
// time cannot be read or the file cannot be begun.
KZHTTP_API bool LogPrintf(int32_t nLevel, const char* pszFormat, ...) KZHTTP_PRINTF_FORMAT(2, 3);
// Records whose level is greater than nLevel are dropped (default 255).
KZHTTP_API void LogSetPriorityMask(int32_t nLevel);
}
