#include "tests/transport_async/exchange_support.h"

#include <filesystem>

#include <zlib.h>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace kztest {

namespace {

#if defined(_WIN32)
size_t ThreadsOfThisProcess() {
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) return 0;
    size_t n = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore; bMore = Thread32Next(hSnapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    }
    CloseHandle(hSnapshot);
    return n;
}
#else
size_t CountEntries(const char* pszDir) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pszDir, ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}
#endif

}  // namespace

#if defined(_WIN32)
size_t ThreadCount() { return ThreadsOfThisProcess(); }
size_t FdCount() {
    DWORD dwHandles = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &dwHandles) ? dwHandles : 0;
}
#else
size_t ThreadCount() { return CountEntries("/proc/self/task"); }
size_t FdCount() { return CountEntries("/proc/self/fd"); }
#endif

std::string Gzip(const std::string& strData) {
    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    // 15 + 16: a gzip wrapper.
    if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::string();
    }
    std::string out(deflateBound(&zs, (uLong)strData.size()), '\0');
    zs.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(strData.data()));  // zlib only reads it
    zs.avail_in = (uInt)strData.size();
    zs.next_out = (Bytef*)&out[0];
    zs.avail_out = (uInt)out.size();
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string();
}

}  // namespace kztest
