#include "platform/winhttp_curl.h"

namespace kzwinhttp {

namespace {

// Lives from the first use to the end of the process. curl_global_cleanup is
// left to process exit: threads of the application may still hold easy
// handles while static destructors run, and libcurl's own clean-up at exit
// (OpenSSL's atexit handler) releases what it holds.
struct CurlRuntime {
    CurlRuntime() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

thread_local std::chrono::steady_clock::time_point t_roundTime;

}  // namespace

std::chrono::steady_clock::time_point RoundTime() { return t_roundTime; }
void BeginRound() { t_roundTime = std::chrono::steady_clock::now(); }

void EnsureCurlGlobal() {
    static CurlRuntime s_runtime;
    (void)s_runtime;
}

CurlMulti MakeMulti(long maxCachedConnections, long maxHostConnections) {
    EnsureCurlGlobal();
    CurlMulti multi(curl_multi_init());
    if (!multi) return multi;
    curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, long(CURLPIPE_NOTHING));
    curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, maxCachedConnections);
    if (maxHostConnections > 0)
        curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, maxHostConnections);
    return multi;
}

}  // namespace kzwinhttp
