#include "platform/win_errno.h"

#include <cerrno>

#include "platform/win_kernel.h"

namespace {

constexpr DWORD kErrorTooManyOpenFiles = 4;
constexpr DWORD kErrorNotSameDevice = 17;
constexpr DWORD kErrorWriteProtect = 19;
constexpr DWORD kErrorGenFailure = 31;
constexpr DWORD kErrorBrokenPipe = 109;
constexpr DWORD kErrorSeekOnDevice = 132;
constexpr DWORD kErrorMaxThreadsReached = 164;
constexpr DWORD kErrorBusy = 170;
constexpr DWORD kErrorFileTooLarge = 223;
constexpr DWORD kErrorCantResolveFilename = 1921;
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

struct ErrnoRow {
    int nErrno;
    DWORD dwWin32;
};

// ENOENT is "file not found"; callers that know a parent is missing report
// ERROR_PATH_NOT_FOUND themselves, as Windows does.
const ErrnoRow kTable[] = {
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {EIO, kErrorGenFailure},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, kErrorMaxThreadsReached},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EBUSY, kErrorBusy},
    {EEXIST, ERROR_ALREADY_EXISTS},
    {EXDEV, kErrorNotSameDevice},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, kErrorTooManyOpenFiles},
    {EMFILE, kErrorTooManyOpenFiles},
    {EFBIG, kErrorFileTooLarge},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, kErrorSeekOnDevice},
    {EROFS, kErrorWriteProtect},
    {EPIPE, kErrorBrokenPipe},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, kErrorCantResolveFilename},
    {EILSEQ, ERROR_NO_UNICODE_TRANSLATION},
    {EDQUOT, kErrorDiskQuotaExceeded},
};

}  // namespace

DWORD KzWin32ErrorFromErrno(int nErrno) {
    if (nErrno == 0) return ERROR_SUCCESS;
    for (const ErrnoRow& row : kTable) {
        if (row.nErrno == nErrno) return row.dwWin32;
    }
    return kErrorGenFailure;
}

void KzSetLastErrorFromErrno(int nErrno) { SetLastError(KzWin32ErrorFromErrno(nErrno)); }
