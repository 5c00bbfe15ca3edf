// Win32 kernel calls: last error, interlocked counts, critical sections,
// performance counter, thread identifiers and threads.
#pragma once

#include "platform/thread_annotations.h"
#include "platform/win_types.h"

// One thread-local value; every platform call that fails sets it.
DWORD GetLastError();
void SetLastError(DWORD dwErrCode);

// Atomic; return the new value.
inline LONG InterlockedIncrement(volatile LONG* plValue) {
    return __atomic_add_fetch(plValue, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(volatile LONG* plValue) {
    return __atomic_sub_fetch(plValue, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(volatile LONG* plTarget, LONG lValue) {
    return __atomic_exchange_n(plTarget, lValue, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(volatile LONG* plDest, LONG lExchange, LONG lComparand) {
    __atomic_compare_exchange_n(plDest, &lComparand, lExchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return lComparand;
}

// Recursive, as Windows critical sections are. A lock to the thread-safety
// analysis (platform/thread_annotations.h), as it is in fact.
struct CAPABILITY("mutex") CRITICAL_SECTION {
    alignas(16) unsigned char opaque[64];
};
void InitializeCriticalSection(CRITICAL_SECTION* pcs);
void DeleteCriticalSection(CRITICAL_SECTION* pcs);
void EnterCriticalSection(CRITICAL_SECTION* pcs) ACQUIRE(*pcs);
void LeaveCriticalSection(CRITICAL_SECTION* pcs) RELEASE(*pcs);

// Monotonic clock in nanoseconds; the frequency is 1e9.
BOOL QueryPerformanceCounter(LARGE_INTEGER* plCount);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* plFrequency);

// The kernel's id of the calling thread.
DWORD GetCurrentThreadId();

// Threads in the manner of the C runtime's _beginthreadex: a joinable handle
// (null on failure), waited for with WaitForSingleObject and closed with
// CloseHandle. The start routine's result is the exit code.
typedef unsigned (*KZ_THREAD_START)(void* pArgument);
uintptr_t _beginthreadex(void* pSecurity, unsigned uStackSize, KZ_THREAD_START pfnStart,
                         void* pArgument, unsigned uInitFlag, unsigned* puThreadId);
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
// Closes a thread handle or a file handle (platform/win_files.h).
BOOL CloseHandle(HANDLE hObject);
