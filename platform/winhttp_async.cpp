#include "platform/winhttp_async.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>

#include "platform/winhttp_callback_pool.h"

namespace kzwinhttp {

namespace {

constexpr auto kShutdownBound = std::chrono::seconds(3);
constexpr size_t kMaxEngines = 4;
// Recent transfers count as short while their typical body is below this;
// only after this many have finished does the history count.
constexpr uint64_t kShortTransferBytes = uint64_t(64) * 1024;
constexpr uint32_t kHistoryTransfers = 8;

}  // namespace

// The process's engines: made together on first use, stopped together at
// exit, before the callback pool (constructed first, so it outlives them).
class EngineGroup {
public:
    static EngineGroup& Instance() {
        CallbackPool::Instance();
        static EngineGroup s_group;
        return s_group;
    }

    ~EngineGroup() {
        for (auto& engine : m_engines) engine->Shutdown();
        CallbackPool::Instance().Shutdown();
    }

    // While the recent transfers were short (API calls, small pages), a new
    // one goes to the first engine with room: one thread that stays busy
    // serves a few transfers with far fewer sleeps and wake-ups than several
    // threads that each sleep between their replies. Long transfers
    // (downloads), and any start before there is a history, go to the
    // engines in turn, so that several threads read the sockets.
    AsyncEngine* Next() {
        if (m_engines.empty()) return nullptr;
        if (RecentTransfersShort()) {
            for (auto& engine : m_engines)
                if (engine->Load() < engine->Share()) return engine.get();
        }
        const size_t turn = m_next.fetch_add(1, std::memory_order_relaxed);
        return m_engines[turn % m_engines.size()].get();
    }
    size_t size() const { return m_engines.size(); }

private:
    bool RecentTransfersShort() const {
        uint32_t finished = 0;
        for (const auto& engine : m_engines) {
            const uint32_t count = engine->FinishedCount();
            if (count > 0 && engine->TypicalBytes() >= kShortTransferBytes) return false;
            finished += count;
        }
        return finished >= kHistoryTransfers;
    }

    EngineGroup() {
        const size_t cores = std::max(1u, std::thread::hardware_concurrency());
        const size_t count = std::min(kMaxEngines, cores);
        try {
            for (size_t i = 0; i < count; ++i) {
                std::unique_ptr<AsyncEngine> engine(new AsyncEngine(count, i == 0));
                if (!engine->running()) break;
                m_engines.push_back(std::move(engine));
            }
        } catch (const std::exception&) {
            // Fewer engines (or none: sends then fail with an internal error).
        }
    }

    std::vector<std::unique_ptr<AsyncEngine>> m_engines;
    std::atomic<size_t> m_next{0};
};

AsyncEngine* AsyncEngine::Next() { return EngineGroup::Instance().Next(); }
size_t AsyncEngine::Count() { return EngineGroup::Instance().size(); }

AsyncEngine::AsyncEngine(size_t share, bool poolWatcher)
    : m_sockets(new (std::nothrow) SocketTable),
      m_multi(MakeMulti(long(std::max<size_t>(1, kMaxInFlight / share)),
                        long(std::max<size_t>(1, kMaxInFlight / share)))),
      m_poolWatcher(poolWatcher),
      m_maxInMulti(std::max<size_t>(1, kMaxInFlight / share)),
      m_spares(m_sockets.get(), m_maxInMulti) {
    if (!m_sockets || !m_multi) return;
    m_nextScan = Clock::now() + kScanInterval;
    m_thread = std::thread([this] { Run(); });
    m_running = true;
    if (m_poolWatcher) {
        CURLM* multi = m_multi.get();
        CallbackPool::Instance().SetBacklogHook([multi] { curl_multi_wakeup(multi); });
    }
}

AsyncEngine::~AsyncEngine() { Shutdown(); }

void AsyncEngine::Shutdown() {
    if (!m_running) return;
    if (m_poolWatcher) CallbackPool::Instance().SetBacklogHook(nullptr);
    bool done;
    {
        UniqueLock lock(m_mutex);
        m_stopping = true;
        curl_multi_wakeup(m_multi.get());
        done = m_exited.wait_for(lock.Native(), kShutdownBound, [this]() REQUIRES(m_mutex) { return m_done; });
    }
    if (done) {
        m_thread.join();
    } else {
        // The engine is stuck inside libcurl; the multi stays allocated for it.
        m_thread.detach();
        (void)m_multi.release();
        (void)m_sockets.release();
    }
    m_running = false;
}

void AsyncEngine::Post(Command command, std::shared_ptr<Request> request) {
    MutexLock lock(m_mutex);
    if (m_stopping) return;
    m_commands.push_back({command, std::move(request)});
    // A running engine looks at the queue before it sleeps: only a sleeping
    // one needs the wake-up (a write to libcurl's wake-up socket), once.
    if (m_sleeping) {
        m_sleeping = false;
        curl_multi_wakeup(m_multi.get());
    }
}

void AsyncEngine::Start(std::shared_ptr<Request> request) {
    m_pendingStarts.fetch_add(1, std::memory_order_relaxed);
    Post(Command::Start, std::move(request));
}
void AsyncEngine::Remove(std::shared_ptr<Request> request) {
    Post(Command::Remove, std::move(request));
}
void AsyncEngine::Unpause(std::shared_ptr<Request> request) {
    Post(Command::Unpause, std::move(request));
}

void AsyncEngine::NoteConnected(Request* request) { m_connecting.push_back(request); }

void AsyncEngine::Detach(Request& request) {
    auto it = m_active.find(request.m_easy.get());
    if (it == m_active.end()) return;
    curl_multi_remove_handle(m_multi.get(), request.m_easy.get());
    // Nothing uses the easy handle once it is out of the multi: it serves
    // the next admission (its memory stays with this thread).
    m_spares.Give(request.m_easy.release());
    m_connecting.erase(std::remove(m_connecting.begin(), m_connecting.end(), &request),
                       m_connecting.end());
    m_heldSends.erase(std::remove(m_heldSends.begin(), m_heldSends.end(), &request),
                      m_heldSends.end());
    {
        MutexLock lock(request.m_mutex);
        request.m_driver = nullptr;
    }
    m_active.erase(it);  // may drop the last reference: done last
}

void AsyncEngine::Apply(Item& item) {
    Request& request = *item.request;
    switch (item.command) {
    case Command::Start:
        m_admission.push_back(std::move(item.request));
        ++m_startsApplied;
        break;
    case Command::Remove:
        // Only for a transfer in the multi; a closed one still queued is
        // dropped by Admit when its turn comes.
        Detach(request);
        break;
    case Command::Unpause: {
        {
            MutexLock lock(request.m_mutex);
            request.m_unpausePosted = false;
            if (!request.m_paused || !request.ShouldUnpauseLocked()) return;
            request.m_paused = false;
        }
        if (m_active.count(request.m_easy.get())) {
            BeginRound();  // held bytes are delivered inside the call
            curl_easy_pause(request.m_easy.get(), CURLPAUSE_CONT);
        }
        break;
    }
    }
}

void AsyncEngine::Admit() {
    while (!m_admission.empty() && m_active.size() < m_maxInMulti) {
        std::shared_ptr<Request> request = std::move(m_admission.front());
        m_admission.pop_front();
        {
            MutexLock lock(request->m_mutex);
            if (request->m_closed) continue;
        }
        CURL* easy = m_spares.Take();
        const DWORD error = easy ? request->AttachEasy(easy) : ERROR_NOT_ENOUGH_MEMORY;
        bool closed;
        {
            MutexLock lock(request->m_mutex);
            // Checked again with m_driver set in the same step, so a close
            // either sees the driver (and posts a removal) or is seen here.
            closed = request->m_closed;
            if (!closed && !error) request->m_driver = this;
        }
        if (closed || error) {
            m_spares.Give(request->m_easy.release());
            if (error) request->OnTransferAborted(error);
            continue;
        }
        if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK) {
            {
                MutexLock lock(request->m_mutex);
                request->m_driver = nullptr;
            }
            m_spares.Give(request->m_easy.release());
            request->OnTransferAborted(ERROR_WINHTTP_INTERNAL_ERROR);
            continue;
        }
        m_active.emplace(easy, std::move(request));
    }
}

void AsyncEngine::NoteFinished(CURL* easy) {
    curl_off_t bytes = 0;
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    // A running mean that weighs the last transfer an eighth.
    const uint64_t size = bytes > 0 ? uint64_t(bytes) : 0;
    const uint32_t finished = m_finished.load(std::memory_order_relaxed);
    const uint64_t typical = m_typicalBytes.load(std::memory_order_relaxed);
    m_typicalBytes.store(finished == 0 ? size : typical - typical / 8 + size / 8,
                         std::memory_order_relaxed);
    if (finished < UINT32_MAX) m_finished.store(finished + 1, std::memory_order_relaxed);
}

void AsyncEngine::PublishLoad() {
    // Counted in m_carried before they leave m_pendingStarts, so that the
    // load is never too low for a moment.
    m_carried.store(m_active.size() + m_admission.size(), std::memory_order_relaxed);
    m_pendingStarts.fetch_sub(m_startsApplied, std::memory_order_relaxed);
    m_startsApplied = 0;
}

void AsyncEngine::ReleaseHeldSends() {
    m_heldSends.erase(std::remove_if(m_heldSends.begin(), m_heldSends.end(),
                                     [](Request* r) { return r->ReleaseHeldSend(); }),
                      m_heldSends.end());
}

void AsyncEngine::ScanTimeouts(Clock::time_point now) {
    std::vector<std::shared_ptr<Request>> expired;
    for (auto& entry : m_active) {
        Request& r = *entry.second;
        bool receiving;
        {
            MutexLock lock(r.m_mutex);
            if (r.m_op == Op::None || r.m_finished) continue;
            const int bound = r.WaitBoundLocked(r.m_op);
            if (bound <= 0) continue;
            if (r.CheckLocked(r.m_op).state != Readiness::Waiting) continue;
            const Clock::time_point since = std::max(r.m_waitSince, r.m_lastProgress);
            if (now - since < std::chrono::milliseconds(bound)) continue;
            receiving = r.m_op != Op::Send;
        }
        if (receiving && r.NoteQuietArrival(*m_sockets, now)) continue;
        expired.push_back(entry.second);
    }
    for (auto& request : expired) {
        Detach(*request);
        request->OnTransferAborted(ERROR_WINHTTP_TIMEOUT);
    }
}

void AsyncEngine::Run() {
    std::deque<Item> batch;
    // Every callback that becomes due in a round goes to the pool in one
    // hand-over, before the engine sleeps.
    ScheduleBatch completions;
    for (;;) {
        {
            MutexLock lock(m_mutex);
            m_sleeping = false;
            if (m_stopping) break;
            batch.swap(m_commands);
        }
        for (Item& item : batch) Apply(item);
        batch.clear();
        Admit();

        PerformAndCollect(m_multi.get(), [this](CURL* easy, CURLcode code) {
            auto it = m_active.find(easy);
            if (it == m_active.end()) return;
            std::shared_ptr<Request> request = it->second;
            // A reply that came in the round that sent the request still
            // finds it sent, so its failure is the receive's, not the send's.
            request->PollSent();
            NoteFinished(easy);
            Detach(*request);
            request->OnTransferDone(code);
        });
        m_connecting.erase(std::remove_if(m_connecting.begin(), m_connecting.end(),
                                          [this](Request* r) {
                                              if (!r->PollSent()) return false;
                                              if (r->SendHeld()) m_heldSends.push_back(r);
                                              return true;
                                          }),
                           m_connecting.end());
        ReleaseHeldSends();

        const Clock::time_point now = Clock::now();
        if (now >= m_nextScan) {
            ScanTimeouts(now);
            m_nextScan = now + kScanInterval;
        }
        const bool backlog = m_poolWatcher && CallbackPool::Instance().CheckStall(now);
        Admit();  // into the places finished transfers left
        PublishLoad();
        int waitMs = m_active.empty() ? 1000 : int(kScanInterval.count());
        if (backlog) waitMs = 10;
        if (!m_heldSends.empty()) waitMs = 1;  // a hold ends within a couple of ms
        completions.Flush();
        {
            MutexLock lock(m_mutex);
            if (!m_commands.empty() || m_stopping) continue;  // no sleep: work came meanwhile
            m_sleeping = true;
        }
        curl_multi_poll(m_multi.get(), nullptr, 0, waitMs, nullptr);
    }
    // Process exit: every transfer still in the multi ends here.
    for (auto& entry : m_active) curl_multi_remove_handle(m_multi.get(), entry.first);
    m_active.clear();
    m_spares.Clear();
    m_admission.clear();
    m_connecting.clear();
    m_heldSends.clear();
    MutexLock lock(m_mutex);
    m_commands.clear();
    m_done = true;
    m_exited.notify_all();
}

}  // namespace kzwinhttp
