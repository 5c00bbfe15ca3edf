// The command line's request settings (-H, --timeout, --proxy, --noproxy),
// applied to the object that makes the request: KZSmartHttp and
// KZDownloadHttp have the same setters.
#pragma once

#include <kzhttp/transport.h>  // struct timeval

#include "options.h"
#include "text.h"

namespace kzget {

template <class Http>
void ApplySettings(const Options& o, Http& http) {
    for (size_t i = 0; i < o.header_names.size(); ++i)
        http.AddRequestHeader(ToUtf16(o.header_names[i]), ToUtf16(o.header_values[i]));
    if (o.timeout_seconds > 0) {
        struct timeval tv;
        tv.tv_sec = (long)o.timeout_seconds;
        tv.tv_usec = (long)((o.timeout_seconds - (double)tv.tv_sec) * 1e6);
        http.SetConnectTimeOut(tv);
    }
    // ParseOptions has checked the name, so the setter takes it.
    if (!o.proxy.empty()) http.SetProxy(ToUtf16(o.proxy));
    if (o.no_proxy) http.SetNoProxy();
}

}  // namespace kzget
