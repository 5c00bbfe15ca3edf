// CLog: the process's one logger behind LogInit, LogUnInit, LogPrintf and
// LogSetPriorityMask (include/kzhttp/log.h).
//
// Records are formatted on the caller's stack and echoed to stdout/stderr
// outside the lock; every decision about files (begin, write, count) is
// taken under m_Lock. LogInit and LogUnInit take the same lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <ctime>

#include <kzhttp/log.h>

#include "platform/thread_annotations.h"
#include "platform/win_kernel.h"

namespace KZ_HTTP {

// Receives each record that passes the priority mask, whatever the output
// flags (also before LogInit): the record's bytes, its length, the context.
typedef void (*LogObserverFn)(const char* pRecord, size_t nLength, void* pContext);

// Test hooks, not exported. The observer is called under the logger's lock,
// so once LogSetObserverForTest returns, the previous observer is no longer
// running. With none set, logging behaves as if the hook did not exist.
void LogSetObserverForTest(LogObserverFn pfnObserver, void* pContext);
void LogGetObserverForTest(LogObserverFn* ppfnObserver, void** ppContext);

// True when a record of this level would reach an output or the observer
// now: callers test it before composing an expensive text for a trace line.
bool LogWouldRecord(int32_t nLevel);

// Replaces the clock the logger reads (null restores time()).
typedef time_t (*LogClockFn)();
void LogSetClockForTest(LogClockFn pfnClock);

class CLog {
public:
    // Created on first use, exactly once even when threads race to it.
    static CLog& Instance();

    bool Init(const LOG_CONFIG* pConfig);
    void UnInit();
    bool VPrintf(int32_t nLevel, const char* pszFormat, va_list args) KZHTTP_PRINTF_FORMAT(3, 0);
    bool WouldRecord(int32_t nLevel) const;
    void SetPriorityMask(int32_t nLevel);

    void SetObserver(LogObserverFn pfnObserver, void* pContext);
    void GetObserver(LogObserverFn* ppfnObserver, void** ppContext);
    void SetClock(LogClockFn pfnClock);
    // The base directory LogInit prepared (for tests; read it with no logging under way).
    const char* BaseDir() const NO_THREAD_SAFETY_ANALYSIS { return m_szBaseDir; }

    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;
    // Never destroyed (Instance), so the lock outlives every other object's teardown.
    ~CLog() = delete;

private:
    CLog();

    bool OpenFile() REQUIRES(m_Lock);
    void CloseFile() REQUIRES(m_Lock);
    bool MakeDirectory(const char* pszPath) REQUIRES(m_Lock);
    bool LocalNow(struct tm* ptm);
    void Notify(const char* pRecord, size_t nLength);

    CRITICAL_SECTION m_Lock;
    // m_Config.nFlags is also read without the lock (atomically, by the echo).
    LOG_CONFIG m_Config GUARDED_BY(m_Lock);
    char m_szBaseDir[512] GUARDED_BY(m_Lock);
    int m_nFile GUARDED_BY(m_Lock);
    bool m_bReopen GUARDED_BY(m_Lock);
    volatile int32_t m_nPriorityMask;
    int32_t m_nRecords GUARDED_BY(m_Lock);
    struct tm m_tmLast GUARDED_BY(m_Lock);

    // Test hooks; the observer pointer is read without the lock only to skip
    // the lock when no observer is set.
    std::atomic<LogObserverFn> m_pfnObserver;
    void* m_pObserverContext GUARDED_BY(m_Lock);
    std::atomic<LogClockFn> m_pfnClock;
};

}  // namespace KZ_HTTP
