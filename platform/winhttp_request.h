// Request: a WinHTTP request handle and its libcurl transfer.
//
// The request keeps everything the WinHTTP calls need: the caller's headers
// and time-outs, the easy handle with its wire set-up, the response headers,
// the bounded body buffer, and the one operation that may be pending. Two
// engines drive easy handles: the calling thread's SyncDriver (synchronous
// sessions) and an AsyncEngine's thread (asynchronous sessions). The
// libcurl callbacks below run on the driving thread; every other thread
// reaches the state only under m_mutex, and nobody holds m_mutex while
// calling into libcurl.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/winhttp.h"
#include "platform/winhttp_body_buffer.h"
#include "platform/winhttp_callback_pool.h"
#include "platform/winhttp_curl.h"
#include "platform/winhttp_handles.h"
#include "platform/winhttp_headers.h"

namespace kzwinhttp {

using Clock = std::chrono::steady_clock;

class AsyncEngine;
class Request;
class SocketTable;

// The engine whose thread drives a request's easy handle.
class TransferDriver {
public:
    virtual ~TransferDriver() = default;
    // On the driving thread, inside a libcurl callback: the connection is up
    // and the request is about to go out; the driver watches its upload.
    virtual void NoteConnected(Request* request) = 0;
};

enum class Op { None, Send, Receive, QueryData, Read };

// A command for a request's asynchronous engine (winhttp_async.h). Each
// request has one node per kind, inside itself, used once at a time (a
// request is started once, removed once, and has at most one unpause
// queued), so posting a command never allocates and can never fail. While
// queued, the node holds the request.
struct EngineCommand {
    enum Kind { Start, Remove, Unpause };
    explicit EngineCommand(Kind k) : kind(k) {}
    const Kind kind;
    EngineCommand* next = nullptr;     // the engine's queue
    std::shared_ptr<Request> request;  // while queued
};

// The API number a failed operation reports in WINHTTP_ASYNC_RESULT.
DWORD ApiOf(Op op);

// How far an operation has come.
struct Readiness {
    enum State { Waiting, Ready, Failed } state = Waiting;
    DWORD error = 0;  // Failed
};

class Request : public InternetHandle, public std::enable_shared_from_this<Request> {
public:
    Request(std::shared_ptr<Connect> connect, std::string verb, std::string objectName, bool secure,
            bool http10, Timeouts timeouts);
    ~Request() override;

    void Close() override;

    Session& session() const { return *m_connect->m_session; }
    bool async() const { return m_connect->m_session->m_async; }

    // Fixed at WinHttpOpenRequest.
    const std::shared_ptr<Connect> m_connect;
    const std::string m_verb;        // as given, e.g. "LINK"
    const std::string m_objectName;  // path and extra information, escaped
    const bool m_secure;
    const bool m_http10;

    mutable Mutex m_mutex;
    // ---- guarded by m_mutex -------------------------------------------
    RequestHeaders m_headers GUARDED_BY(m_mutex);
    Timeouts m_timeouts GUARDED_BY(m_mutex);
    DWORD_PTR m_context GUARDED_BY(m_mutex) = 0;
    WINHTTP_STATUS_CALLBACK m_callback GUARDED_BY(m_mutex) = nullptr;  // the request's own, if set
    DWORD m_notificationFlags GUARDED_BY(m_mutex) = 0;
    bool m_ownCallback GUARDED_BY(m_mutex) = false;
    bool m_closed GUARDED_BY(m_mutex) = false;
    bool m_sendStarted GUARDED_BY(m_mutex) = false;    // WinHttpSendRequest accepted
    bool m_receiveDone GUARDED_BY(m_mutex) = false;    // WinHttpReceiveResponse completed
    Op m_op GUARDED_BY(m_mutex) = Op::None;            // the pending operation
    void* m_readBuffer GUARDED_BY(m_mutex) = nullptr;  // Op::Read
    DWORD m_readSize GUARDED_BY(m_mutex) = 0;
    Clock::time_point m_waitSince GUARDED_BY(m_mutex);  // when m_op began waiting

    // Transfer state, written by the libcurl callbacks.
    bool m_connected GUARDED_BY(m_mutex) = false;    // connection up, request going out
    bool m_sent GUARDED_BY(m_mutex) = false;         // request (with its body) handed to the socket
    bool m_answered GUARDED_BY(m_mutex) = false;     // a response header line came
    Clock::time_point m_sentAt GUARDED_BY(m_mutex);  // when PollSent saw the request out
    bool m_finished GUARDED_BY(m_mutex) = false;     // the transfer ended (m_error says how)
    DWORD m_error GUARDED_BY(m_mutex) = 0;           // WinHTTP code of the failure, 0 if none
    bool m_paused GUARDED_BY(m_mutex) = false;       // the write callback paused the transfer
    bool m_unpausePosted GUARDED_BY(m_mutex) = false;  // async: an unpause command is queued
    Clock::time_point m_lastProgress GUARDED_BY(m_mutex);
    ResponseHeaders m_response GUARDED_BY(m_mutex);
    BodyBuffer m_body GUARDED_BY(m_mutex);
    // Sync: the caller's buffer while its WinHttpReadData drives the
    // transfer with nothing buffered. The write callback fills it before
    // m_body, so body bytes skip one copy; it has room only while m_body is
    // empty, and is cleared before the read returns.
    char* m_direct GUARDED_BY(m_mutex) = nullptr;
    size_t m_directSize GUARDED_BY(m_mutex) = 0;
    size_t m_directFilled GUARDED_BY(m_mutex) = 0;

    // ---- set before the transfer starts, then used by the driving thread --
    CurlEasy m_easy;  // async: from admission until the handle leaves the multi
    CurlHeaderList m_headerList;
    curl_slist* m_headerLines = nullptr;  // m_headerList linked
    std::string m_requestBody;            // what libcurl sends (POSTFIELDS points here)
    bool m_hasBody = false;
    std::string m_url;
    std::string m_proxyUrl;    // named proxy for this scheme
    Timeouts m_setUpTimeouts;  // as they were at the send (the connect bound)
    TransferDriver* m_driver = nullptr;
    std::shared_ptr<void> m_driverLink;  // keeps a sync driver's wake-up target alive
    AsyncEngine* m_engine = nullptr;     // async: the engine given the transfer at the send
    // Async: this request's command nodes (see EngineCommand); the engine's
    // mutex guards them while queued, the engine thread owns a Start node in
    // its admission queue.
    EngineCommand m_startCommand{EngineCommand::Start};
    EngineCommand m_removeCommand{EngineCommand::Remove};
    EngineCommand m_unpauseCommand{EngineCommand::Unpause};

    // Prepares the transfer for the send (winhttp_wire.cpp): URL, body and
    // header lines. Under m_mutex, before any driver has it. Returns 0 or
    // the error code.
    DWORD SetUpTransferLocked(const void* body, DWORD bodyLength) REQUIRES(m_mutex);
    // The driving thread, when it starts the transfer: takes `easy` (made by
    // NewConfiguredEasy, perhaps used before) and points it at the prepared
    // transfer. Returns 0 or the error code.
    DWORD AttachEasy(CURL* easy);

    // Driving thread, when a wait on the receive bound is about to expire:
    // true when bytes reached the connection after the wait's last progress
    // (part of a header line, chunk framing, a TLS record: nothing the
    // callbacks see), which then count as progress. Takes m_mutex itself.
    bool NoteQuietArrival(const SocketTable& sockets, Clock::time_point now) EXCLUDES(m_mutex);

    // Where operation `op` stands. Under m_mutex.
    Readiness CheckLocked(Op op) const REQUIRES(m_mutex);
    // Moves up to `size` buffered body bytes out. Under m_mutex.
    DWORD TakeBodyLocked(void* buffer, DWORD size) REQUIRES(m_mutex);
    // Sync, owner thread: lends the caller's buffer to the write callback
    // (only when nothing is buffered), and takes it back with the count
    // placed in it. Under m_mutex.
    void LendBufferLocked(void* buffer, DWORD size) REQUIRES(m_mutex);
    DWORD ReclaimBufferLocked() REQUIRES(m_mutex);
    // Bytes placed in lent buffers by all requests (tests, benchmarks).
    static size_t DirectBytesTotal() { return s_directBytes.load(std::memory_order_relaxed); }
    // Sync: while WinHttpReceiveResponse waits for the head, libcurl goes
    // on reading whatever the socket holds. The body keeps one delivery of
    // it (a small body so still arrives whole with its head); the next
    // pauses the transfer, and the socket is left alone until a read lends
    // its buffer and takes the bytes straight in.
    bool HoldsBodyAheadOfHeadLocked() const REQUIRES(m_mutex) {
        return !async() && !m_receiveDone && !m_body.empty();
    }
    // True when a paused transfer may go on (the reader made room).
    bool ShouldUnpauseLocked() const REQUIRES(m_mutex) {
        return m_paused && m_body.size() < BodyBuffer::kCapacity / 2;
    }

    // The driving thread's view of the transfer's end, and of an abort by
    // the layer (time-out, cancel). Take m_mutex themselves.
    void OnTransferDone(CURLcode code) EXCLUDES(m_mutex);
    void OnTransferAborted(DWORD error) EXCLUDES(m_mutex);
    // Driving thread, outside callbacks: marks the request sent once its
    // body is out. Takes m_mutex; true when sent.
    bool PollSent() EXCLUDES(m_mutex);

    // Async: SENDREQUEST_COMPLETE waits up to kSendHold for the first byte
    // of the answer, so that on a fast network it reaches the pool together
    // with the headers (the callback's WinHttpReceiveResponse then completes
    // at once, on the same worker): one thread hand-over fewer per request.
    // The order of callbacks is the same; only the send's completion may
    // come that much later.
    static constexpr std::chrono::milliseconds kSendHold{2};
    // Driving thread, for a request seen sent: posts the send's completion
    // if its hold is over; true when none is held any more. Takes m_mutex.
    bool ReleaseHeldSend() EXCLUDES(m_mutex);

    // Async: completes the pending operation if it can (posting its
    // callback); called under m_mutex after any change.
    void AdvanceLocked() REQUIRES(m_mutex);
    // Async: begins operation `op` (the send, or a call started by
    // StartAsync), with the node its completion will be posted in: false,
    // nothing changed, when no node can be had (memory short). Under m_mutex.
    bool BeginOpLocked(Op op) REQUIRES(m_mutex);
    // Async: queues the pending operation's completion, or its failure, on
    // the request's strand (in the node BeginOpLocked took). Under m_mutex.
    void PostCallbackLocked(DWORD status, DWORD_PTR info, DWORD infoLength) REQUIRES(m_mutex);
    void PostErrorLocked(Op op, DWORD error) REQUIRES(m_mutex);
    // Runs a callback on a pool thread (the strand's item).
    void Deliver(DWORD status, void* info, DWORD infoLength) EXCLUDES(m_mutex);

    // One queued status callback and the information it points at: a node
    // of the request's strand, owned by the request and reused once it ran,
    // so posting a callback allocates nothing in the usual flows.
    struct Notification final : StrandItem {
        Request* owner = nullptr;
        DWORD status = 0;
        DWORD_PTR info = 0;
        DWORD length = 0;
        WINHTTP_ASYNC_RESULT result{};
        DWORD number = 0;
        void Run() override;  // pool thread
    };

    // The time-out that bounds waiting for operation `op`, in ms (0: none).
    int WaitBoundLocked(Op op) const REQUIRES(m_mutex);
    bool SendHeldLocked() const REQUIRES(m_mutex);

private:
    // Async: the callback queue and its nodes. Every completion goes in the
    // node taken when its operation began, HANDLE_CLOSING in one of its own:
    // posting never allocates, so no completion is lost for want of memory.
    // A few nodes live in the request; more are made when that many
    // operations are outstanding at once (kept until the end).
    Notification* TakeNodeLocked() REQUIRES(m_mutex);    // null when memory is short
    Notification* TakeOpNodeLocked() REQUIRES(m_mutex);  // the pending operation's node
    void EnqueueLocked(Notification* node, const Notification& n) REQUIRES(m_mutex);
    static constexpr size_t kInlineNotifications = 4;
    Notification m_inlineNotifications[kInlineNotifications];
    Notification m_closingNode;
    std::vector<std::unique_ptr<Notification>> m_moreNotifications GUARDED_BY(m_mutex);
    size_t m_usedInline GUARDED_BY(m_mutex) = 0;
    Notification* m_opNode GUARDED_BY(m_mutex) = nullptr;  // the pending operation's
    Strand m_strand;                                       // after its nodes: destroyed first

    static inline std::atomic<size_t> s_directBytes{0};
    static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
    static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
    static int PrereqCallback(void* self, char* primaryIp, char* localIp, int primaryPort,
                              int localPort);
    friend CURL* NewConfiguredEasy(SocketTable& sockets);
};

// A new easy handle with everything set that every transfer shares
// (winhttp_wire.cpp), reporting its sockets to `sockets`; null when libcurl
// cannot make one.
CURL* NewConfiguredEasy(SocketTable& sockets);

// Looks up an open request handle: null with the last error set (6 for a
// closed or unknown handle, 12018 for a handle of another kind).
std::shared_ptr<Request> FindRequest(HINTERNET handle);

}  // namespace kzwinhttp
