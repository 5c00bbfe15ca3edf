#include <kzhttp/thread.h>

#include "foundation/log_idiom.h"
#include "platform/win_kernel.h"

namespace {

// Runs on the new thread; the object must outlive the call of its function
// (Destroy waits), and is not read after it (see Detach).
unsigned WINAPI ThreadStart(void* pObject) {
    static_cast<Thread*>(pObject)->Run();
    return 0;
}

}  // namespace

Thread::Thread() : m_hThread(nullptr), m_pfnFunction(nullptr), m_pArgument(nullptr) {}

Thread::~Thread() { Destroy(); }

// The handle is not copied: one handle has one owner, who waits and closes it.
// (Assigned to itself, it copies two values onto themselves.)
// NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
Thread& Thread::operator=(const Thread& other) {
    m_pfnFunction = other.m_pfnFunction;
    m_pArgument = other.m_pArgument;
    return *this;
}

int Thread::Create(ThreadFunction pfnFunction, void* pArgument) {
    if (m_hThread != nullptr) return 0;
    m_pfnFunction = pfnFunction;
    m_pArgument = pArgument;
    unsigned uThreadId = 0;
    m_hThread = reinterpret_cast<void*>(
        _beginthreadex(nullptr, 0, ThreadStart, this, 0, &uThreadId));
    return m_hThread != nullptr ? 1 : 0;
}

void Thread::Run() {
    KZ_FUNCTION("Thread::Run");
    if (m_pfnFunction == nullptr) return;
    // The function is the application's: whatever it throws ends it here,
    // never the thread's start routine (which would end the process) nor a
    // caller of Run.
    try {
        m_pfnFunction(m_pArgument);
    } catch (...) {
        KZ_LOG_MESSAGE(LOG_LEVEL_ERROR, "the thread's function threw an exception");
    }
}

int Thread::Destroy() {
    KZ_FUNCTION("Thread::Destroy");
    void* ThreadHandle_ = m_hThread;
    if (KZ_PROCESS_FAILED(ThreadHandle_)) goto Exit0;
    WaitForSingleObject(ThreadHandle_, INFINITE);
    CloseHandle(ThreadHandle_);
    m_hThread = nullptr;
    return 1;
Exit0:
    return 0;
}

int Thread::Detach() {
    void* hThread = m_hThread;
    if (hThread == nullptr) return 0;
    m_hThread = nullptr;
    CloseHandle(hThread);
    return 1;
}

extern "C" KZHTTP_API uint32_t Thread_GetSelfId() { return GetCurrentThreadId(); }
