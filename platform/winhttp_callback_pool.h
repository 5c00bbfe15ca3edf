// The threads that run asynchronous status callbacks, and the per-request
// queues (strands) that keep one request's callbacks in order.
//
// Callbacks never run on the engine threads that drive libcurl. A strand runs
// one item at a time on some pool thread, in the order posted, so callbacks of
// one request never overlap. Posting never runs an item inline, so a callback
// that starts the next operation does not recurse.
//
// A callback may block (even run a synchronous request of its own): one
// engine thread (the pool's watcher) calls CheckStall regularly, and when
// strands are waiting while no worker has finished an item for a while, the
// pool adds a worker, up to a cap. Workers above the base count leave again
// after being idle.
//
// A worker that runs out of strands first spins a few tens of microseconds
// before it parks (one worker at a time): with few requests in flight the
// next completion usually comes that soon, and a spinning worker takes it
// without a futex wake-up on either side.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/mutex.h"
#include "platform/spin_wait.h"

namespace kzwinhttp {

class CallbackPool;
class Strand;

// A callback worker spins for the next strand, and an engine for the next
// command, only while at most this many transfers are in flight. With more,
// completions and starts come from several transfers and overlap: a parked
// thread's wake-up delays no request much, while a spinner waits tens of
// microseconds for each hand-over it takes, more CPU than the wake-up costs.
constexpr size_t kSpinWhileInFlight = 2;

// Starts `thread` running fn: false, with nothing started, when the system
// has no thread to give (std::system_error) or memory ran short.
template <typename Fn>
bool StartThread(std::thread& thread, Fn&& fn) noexcept {
    try {
        thread = std::thread(std::forward<Fn>(fn));
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    return false;
}

// Strands waiting for a worker, oldest first, linked through the strands
// themselves: queueing one never allocates, so no completion is ever lost
// for want of memory. Each queued strand holds its owner (Strand::m_self).
// Guarded by whoever owns the list (the pool's lock, or one thread).
class ReadyList {
public:
    void PushBack(std::shared_ptr<Strand> strand);
    void Append(ReadyList& other);       // moves all of other's strands to the end
    std::shared_ptr<Strand> PopFront();  // null when empty
    bool empty() const { return m_head == nullptr; }
    size_t size() const { return m_size; }

private:
    Strand* m_head = nullptr;
    Strand* m_tail = nullptr;
    size_t m_size = 0;
};

// While one of these lives on a thread, strands that become ready there are
// collected and handed to the pool together when it ends (or at Flush): the
// engine thread gathers every completion of one libcurl round into a single
// hand-over, one lock and at most one wake-up per idle worker. Not nested.
class ScheduleBatch {
public:
    ScheduleBatch();
    ~ScheduleBatch();
    ScheduleBatch(const ScheduleBatch&) = delete;
    ScheduleBatch& operator=(const ScheduleBatch&) = delete;
    // True when it handed strands to the pool.
    bool Flush();

private:
    friend class Strand;
    ReadyList m_strands;
};

// One queued item of a strand: a node its poster owns and keeps alive while
// it is queued (a request keeps its notifications in itself), linked into the
// strand without any allocation. Run executes it on a pool thread; once Run
// has returned, the strand hands the node back to the owner's free list.
class StrandItem {
public:
    virtual void Run() = 0;

protected:
    // Virtual only because Strand, a friend, could reach it: no item is
    // ever destroyed through this type.
    virtual ~StrandItem() = default;

private:
    friend class Strand;
    StrandItem* m_next = nullptr;
};

// A queue of items run one at a time, in order, by some pool thread. The
// strand lives inside its owner; whoever schedules it passes a shared
// pointer that keeps the owner alive while the pool holds the strand.
class Strand {
public:
    Strand() = default;
    Strand(const Strand&) = delete;
    Strand& operator=(const Strand&) = delete;

    // Any thread. Queues the item; true when the strand was idle and must
    // be scheduled now (with Schedule, outside the owner's locks if possible).
    bool Push(StrandItem* item) EXCLUDES(m_mutex);
    // Hands the strand to the pool (or to the thread's ScheduleBatch).
    static void Schedule(std::shared_ptr<Strand> strand);

    // A node that ran and came back, or null: the owner then makes one.
    // Any thread.
    StrandItem* TakeFree() EXCLUDES(m_mutex);

private:
    friend class CallbackPool;
    friend class ReadyList;
    // Pool thread: the next item to run (the one that ran goes to the free
    // list); null when empty, which ends the turn.
    StrandItem* Next(StrandItem* ran) EXCLUDES(m_mutex);
    // Pool thread, at the end of a turn: takes the node back; true when
    // items wait (the strand stays scheduled and is requeued).
    bool Yield(StrandItem* ran) EXCLUDES(m_mutex);
    void Drop() EXCLUDES(m_mutex);  // the pool stops: queued items go back unrun
    void RecycleLocked(StrandItem* ran) REQUIRES(m_mutex);

    Mutex m_mutex;
    StrandItem* m_head GUARDED_BY(m_mutex) = nullptr;  // queued, oldest first
    StrandItem* m_tail GUARDED_BY(m_mutex) = nullptr;
    StrandItem* m_free GUARDED_BY(m_mutex) = nullptr;  // ran, ready for reuse
    bool m_scheduled GUARDED_BY(m_mutex) = false;      // queued in the pool or running

    // While the strand waits in a ReadyList (the pool's, under the pool's
    // lock, or a thread's ScheduleBatch): the next one, and the reference
    // that keeps the strand's owner alive meanwhile.
    Strand* m_nextReady = nullptr;
    std::shared_ptr<Strand> m_self;
};

class CallbackPool {
public:
    using Clock = std::chrono::steady_clock;

    static CallbackPool& Instance();
    ~CallbackPool();

    // Called with its context when work waits and no worker is idle (the
    // engine wakes up to watch for a stall). Set once, before any strand is
    // posted; null removes it.
    using BacklogHook = void (*)(void* context);
    void SetBacklogHook(BacklogHook hook, void* context) EXCLUDES(m_mutex);

    // Asked, with its context, by a worker about to park: how many
    // transfers are in flight, whose completions may come next (the engines
    // count them). A worker spins for the next strand only while few are:
    // see SpinForWorkLocked. Set once, before any strand is posted; null
    // removes it (workers then spin as if one were in flight).
    using InFlightHook = size_t (*)(void* context);
    void SetInFlightHook(InFlightHook hook, void* context) EXCLUDES(m_mutex);

    // Engine thread: adds a worker when ready strands have waited without
    // progress. True while strands wait for a worker.
    bool CheckStall(Clock::time_point now) EXCLUDES(m_mutex);

    size_t thread_count() const EXCLUDES(m_mutex);
    size_t base_threads() const { return m_base; }
    // Tests and benchmarks: waits until at most n workers run (extra ones
    // leave when idle); false when the bound passed first.
    bool WaitForThreadsAtMost(size_t n, std::chrono::milliseconds bound) const EXCLUDES(m_mutex);
    size_t max_threads() const { return m_cap; }

    // Stops the workers (each finishes its current item), bounded in time.
    void Shutdown() EXCLUDES(m_mutex);

private:
    friend class Strand;
    friend class ScheduleBatch;
    struct Worker {
        std::thread thread;
        bool done = false;  // guarded by m_mutex
    };

    CallbackPool();
    void Schedule(std::shared_ptr<Strand> strand) EXCLUDES(m_mutex);
    void ScheduleAll(ReadyList& strands) EXCLUDES(m_mutex);
    // No worker will run the strand (the pool stops): drops its items and
    // the references they hold.
    static void DropItems(Strand& strand);
    // What a thread that queued strands does once it has let go of m_mutex:
    // notify sleeping workers (a worker woken under the lock would only wait
    // for it), or call the backlog hook.
    struct Wake {
        size_t workers = 0;
        BacklogHook hook = nullptr;
        void* context = nullptr;
    };
    // Under m_mutex: the strands were appended to m_ready; decides who to wake.
    Wake WakeForLocked(size_t added, bool wasEmpty) REQUIRES(m_mutex);
    void Notify(Wake& wake);
    // False when no worker could be started (no thread, no memory): the
    // strands wait for the next start, which CheckStall tries again.
    bool StartWorkerLocked() REQUIRES(m_mutex);
    void WorkerLoop(Worker* self);
    // Under m_mutex, with nothing ready: when no other worker spins and at
    // most kSpinWhileInFlight transfers are in flight, lets go of the mutex and
    // spins (the worker's own `spin`) until a strand is queued or the bound
    // passes, then takes the mutex again. False when it did not spin.
    bool SpinForWorkLocked(kzplatform::AdaptiveSpin& spin) REQUIRES(m_mutex);
    void RunStrand(const std::shared_ptr<Strand>& strand);
    void JoinFinishedLocked(std::list<Worker>& out) REQUIRES(m_mutex);

    const size_t m_base;
    const size_t m_cap;
    mutable Mutex m_mutex;
    std::condition_variable m_wake;            // workers wait here
    mutable std::condition_variable m_exited;  // Shutdown (and tests) wait here
    ReadyList m_ready GUARDED_BY(m_mutex);
    std::list<Worker> m_workers GUARDED_BY(m_mutex);
    size_t m_live GUARDED_BY(m_mutex) = 0;  // workers not done
    size_t m_idle GUARDED_BY(m_mutex) = 0;
    size_t m_waking GUARDED_BY(m_mutex) = 0;  // notified, not yet running
    // A worker spinning for work (SpinForWorkLocked): not idle, so nobody
    // wakes it; it takes the next strand queued. At most one.
    bool m_spinning GUARDED_BY(m_mutex) = false;
    // m_ready is not empty: written under m_mutex, read by the spinner
    // without it.
    std::atomic<bool> m_hasReady{false};
    std::atomic<uint64_t> m_completed{0};  // items run
    uint64_t m_completedAtCheck GUARDED_BY(m_mutex) = 0;
    Clock::time_point m_lastProgress GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    BacklogHook m_backlogHook GUARDED_BY(m_mutex) = nullptr;  // set once
    void* m_backlogContext GUARDED_BY(m_mutex) = nullptr;
    InFlightHook m_inFlightHook GUARDED_BY(m_mutex) = nullptr;  // set once
    void* m_inFlightContext GUARDED_BY(m_mutex) = nullptr;
};

}  // namespace kzwinhttp
