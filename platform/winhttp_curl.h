// Move-only holders for the raw libcurl handles of the WinHTTP layer, and the
// one-time global initialisation. Inside platform/ only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <utility>

namespace kzwinhttp {

// curl_global_init runs once, the first time any part of the layer needs
// libcurl (a thread-safe static); see CurlRuntime in winhttp_curl.cpp.
void EnsureCurlGlobal();

template <typename T, void (*Free)(T*)>
class CurlHolder {
public:
    CurlHolder() = default;
    explicit CurlHolder(T* p) : m_p(p) {}
    ~CurlHolder() { reset(); }
    CurlHolder(const CurlHolder&) = delete;
    CurlHolder& operator=(const CurlHolder&) = delete;
    CurlHolder(CurlHolder&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    CurlHolder& operator=(CurlHolder&& other) noexcept {
        if (this != &other) {
            reset();
            m_p = std::exchange(other.m_p, nullptr);
        }
        return *this;
    }
    T* get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void reset(T* p = nullptr) {
        if (m_p) Free(m_p);
        m_p = p;
    }
    T* release() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

inline void FreeEasy(CURL* p) { curl_easy_cleanup(p); }
inline void FreeMulti(CURLM* p) { curl_multi_cleanup(p); }
inline void FreeSlist(curl_slist* p) { curl_slist_free_all(p); }

using CurlEasy = CurlHolder<CURL, FreeEasy>;
using CurlMulti = CurlHolder<CURLM, FreeMulti>;
using CurlSlist = CurlHolder<curl_slist, FreeSlist>;

// A multi handle set up the way both engines use it (HTTP/1.1 only, no
// pipelining, bounded connection cache). Null when libcurl cannot make one.
CurlMulti MakeMulti(long maxCachedConnections, long maxHostConnections);

// The time the driving thread began its current libcurl round (a perform
// pass, or an unpause that hands held bytes over): libcurl's callbacks stamp
// progress with it instead of reading the clock for every header line and
// delivery. Driving thread only.
std::chrono::steady_clock::time_point RoundTime();
void BeginRound();

// One curl_multi_perform on the calling (driving) thread, then
// onDone(easy, result) for every transfer that finished. Both engines drive
// their multi handle this way; each decides what a finished transfer means.
template <typename OnDone>
void PerformAndCollect(CURLM* multi, OnDone&& onDone) {
    int running = 0;
    BeginRound();
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) onDone(msg->easy_handle, msg->data.result);
    }
}

}  // namespace kzwinhttp
