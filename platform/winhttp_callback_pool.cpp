#include "platform/winhttp_callback_pool.h"

#include <algorithm>
#include <utility>

#include "platform/spin_wait.h"

namespace kzwinhttp {

namespace {

constexpr size_t kItemsPerTurn = 16;  // then the strand yields to others
constexpr auto kStallAfter = std::chrono::milliseconds(20);
constexpr auto kIdleExit = std::chrono::seconds(5);
constexpr auto kShutdownBound = std::chrono::seconds(3);
// How long a worker that ran out of strands spins before it parks: one
// request's turn through the engine and a loopback server, with one in
// flight, takes about that long.
constexpr auto kSpinFor = std::chrono::microseconds(250);

thread_local ScheduleBatch* t_batch = nullptr;

}  // namespace

ScheduleBatch::ScheduleBatch() { t_batch = this; }

ScheduleBatch::~ScheduleBatch() {
    Flush();
    t_batch = nullptr;
}

bool ScheduleBatch::Flush() {
    if (m_strands.empty()) return false;
    CallbackPool::Instance().ScheduleAll(m_strands);
    return true;
}

void ReadyList::PushBack(std::shared_ptr<Strand> strand) {
    Strand* raw = strand.get();
    raw->m_self = std::move(strand);
    raw->m_nextReady = nullptr;
    if (m_tail)
        m_tail->m_nextReady = raw;
    else
        m_head = raw;
    m_tail = raw;
    ++m_size;
}

void ReadyList::Append(ReadyList& other) {
    if (other.empty()) return;
    if (m_tail)
        m_tail->m_nextReady = other.m_head;
    else
        m_head = other.m_head;
    m_tail = other.m_tail;
    m_size += other.m_size;
    other.m_head = other.m_tail = nullptr;
    other.m_size = 0;
}

std::shared_ptr<Strand> ReadyList::PopFront() {
    Strand* raw = m_head;
    if (!raw) return nullptr;
    m_head = raw->m_nextReady;
    if (!m_head) m_tail = nullptr;
    raw->m_nextReady = nullptr;
    --m_size;
    return std::move(raw->m_self);
}

bool Strand::Push(StrandItem* item) {
    item->m_next = nullptr;
    MutexLock lock(m_mutex);
    if (m_tail)
        m_tail->m_next = item;
    else
        m_head = item;
    m_tail = item;
    if (m_scheduled) return false;
    m_scheduled = true;
    return true;
}

void Strand::Schedule(std::shared_ptr<Strand> strand) {
    if (t_batch)
        t_batch->m_strands.PushBack(std::move(strand));
    else
        CallbackPool::Instance().Schedule(std::move(strand));
}

StrandItem* Strand::TakeFree() {
    MutexLock lock(m_mutex);
    StrandItem* item = m_free;
    if (item) m_free = item->m_next;
    return item;
}

void Strand::RecycleLocked(StrandItem* ran) {
    if (!ran) return;
    ran->m_next = m_free;
    m_free = ran;
}

StrandItem* Strand::Next(StrandItem* ran) {
    MutexLock lock(m_mutex);
    RecycleLocked(ran);
    StrandItem* item = m_head;
    if (!item) {
        m_scheduled = false;
        return nullptr;
    }
    m_head = item->m_next;
    if (!m_head) m_tail = nullptr;
    return item;
}

bool Strand::Yield(StrandItem* ran) {
    MutexLock lock(m_mutex);
    RecycleLocked(ran);
    if (m_head) return true;
    m_scheduled = false;
    return false;
}

void Strand::Drop() {
    MutexLock lock(m_mutex);
    while (StrandItem* item = m_head) {
        m_head = item->m_next;
        RecycleLocked(item);
    }
    m_tail = nullptr;
    m_scheduled = false;
}

CallbackPool& CallbackPool::Instance() {
    static CallbackPool s_pool;
    return s_pool;
}

CallbackPool::CallbackPool()
    : m_base(std::max<size_t>(1, std::min<size_t>(4, std::thread::hardware_concurrency()))),
      m_cap(32),
      m_lastProgress(Clock::now()) {}

CallbackPool::~CallbackPool() { Shutdown(); }

void CallbackPool::SetBacklogHook(BacklogHook hook, void* context) {
    MutexLock lock(m_mutex);
    m_backlogHook = hook;
    m_backlogContext = context;
}

void CallbackPool::SetInFlightHook(InFlightHook hook, void* context) {
    MutexLock lock(m_mutex);
    m_inFlightHook = hook;
    m_inFlightContext = context;
}

size_t CallbackPool::thread_count() const {
    MutexLock lock(m_mutex);
    return m_live;
}

bool CallbackPool::WaitForThreadsAtMost(size_t n, std::chrono::milliseconds bound) const {
    UniqueLock lock(m_mutex);
    return m_exited.wait_for(lock.Native(), bound, [&]() REQUIRES(m_mutex) { return m_live <= n; });
}

void CallbackPool::DropItems(Strand& strand) { strand.Drop(); }

void CallbackPool::Schedule(std::shared_ptr<Strand> strand) {
    Wake wake;
    {
        MutexLock lock(m_mutex);
        if (m_stopping) {
            DropItems(*strand);
            return;
        }
        const bool wasEmpty = m_ready.empty();
        m_ready.PushBack(std::move(strand));
        m_hasReady.store(true, std::memory_order_release);
        wake = WakeForLocked(1, wasEmpty);
    }
    Notify(wake);
}

void CallbackPool::ScheduleAll(ReadyList& strands) {
    Wake wake;
    ReadyList dropped;
    {
        MutexLock lock(m_mutex);
        if (m_stopping) {
            dropped.Append(strands);
        } else {
            const bool wasEmpty = m_ready.empty();
            const size_t added = strands.size();
            m_ready.Append(strands);
            m_hasReady.store(!m_ready.empty(), std::memory_order_release);
            wake = WakeForLocked(added, wasEmpty);
        }
    }
    // Outside the lock: may drop the last references.
    while (std::shared_ptr<Strand> strand = dropped.PopFront()) DropItems(*strand);
    Notify(wake);
}

CallbackPool::Wake CallbackPool::WakeForLocked(size_t added, bool wasEmpty) {
    Wake wake;
    if (wasEmpty) m_lastProgress = Clock::now();
    for (size_t i = 0; i < added && m_live < m_base; ++i)
        if (!StartWorkerLocked()) break;
    // A spinning worker takes the first strand queued, without a wake-up.
    const size_t spinning = m_spinning ? 1 : 0;
    if (m_idle == 0) {
        // Every worker is busy (or none could start): the engine watches for
        // a stall from the first strand no worker takes on (once per
        // backlog, not per item).
        if (m_ready.size() > spinning && m_ready.size() - added <= spinning) {
            wake.hook = m_backlogHook;
            wake.context = m_backlogContext;
        }
        return wake;
    }
    // Wake only for work no woken or spinning worker will pick up. Counted
    // as woken now, so other threads do not wake the same sleepers again.
    while (m_waking < m_idle && m_waking + spinning < m_ready.size()) {
        ++m_waking;
        ++wake.workers;
    }
    return wake;
}

void CallbackPool::Notify(Wake& wake) {
    for (size_t i = 0; i < wake.workers; ++i) m_wake.notify_one();
    if (wake.hook) wake.hook(wake.context);
}

bool CallbackPool::CheckStall(Clock::time_point now) {
    MutexLock lock(m_mutex);
    if (m_stopping || m_ready.empty()) return false;
    const uint64_t completed = m_completed.load(std::memory_order_relaxed);
    if (completed != m_completedAtCheck) {
        m_completedAtCheck = completed;
        m_lastProgress = now;
    } else if (m_idle == 0 && now - m_lastProgress >= kStallAfter && m_live < m_cap) {
        // Every worker is held up in a callback (or none could start so
        // far): one more takes the waiting strands.
        StartWorkerLocked();
        m_lastProgress = now;
    }
    return true;
}

bool CallbackPool::StartWorkerLocked() {
    std::list<Worker> finished;
    JoinFinishedLocked(finished);
    bool started = false;
    try {
        m_workers.emplace_back();
        Worker* worker = &m_workers.back();
        started = StartThread(worker->thread, [this, worker] { WorkerLoop(worker); });
        if (started)
            ++m_live;
        else
            m_workers.pop_back();
    } catch (const std::bad_alloc&) {
        // No node for the worker: nothing was started.
    }
    // A finished worker has left WorkerLoop; joining only waits for its
    // thread-local clean-up.
    for (Worker& w : finished)
        if (w.thread.joinable()) w.thread.join();
    return started;
}

void CallbackPool::JoinFinishedLocked(std::list<Worker>& out) {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (it->done) {
            auto next = std::next(it);
            out.splice(out.end(), m_workers, it);
            it = next;
        } else {
            ++it;
        }
    }
}

void CallbackPool::WorkerLoop(Worker* self) {
    UniqueLock lock(m_mutex);
    // Only a worker that just ran a strand spins, once, before it parks: a
    // pool with nothing to do sleeps.
    bool justRan = false;
    kzplatform::AdaptiveSpin spin(kSpinFor);
    for (;;) {
        while (!m_stopping && m_ready.empty()) {
            if (std::exchange(justRan, false) && SpinForWorkLocked(spin)) continue;
            ++m_idle;
            const bool timedOut = m_wake.wait_for(lock.Native(), kIdleExit) ==
                                  std::cv_status::timeout;
            --m_idle;
            // Any wake-up uses up one notification, found work or not.
            if (m_waking > 0) --m_waking;
            if (timedOut && !m_stopping && m_ready.empty() && m_live > m_base) {
                self->done = true;
                --m_live;
                m_exited.notify_all();
                return;
            }
        }
        if (m_stopping) break;
        std::shared_ptr<Strand> strand = m_ready.PopFront();
        m_hasReady.store(!m_ready.empty(), std::memory_order_release);
        lock.Unlock();
        RunStrand(strand);
        strand.reset();
        justRan = true;
        lock.Lock();
    }
    self->done = true;
    --m_live;
    m_exited.notify_all();
}

bool CallbackPool::SpinForWorkLocked(kzplatform::AdaptiveSpin& spin) {
    if (m_spinning || m_stopping) return false;
    if (m_inFlightHook && m_inFlightHook(m_inFlightContext) > kSpinWhileInFlight) return false;
    if (!spin.Take()) return false;
    m_spinning = true;
    // The caller's lock is let go of and taken again beneath it.
    m_mutex.Unlock();
    spin.Spin([this] { return m_hasReady.load(std::memory_order_acquire); });
    m_mutex.Lock();
    m_spinning = false;
    return true;
}

void CallbackPool::RunStrand(const std::shared_ptr<Strand>& strand) {
    StrandItem* ran = nullptr;
    for (size_t turn = 0;; ++turn) {
        if (turn == kItemsPerTurn) {
            // Still scheduled: requeued below, behind the other strands.
            if (strand->Yield(ran)) break;
            return;
        }
        StrandItem* item = strand->Next(ran);
        if (!item) return;
        // An item runs the application's callback (through WinHTTP's C
        // interface, which cannot carry an exception): whatever it throws
        // ends that item only, never this worker or the strand.
        try {
            item->Run();
        } catch (...) {
        }
        ran = item;
        m_completed.fetch_add(1, std::memory_order_relaxed);
    }
    bool notify = false;
    {
        MutexLock lock(m_mutex);
        if (m_stopping) {
            DropItems(*strand);
            return;
        }
        m_ready.PushBack(strand);
        m_hasReady.store(true, std::memory_order_release);
        if (!m_spinning && m_idle > m_waking) {
            ++m_waking;
            notify = true;
        }
    }
    if (notify) m_wake.notify_one();
}

void CallbackPool::Shutdown() {
    std::list<Worker> workers;
    ReadyList dropped;
    {
        UniqueLock lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        m_exited.wait_for(lock.Native(), kShutdownBound,
                          [this]() REQUIRES(m_mutex) { return m_live == 0; });
        for (auto it = m_workers.begin(); it != m_workers.end();) {
            auto next = std::next(it);
            if (it->done) {
                workers.splice(workers.end(), m_workers, it);
            } else {
                // Stuck in an application callback past the bound: left to
                // the process's end rather than hanging the exit. Its node
                // stays allocated for it.
                static std::list<Worker>* s_abandoned = new std::list<Worker>;
                it->thread.detach();
                s_abandoned->splice(s_abandoned->end(), m_workers, it);
            }
            it = next;
        }
        dropped.Append(m_ready);
        m_hasReady.store(false, std::memory_order_release);
    }
    while (std::shared_ptr<Strand> strand = dropped.PopFront()) DropItems(*strand);
    for (Worker& w : workers)
        if (w.thread.joinable()) w.thread.join();
}

}  // namespace kzwinhttp
