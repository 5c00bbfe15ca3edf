// Mutex: std::mutex under a name clang's thread-safety analysis knows
// (platform/thread_annotations.h), so that the members it guards can say so
// with GUARDED_BY and the analysis checks every access. libstdc++'s own
// std::mutex and std::lock_guard carry no annotations.
//
//   MutexLock lock(m_mutex);     // as std::lock_guard
//   UniqueLock lock(m_mutex);    // as std::unique_lock, for a condition variable:
//   m_cv.wait(lock.Native(), [&]() REQUIRES(m_mutex) { return m_done; });
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace kzplatform {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void Lock() ACQUIRE() { m_mutex.lock(); }
    void Unlock() RELEASE() { m_mutex.unlock(); }

private:
    friend class UniqueLock;
    std::mutex m_mutex;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
    ~MutexLock() RELEASE() { m_mutex.Unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_mutex;
};

// Holds the mutex for its scope, but may let go of it and take it again
// (Unlock, Lock), and lends the std::unique_lock to a condition variable,
// whose waits give the mutex up and have it again when they return.
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : m_lock(mutex.m_mutex) {}
    ~UniqueLock() RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void Unlock() RELEASE() { m_lock.unlock(); }
    void Lock() ACQUIRE() { m_lock.lock(); }
    std::unique_lock<std::mutex>& Native() { return m_lock; }

private:
    std::unique_lock<std::mutex> m_lock;
};

}  // namespace kzplatform

// The WinHTTP layer names them without the namespace.
namespace kzwinhttp {
using kzplatform::Mutex;
using kzplatform::MutexLock;
using kzplatform::UniqueLock;
}  // namespace kzwinhttp

// The WinHTTP layer names them without the namespace.
namespace kzwinhttp {
using kzplatform::Mutex;
using kzplatform::MutexLock;
using kzplatform::UniqueLock;
}  // namespace kzwinhttp
