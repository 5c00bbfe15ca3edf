#include "platform/win_files.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win_codepage.h"
#include "platform/win_errno.h"
#include "platform/win_guard.h"
#include "platform/win_handle.h"

namespace {

constexpr DWORD kErrorNegativeSeek = 131;

struct FileHandle : KzHandleHeader {
    explicit FileHandle(int nFd) : KzHandleHeader(KzHandleKind::File), nFile(nFd) {}
    int nFile;
};

FileHandle* FileOf(HANDLE hFile) {
    return static_cast<FileHandle*>(KzHandleOf(hFile, KzHandleKind::File));
}

bool IsSeparator(WCHAR c) { return c == u'/' || c == u'\\'; }

// The wide path as UTF-8 with '\' turned into '/', as the file system wants it.
bool ToFileSystemPath(const WCHAR* pszPath, std::string* pstrPath) {
    if (pszPath == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (pszPath[0] == u'\0') {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    int nSize = WideCharToMultiByte(CP_UTF8, 0, pszPath, -1, nullptr, 0, nullptr, nullptr);
    if (nSize <= 0) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    std::string strPath(static_cast<size_t>(nSize), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, pszPath, -1, &strPath[0], nSize, nullptr, nullptr) !=
        nSize) {
        SetLastError(ERROR_INVALID_NAME);
        return false;
    }
    strPath.resize(static_cast<size_t>(nSize - 1));  // the terminator
    for (char& c : strPath) {
        if (c == '\\') c = '/';
    }
    *pstrPath = std::move(strPath);
    return true;
}

bool IsDirectory(const std::string& strPath) {
    struct stat st;
    return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ParentOf(const std::string& strPath) {
    size_t nEnd = strPath.find_last_not_of('/');
    if (nEnd == std::string::npos) return "/";
    size_t nSlash = strPath.rfind('/', nEnd);
    if (nSlash == std::string::npos) return ".";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// Windows tells a missing file (2) from a missing directory on the way (3).
DWORD PathError(int nErrno, const std::string& strPath) {
    if (nErrno == ENOENT && !IsDirectory(ParentOf(strPath))) return ERROR_PATH_NOT_FOUND;
    return KzWin32ErrorFromErrno(nErrno);
}

}  // namespace

// The calls that convert paths (and so allocate); their exported forms
// below run each through Win32Call, so that no exception leaves a call.
namespace entry {

int CreateDirectories(HWND /*hwnd*/, const WCHAR* pszPath) {
    std::string strPath;
    if (!ToFileSystemPath(pszPath, &strPath)) return static_cast<int>(GetLastError());
    struct stat st;
    if (::stat(strPath.c_str(), &st) == 0) {
        SetLastError(ERROR_ALREADY_EXISTS);
        return ERROR_ALREADY_EXISTS;
    }
    // Each missing directory from the root down; one that exists is passed over.
    DWORD dwResult = ERROR_SUCCESS;
    size_t nPos = strPath.find_first_not_of('/');
    while (nPos != std::string::npos) {
        size_t nEnd = strPath.find('/', nPos);
        std::string strPrefix = strPath.substr(0, nEnd);
        if (::mkdir(strPrefix.c_str(), 0777) == 0) {
            dwResult = ERROR_SUCCESS;
        } else if (errno == EEXIST) {
            dwResult = ERROR_ALREADY_EXISTS;
        } else {
            int nErrno = errno;
            dwResult = (nErrno == ENOENT) ? ERROR_PATH_NOT_FOUND : KzWin32ErrorFromErrno(nErrno);
            break;
        }
        nPos = (nEnd == std::string::npos) ? nEnd : strPath.find_first_not_of('/', nEnd);
    }
    // A prefix that exists but is not a directory shows up as ENOTDIR (3) below it.
    SetLastError(dwResult);
    return static_cast<int>(dwResult);
}

DWORD AttributesOf(const WCHAR* pszPath) {
    std::string strPath;
    if (!ToFileSystemPath(pszPath, &strPath)) return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    if (::stat(strPath.c_str(), &st) != 0) {
        SetLastError(PathError(errno, strPath));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD dwAttributes = FILE_ATTRIBUTE_NORMAL;
    if (S_ISDIR(st.st_mode)) {
        dwAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else if (!S_ISREG(st.st_mode)) {
        dwAttributes = FILE_ATTRIBUTE_DEVICE;
    }
    struct stat link;
    if (::lstat(strPath.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        // As on Windows: a link is a reparse point besides what it names.
        dwAttributes = (dwAttributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return dwAttributes;
}

HANDLE OpenFile(const WCHAR* pszPath, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                void* /*pSecurityAttributes*/, DWORD dwCreationDisposition,
                DWORD /*dwFlagsAndAttributes*/, HANDLE /*hTemplateFile*/) {
    std::string strPath;
    if (!ToFileSystemPath(pszPath, &strPath)) return INVALID_HANDLE_VALUE;

    int nFlags = O_CLOEXEC;
    bool bRead = (dwDesiredAccess & GENERIC_READ) != 0;
    bool bWrite = (dwDesiredAccess & GENERIC_WRITE) != 0;
    nFlags |= (bRead && bWrite) ? O_RDWR : (bWrite ? O_WRONLY : O_RDONLY);
    switch (dwCreationDisposition) {
        case CREATE_NEW: nFlags |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: nFlags |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: nFlags |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!bWrite) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            nFlags |= O_TRUNC;
            break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    bool bExisted = ::stat(strPath.c_str(), &st) == 0;
    if (bExisted && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);  // directories are not opened as files
        return INVALID_HANDLE_VALUE;
    }
    // The handle first: a call that fails for memory creates no file.
    std::unique_ptr<FileHandle> pHandle(new (std::nothrow) FileHandle(-1));
    if (pHandle == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    int nFile = ::open(strPath.c_str(), nFlags, 0666);
    if (nFile < 0) {
        int nErrno = errno;
        SetLastError(nErrno == EEXIST ? ERROR_FILE_EXISTS : PathError(nErrno, strPath));
        return INVALID_HANDLE_VALUE;
    }
    pHandle->nFile = nFile;
    // As on Windows: success says whether an existing file was opened or overwritten.
    bool bReportExisting = bExisted && (dwCreationDisposition == CREATE_ALWAYS ||
                                        dwCreationDisposition == OPEN_ALWAYS);
    SetLastError(bReportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return pHandle.release();
}

BOOL MoveFile(const WCHAR* pszExisting, const WCHAR* pszNew, DWORD dwFlags) {
    if ((dwFlags & ~MOVEFILE_REPLACE_EXISTING) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string strFrom;
    std::string strTo;
    if (!ToFileSystemPath(pszExisting, &strFrom) || !ToFileSystemPath(pszNew, &strTo)) return FALSE;
    if (IsDirectory(strFrom)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    int nResult = (dwFlags & MOVEFILE_REPLACE_EXISTING)
                      ? ::rename(strFrom.c_str(), strTo.c_str())
                      : ::renameat2(AT_FDCWD, strFrom.c_str(), AT_FDCWD, strTo.c_str(),
                                    RENAME_NOREPLACE);
    if (nResult != 0) {
        SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : PathError(errno, strTo));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFile(const WCHAR* pszPath) {
    std::string strPath;
    if (!ToFileSystemPath(pszPath, &strPath)) return FALSE;
    if (IsDirectory(strPath)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (::unlink(strPath.c_str()) != 0) {
        SetLastError(PathError(errno, strPath));
        return FALSE;
    }
    return TRUE;
}

}  // namespace entry

// Memory short: the directory's code is ERROR_NOT_ENOUGH_MEMORY itself.
int SHCreateDirectory(HWND hwnd, const WCHAR* pszPath) {
    return Win32Call(static_cast<int>(ERROR_NOT_ENOUGH_MEMORY),
                     [&] { return entry::CreateDirectories(hwnd, pszPath); });
}

DWORD GetFileAttributesW(const WCHAR* pszPath) {
    return Win32Call(INVALID_FILE_ATTRIBUTES, [&] { return entry::AttributesOf(pszPath); });
}

HANDLE CreateFileW(const WCHAR* pszPath, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* pSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    return Win32Call(INVALID_HANDLE_VALUE, [&] {
        return entry::OpenFile(pszPath, dwDesiredAccess, dwShareMode, pSecurityAttributes,
                               dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
    });
}

BOOL MoveFileExW(const WCHAR* pszExisting, const WCHAR* pszNew, DWORD dwFlags) {
    return Win32Call<BOOL>(FALSE, [&] { return entry::MoveFile(pszExisting, pszNew, dwFlags); });
}

BOOL DeleteFileW(const WCHAR* pszPath) {
    return Win32Call<BOOL>(FALSE, [&] { return entry::DeleteFile(pszPath); });
}


WCHAR* PathFindFileNameW(const WCHAR* pszPath) {
    if (pszPath == nullptr) return nullptr;
    const WCHAR* pName = pszPath;
    // A trailing separator stays with the last component ("a/dir/" -> "dir/").
    for (const WCHAR* p = pszPath; *p != u'\0'; ++p) {
        if (IsSeparator(*p) && p[1] != u'\0' && !IsSeparator(p[1])) pName = p + 1;
    }
    return const_cast<WCHAR*>(pName);
}


BOOL PathFileExistsW(const WCHAR* pszPath) {
    return GetFileAttributesW(pszPath) != INVALID_FILE_ATTRIBUTES ? TRUE : FALSE;
}


BOOL KzCloseFileHandle(HANDLE hFile) {
    FileHandle* pHandle = FileOf(hFile);
    if (pHandle == nullptr) return FALSE;
    int nResult = ::close(pHandle->nFile);
    int nErrno = errno;
    pHandle->dwMagic = 0;
    delete pHandle;
    // The descriptor is gone either way; a failed close reports a lost write.
    if (nResult != 0 && nErrno != EINTR) {
        KzSetLastErrorFromErrno(nErrno);
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE hFile, LARGE_INTEGER* pliSize) {
    FileHandle* pHandle = FileOf(hFile);
    if (pHandle == nullptr) return FALSE;
    if (pliSize == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (::fstat(pHandle->nFile, &st) != 0) {
        KzSetLastErrorFromErrno(errno);
        return FALSE;
    }
    pliSize->QuadPart = static_cast<int64_t>(st.st_size);
    return TRUE;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD dwBytesToRead, LPDWORD lpdwRead,
              void* /*pOverlapped*/) {
    if (lpdwRead) *lpdwRead = 0;
    FileHandle* pHandle = FileOf(hFile);
    if (pHandle == nullptr) return FALSE;
    if (lpBuffer == nullptr && dwBytesToRead != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ssize_t n;
    do {
        n = ::read(pHandle->nFile, lpBuffer, dwBytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        KzSetLastErrorFromErrno(errno);
        return FALSE;
    }
    if (lpdwRead) *lpdwRead = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD dwBytesToWrite, LPDWORD lpdwWritten,
               void* /*pOverlapped*/) {
    if (lpdwWritten) *lpdwWritten = 0;
    FileHandle* pHandle = FileOf(hFile);
    if (pHandle == nullptr) return FALSE;
    if (lpBuffer == nullptr && dwBytesToWrite != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* p = static_cast<const char*>(lpBuffer);
    DWORD dwDone = 0;
    while (dwDone < dwBytesToWrite) {
        ssize_t n = ::write(pHandle->nFile, p + dwDone, dwBytesToWrite - dwDone);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (lpdwWritten) *lpdwWritten = dwDone;
            KzSetLastErrorFromErrno(n == 0 ? ENOSPC : errno);
            return FALSE;
        }
        dwDone += static_cast<DWORD>(n);
    }
    if (lpdwWritten) *lpdwWritten = dwDone;
    return TRUE;
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistance, LARGE_INTEGER* pliNewPointer,
                      DWORD dwMoveMethod) {
    FileHandle* pHandle = FileOf(hFile);
    if (pHandle == nullptr) return FALSE;
    int nWhence;
    switch (dwMoveMethod) {
        case FILE_BEGIN: nWhence = SEEK_SET; break;
        case FILE_CURRENT: nWhence = SEEK_CUR; break;
        case FILE_END: nWhence = SEEK_END; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
    }
    off_t nResult = ::lseek(pHandle->nFile, static_cast<off_t>(liDistance.QuadPart), nWhence);
    if (nResult < 0) {
        // A target before the start is EINVAL here and its own code on Windows.
        SetLastError(errno == EINVAL ? kErrorNegativeSeek : KzWin32ErrorFromErrno(errno));
        return FALSE;
    }
    if (pliNewPointer) pliNewPointer->QuadPart = static_cast<int64_t>(nResult);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
    FileHandle* pHandle = FileOf(hFile);
    if (pHandle == nullptr) return FALSE;
    if (::fsync(pHandle->nFile) != 0 && errno != EINVAL) {
        // EINVAL: a device or pipe with nothing to flush.
        KzSetLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}
