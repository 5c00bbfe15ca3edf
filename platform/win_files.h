// Files and the shell's path helpers, for the few uses the library has.
// Wide paths are converted to UTF-8 for the file system; both '/' and '\'
// count as separators. A failure sets the last error to the Win32 code that
// the errno behind it means (ENOENT 2/3, EACCES 5, ENOSPC 112, EEXIST 183...),
// or to ERROR_NOT_ENOUGH_MEMORY (8) when a path cannot be converted for lack
// of memory.
#pragma once

#include "platform/win_types.h"
#include "platform/win_kernel.h"  // CloseHandle

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400u
#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

// Creates the directory and every missing parent. 0 on success, otherwise a
// Win32 code (183 when it exists already, 3 when a parent cannot be made,
// 5 when access is denied, 206 for an over-long path, 8 for lack of memory).
int SHCreateDirectory(HWND hwnd, const WCHAR* pszPath);
// The last component of a path (after the last '/' or '\'); the path itself
// when it has no separator; never null for a non-null path.
WCHAR* PathFindFileNameW(const WCHAR* pszPath);
BOOL PathFileExistsW(const WCHAR* pszPath);
// FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DEVICE (a character or block
// device, a FIFO, a socket) or FILE_ATTRIBUTE_NORMAL for what the path names,
// the link followed; FILE_ATTRIBUTE_REPARSE_POINT is added when the path
// itself is a symbolic link. INVALID_FILE_ATTRIBUTES when nothing is there
// (a link to nothing included).
DWORD GetFileAttributesW(const WCHAR* pszPath);
// A file handle, or INVALID_HANDLE_VALUE. Sharing flags are accepted and
// have no effect on this platform.
HANDLE CreateFileW(const WCHAR* pszPath, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* pSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* pliSize);
// Reads up to dwBytesToRead bytes; *lpdwRead is 0 at the end of the file.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD dwBytesToRead, LPDWORD lpdwRead,
              void* pOverlapped);
// Writes all bytes or fails (a short write is a failure, e.g. 112 when full).
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD dwBytesToWrite, LPDWORD lpdwWritten,
               void* pOverlapped);
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistance, LARGE_INTEGER* pliNewPointer,
                      DWORD dwMoveMethod);
BOOL FlushFileBuffers(HANDLE hFile);
BOOL DeleteFileW(const WCHAR* pszPath);
// Renames a file within its file system. With MOVEFILE_REPLACE_EXISTING an
// existing file at the new name is replaced in one step (rename(2));
// without it an existing one fails with 183. Other flags: 87.
BOOL MoveFileExW(const WCHAR* pszExisting, const WCHAR* pszNew, DWORD dwFlags);
