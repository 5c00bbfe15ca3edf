#include "platform/winhttp_multi_events.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/no_throw.h"
#include "platform/winhttp_curl.h"

namespace kzwinhttp {

using kzplatform::NoThrow;

namespace {

using Clock = std::chrono::steady_clock;

// The wake-up descriptor's tag in the epoll set (no socket has it).
constexpr uint64_t kWakeTag = UINT64_MAX;
// How long a degraded round waits at most, in ms.
constexpr int kDegradedWaitMs = 1;

// What libcurl is told about a ready socket, the way its own poll-based
// check reports it: readable also on an error or hang-up (the read finds
// out), an error on a socket it writes to.
int SelectBits(uint32_t events, int what) {
    int bits = 0;
    if ((what & CURL_POLL_IN) && (events & (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP)))
        bits |= CURL_CSELECT_IN;
    if ((what & CURL_POLL_OUT) && (events & EPOLLOUT)) bits |= CURL_CSELECT_OUT;
    if ((what & CURL_POLL_OUT) && (events & (EPOLLERR | EPOLLHUP))) bits |= CURL_CSELECT_ERR;
    return bits;
}

}  // namespace

MultiEvents::~MultiEvents() {
    if (m_epoll >= 0) close(m_epoll);
    if (m_wake >= 0) close(m_wake);
}

bool MultiEvents::Attach(CURLM* multi) {
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev) != 0) return false;
    m_multi = multi;
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &MultiEvents::OnSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &MultiEvents::OnTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    return true;
}

void MultiEvents::Wake() {
    const uint64_t one = 1;
    // A full counter (never, in practice) still leaves the descriptor
    // readable: the wake-up is not lost.
    ssize_t written = write(m_wake, &one, sizeof one);
    (void)written;
}

// libcurl's thread (the driving one), inside its calls.
int MultiEvents::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    static_cast<MultiEvents*>(self)->Watch(fd, what);
    return 0;
}

void MultiEvents::Watch(curl_socket_t fd, int what) {
    if (fd < 0) return;
    const size_t index = size_t(fd);
    if (index >= m_sockets.size()) {
        if (what == CURL_POLL_REMOVE || what == CURL_POLL_NONE) return;
        const bool grown = NoThrow(false, [&] {
            m_sockets.resize(std::max(index + 1, m_sockets.size() * 2), kOutside);
            return true;
        });
        if (!grown) {
            m_degraded = true;
            return;
        }
    }
    uint8_t& state = m_sockets[index];
    if (what == CURL_POLL_REMOVE || what == CURL_POLL_NONE) {
        // Left in the set for the connection's next transfer.
        if (state != kOutside) state = uint8_t(state & ~kWanted);
        return;
    }
    // Already watched this way: nothing to change. A socket left in the set
    // since libcurl stopped watching it is checked with a MOD even when the
    // interest is the same: libcurl may have closed it without the hook (its
    // resolver's socket pair) and the kernel handed the number out again.
    if (state == uint8_t(what | kWanted)) return;
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? uint32_t(EPOLLIN) : 0u) |
                ((what & CURL_POLL_OUT) ? uint32_t(EPOLLOUT) : 0u);
    ev.data.u64 = uint64_t(uint32_t(fd));
    const int op = state == kOutside ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    // A number in the set that the kernel took out (a descriptor closed
    // outside libcurl's close hook) is added afresh.
    if (epoll_ctl(m_epoll, op, fd, &ev) != 0 &&
        !(op == EPOLL_CTL_MOD && errno == ENOENT &&
          epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0) &&
        !(op == EPOLL_CTL_ADD && errno == EEXIST &&
          epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0)) {
        state = kOutside;
        m_degraded = true;
        return;
    }
    state = uint8_t(what | kWanted);
}

// A closed descriptor leaves the kernel's set by itself; taking it out here
// as well keeps the table true, so that a new socket under the same number
// is added, not taken for one already watched.
void MultiEvents::Forget(curl_socket_t fd) {
    if (fd < 0 || size_t(fd) >= m_sockets.size() || m_sockets[size_t(fd)] == kOutside) return;
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_sockets[size_t(fd)] = kOutside;
}

int MultiEvents::OnTimer(CURLM*, long timeoutMs, void* self) {
    auto& events = *static_cast<MultiEvents*>(self);
    events.m_timerSet = timeoutMs >= 0;
    if (events.m_timerSet) events.m_timerDue = Clock::now() + std::chrono::milliseconds(timeoutMs);
    return 0;
}

void MultiEvents::Wait(int boundMs) {
    int waitMs = m_degraded ? std::min(boundMs, kDegradedWaitMs) : boundMs;
    if (m_timerSet) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_timerDue - Clock::now());
        waitMs = int(std::clamp<int64_t>(left.count(), 0, waitMs));
    }
    epoll_event events[kMaxReady];
    const int n = epoll_wait(m_epoll, events, kMaxReady, waitMs);
    for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
            uint64_t count = 0;
            ssize_t got = read(m_wake, &count, sizeof count);
            (void)got;
            continue;
        }
        const curl_socket_t fd = curl_socket_t(uint32_t(tag));
        const size_t index = size_t(fd);
        if (index >= m_sockets.size() || m_sockets[index] == kOutside) continue;
        uint8_t& state = m_sockets[index];
        if (!(state & kWanted)) {
            // An idle connection's socket (closed by the server, most
            // likely): out of the set until a transfer watches it again.
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
            state = kOutside;
            continue;
        }
        const int bits = SelectBits(events[i].events, state & ~kWanted);
        if (bits != 0 && m_readyCount < kMaxReady) m_ready[m_readyCount++] = {fd, bits};
    }
}

void MultiEvents::Dispatch() {
    BeginRound();
    int running = 0;
    if (m_degraded) {
        // Every transfer, whether its socket is watched or not.
        m_readyCount = 0;
        m_timerSet = false;
        curl_multi_perform(m_multi, &running);
        return;
    }
    // A socket closed by an earlier action in this loop is unknown to
    // libcurl by the time its turn comes, which libcurl ignores.
    for (int i = 0; i < m_readyCount; ++i)
        curl_multi_socket_action(m_multi, m_ready[i].fd, m_ready[i].bits, &running);
    m_readyCount = 0;
    if (m_timerSet && Clock::now() >= m_timerDue) {
        m_timerSet = false;
        curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running);
    }
}

}  // namespace kzwinhttp
