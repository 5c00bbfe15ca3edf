// AsyncEngine: a thread that drives libcurl for asynchronous requests. The
// process has min(4, cores) of them, each with its own multi handle; a
// request is given to one at its send (in turn) and stays with it.
//
// Application threads (and callbacks) never touch an engine's multi handle
// or an easy handle in it: they post commands (start, remove, unpause) to the
// request's engine and wake it (MultiEvents::Wake). The engine runs the
// transfers, enforces the send and receive time-outs (checked every
// kScanInterval), and completes pending operations by posting their callbacks
// to each request's strand, which the CallbackPool runs — never on an engine
// thread. The first engine also watches the pool for stalled callbacks.
//
// Created on first use; a static destructor stops the threads at process
// exit (bounded) and releases every transfer still in flight.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mutex.h"
#include "platform/spin_wait.h"
#include "platform/winhttp_request.h"
#include "platform/winhttp_easy_spares.h"
#include "platform/winhttp_multi_events.h"
#include "platform/winhttp_sockets.h"

namespace kzwinhttp {

class EngineGroup;

class AsyncEngine : public TransferDriver {
public:
    static constexpr std::chrono::milliseconds kScanInterval{50};

    // The engine for a new transfer (the engines take turns); null when
    // none could start (no thread or multi handle).
    static AsyncEngine* Next();
    // How many engine threads the process has (tests, benchmarks).
    static size_t Count();
    // The place of an engine among them, SIZE_MAX for none (tests).
    static size_t IndexOf(const AsyncEngine* engine);
    // Waits of every engine that have ended so far (tests).
    static uint64_t WaitsEnded() { return s_waitsEnded.load(std::memory_order_relaxed); }

    ~AsyncEngine() override;

    // Any thread; never fail (each posts one of the request's own command
    // nodes, see EngineCommand). The request's easy handle is set up; the
    // engine holds a reference to the request from here until the handle
    // leaves its multi.
    void Start(std::shared_ptr<Request> request);
    void Remove(std::shared_ptr<Request> request);
    void Unpause(std::shared_ptr<Request> request);

    // Never allocates: the lists it adds to have room for every transfer
    // in the multi (Track).
    void NoteConnected(Request* request) override;

    // Any thread. Transfers this engine has been given and not yet let go
    // (an estimate: the engine publishes its count once a round, and starts
    // posted since are added).
    size_t Load() const {
        return m_carried.load(std::memory_order_relaxed) +
               m_pendingStarts.load(std::memory_order_relaxed);
    }
    size_t Share() const { return m_maxInMulti; }
    // Transfers finished here so far (saturating) and the typical body size
    // among the recent ones, in bytes.
    uint32_t FinishedCount() const { return m_finished.load(std::memory_order_relaxed); }
    uint64_t TypicalBytes() const { return m_typicalBytes.load(std::memory_order_relaxed); }

private:
    // A first-in first-out list of command nodes, linked through them.
    struct CommandQueue {
        EngineCommand* head = nullptr;
        EngineCommand* tail = nullptr;
        size_t size = 0;
        bool empty() const { return head == nullptr; }
        void Push(EngineCommand* command);
        EngineCommand* Pop();
        // Drops every node's reference (the engine stops).
        void Clear();
    };

    friend class EngineGroup;
    // One of `group`'s engines, with `share` of the process's transfer and
    // connection limits; the pool's watcher checks for stalled callbacks
    // each round.
    AsyncEngine(const EngineGroup& group, size_t share, bool poolWatcher);
    bool running() const { return m_running; }
    void Post(EngineCommand& command, std::shared_ptr<Request> request) EXCLUDES(m_mutex);
    void Run();
    void Apply(EngineCommand& command);
    void Detach(Request& request);  // out of the multi and the maps
    void ScanTimeouts(Clock::time_point now);
    void Shutdown() EXCLUDES(m_mutex);
    // Engine thread, about to sleep right after it handed callbacks to the
    // pool, with few transfers in flight: spins a little while for the
    // command those callbacks usually post (the next request's start), which
    // then needs no wake-up. True when one came.
    bool SpinForCommands(bool handedOut);

    const EngineGroup& m_group;  // outlives its engines
    // Before m_multi: outlives its connections (left allocated with the
    // multi when a stuck engine thread is abandoned at exit).
    std::unique_ptr<SocketTable> m_sockets;
    // Before m_multi too: the multi's clean-up reports its sockets' removal.
    MultiEvents m_events;
    CurlMulti m_multi;
    bool m_running = false;
    std::thread m_thread;

    Mutex m_mutex;
    std::condition_variable m_exited;
    CommandQueue m_commands GUARDED_BY(m_mutex);
    bool m_stopping GUARDED_BY(m_mutex) = false;
    bool m_sleeping GUARDED_BY(m_mutex) = false;  // in its wait, no wake-up sent yet
    // m_commands is not empty: written under m_mutex, read by the engine
    // spinning for a command without it (SpinForCommands).
    std::atomic<bool> m_hasCommands{false};
    bool m_done GUARDED_BY(m_mutex) = false;  // Run has returned

    // For all engines together: transfers in the multis at once, connections
    // per host and cached connections, like a browser's.
    static constexpr size_t kMaxInFlight = 64;

    const bool m_poolWatcher;
    // Engine thread only. At most m_maxInMulti easy handles are in the multi
    // at once; later starts wait in m_admission (libcurl's own queue of
    // transfers waiting for a connection costs a walk per removal).
    const size_t m_maxInMulti;
    void Admit();
    // The transfer enters the engine's lists, with room in each for it,
    // before it enters the multi: false (nothing kept) when memory is short.
    bool Track(CURL* easy, const std::shared_ptr<Request>& request);
    CommandQueue m_admission;  // the requests' Start nodes, in turn
    std::unordered_map<CURL*, std::shared_ptr<Request>> m_active;
    // Easy handles of finished transfers, still configured, for the next
    // admission: at most m_maxInMulti exist in the steady state, however
    // many wait.
    EasySpares m_spares;
    // Each holds requests of m_active, once: reserved to m_active's size, so
    // adding to them never allocates.
    std::vector<Request*> m_connecting;
    std::vector<Request*> m_heldSends;                // sent, completion held (Request::kSendHold)
    std::vector<std::shared_ptr<Request>> m_expired;  // ScanTimeouts' scratch
    void HoldSend(Request* request);
    void ReleaseHeldSends();
    // The figures behind Load() and TypicalBytes(): written by the engine
    // thread (m_pendingStarts also by Start), read by any thread choosing an
    // engine.
    void NoteFinished(CURL* easy);
    void PublishLoad();
    std::atomic<size_t> m_pendingStarts{0};  // Start posted, not yet counted in m_carried
    std::atomic<size_t> m_carried{0};        // in the multi or waiting for admission
    size_t m_startsApplied = 0;              // engine thread: this round's
    std::atomic<uint32_t> m_finished{0};
    std::atomic<uint64_t> m_typicalBytes{0};
    Clock::time_point m_nextScan;
    static std::atomic<uint64_t> s_waitsEnded;
    kzplatform::AdaptiveSpin m_commandSpin;  // engine thread: SpinForCommands
};

}  // namespace kzwinhttp
