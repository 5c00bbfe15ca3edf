// ObjectLock: the lock of one public object (KZSmartHttp, KZDownloadHttp)
// over its settings and records.
//
// The object holds a std::atomic<bool> (false: free); an ObjectLock holds it
// for one scope. It is meant for the few copies of values and strings that a
// setter, a getter or the start and end of a request make, never for an
// exchange or a callback, so a waiting thread only yields until it is free.
// Not recursive: a scope that holds it calls nothing that takes it again.
#pragma once

#include <atomic>

namespace KZ_HTTP {

class ObjectLock {
public:
    explicit ObjectLock(std::atomic<bool>& bLocked);
    ~ObjectLock();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    std::atomic<bool>& m_bLocked;
};

// A copy of one member, taken under its object's lock: the body of a getter.
template <class T>
T LockedCopy(std::atomic<bool>& bLocked, const T& value) {
    ObjectLock lock(bLocked);
    return value;
}

}  // namespace KZ_HTTP
