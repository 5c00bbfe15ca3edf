// SocketTable: the sockets libcurl opened for one multi handle, so that its
// driving thread can ask the kernel when bytes last arrived on a transfer's
// connection.
//
// libcurl reports header lines only once they are complete and body bytes
// only once they are decoded, but the receive time-out restarts whenever
// bytes arrive: a header dripping in byte by byte, a chunk-size line or a TLS
// record in pieces. When a wait is about to expire, the driver looks up the
// transfer's socket here and asks TCP_INFO how long ago data came.
//
// Threads: only the thread that drives the multi handle uses a table (libcurl
// opens and closes sockets inside its calls on that thread). The table must
// outlive every connection of the multi: declare it before the multi holder.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <vector>

namespace kzwinhttp {

class SocketTable {
public:
    // Makes libcurl report to this table every socket it opens or closes for
    // the easy handle's connections (set once per easy handle).
    void Watch(CURL* easy);

    // Driving thread: when data last arrived on the connection the easy
    // handle's transfer uses; false when that is unknown (no socket found).
    bool LastArrival(CURL* easy, std::chrono::steady_clock::time_point now,
                     std::chrono::steady_clock::time_point* arrival) const;

    size_t size() const { return m_sockets.size(); }

    // Told, with its context, of every socket just before libcurl closes it
    // (a number the kernel may hand out again at once). Set once, before the
    // first transfer.
    using ClosingHook = void (*)(void* context, curl_socket_t fd);
    void SetClosingHook(ClosingHook hook, void* context) {
        m_closingHook = hook;
        m_closingContext = context;
    }

private:
    static int OnSocketOpened(void* self, curl_socket_t fd, curlsocktype purpose);
    static int OnSocketClosed(void* self, curl_socket_t fd);
    int Find(const char* remoteIp, long remotePort, long localPort) const;

    std::vector<curl_socket_t> m_sockets;
    ClosingHook m_closingHook = nullptr;
    void* m_closingContext = nullptr;
};

}  // namespace kzwinhttp
