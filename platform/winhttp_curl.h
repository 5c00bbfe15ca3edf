// Move-only holders for the raw libcurl handles of the WinHTTP layer, and the
// one-time global initialisation. Inside platform/ only.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

using CurlEasy = CurlHolder<CURL, FreeEasy>;
using CurlMulti = CurlHolder<CURLM, FreeMulti>;

// Request header lines as CURLOPT_HTTPHEADER reads them, kept in two blocks
// of the owner's instead of two allocations per line (libcurl only reads a
// header list, following `next`). Lines are added first; Link then ties the
// nodes together. A NUL inside a line ends it, as curl_slist_append would.
class CurlHeaderList {
public:
    // Appends one line made of the pieces. May throw std::bad_alloc.
    void Add(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        if (m_nodes.empty()) {
            m_text.reserve(256);
            m_nodes.reserve(8);
        }
        m_nodes.push_back({{nullptr, nullptr}, m_text.size()});
        m_text.append(a).append(b).append(c).push_back('\0');
    }
    void Clear() {
        m_text.clear();
        m_nodes.clear();
    }
    // The list, or null when empty; valid until the next Add or Clear.
    curl_slist* Link() {
        for (size_t i = 0; i < m_nodes.size(); ++i) {
            m_nodes[i].link.data = &m_text[m_nodes[i].offset];
            m_nodes[i].link.next = i + 1 < m_nodes.size() ? &m_nodes[i + 1].link : nullptr;
        }
        return m_nodes.empty() ? nullptr : &m_nodes[0].link;
    }

private:
    struct Node {
        curl_slist link;
        size_t offset;  // of the line in m_text
    };
    std::string m_text;  // the lines, each ending in NUL
    std::vector<Node> m_nodes;
};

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
