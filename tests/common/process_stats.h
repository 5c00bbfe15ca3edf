// What this process holds, for the tests and benchmarks that look for leaks
// and peaks: threads, open descriptors (on Windows kernel handles) and the
// resident sizes of /proc/self/status (Linux only; -1 elsewhere).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace kztest {

// A number field of /proc/self/status ("VmHWM:", "VmRSS:", "Threads:"), or -1.
inline long StatusField(const char* pszName) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(pszName);
    while (std::getline(status, line))
        if (line.compare(0, n, pszName) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
    return -1;
}

// The peak resident size in KiB (VmHWM), or -1.
inline long PeakRssKib() { return StatusField("VmHWM:"); }

#if defined(_WIN32)
inline size_t ThreadCount() {
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE) return 0;
    size_t n = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore;
         bMore = Thread32Next(hSnapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    }
    CloseHandle(hSnapshot);
    return n;
}
inline size_t FdCount() {
    DWORD dwHandles = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &dwHandles) ? dwHandles : 0;
}
#else
// Entries of a /proc directory; the listing's own descriptor counts in /proc/self/fd.
inline size_t CountProcEntries(const char* pszDir) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(pszDir, ec), end; !ec && it != end;
         it.increment(ec)) {
        ++n;
    }
    return n;
}
inline size_t ThreadCount() { return CountProcEntries("/proc/self/task"); }
// Open descriptors, not counting the one that lists them.
inline size_t FdCount() {
    const size_t n = CountProcEntries("/proc/self/fd");
    return n > 0 ? n - 1 : 0;
}
#endif

}  // namespace kztest
