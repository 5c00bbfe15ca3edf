// What the logger needs from the C runtime, named and shaped like the
// Windows CRT calls. Failures return -1 (or an errno value) and set errno.
#pragma once

#include <cstddef>
#include <ctime>

// _sopen_s flags, with the Windows CRT's values.
#define _O_WRONLY 0x0001
#define _O_APPEND 0x0008
#define _O_CREAT 0x0100
#define _O_BINARY 0x8000
#define _SH_DENYNO 0x40
#define _S_IREAD 0x0100
#define _S_IWRITE 0x0080

// 0, or -1 with errno (EEXIST when the directory exists already).
int _mkdir(const char* pszPath);
// 0 with *pnFile set, or an errno value with *pnFile -1. Sharing is the
// platform's default (no locks).
int _sopen_s(int* pnFile, const char* pszPath, int nOpenFlag, int nShareFlag, int nPermission);
// Unbuffered: bytes written, or -1 with errno.
int _write(int nFile, const void* pBuffer, unsigned int nCount);
int _close(int nFile);
// 0, or an errno value.
int localtime_s(struct tm* ptm, const time_t* ptTime);
// The system's text for an errno value; 0, or an errno value when no text
// can be given (pBuffer then holds an empty string when it has room).
int strerror_s(char* pBuffer, size_t nSize, int nErrno);
