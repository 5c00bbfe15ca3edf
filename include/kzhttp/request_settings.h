// KZRequestSettings: what one request of a KZSmartHttp or KZDownloadHttp
// takes from its object when it starts: a copy of the object's transport
// settings, made under the object's lock, so that a setter called meanwhile
// on another thread changes only later requests. Part of both classes'
// private layout; applications have no use for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <kzhttp/export.h>
#include <kzhttp/transport.h>  // struct timeval, URL_PROXY

namespace KZ_HTTP {

struct KZRequestSettings {
    std::u16string strHeaders;  // the object's header text
    struct timeval tvConnectTimeOut;
    int32_t nReceiveTimeOutMs;
    int32_t nSendTimeOutMs;
    int32_t nProxyAccess;     // 0 default, or a URL_PROXY key
    std::u16string strProxy;  // with URL_PROXY_NAMED
};

// The lock of one KZSmartHttp or KZDownloadHttp over its settings and
// records: true while some thread holds it (the library's ObjectLock). A
// type of its own so that the library's build can name it as the guard of
// those members (KZHTTP_GUARDED_BY); it is a std::atomic<bool> in layout.
struct KZHTTP_CAPABILITY("mutex") KZLockWord {
    std::atomic<bool> bLocked{false};
};

}  // namespace KZ_HTTP
