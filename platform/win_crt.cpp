#include "platform/win_crt.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int _mkdir(const char* pszPath) {
    if (pszPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return ::mkdir(pszPath, 0777) == 0 ? 0 : -1;
}

int _sopen_s(int* pnFile, const char* pszPath, int nOpenFlag, int /*nShareFlag*/, int nPermission) {
    if (pnFile == nullptr) return errno = EINVAL;
    *pnFile = -1;
    if (pszPath == nullptr) return errno = EINVAL;
    // Only the combinations the logger uses; the binary flag has no meaning here.
    int nFlags = O_CLOEXEC;
    nFlags |= (nOpenFlag & _O_WRONLY) ? O_WRONLY : O_RDONLY;
    if (nOpenFlag & _O_APPEND) nFlags |= O_APPEND;
    if (nOpenFlag & _O_CREAT) nFlags |= O_CREAT;
    mode_t mode = 0;
    if (nPermission & _S_IREAD) mode |= S_IRUSR | S_IRGRP | S_IROTH;
    if (nPermission & _S_IWRITE) mode |= S_IWUSR | S_IWGRP | S_IWOTH;
    int nFile = ::open(pszPath, nFlags, mode);
    if (nFile < 0) return errno;
    *pnFile = nFile;
    return 0;
}

int _write(int nFile, const void* pBuffer, unsigned int nCount) {
    const char* p = static_cast<const char*>(pBuffer);
    size_t nLeft = nCount;
    // One record per call; a short write (a signal) continues where it stopped.
    while (nLeft > 0) {
        ssize_t n = ::write(nFile, p, nLeft);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            return -1;
        }
        p += n;
        nLeft -= static_cast<size_t>(n);
    }
    return static_cast<int>(nCount);
}

int _close(int nFile) { return ::close(nFile) == 0 ? 0 : -1; }

int localtime_s(struct tm* ptm, const time_t* ptTime) {
    if (ptm == nullptr) return errno = EINVAL;
    if (ptTime == nullptr || ::localtime_r(ptTime, ptm) == nullptr) {
        std::memset(ptm, 0, sizeof(*ptm));
        return errno = EINVAL;
    }
    return 0;
}

int strerror_s(char* pBuffer, size_t nSize, int nErrno) {
    if (pBuffer == nullptr || nSize == 0) return EINVAL;
    char szScratch[256];
    // GNU strerror_r: returns the text (maybe not in szScratch).
    const char* pszText = ::strerror_r(nErrno, szScratch, sizeof(szScratch));
    if (pszText == nullptr) {
        pBuffer[0] = '\0';
        return EINVAL;
    }
    size_t nLength = std::strlen(pszText);
    if (nLength >= nSize) nLength = nSize - 1;
    std::memcpy(pBuffer, pszText, nLength);
    pBuffer[nLength] = '\0';
    return 0;
}
