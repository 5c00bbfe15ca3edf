#include "platform/winhttp_request.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/no_throw.h"
#include "platform/win_kernel.h"
#include "platform/winhttp_async.h"
#include "platform/winhttp_callback_pool.h"
#include "platform/winhttp_errors.h"
#include "platform/winhttp_sockets.h"
#include "platform/winhttp_sync.h"

namespace kzwinhttp {

using kzplatform::NoThrow;

DWORD ApiOf(Op op) {
    switch (op) {
        case Op::Send: return API_SEND_REQUEST;
        case Op::Receive: return API_RECEIVE_RESPONSE;
        case Op::QueryData: return API_QUERY_DATA_AVAILABLE;
        case Op::Read: return API_READ_DATA;
        case Op::None: break;
    }
    return 0;
}

Request::Request(std::shared_ptr<Connect> connect, std::string verb, std::string objectName,
                 bool secure, bool http10, Timeouts timeouts)
    : InternetHandle(HandleKind::Request),
      m_connect(std::move(connect)),
      m_verb(std::move(verb)),
      m_objectName(std::move(objectName)),
      m_secure(secure),
      m_http10(http10),
      m_timeouts(timeouts) {}

// The easy handle is out of every multi by now: a driver holds a reference
// for as long as the handle is in its multi.
Request::~Request() = default;

void Request::Close() {
    std::shared_ptr<Request> self = shared_from_this();
    bool started;
    {
        MutexLock lock(m_mutex);
        if (m_closed) return;
        m_closed = true;
        if (async()) {
            // A cancelled read's buffer goes back to its caller untouched.
            if (m_op == Op::Read) ReclaimBufferLocked();
            if (m_op != Op::None) {
                PostErrorLocked(m_op, ERROR_WINHTTP_OPERATION_CANCELLED);
                m_op = Op::None;
            }
            Notification closing;
            closing.status = WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING;
            closing.length = sizeof(HINTERNET);
            EnqueueLocked(&m_closingNode, closing);
        }
        // An asynchronous transfer that left the engine's multi (finished,
        // failed) or never entered it needs no command: Admit drops a closed
        // request still waiting for its turn.
        started = m_sendStarted && (!async() || m_driver != nullptr);
    }
    if (!started) return;
    if (async())
        m_engine->Remove(self);
    else
        SyncDriver::Release(self);
}

Readiness Request::CheckLocked(Op op) const {
    Readiness r;
    auto failed = [&r](DWORD error) {
        r.state = Readiness::Failed;
        r.error = error ? error : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        return r;
    };
    switch (op) {
        case Op::Send:
            if (m_sent && !SendHeldLocked())
                r.state = Readiness::Ready;
            else if (m_finished)
                return failed(m_error);
            break;
        case Op::Receive:
            if (m_response.complete())
                r.state = Readiness::Ready;
            else if (m_finished)
                return failed(m_error);
            break;
        case Op::QueryData:
        case Op::Read:
            // Two ways to be ready: bytes to read, or the body's end.
            // NOLINTBEGIN(bugprone-branch-clone)
            if (!m_body.empty() || m_directFilled)
                r.state = Readiness::Ready;
            else if (m_finished && m_error)
                return failed(m_error);
            else if (m_finished)
                r.state = Readiness::Ready;  // end of the body
            // NOLINTEND(bugprone-branch-clone)
            break;
        case Op::None: r.state = Readiness::Ready; break;
    }
    return r;
}

bool Request::SendHeldLocked() const {
    return async() && !m_answered && !m_finished && Clock::now() - m_sentAt < kSendHold;
}

bool Request::ReleaseHeldSend() {
    MutexLock lock(m_mutex);
    AdvanceLocked();
    // Judged by what AdvanceLocked did, never by a second look at the clock:
    // a hold that ended between two looks would leave the completion unposted
    // and the request out of every list that posts it.
    return m_op != Op::Send || m_closed;
}

int Request::WaitBoundLocked(Op op) const {
    switch (op) {
        case Op::Send: return m_connected ? m_timeouts.send : 0;  // connecting: libcurl's bound
        case Op::Receive:
        case Op::QueryData:
        case Op::Read: return m_timeouts.receive;
        case Op::None: break;
    }
    return 0;
}

DWORD Request::TakeBodyLocked(void* buffer, DWORD size) { return DWORD(m_body.Take(buffer, size)); }

void Request::LendBufferLocked(void* buffer, DWORD size) {
    if (!m_body.empty() || size == 0) return;
    m_direct = static_cast<char*>(buffer);
    m_directSize = size;
    m_directFilled = 0;
}

DWORD Request::ReclaimBufferLocked() {
    const DWORD filled = DWORD(m_directFilled);
    if (filled) s_directBytes.fetch_add(filled, std::memory_order_relaxed);
    m_direct = nullptr;
    m_directSize = m_directFilled = 0;
    return filled;
}

void Request::OnTransferDone(CURLcode code) {
    MutexLock lock(m_mutex);
    if (m_finished) return;
    m_finished = true;
    m_paused = false;
    if (code != CURLE_OK) {
        // libcurl refuses a single header line over its own cap (100 KiB)
        // with "out of memory" before the line reaches HeaderCallback; in a
        // head, that is the head being too large.
        if (m_error == 0 && code == CURLE_OUT_OF_MEMORY && !m_response.complete())
            m_error = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
        if (m_error == 0) m_error = WinHttpErrorFromCurl(code);
    } else if (!m_response.complete()) {
        m_error = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    } else {
        m_sent = true;
    }
    if (async()) AdvanceLocked();
}

void Request::OnTransferAborted(DWORD error) {
    MutexLock lock(m_mutex);
    if (m_finished) return;
    m_finished = true;
    m_paused = false;
    m_error = error;
    if (async()) AdvanceLocked();
}

bool Request::PollSent() {
    curl_off_t uploaded = 0;
    curl_easy_getinfo(m_easy.get(), CURLINFO_SIZE_UPLOAD_T, &uploaded);
    MutexLock lock(m_mutex);
    if (m_sent || m_finished) return true;
    if (!m_connected) return false;
    if (uploaded >= curl_off_t(m_requestBody.size())) {
        m_sent = true;
        m_sentAt = RoundTime();
        if (async()) AdvanceLocked();
        return true;
    }
    return false;
}

bool Request::NoteQuietArrival(const SocketTable& sockets, Clock::time_point now) {
    // The kernel's clock for the last arrival counts in scheduler ticks: an
    // arrival must be later than the last progress by more than that.
    constexpr auto kTick = std::chrono::milliseconds(10);
    Clock::time_point arrival;
    if (!m_easy || !sockets.LastArrival(m_easy.get(), now, &arrival)) return false;
    MutexLock lock(m_mutex);
    if (arrival <= std::max(m_waitSince, m_lastProgress) + kTick) return false;
    m_lastProgress = arrival;
    return true;
}

// ---- libcurl callbacks (driving thread) ---------------------------------

// Each callback runs inside libcurl's C frames: nothing may unwind through
// them, so running out of memory fails the transfer (m_error, then 0 or an
// abort code) instead.

size_t Request::HeaderCallback(char* data, size_t size, size_t count, void* self) {
    Request& r = *static_cast<Request*>(self);
    const size_t n = size * count;
    MutexLock lock(r.m_mutex);
    r.m_lastProgress = RoundTime();
    r.m_sent = true;  // the server answers, so the request is out
    r.m_answered = true;
    if (r.m_response.WouldOverflow(n)) {
        r.m_error = ERROR_WINHTTP_HEADER_SIZE_OVERFLOW;
        return 0;  // libcurl ends the transfer; m_error says why
    }
    try {
        r.m_response.AddLine(std::string_view(data, n));
    } catch (...) {  // memory short: nothing may unwind through libcurl
        r.m_error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    if (r.m_response.malformed()) {
        // The body's framing is unknown: the transfer ends here, and libcurl
        // closes the connection rather than guess where the next reply starts.
        r.m_error = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        return 0;
    }
    if (r.async()) r.AdvanceLocked();
    return n;
}

size_t Request::WriteCallback(char* data, size_t size, size_t count, void* self) {
    Request& r = *static_cast<Request*>(self);
    const size_t n = size * count;
    MutexLock lock(r.m_mutex);
    const size_t room = r.m_directSize - r.m_directFilled;
    // A lent buffer with room means an empty body, which takes any one
    // delivery: the decision to pause comes before any byte is placed.
    // A full lent buffer pauses at once: libcurl then stops reading the
    // socket, and the held bytes go to the caller's next buffer.
    if (r.m_closed || (room == 0 && (r.m_directSize || !r.m_body.CanTake(n))) ||
        r.HoldsBodyAheadOfHeadLocked()) {
        // libcurl keeps these bytes and hands them over again on unpause.
        r.m_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    r.m_lastProgress = RoundTime();
    size_t placed = 0;
    if (room) {
        placed = std::min(room, n);
        std::memcpy(r.m_direct + r.m_directFilled, data, placed);
        r.m_directFilled += placed;
    }
    if (!r.m_body.Append(data + placed, n - placed)) {
        r.m_error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    if (r.async()) r.AdvanceLocked();
    return n;
}

int Request::PrereqCallback(void* self, char*, char*, int, int) {
    Request& r = *static_cast<Request*>(self);
    TransferDriver* driver;
    {
        MutexLock lock(r.m_mutex);
        r.m_connected = true;
        r.m_lastProgress = RoundTime();
        driver = r.m_driver;
    }
    // A driver that cannot watch the upload (memory short) fails the
    // transfer: without the watch its send would never be seen complete.
    if (driver && !NoThrow(false, [&] { return driver->NoteConnected(&r), true; })) {
        MutexLock lock(r.m_mutex);
        r.m_error = ERROR_NOT_ENOUGH_MEMORY;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// ---- asynchronous completions -------------------------------------------

void Request::AdvanceLocked() {
    if (m_op == Op::None || m_closed) return;
    const Readiness readiness = CheckLocked(m_op);
    if (readiness.state == Readiness::Waiting) return;
    const Op op = m_op;
    m_op = Op::None;
    // A read that waited lent its buffer to the write callback: what it
    // holds comes first, before anything the body buffer took after it.
    const DWORD lent = op == Op::Read ? ReclaimBufferLocked() : 0;
    if (readiness.state == Readiness::Failed) {
        PostErrorLocked(op, readiness.error);
        return;
    }
    switch (op) {
        case Op::Send:
            PostCallbackLocked(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, 0, 0);
            break;
        case Op::Receive:
            m_receiveDone = true;
            PostCallbackLocked(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, 0, 0);
            break;
        case Op::QueryData:
            PostCallbackLocked(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, DWORD_PTR(m_body.size()),
                               sizeof(DWORD));
            break;
        case Op::Read: {
            const DWORD n = lent ? lent : TakeBodyLocked(m_readBuffer, m_readSize);
            PostCallbackLocked(WINHTTP_CALLBACK_STATUS_READ_COMPLETE,
                               reinterpret_cast<DWORD_PTR>(m_readBuffer), n);
            m_readBuffer = nullptr;
            if (ShouldUnpauseLocked() && !m_unpausePosted) {
                m_unpausePosted = true;
                m_engine->Unpause(shared_from_this());
            }
            break;
        }
        case Op::None: break;
    }
}

Request::Notification* Request::TakeNodeLocked() {
    Notification* node = static_cast<Notification*>(m_strand.TakeFree());
    if (!node && m_usedInline < kInlineNotifications) node = &m_inlineNotifications[m_usedInline++];
    if (node) return node;
    // More operations outstanding at once than ever before on this request.
    try {
        m_moreNotifications.push_back(std::make_unique<Notification>());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return m_moreNotifications.back().get();
}

bool Request::BeginOpLocked(Op op) {
    Notification* node = m_opNode ? m_opNode : TakeNodeLocked();
    if (!node) return false;
    m_opNode = node;
    m_op = op;
    return true;
}

Request::Notification* Request::TakeOpNodeLocked() {
    Notification* node = m_opNode;
    m_opNode = nullptr;
    // Every operation took its node when it began (BeginOpLocked).
    return node ? node : TakeNodeLocked();
}

void Request::EnqueueLocked(Notification* node, const Notification& n) {
    if (!node) return;  // not reached: see TakeOpNodeLocked
    *node = n;
    node->owner = this;
    // While the strand is scheduled the pool holds this request through it.
    if (m_strand.Push(node))
        Strand::Schedule(std::shared_ptr<Strand>(shared_from_this(), &m_strand));
}

void Request::PostCallbackLocked(DWORD status, DWORD_PTR info, DWORD infoLength) {
    Notification n;
    n.status = status;
    n.info = info;
    n.length = infoLength;
    if (status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) n.number = DWORD(info);
    EnqueueLocked(TakeOpNodeLocked(), n);
}

void Request::PostErrorLocked(Op op, DWORD error) {
    Notification n;
    n.status = WINHTTP_CALLBACK_STATUS_REQUEST_ERROR;
    n.length = sizeof(WINHTTP_ASYNC_RESULT);
    n.result = {ApiOf(op), error};
    EnqueueLocked(TakeOpNodeLocked(), n);
}

void Request::Notification::Run() {
    void* data = reinterpret_cast<void*>(info);
    HINTERNET handle = owner->value();
    if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) data = &result;
    if (status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) data = &number;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) data = &handle;
    owner->Deliver(status, data, length);
}

void Request::Deliver(DWORD status, void* info, DWORD infoLength) {
    WINHTTP_STATUS_CALLBACK callback;
    DWORD flags;
    DWORD_PTR context;
    bool own;
    {
        MutexLock lock(m_mutex);
        callback = m_callback;
        flags = m_notificationFlags;
        context = m_context;
        own = m_ownCallback;
    }
    if (!own) {
        Session& s = session();
        MutexLock lock(s.m_mutex);
        callback = s.m_callback;
        flags = s.m_notificationFlags;
    }
    if (callback == nullptr || callback == WINHTTP_INVALID_STATUS_CALLBACK) return;
    if ((flags & status) == 0) return;
    callback(value(), context, status, info, infoLength);
}

// ---- lookup ---------------------------------------------------------------

std::shared_ptr<Request> FindRequest(HINTERNET handle) {
    std::shared_ptr<InternetHandle> object = HandleRegistry::Instance().Find(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (object->kind() != HandleKind::Request) {
        SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return nullptr;
    }
    return std::static_pointer_cast<Request>(object);
}

}  // namespace kzwinhttp
