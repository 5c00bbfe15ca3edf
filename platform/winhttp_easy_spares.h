// EasySpares: the configured easy handles a driving thread keeps from its
// finished transfers for the next ones, so a request costs neither a new
// handle nor curl_easy_reset. Driving thread only.
#pragma once

#include <curl/curl.h>

#include <new>
#include <vector>

#include "platform/winhttp_request.h"
#include "platform/winhttp_sockets.h"

namespace kzwinhttp {

class EasySpares {
public:
    // New handles report their sockets to `sockets`, which outlives them.
    EasySpares(SocketTable* sockets, size_t cap) : m_sockets(sockets), m_cap(cap) {}
    ~EasySpares() { Clear(); }
    EasySpares(const EasySpares&) = delete;
    EasySpares& operator=(const EasySpares&) = delete;

    // A kept handle, or a new configured one; null when libcurl cannot make one.
    CURL* Take() {
        if (m_spare.empty()) return NewConfiguredEasy(*m_sockets);
        CURL* easy = m_spare.back();
        m_spare.pop_back();
        return easy;
    }

    // A handle out of every multi: kept for the next transfer, or freed past
    // the cap. A handle whose transfer opened a connection is freed too:
    // libcurl counts the times it went again on a fresh connection after a
    // kept-alive one was dropped over the handle's whole life, not per
    // transfer, and fails the sixth such transfer; only a new handle starts
    // the count again. A transfer on a kept-alive connection opens none, so
    // its handle is kept.
    void Give(CURL* easy) {
        if (!easy) return;
        if (!OpenedConnection(easy) && m_spare.size() < m_cap) {
            try {
                m_spare.push_back(easy);
                return;
            } catch (const std::bad_alloc&) {
            }
        }
        curl_easy_cleanup(easy);
    }

    void Clear() {
        for (CURL* easy : m_spare) curl_easy_cleanup(easy);
        m_spare.clear();
    }

private:
    static bool OpenedConnection(CURL* easy) {
        long connects = 0;
        return curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK ||
               connects != 0;
    }

    SocketTable* const m_sockets;
    const size_t m_cap;
    std::vector<CURL*> m_spare;
};

}  // namespace kzwinhttp
