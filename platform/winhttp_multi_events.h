// MultiEvents: drives one multi handle through libcurl's socket interface.
// libcurl says which sockets to watch and when its next timer is due; the
// driving thread waits for them in one epoll set and hands libcurl only the
// sockets that are ready. curl_multi_perform instead visits every transfer
// of the multi at each pass and asks the kernel about each one's socket (a
// poll of its own), however few of them have anything to do, and
// curl_multi_poll rebuilds the whole list of descriptors before each wait:
// with a few dozen transfers those were several system calls per request.
//
// A socket stays in the epoll set when libcurl stops watching it (its
// transfer is done and the connection goes back to the cache): the next
// transfer on that connection costs one epoll_ctl instead of three. An event
// on a socket nobody watches takes it out then, and a socket libcurl closes
// through the close hook leaves the set first (Forget).
//
// Threads: the driving thread calls everything but Wake, which any thread
// may call: it ends the current Wait, or the next one at once.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace kzwinhttp {

class MultiEvents {
public:
    MultiEvents() = default;
    ~MultiEvents();
    MultiEvents(const MultiEvents&) = delete;
    MultiEvents& operator=(const MultiEvents&) = delete;

    // Makes the epoll set and the wake-up descriptor and has `multi` report
    // its sockets and timer here: false when the system has no descriptor to
    // give (nothing is registered then). Once, before the multi has any
    // transfer; the object must outlive the multi's clean-up.
    bool Attach(CURLM* multi);

    // Any thread.
    void Wake();

    // Driving thread, inside libcurl: the socket is about to be closed (see
    // SocketTable::SetClosingHook).
    void Forget(curl_socket_t fd);

    // Driving thread: waits up to boundMs (less when libcurl's timer is due
    // sooner) for a watched socket, the timer or a Wake.
    void Wait(int boundMs);

    // Driving thread: hands libcurl the sockets the last Wait found ready and
    // its timer when due (a transfer just added or unpaused is due at once),
    // then onDone(easy, result) for every transfer that finished.
    template <typename OnDone>
    void RunAndCollect(OnDone&& onDone) {
        Dispatch();
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg == CURLMSG_DONE) onDone(msg->easy_handle, msg->data.result);
        }
    }

private:
    // A socket found ready: its descriptor and libcurl's CURL_CSELECT_* bits.
    struct Ready {
        curl_socket_t fd;
        int bits;
    };
    // One more than an engine's transfers (64 at most) and the wake-up; more
    // ready at once are reported by the next Wait.
    static constexpr int kMaxReady = 72;

    static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void* socketData);
    static int OnTimer(CURLM* multi, long timeoutMs, void* self);
    void Watch(curl_socket_t fd, int what);
    void Dispatch();

    // Per socket number: kOutside, or the CURL_POLL_* interest it is in the
    // set with, plus kWanted while libcurl watches it.
    static constexpr uint8_t kOutside = 0xff;
    static constexpr uint8_t kWanted = 0x10;
    std::vector<uint8_t> m_sockets;

    CURLM* m_multi = nullptr;
    int m_epoll = -1;
    int m_wake = -1;  // an eventfd
    // libcurl's timer: due at m_timerDue while m_timerSet.
    bool m_timerSet = false;
    std::chrono::steady_clock::time_point m_timerDue;
    // A socket could not be added to the epoll set (memory short): from then
    // on every round visits all transfers, and waits are short, so no
    // transfer waits for a socket nobody watches.
    bool m_degraded = false;
    Ready m_ready[kMaxReady];
    int m_readyCount = 0;
};

}  // namespace kzwinhttp
