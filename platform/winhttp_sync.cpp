#include "platform/winhttp_sync.h"

#include <algorithm>

#include "platform/no_throw.h"
#include "platform/winhttp_errors.h"

namespace kzwinhttp {

using kzplatform::NoThrow;

namespace {

constexpr long kCachedConnections = 16;
constexpr int kMaxPollMs = 1000;

struct ThreadDriver {
    std::unique_ptr<SyncDriver> driver;
    bool failed = false;
};
thread_local ThreadDriver t_driver;

}  // namespace

void SyncLink::Wake() {
    MutexLock lock(mutex);
    if (multi) curl_multi_wakeup(multi);
}

SyncDriver* SyncDriver::ForThisThread() {
    if (!t_driver.driver && !t_driver.failed) {
        CurlMulti multi = MakeMulti(kCachedConnections, 0);
        if (multi)
            t_driver.driver.reset(new SyncDriver(std::move(multi)));
        else
            t_driver.failed = true;
    }
    return t_driver.driver.get();
}

SyncDriver::SyncDriver(CurlMulti multi) : m_multi(std::move(multi)), m_link(new SyncLink) {
    m_link->owner = std::this_thread::get_id();
    m_link->multi = m_multi.get();
}

SyncDriver::~SyncDriver() {
    {
        MutexLock lock(m_link->mutex);
        m_link->multi = nullptr;
    }
    // The thread ends: its transfers end with it.
    for (auto& entry : m_active) {
        curl_multi_remove_handle(m_multi.get(), entry.first);
        entry.second->OnTransferAborted(ERROR_WINHTTP_OPERATION_CANCELLED);
        MutexLock lock(entry.second->m_mutex);
        entry.second->m_driver = nullptr;
        entry.second->m_easy.reset();  // on the thread that made it
    }
    m_active.clear();
}

bool SyncDriver::IsOwner(const Request& request) {
    auto link = std::static_pointer_cast<SyncLink>(request.m_driverLink);
    return link && link->owner == std::this_thread::get_id();
}

DWORD SyncDriver::Start(const std::shared_ptr<Request>& request) {
    Sweep();
    CURL* easy = m_spares.Take();
    DWORD error = easy ? request->AttachEasy(easy) : ERROR_NOT_ENOUGH_MEMORY;
    // In the driver's lists, with room in m_connecting, before the multi:
    // once the transfer runs nothing may fail for memory.
    if (!error && !NoThrow(false, [&] {
            m_active.emplace(easy, request);
            m_connecting.reserve(m_active.size());
            return true;
        })) {
        m_active.erase(easy);
        error = ERROR_NOT_ENOUGH_MEMORY;
    }
    if (!error) {
        {
            MutexLock lock(request->m_mutex);
            request->m_driver = this;
            request->m_driverLink = m_link;
        }
        if (curl_multi_add_handle(m_multi.get(), easy) == CURLM_OK) return 0;
        m_active.erase(easy);
        error = ERROR_WINHTTP_INTERNAL_ERROR;
        MutexLock lock(request->m_mutex);
        request->m_driver = nullptr;
    }
    m_spares.Give(request->m_easy.release());
    request->OnTransferAborted(error);
    return error;
}

void SyncDriver::Release(const std::shared_ptr<Request>& request) {
    auto link = std::static_pointer_cast<SyncLink>(request->m_driverLink);
    if (!link) return;
    if (link->owner == std::this_thread::get_id()) {
        if (t_driver.driver) t_driver.driver->Remove(*request);
        return;
    }
    link->sweep.store(true);
    link->Wake();
}

void SyncDriver::Remove(Request& request) {
    auto it = m_active.find(request.m_easy.get());
    if (it == m_active.end()) return;
    RemoveAt(it);
}

SyncDriver::ActiveMap::iterator SyncDriver::RemoveAt(ActiveMap::iterator it) {
    std::shared_ptr<Request> keep = std::move(it->second);
    Request& request = *keep;
    it = m_active.erase(it);
    m_connecting.erase(std::remove(m_connecting.begin(), m_connecting.end(), &request),
                       m_connecting.end());
    curl_multi_remove_handle(m_multi.get(), request.m_easy.get());
    // Out of the multi, the handle serves the thread's next request.
    m_spares.Give(request.m_easy.release());
    MutexLock lock(request.m_mutex);
    request.m_driver = nullptr;
    return it;
}

void SyncDriver::Sweep() {
    if (!m_link->sweep.exchange(false)) return;
    for (auto it = m_active.begin(); it != m_active.end();) {
        bool closed;
        {
            MutexLock lock(it->second->m_mutex);
            closed = it->second->m_closed;
        }
        it = closed ? RemoveAt(it) : std::next(it);
    }
}

void SyncDriver::NoteConnected(Request* request) {
    // m_connecting has room for every transfer of the multi (Start).
    if (std::find(m_connecting.begin(), m_connecting.end(), request) == m_connecting.end())
        m_connecting.push_back(request);
}

void SyncDriver::PollConnecting() {
    m_connecting.erase(std::remove_if(m_connecting.begin(), m_connecting.end(),
                                      [](Request* r) { return r->PollSent(); }),
                       m_connecting.end());
}

void SyncDriver::DrivePass() {
    PerformAndCollect(m_multi.get(), [this](CURL* easy, CURLcode code) {
        auto it = m_active.find(easy);
        if (it == m_active.end()) return;
        std::shared_ptr<Request> request = it->second;
        // A reply that came in the pass that sent the request still finds
        // it sent, so its failure is the receive's, not the send's.
        request->PollSent();
        // The finished transfer leaves the multi now; its connection goes
        // back to the cache for the thread's next request.
        Remove(*request);
        request->OnTransferDone(code);
    });
    PollConnecting();
}

DWORD SyncDriver::Wait(Request& request, Op op) {
    {
        MutexLock lock(request.m_mutex);
        request.m_waitSince = Clock::now();
    }
    // A send has just been started: nothing can hold before libcurl has run
    // once, so the first pass drives at once instead of polling first.
    bool first = op != Op::Send;
    for (;;) {
        Sweep();
        if (!first) DrivePass();
        first = false;
        Clock::time_point deadline = Clock::time_point::max();
        bool unpause = false;
        {
            MutexLock lock(request.m_mutex);
            if (request.m_closed) return ERROR_WINHTTP_OPERATION_CANCELLED;
            const Readiness readiness = request.CheckLocked(op);
            if (readiness.state == Readiness::Ready) return 0;
            if (readiness.state == Readiness::Failed) return readiness.error;
            const int bound = request.WaitBoundLocked(op);
            if (bound > 0) {
                const Clock::time_point since = std::max(request.m_waitSince,
                                                         request.m_lastProgress);
                deadline = since + std::chrono::milliseconds(bound);
            }
            unpause = request.m_paused;
        }
        if (unpause) {
            // Bytes libcurl held come back inside curl_easy_pause: look at
            // them before reading more from the network.
            Unpause(request);
            first = true;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            if (op != Op::Send && request.NoteQuietArrival(m_sockets, now)) continue;
            Remove(request);
            request.OnTransferAborted(ERROR_WINHTTP_TIMEOUT);
            continue;
        }
        int waitMs = kMaxPollMs;
        if (deadline != Clock::time_point::max()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            waitMs = int(std::min<long long>(waitMs, left));
        }
        curl_multi_poll(m_multi.get(), nullptr, 0, waitMs, nullptr);
    }
}

DWORD SyncDriver::Read(Request& request, void* buffer, DWORD size, DWORD* read) {
    {
        MutexLock lock(request.m_mutex);
        request.LendBufferLocked(buffer, size);
    }
    // The write callbacks run inside Wait, on this thread, so the buffer is
    // written only while this call holds it.
    const DWORD error = Wait(request, Op::Read);
    char* const into = static_cast<char*>(buffer);
    bool unpause;
    bool topUp;
    {
        MutexLock lock(request.m_mutex);
        const DWORD direct = request.ReclaimBufferLocked();
        if (error) return error;
        // Buffered bytes follow the lent buffer's: they exist only once it is full.
        *read = direct + request.TakeBodyLocked(into + direct, size - direct);
        // The bytes a paused transfer holds come next: with the buffered
        // ones out and room left, the rest of the caller's buffer takes them
        // straight from libcurl, without waiting for the network.
        topUp = request.m_paused && request.m_body.empty() && *read < size;
        if (topUp) request.LendBufferLocked(into + *read, size - *read);
        // Otherwise nothing drives the transfer between calls, so a drained
        // buffer leaves the unpause to the next wait: the held bytes then go
        // straight into that call's buffer.
        unpause = topUp || (request.ShouldUnpauseLocked() && !request.m_body.empty());
    }
    if (unpause) Unpause(request);
    if (!topUp) return 0;
    MutexLock lock(request.m_mutex);
    *read += request.ReclaimBufferLocked();
    return 0;
}

void SyncDriver::Unpause(Request& request) {
    {
        MutexLock lock(request.m_mutex);
        if (!request.m_paused) return;
        request.m_paused = false;
    }
    if (m_active.count(request.m_easy.get())) {
        BeginRound();  // held bytes are delivered inside the call
        curl_easy_pause(request.m_easy.get(), CURLPAUSE_CONT);
    }
}

}  // namespace kzwinhttp
