// Thread: runs one function on a thread of its own and later waits for it.
//
// The object owns the thread handle and must outlive the thread. Create,
// Destroy and the destructor belong to the thread that owns the object, and
// never to the object's own thread (Destroy waits without a time-out).
#pragma once

#include <cstdint>

#include <kzhttp/export.h>

class KZHTTP_API Thread {
public:
    typedef void (*ThreadFunction)(void* pArgument);

    Thread();
    // Waits for a running thread (Destroy).
    ~Thread();
    Thread(const Thread&) = delete;
    // Copies the function and the argument; the handle stays with its owner.
    Thread& operator=(const Thread& other);

    // 1 when a thread was started; 0 when one is held already or none starts.
    int Create(ThreadFunction pfnFunction, void* pArgument);
    // Runs the function on the calling thread; nothing without one.
    void Run();
    // Waits for the thread and closes its handle; 1 when there was one.
    int Destroy();

private:
    void* m_hThread;
    ThreadFunction m_pfnFunction;
    void* m_pArgument;
};

// The calling thread's identifier.
extern "C" KZHTTP_API uint32_t Thread_GetSelfId();
