#include "platform/winhttp_async.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>

#include "platform/no_throw.h"
#include "platform/winhttp_callback_pool.h"

namespace kzwinhttp {

using kzplatform::NoThrow;

namespace {

constexpr auto kShutdownBound = std::chrono::seconds(3);
constexpr size_t kMaxEngines = 4;
// Recent transfers count as short while their typical body is below this;
// only after this many have finished does the history count.
constexpr uint64_t kShortTransferBytes = uint64_t(64) * 1024;
constexpr uint32_t kHistoryTransfers = 8;
// How many short transfers one engine takes before the next one gets some.
constexpr size_t kShortTransfersPerEngine = 4;
// How long an engine that handed callbacks out spins for the command they
// usually post back (the next request's start) before it sleeps in its poll:
// a callback that starts the next request takes about that long.
constexpr auto kCommandSpin = std::chrono::microseconds(30);

void WakeEngine(void* events) { static_cast<MultiEvents*>(events)->Wake(); }
void ForgetSocket(void* events, curl_socket_t fd) { static_cast<MultiEvents*>(events)->Forget(fd); }

}  // namespace

// The process's engines: made together on first use, stopped together at
// exit, before the callback pool (constructed first, so it outlives them).
// When none could start (no thread, no memory), the next send tries again.
class EngineGroup {
public:
    static EngineGroup& Instance() {
        CallbackPool::Instance();
        static EngineGroup s_group;
        return s_group;
    }

    ~EngineGroup() {
        CallbackPool::Instance().SetInFlightHook(nullptr, nullptr);
        const size_t count = m_count.load(std::memory_order_acquire);
        for (size_t i = 0; i < count; ++i) m_engines[i]->Shutdown();
        CallbackPool::Instance().Shutdown();
    }

    // While the recent transfers were short (API calls, small pages), a new
    // one goes to the first engine with room: one thread that stays busy
    // serves a few transfers with far fewer sleeps and wake-ups than several
    // threads that each sleep between their replies. Room is a few
    // transfers, not the engine's whole share: with eight in flight one
    // thread alone became the bottleneck (a third fewer requests a second
    // than two threads with four each). Long transfers
    // (downloads), and any start before there is a history, go to the
    // engines in turn, so that several threads read the sockets.
    AsyncEngine* Next() {
        size_t count = m_count.load(std::memory_order_acquire);
        if (count == 0) count = StartEngines();
        if (count == 0) return nullptr;
        if (RecentTransfersShort(count)) {
            for (size_t i = 0; i < count; ++i)
                if (m_engines[i]->Load() <
                    std::min(kShortTransfersPerEngine, m_engines[i]->Share()))
                    return m_engines[i].get();
        }
        const size_t turn = m_next.fetch_add(1, std::memory_order_relaxed);
        return m_engines[turn % count].get();
    }
    size_t size() const { return m_count.load(std::memory_order_acquire); }
    // Transfers of every engine: an estimate (each engine's Load()), asked
    // by a worker or an engine about to spin.
    size_t InFlight() const {
        const size_t count = m_count.load(std::memory_order_acquire);
        size_t load = 0;
        for (size_t i = 0; i < count; ++i) load += m_engines[i]->Load();
        return load;
    }
    size_t IndexOf(const AsyncEngine* engine) const {
        const size_t count = m_count.load(std::memory_order_acquire);
        for (size_t i = 0; i < count; ++i)
            if (m_engines[i].get() == engine) return i;
        return SIZE_MAX;
    }

private:
    bool RecentTransfersShort(size_t count) const {
        uint32_t finished = 0;
        for (size_t i = 0; i < count; ++i) {
            const AsyncEngine& engine = *m_engines[i];
            const uint32_t nFinished = engine.FinishedCount();
            if (nFinished > 0 && engine.TypicalBytes() >= kShortTransferBytes) return false;
            finished += nFinished;
        }
        return finished >= kHistoryTransfers;
    }

    EngineGroup() { StartEngines(); }

    // As many engines as there are cores, up to kMaxEngines, or fewer when
    // threads or memory run short; the count is published once, after the
    // engines it counts are running.
    size_t StartEngines() EXCLUDES(m_startMutex) {
        MutexLock lock(m_startMutex);
        if (m_count.load(std::memory_order_relaxed) != 0) return m_count.load();
        const size_t cores = std::max(1u, std::thread::hardware_concurrency());
        const size_t wanted = std::min(kMaxEngines, cores);
        size_t count = 0;
        while (count < wanted) {
            std::unique_ptr<AsyncEngine> engine(new (std::nothrow)
                                                    AsyncEngine(*this, wanted, count == 0));
            if (!engine || !engine->running()) break;
            m_engines[count++] = std::move(engine);
        }
        m_count.store(count, std::memory_order_release);
        if (count != 0) CallbackPool::Instance().SetInFlightHook(&InFlightOf, this);
        return count;
    }

    // The pool's in-flight hook.
    static size_t InFlightOf(void* group) {
        return static_cast<const EngineGroup*>(group)->InFlight();
    }

    Mutex m_startMutex;
    std::unique_ptr<AsyncEngine> m_engines[kMaxEngines];  // [0, m_count) run
    std::atomic<size_t> m_count{0};
    std::atomic<size_t> m_next{0};
};

std::atomic<uint64_t> AsyncEngine::s_waitsEnded{0};

AsyncEngine* AsyncEngine::Next() { return EngineGroup::Instance().Next(); }
size_t AsyncEngine::Count() { return EngineGroup::Instance().size(); }
size_t AsyncEngine::IndexOf(const AsyncEngine* engine) {
    return EngineGroup::Instance().IndexOf(engine);
}

void AsyncEngine::CommandQueue::Push(EngineCommand* command) {
    command->next = nullptr;
    if (tail)
        tail->next = command;
    else
        head = command;
    tail = command;
    ++size;
}

EngineCommand* AsyncEngine::CommandQueue::Pop() {
    EngineCommand* command = head;
    if (!command) return nullptr;
    head = command->next;
    if (!head) tail = nullptr;
    command->next = nullptr;
    --size;
    return command;
}

void AsyncEngine::CommandQueue::Clear() {
    while (EngineCommand* command = Pop()) command->request.reset();
}

AsyncEngine::AsyncEngine(const EngineGroup& group, size_t share, bool poolWatcher)
    : m_group(group),
      m_sockets(new (std::nothrow) SocketTable),
      m_multi(MakeMulti(long(std::max<size_t>(1, kMaxInFlight / share)),
                        long(std::max<size_t>(1, kMaxInFlight / share)))),
      m_poolWatcher(poolWatcher),
      m_maxInMulti(std::max<size_t>(1, kMaxInFlight / share)),
      m_spares(m_sockets.get(), m_maxInMulti),
      m_commandSpin(kCommandSpin) {
    if (!m_sockets || !m_multi || !m_events.Attach(m_multi.get())) return;
    m_sockets->SetClosingHook(&ForgetSocket, &m_events);
    m_nextScan = Clock::now() + kScanInterval;
    if (!StartThread(m_thread, [this] { Run(); })) return;
    m_running = true;
    if (m_poolWatcher) CallbackPool::Instance().SetBacklogHook(&WakeEngine, &m_events);
}

AsyncEngine::~AsyncEngine() { Shutdown(); }

void AsyncEngine::Shutdown() {
    if (!m_running) return;
    if (m_poolWatcher) CallbackPool::Instance().SetBacklogHook(nullptr, nullptr);
    bool done;
    {
        UniqueLock lock(m_mutex);
        m_stopping = true;
        m_events.Wake();
        done = m_exited.wait_for(lock.Native(), kShutdownBound,
                                 [this]() REQUIRES(m_mutex) { return m_done; });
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

void AsyncEngine::Post(EngineCommand& command, std::shared_ptr<Request> request) {
    MutexLock lock(m_mutex);
    if (m_stopping) return;
    command.request = std::move(request);
    m_commands.Push(&command);
    m_hasCommands.store(true, std::memory_order_release);
    // A running engine looks at the queue before it sleeps: only a sleeping
    // one needs the wake-up (a write to its eventfd), once.
    if (m_sleeping) {
        m_sleeping = false;
        m_events.Wake();
    }
}

void AsyncEngine::Start(std::shared_ptr<Request> request) {
    m_pendingStarts.fetch_add(1, std::memory_order_relaxed);
    EngineCommand& command = request->m_startCommand;
    Post(command, std::move(request));
}
void AsyncEngine::Remove(std::shared_ptr<Request> request) {
    EngineCommand& command = request->m_removeCommand;
    Post(command, std::move(request));
}
void AsyncEngine::Unpause(std::shared_ptr<Request> request) {
    EngineCommand& command = request->m_unpauseCommand;
    Post(command, std::move(request));
}

void AsyncEngine::NoteConnected(Request* request) {
    if (std::find(m_connecting.begin(), m_connecting.end(), request) == m_connecting.end())
        m_connecting.push_back(request);
}

bool AsyncEngine::Track(CURL* easy, const std::shared_ptr<Request>& request) {
    if (!NoThrow(false, [&] { return m_active.emplace(easy, request), true; })) return false;
    const bool room = NoThrow(false, [&] {
        const size_t n = m_active.size();
        m_connecting.reserve(n);
        m_heldSends.reserve(n);
        m_expired.reserve(n);
        return true;
    });
    if (!room) m_active.erase(easy);
    return room;
}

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

void AsyncEngine::Apply(EngineCommand& command) {
    if (command.kind == EngineCommand::Start) {
        // The node waits in the admission queue, still holding the request.
        m_admission.Push(&command);
        ++m_startsApplied;
        return;
    }
    // The node is free for the request's next command from here on.
    const std::shared_ptr<Request> request = std::move(command.request);
    if (command.kind == EngineCommand::Remove) {
        // Only for a transfer in the multi; a closed one still queued is
        // dropped by Admit when its turn comes.
        Detach(*request);
        return;
    }
    {
        MutexLock lock(request->m_mutex);
        request->m_unpausePosted = false;
        if (!request->m_paused || !request->ShouldUnpauseLocked()) return;
        request->m_paused = false;
    }
    if (m_active.count(request->m_easy.get())) {
        BeginRound();  // held bytes are delivered inside the call
        curl_easy_pause(request->m_easy.get(), CURLPAUSE_CONT);
    }
}

void AsyncEngine::Admit() {
    while (!m_admission.empty() && m_active.size() < m_maxInMulti) {
        std::shared_ptr<Request> request = std::move(m_admission.Pop()->request);
        {
            MutexLock lock(request->m_mutex);
            if (request->m_closed) continue;
        }
        CURL* easy = m_spares.Take();
        DWORD error = easy ? request->AttachEasy(easy) : ERROR_NOT_ENOUGH_MEMORY;
        if (!error && !Track(easy, request)) error = ERROR_NOT_ENOUGH_MEMORY;
        bool closed;
        {
            MutexLock lock(request->m_mutex);
            // Checked again with m_driver set in the same step, so a close
            // either sees the driver (and posts a removal) or is seen here.
            closed = request->m_closed;
            if (!closed && !error) request->m_driver = this;
        }
        if (closed || error) {
            if (!error) m_active.erase(easy);
            m_spares.Give(request->m_easy.release());
            if (error) request->OnTransferAborted(error);
            continue;
        }
        if (curl_multi_add_handle(m_multi.get(), easy) != CURLM_OK) {
            m_active.erase(easy);
            {
                MutexLock lock(request->m_mutex);
                request->m_driver = nullptr;
            }
            m_spares.Give(request->m_easy.release());
            request->OnTransferAborted(ERROR_WINHTTP_INTERNAL_ERROR);
            continue;
        }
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
    m_carried.store(m_active.size() + m_admission.size, std::memory_order_relaxed);
    m_pendingStarts.fetch_sub(m_startsApplied, std::memory_order_relaxed);
    m_startsApplied = 0;
}

void AsyncEngine::HoldSend(Request* request) {
    if (std::find(m_heldSends.begin(), m_heldSends.end(), request) == m_heldSends.end())
        m_heldSends.push_back(request);
}

void AsyncEngine::ReleaseHeldSends() {
    m_heldSends.erase(std::remove_if(m_heldSends.begin(), m_heldSends.end(),
                                     [](Request* r) { return r->ReleaseHeldSend(); }),
                      m_heldSends.end());
}

void AsyncEngine::ScanTimeouts(Clock::time_point now) {
    std::vector<std::shared_ptr<Request>>& expired = m_expired;  // room for all of m_active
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
    expired.clear();
}

bool AsyncEngine::SpinForCommands(bool handedOut) {
    // With none handed out there is nothing to answer; with several
    // transfers in flight the next start comes late, while other sockets
    // may bring work first.
    if (!handedOut || m_group.InFlight() > kSpinWhileInFlight || !m_commandSpin.Take())
        return false;
    return m_commandSpin.Spin([this] { return m_hasCommands.load(std::memory_order_acquire); });
}

void AsyncEngine::Run() {
    CommandQueue batch;
    // Every callback that becomes due in a round goes to the pool in one
    // hand-over, before the engine sleeps.
    ScheduleBatch completions;
    for (;;) {
        {
            MutexLock lock(m_mutex);
            m_sleeping = false;
            if (m_stopping) break;
            std::swap(batch, m_commands);
            m_hasCommands.store(false, std::memory_order_relaxed);
        }
        // Each node may be posted again as soon as Apply has taken it.
        while (EngineCommand* command = batch.Pop()) Apply(*command);
        Admit();

        m_events.RunAndCollect([this](CURL* easy, CURLcode code) {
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
                                              if (!r->ReleaseHeldSend()) HoldSend(r);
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
        const bool handedOut = completions.Flush();
        if (SpinForCommands(handedOut)) continue;
        {
            MutexLock lock(m_mutex);
            if (!m_commands.empty() || m_stopping) continue;  // no sleep: work came meanwhile
            m_sleeping = true;
        }
        m_events.Wait(waitMs);
        s_waitsEnded.fetch_add(1, std::memory_order_relaxed);
    }
    // Process exit: every transfer still in the multi ends here.
    for (auto& entry : m_active) curl_multi_remove_handle(m_multi.get(), entry.first);
    m_active.clear();
    m_spares.Clear();
    m_admission.Clear();
    m_connecting.clear();
    m_heldSends.clear();
    batch.Clear();
    MutexLock lock(m_mutex);
    m_commands.Clear();
    m_done = true;
    m_exited.notify_all();
}

}  // namespace kzwinhttp
