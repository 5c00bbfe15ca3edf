// ObjectLock: the lock of one public object (KZSmartHttp, KZDownloadHttp)
// over its settings and records.
//
// The object holds a KZLockWord (include/kzhttp/request_settings.h: an
// atomic flag, false while free); an ObjectLock holds it for one scope. The
// members it guards say so (KZHTTP_GUARDED_BY(m_Lock)), and clang's
// thread-safety analysis checks that each access holds it. It is meant for the few copies of values
// and strings that a setter, a getter or the start and end of a request make, never for an exchange
// or a callback, so a waiting thread only yields until it is free. Not recursive: a scope that
// holds it calls nothing that takes it again.
#pragma once

#include <kzhttp/request_settings.h>

#include "platform/thread_annotations.h"

namespace KZ_HTTP {

class SCOPED_CAPABILITY ObjectLock {
public:
    explicit ObjectLock(KZLockWord& lock) ACQUIRE(lock);
    ~ObjectLock() RELEASE();
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    std::atomic<bool>& m_bLocked;
};

}  // namespace KZ_HTTP
