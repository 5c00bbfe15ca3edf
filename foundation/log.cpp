#include "foundation/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/win_crt.h"

namespace KZ_HTTP {

namespace {

const char* const kLevelNames[8] = {"RESR0", "RESR1", "RESR2", "ERROR",
                                    "WARN ", "RESR3", "INFO",  "DEBUG"};

constexpr size_t kRecordBuffer = 1024;
constexpr size_t kRecordLimit = 1023;  // bytes of a record, its NUL included when cut
constexpr size_t kPathLimit = 511;     // 510 characters and the NUL
constexpr int32_t kDefaultMaxRecords = 32768;
constexpr int32_t kOutputFlags = LOG_TO_FILE | LOG_TO_STDOUT | LOG_TO_STDERR;

// Formats into a path field, cut to 510 characters.
void FormatPath(char* pszOut, const char* pszFormat, ...) KZHTTP_PRINTF_FORMAT(2, 3);
void FormatPath(char* pszOut, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(pszOut, kPathLimit, pszFormat, args);
    va_end(args);
}

int32_t LoadFlags(const int32_t* pnFlags) { return __atomic_load_n(pnFlags, __ATOMIC_ACQUIRE); }

}  // namespace

CLog& CLog::Instance() {
    // Built once, on first use, even when threads race to it. It is never torn
    // down, so records logged from other objects' teardown at exit stay safe;
    // and it takes no allocation, so the first record (LogPrintf is a C
    // interface) can never fail for memory.
    alignas(CLog) static unsigned char s_storage[sizeof(CLog)];
    static CLog* s_pLog = new (s_storage) CLog();
    return *s_pLog;
}

CLog::CLog()
    : m_nFile(-1),
      m_bReopen(true),
      m_nPriorityMask(255),
      m_nRecords(0),
      m_pfnObserver(nullptr),
      m_pObserverContext(nullptr),
      m_pfnClock(nullptr) {
    std::memset(&m_Config, 0, sizeof(m_Config));
    std::memset(m_szBaseDir, 0, sizeof(m_szBaseDir));
    std::memset(&m_tmLast, 0, sizeof(m_tmLast));
    InitializeCriticalSection(&m_Lock);
}

bool CLog::Init(const LOG_CONFIG* pConfig) {
    if (pConfig == nullptr) return true;
    LOG_CONFIG config;
    std::memcpy(&config, pConfig, sizeof(config));
    if (config.nFlags == 0) config.nFlags = LOG_TO_STDOUT;
    if (config.nMaxRecords <= 0) config.nMaxRecords = kDefaultMaxRecords;
    config.szPath[511] = '\0';
    config.szName[511] = '\0';

    EnterCriticalSection(&m_Lock);
    if (config.nFlags & LOG_TO_FILE) {
        size_t nPath = std::strlen(config.szPath);
        if (nPath > 0 && config.szPath[nPath - 1] == '\\') config.szPath[nPath - 1] = '/';
        if (nPath == 0 || config.szPath[nPath - 1] != '/') {
            // The slash needs room: a longer directory is cut to 510 characters.
            if (nPath > kPathLimit - 1) nPath = kPathLimit - 1;
            config.szPath[nPath] = '/';
            config.szPath[nPath + 1] = '\0';
        }
        size_t nName = std::strlen(config.szName);
        if (nName > 0 && (config.szName[nName - 1] == '/' || config.szName[nName - 1] == '\\'))
            config.szName[nName - 1] = '\0';
        FormatPath(m_szBaseDir, "%s%s/", config.szPath, config.szName);
    }
    std::memcpy(m_Config.szPath, config.szPath, sizeof(m_Config.szPath));
    std::memcpy(m_Config.szName, config.szName, sizeof(m_Config.szName));
    m_Config.nMaxRecords = config.nMaxRecords;
    // The flags are read without the lock by the echo; publish them last.
    __atomic_store_n(&m_Config.nFlags, config.nFlags, __ATOMIC_RELEASE);
    LeaveCriticalSection(&m_Lock);
    return true;
}

void CLog::UnInit() {
    EnterCriticalSection(&m_Lock);
    CloseFile();
    m_bReopen = true;
    LeaveCriticalSection(&m_Lock);
}

void CLog::SetPriorityMask(int32_t nLevel) {
    __atomic_store_n(&m_nPriorityMask, nLevel, __ATOMIC_RELAXED);
}

bool CLog::LocalNow(struct tm* ptm) {
    LogClockFn pfnClock = m_pfnClock.load(std::memory_order_acquire);
    time_t tNow = pfnClock ? pfnClock() : std::time(nullptr);
    if (tNow == static_cast<time_t>(-1)) return false;
    return localtime_s(ptm, &tNow) == 0;
}

bool CLog::WouldRecord(int32_t nLevel) const {
    if (nLevel > __atomic_load_n(&m_nPriorityMask, __ATOMIC_RELAXED)) return false;
    // Before LogInit nothing receives a record.
    return (LoadFlags(&m_Config.nFlags) & kOutputFlags) != 0 ||
           m_pfnObserver.load(std::memory_order_acquire) != nullptr;
}

bool CLog::VPrintf(int32_t nLevel, const char* pszFormat, va_list args) {
    // A record nobody receives is dropped here: that spares every trace line
    // its formatting (the clock, the local time, two printf calls).
    if (!WouldRecord(nLevel)) return true;
    struct tm tmNow;
    if (!LocalNow(&tmNow)) return false;

    char szRecord[kRecordBuffer];
    std::memset(szRecord, 0, sizeof(szRecord));
    int nHeader = std::snprintf(szRecord, kRecordLimit,
                                "\r\n%d%2.2d%2.2d-%2.2d%2.2d%2.2d<%s:%08X>: ", tmNow.tm_year + 1900,
                                tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min,
                                tmNow.tm_sec, kLevelNames[nLevel & 7],
                                (unsigned)GetCurrentThreadId());
    // The header is short (under 64 bytes); the message gets what is left.
    size_t nLength = nHeader > 0 ? static_cast<size_t>(nHeader) : 0;
    if (pszFormat != nullptr) {
        int nMessage = std::vsnprintf(szRecord + nLength, kRecordLimit - nLength, pszFormat, args);
        if (nMessage < 0) {
            szRecord[nLength] = '\0';  // an encoding error leaves the header alone
        } else if (nLength + static_cast<size_t>(nMessage) >= kRecordLimit) {
            nLength = kRecordLimit;  // cut: 1022 characters and the NUL
        } else {
            nLength += static_cast<size_t>(nMessage);
        }
    }
    if (nLength == kRecordLimit) {
        szRecord[kRecordLimit - 1] = '\n';
    } else if (nLength == 0 || (szRecord[nLength - 1] != '\n' && szRecord[nLength - 1] != '\r')) {
        szRecord[nLength++] = '\n';
    }
    szRecord[nLength] = '\0';

    Notify(szRecord, nLength);

    int32_t nFlags = LoadFlags(&m_Config.nFlags);
    if (nFlags & LOG_TO_STDOUT) std::fputs(szRecord, stdout);
    if (nFlags & LOG_TO_STDERR) std::fputs(szRecord, stderr);
    if (!(nFlags & LOG_TO_FILE)) return true;

    EnterCriticalSection(&m_Lock);
    bool bBegin = m_bReopen || m_nRecords >= m_Config.nMaxRecords ||
                  tmNow.tm_mday != m_tmLast.tm_mday || tmNow.tm_mon != m_tmLast.tm_mon ||
                  tmNow.tm_year != m_tmLast.tm_year;
    if (bBegin) {
        m_tmLast = tmNow;
        m_bReopen = false;
        if (!OpenFile()) {
            LeaveCriticalSection(&m_Lock);
            return false;
        }
        m_nRecords = 0;
    }
    if (m_nFile != -1 && _write(m_nFile, szRecord, static_cast<unsigned int>(nLength)) !=
                             static_cast<int>(nLength)) {
        std::puts("warning : error on write log file, please check your hard disk!");
    }
    ++m_nRecords;
    LeaveCriticalSection(&m_Lock);
    return true;
}

void CLog::Notify(const char* pRecord, size_t nLength) {
    if (m_pfnObserver.load(std::memory_order_acquire) == nullptr) return;
    EnterCriticalSection(&m_Lock);
    LogObserverFn pfnObserver = m_pfnObserver.load(std::memory_order_relaxed);
    if (pfnObserver) pfnObserver(pRecord, nLength, m_pObserverContext);
    LeaveCriticalSection(&m_Lock);
}

void CLog::SetObserver(LogObserverFn pfnObserver, void* pContext) {
    EnterCriticalSection(&m_Lock);
    m_pObserverContext = pContext;
    m_pfnObserver.store(pfnObserver, std::memory_order_release);
    LeaveCriticalSection(&m_Lock);
}

void CLog::GetObserver(LogObserverFn* ppfnObserver, void** ppContext) {
    EnterCriticalSection(&m_Lock);
    if (ppfnObserver) *ppfnObserver = m_pfnObserver.load(std::memory_order_relaxed);
    if (ppContext) *ppContext = m_pObserverContext;
    LeaveCriticalSection(&m_Lock);
}

void CLog::SetClock(LogClockFn pfnClock) { m_pfnClock.store(pfnClock, std::memory_order_release); }

void CLog::CloseFile() {
    if (m_nFile != -1) {
        _close(m_nFile);
        m_nFile = -1;
    }
}

bool CLog::MakeDirectory(const char* pszPath) {
    if (_mkdir(pszPath) == 0 || errno == EEXIST) return true;
    int nErrno = errno;
    char szError[256];
    if (strerror_s(szError, sizeof(szError), nErrno) == 0)
        std::fprintf(stderr, "CLog: mkdir(\"%s\") failed = %s\n", pszPath, szError);
    return false;
}

bool CLog::OpenFile() {
    if (!MakeDirectory(m_Config.szPath) || !MakeDirectory(m_szBaseDir)) {
        CloseFile();
        return false;
    }
    CloseFile();
    struct tm tmNow;
    if (!LocalNow(&tmNow)) return false;

    // Both paths are cut to 510 characters.
    char szDayDir[512];
    FormatPath(szDayDir, "%s%d_%2.2d_%2.2d/", m_szBaseDir, tmNow.tm_year + 1900, tmNow.tm_mon + 1,
               tmNow.tm_mday);
    MakeDirectory(szDayDir);  // a failure is reported; the open is still tried

    char szFile[512];
    FormatPath(szFile, "%s%s_%d_%2.2d_%2.2d_%2.2d_%2.2d_%2.2d.log", szDayDir, m_Config.szName,
               tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour, tmNow.tm_min,
               tmNow.tm_sec);
    int nError = _sopen_s(&m_nFile, szFile, _O_WRONLY | _O_BINARY | _O_CREAT | _O_APPEND,
                          _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (nError != 0) {
        m_nFile = -1;
        char szError[256];
        if (strerror_s(szError, sizeof(szError), nError) == 0)
            std::fprintf(stderr, "Log: open(\"%s\") failed = %s\n", szFile, szError);
        return false;
    }
    return true;
}

void LogSetObserverForTest(LogObserverFn pfnObserver, void* pContext) {
    CLog::Instance().SetObserver(pfnObserver, pContext);
}

void LogGetObserverForTest(LogObserverFn* ppfnObserver, void** ppContext) {
    CLog::Instance().GetObserver(ppfnObserver, ppContext);
}

void LogSetClockForTest(LogClockFn pfnClock) { CLog::Instance().SetClock(pfnClock); }

bool LogWouldRecord(int32_t nLevel) { return CLog::Instance().WouldRecord(nLevel); }

}  // namespace KZ_HTTP

extern "C" {

KZHTTP_API bool LogInit(const LOG_CONFIG* pConfig) {
    return KZ_HTTP::CLog::Instance().Init(pConfig);
}

KZHTTP_API void LogUnInit() { KZ_HTTP::CLog::Instance().UnInit(); }

KZHTTP_API bool LogPrintf(int32_t nLevel, const char* pszFormat, ...) {
    va_list args;
    va_start(args, pszFormat);
    bool bResult = KZ_HTTP::CLog::Instance().VPrintf(nLevel, pszFormat, args);
    va_end(args);
    return bResult;
}

KZHTTP_API void LogSetPriorityMask(int32_t nLevel) {
    KZ_HTTP::CLog::Instance().SetPriorityMask(nLevel);
}

}  // extern "C"
