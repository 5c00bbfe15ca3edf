#include "platform/win_kernel.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include <pthread.h>
#include <time.h>  // NOLINT(modernize-deprecated-headers): POSIX clock_gettime, localtime_r
#include <unistd.h>

#include "platform/mutex.h"
#include "platform/no_throw.h"
#include "platform/win_errno.h"
#include "platform/win_handle.h"

namespace {

thread_local DWORD t_dwLastError = 0;

using kzplatform::Mutex;
using kzplatform::MutexLock;
using kzplatform::UniqueLock;

constexpr DWORD kStillActive = 259;

// ---- critical sections -------------------------------------------------

static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque),
              "CRITICAL_SECTION too small for std::recursive_mutex");
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION),
              "CRITICAL_SECTION under-aligned for std::recursive_mutex");

std::recursive_mutex* MutexOf(CRITICAL_SECTION* pcs) {
    return std::launder(reinterpret_cast<std::recursive_mutex*>(pcs->opaque));
}

// ---- threads -------------------------------------------------------------

// Shared by the handle and the running thread, so either may go first.
struct ThreadState {
    KZ_THREAD_START pfnStart = nullptr;
    void* pArgument = nullptr;
    Mutex mutex;
    std::condition_variable cvDone;
    bool bDone GUARDED_BY(mutex) = false;
    DWORD dwExitCode GUARDED_BY(mutex) = kStillActive;
};

struct ThreadHandle : KzHandleHeader {
    ThreadHandle() : KzHandleHeader(KzHandleKind::Thread) {}
    pthread_t thread{};
    std::shared_ptr<ThreadState> pState;
    Mutex joinMutex;
    bool bJoined GUARDED_BY(joinMutex) = false;
};

void* ThreadTrampoline(void* pRaw) {
    std::shared_ptr<ThreadState>* ppState = static_cast<std::shared_ptr<ThreadState>*>(pRaw);
    std::shared_ptr<ThreadState> pState = std::move(*ppState);
    delete ppState;
    unsigned uExit = pState->pfnStart(pState->pArgument);
    {
        MutexLock lock(pState->mutex);
        pState->dwExitCode = uExit;
        pState->bDone = true;
    }
    pState->cvDone.notify_all();
    return nullptr;
}

// Reaps the finished thread once, so waiting twice is harmless.
void JoinOnce(ThreadHandle* pHandle) {
    MutexLock lock(pHandle->joinMutex);
    if (!pHandle->bJoined) {
        pthread_join(pHandle->thread, nullptr);
        pHandle->bJoined = true;
    }
}

}  // namespace

// ---- last error ------------------------------------------------------------

DWORD GetLastError() { return t_dwLastError; }
void SetLastError(DWORD dwErrCode) { t_dwLastError = dwErrCode; }

// ---- critical sections -----------------------------------------------------

void InitializeCriticalSection(CRITICAL_SECTION* pcs) { new (pcs->opaque) std::recursive_mutex(); }
void DeleteCriticalSection(CRITICAL_SECTION* pcs) { MutexOf(pcs)->~recursive_mutex(); }
// The lock itself: what they take and give back is the std::recursive_mutex
// inside, which the analysis does not know as the section.
void EnterCriticalSection(CRITICAL_SECTION* pcs) NO_THREAD_SAFETY_ANALYSIS { MutexOf(pcs)->lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* pcs) NO_THREAD_SAFETY_ANALYSIS {
    MutexOf(pcs)->unlock();
}

// ---- clocks and ids --------------------------------------------------------

BOOL QueryPerformanceCounter(LARGE_INTEGER* plCount) {
    if (plCount == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    plCount->QuadPart = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* plFrequency) {
    if (plFrequency == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    plFrequency->QuadPart = 1000000000;
    return TRUE;
}

DWORD GetCurrentThreadId() {
    thread_local DWORD t_dwId = static_cast<DWORD>(gettid());
    return t_dwId;
}

// ---- handles ---------------------------------------------------------------

KzHandleHeader* KzHandleOf(HANDLE hObject, KzHandleKind eKind) {
    KzHandleHeader* pHeader = static_cast<KzHandleHeader*>(hObject);
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE ||
        pHeader->dwMagic != KzHandleHeader::kMagic || pHeader->eKind != eKind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return pHeader;
}

uintptr_t _beginthreadex(void* /*pSecurity*/, unsigned uStackSize, KZ_THREAD_START pfnStart,
                         void* pArgument, unsigned /*uInitFlag*/, unsigned* puThreadId) {
    if (pfnStart == nullptr) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::unique_ptr<ThreadHandle> pHandle(new (std::nothrow) ThreadHandle());
    std::shared_ptr<ThreadState>* ppState = nullptr;
    if (pHandle) {
        pHandle->pState = kzplatform::NoThrow(std::shared_ptr<ThreadState>(),
                                              [] { return std::make_shared<ThreadState>(); });
    }
    if (pHandle && pHandle->pState) {
        pHandle->pState->pfnStart = pfnStart;
        pHandle->pState->pArgument = pArgument;
        ppState = new (std::nothrow) std::shared_ptr<ThreadState>(pHandle->pState);
    }
    if (!ppState) {
        errno = ENOMEM;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (uStackSize != 0) pthread_attr_setstacksize(&attr, uStackSize);
    int nError = pthread_create(&pHandle->thread, &attr, ThreadTrampoline, ppState);
    pthread_attr_destroy(&attr);
    if (nError != 0) {
        delete ppState;
        errno = nError;
        KzSetLastErrorFromErrno(nError);
        return 0;
    }
    // The kernel id is only known inside the thread; callers of this layer do not keep it.
    if (puThreadId) *puThreadId = 0;
    return reinterpret_cast<uintptr_t>(pHandle.release());
}

DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    ThreadHandle* pHandle = static_cast<ThreadHandle*>(KzHandleOf(hHandle, KzHandleKind::Thread));
    if (pHandle == nullptr) return WAIT_FAILED;
    ThreadState& state = *pHandle->pState;
    {
        UniqueLock lock(state.mutex);
        if (dwMilliseconds == INFINITE) {
            state.cvDone.wait(lock.Native(), [&]() REQUIRES(state.mutex) { return state.bDone; });
        } else if (!state.cvDone.wait_for(lock.Native(), std::chrono::milliseconds(dwMilliseconds),
                                          [&]() REQUIRES(state.mutex) { return state.bDone; })) {
            return WAIT_TIMEOUT;
        }
    }
    JoinOnce(pHandle);
    return WAIT_OBJECT_0;
}

BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    ThreadHandle* pHandle = static_cast<ThreadHandle*>(KzHandleOf(hThread, KzHandleKind::Thread));
    if (pHandle == nullptr) return FALSE;
    if (lpExitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MutexLock lock(pHandle->pState->mutex);
    *lpExitCode = pHandle->pState->dwExitCode;
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject) {
    KzHandleHeader* pHeader = static_cast<KzHandleHeader*>(hObject);
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE ||
        pHeader->dwMagic != KzHandleHeader::kMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (pHeader->eKind == KzHandleKind::File) return KzCloseFileHandle(hObject);
    if (pHeader->eKind != KzHandleKind::Thread) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    ThreadHandle* pHandle = static_cast<ThreadHandle*>(pHeader);
    {
        // Closing does not stop a running thread; it only gives up the handle.
        MutexLock lock(pHandle->joinMutex);
        if (!pHandle->bJoined) pthread_detach(pHandle->thread);
        pHandle->bJoined = true;
    }
    pHandle->dwMagic = 0;
    delete pHandle;
    return TRUE;
}
