#include "client/object_lock.h"

#include <thread>

namespace KZ_HTTP {

ObjectLock::ObjectLock(KZLockWord& lock) : m_bLocked(lock.bLocked) {
    // Test first, so that waiters spin on a shared read rather than on writes.
    for (;;) {
        if (!m_bLocked.load(std::memory_order_relaxed) &&
            !m_bLocked.exchange(true, std::memory_order_acquire)) {
            return;
        }
        std::this_thread::yield();
    }
}

ObjectLock::~ObjectLock() { m_bLocked.store(false, std::memory_order_release); }

}  // namespace KZ_HTTP
