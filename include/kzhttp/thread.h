// Thread: runs one function on a thread of its own and later waits for it.
//
// The object owns the thread handle and must outlive the thread. Create,
// Destroy and the destructor belong to the thread that owns the object, and
// never to the object's own thread (Destroy waits without a time-out); the
// one exception is Detach, for an owner that ends on that thread.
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
    // Runs the function on the calling thread; nothing without one. An
    // exception the function throws is caught and logged (LOG_LEVEL_ERROR):
    // it ends the function, never the thread or the caller of Run.
    void Run();
    // Waits for the thread and closes its handle; 1 when there was one.
    int Destroy();
    // Closes the handle without waiting: the thread runs on and its resources
    // go when it ends. For the object's own thread, inside the function it
    // runs, when the owner of this object ends there (Destroy would wait for
    // itself). The object may then be destroyed before the function returns:
    // nothing reads it once the function has been called. 1 when there was a
    // handle, 0 (nothing logged) otherwise.
    int Detach();

private:
    void* m_hThread;
    ThreadFunction m_pfnFunction;
    void* m_pArgument;
};

// The calling thread's identifier.
extern "C" KZHTTP_API uint32_t Thread_GetSelfId();
