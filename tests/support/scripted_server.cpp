#include "tests/support/scripted_server.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace kztest {

namespace {

// The socket calls of the server, the only part that differs between POSIX
// and Winsock. Descriptors are ints on both (a SOCKET value fits). Every
// call on a connection is preceded by a poll, so none of them blocks.
namespace sock {
#if defined(_WIN32)
using PollFd = WSAPOLLFD;
PollFd Watch(int fd, short events) { return PollFd{static_cast<SOCKET>(fd), events, 0}; }
int Poll(PollFd* fds, unsigned count, int ms) { return ::WSAPoll(fds, count, ms); }
int Error() { return ::WSAGetLastError(); }
// The last call failed only for now: try again after a poll.
bool Transient() { return Error() == WSAEWOULDBLOCK || Error() == WSAEINTR; }
bool Interrupted() { return Error() == WSAEINTR; }
bool OutOfDescriptors() { return Error() == WSAEMFILE || Error() == WSAENOBUFS; }
long Recv(int fd, char* buf, size_t size) {
    return ::recv(static_cast<SOCKET>(fd), buf, static_cast<int>(std::min<size_t>(size, INT_MAX)),
                  0);
}
long Send(int fd, const char* data, size_t size) {
    return ::send(static_cast<SOCKET>(fd), data, static_cast<int>(std::min<size_t>(size, INT_MAX)),
                  0);
}
void Close(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
void ShutdownWrite(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_SEND); }
void ShutdownBoth(int fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }
// Not inherited by child processes (kzget runs in one), never blocking.
int Prepare(SOCKET s) {
    if (s == INVALID_SOCKET) return -1;
    u_long nonBlocking = 1;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    return static_cast<int>(s);
}
int OpenTcp() {
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started ? Prepare(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) : -1;
}
int OpenListener() { return OpenTcp(); }
int Accept(int listenFd) {
    return Prepare(::accept(static_cast<SOCKET>(listenFd), nullptr, nullptr));
}
// The stop signal: a loopback UDP socket that sends itself one datagram,
// which nobody reads, so it stays readable once stopping.
int OpenWake() {
    int fd = Prepare(::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP));
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Close(fd);
        return -1;
    }
    return fd;
}
void Wake(int fd) { ::send(static_cast<SOCKET>(fd), "!", 1, 0); }
void SetOption(int fd, int level, int name, const void* value, int size) {
    ::setsockopt(static_cast<SOCKET>(fd), level, name, static_cast<const char*>(value), size);
}
#else
using PollFd = pollfd;
PollFd Watch(int fd, short events) { return PollFd{fd, events, 0}; }
int Poll(PollFd* fds, unsigned count, int ms) { return ::poll(fds, count, ms); }
int Error() { return errno; }
bool Transient() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }
bool Interrupted() { return errno == EINTR; }
bool OutOfDescriptors() {
    return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
}
long Recv(int fd, char* buf, size_t size) { return ::recv(fd, buf, size, MSG_DONTWAIT); }
long Send(int fd, const char* data, size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}
void Close(int fd) { ::close(fd); }
void ShutdownWrite(int fd) { ::shutdown(fd, SHUT_WR); }
void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }
int OpenTcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
// With SO_REUSEADDR (on Windows that option would let another socket take the port).
int OpenListener() {
    int fd = OpenTcp();
    int one = 1;
    if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return fd;
}
int Accept(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }
// An eventfd, readable once stopping.
int OpenWake() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
void Wake(int fd) {
    uint64_t one = 1;
    ssize_t ignored = ::write(fd, &one, sizeof one);
    (void)ignored;
}
void SetOption(int fd, int level, int name, const void* value, int size) {
    ::setsockopt(fd, level, name, value, static_cast<socklen_t>(size));
}
#endif
}  // namespace sock

using Clock = std::chrono::steady_clock;

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (EqualsNoCase(hay.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

[[noreturn]] void Fatal(const char* what) {
    std::fprintf(stderr, "ScriptedServer: %s failed: error %d\n", what, sock::Error());
    std::abort();
}

// Binds fd to a free port of 127.0.0.1 and returns the port.
uint16_t BindLoopback(int fd) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fatal("bind");
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) Fatal("getsockname");
    return ntohs(addr.sin_port);
}

std::string LoopbackUrl(uint16_t port, std::string_view path) {
    std::string u = "http://127.0.0.1:" + std::to_string(port);
    if (path.empty() || path.front() != '/') u += '/';
    u += path;
    return u;
}

// Framing of one request as read from its head.
struct BodyFraming {
    bool chunked = false;
    uint64_t length = 0;
    bool valid = true;
};

BodyFraming FramingOf(std::string_view head) {
    BodyFraming framing;
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string_view::npos) end = head.size();
        std::string_view line = head.substr(start, end - start);
        size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view name = Trim(line.substr(0, colon));
            std::string_view value = Trim(line.substr(colon + 1));
            if (EqualsNoCase(name, "Transfer-Encoding") && ContainsNoCase(value, "chunked")) {
                framing.chunked = true;
            } else if (EqualsNoCase(name, "Content-Length")) {
                if (value.empty()) framing.valid = false;
                uint64_t n = 0;
                for (char c : value) {
                    if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
                        framing.valid = false;
                        break;
                    }
                    n = n * 10 + static_cast<uint64_t>(c - '0');
                }
                framing.length = n;
            }
        }
        pos = end;
    }
    return framing;
}

// Parses a chunk-size line ("1a;ext=x"); false when it is not hex.
bool ParseChunkSize(std::string_view line, uint64_t& size) {
    size_t semi = line.find(';');
    if (semi != std::string_view::npos) line = line.substr(0, semi);
    line = Trim(line);
    if (line.empty() || line.size() > 15) return false;
    size = 0;
    for (char c : line) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        size = size * 16 + static_cast<uint64_t>(digit);
    }
    return true;
}

// Incremental chunked-body scanner over a growing buffer: Step returns
// 1 at the end of the body (end set), 0 when it needs more bytes, -1 on bad framing.
struct ChunkScanner {
    enum State { kSize, kData, kTrailer } state = kSize;
    size_t pos;
    uint64_t remaining = 0;
    explicit ChunkScanner(size_t start) : pos(start) {}

    int Step(std::string_view buf, size_t& end) {
        for (;;) {
            if (state == kData) {
                if (buf.size() - pos < remaining + 2) return 0;
                pos += static_cast<size_t>(remaining);  // less than the buffer's size
                if (buf.substr(pos, 2) != "\r\n") return -1;
                pos += 2;
                state = kSize;
                continue;
            }
            size_t eol = buf.find("\r\n", pos);
            if (eol == std::string_view::npos) return 0;
            std::string_view line = buf.substr(pos, eol - pos);
            pos = eol + 2;
            if (state == kTrailer) {
                if (line.empty()) {
                    end = pos;
                    return 1;
                }
                continue;
            }
            uint64_t size = 0;
            if (!ParseChunkSize(line, size)) return -1;
            if (size == 0) {
                state = kTrailer;
            } else {
                remaining = size;
                state = kData;
            }
        }
    }
};

}  // namespace

// ---- Connection ---------------------------------------------------------

Connection::Connection(ScriptedServer* server, int fd, size_t index)
    : m_server(server), m_fd(fd), m_index(index) {}

Connection::~Connection() {
    if (m_fd >= 0) CloseSocket(false);
}

bool Connection::stopping() const { return m_server->m_stopping.load(); }

bool Connection::closed() const { return m_fd < 0; }

int Connection::WaitFor(short events, Clock::time_point deadline) {
    for (;;) {
        if (m_fd < 0 || stopping()) return -1;
        auto left = std::chrono::ceil<Millis>(deadline - Clock::now());
        if (left.count() < 0) left = Millis(0);
        sock::PollFd fds[2] = {sock::Watch(m_fd, events), sock::Watch(m_server->m_wakeFd, POLLIN)};
        int ms = static_cast<int>(std::min<long long>(left.count(), 1000 * 1000));
        int rc = sock::Poll(fds, 2, ms);
        if (rc < 0) {
            if (sock::Interrupted()) continue;
            return -1;
        }
        if (fds[1].revents) return -1;
        if (fds[0].revents) return 1;
        if (Clock::now() >= deadline) return 0;
    }
}

bool Connection::Fill(Clock::time_point deadline) {
    char buf[65536];
    for (;;) {
        int w = WaitFor(POLLIN, deadline);
        if (w <= 0) return false;
        long n = sock::Recv(m_fd, buf, sizeof buf);
        if (n > 0) {
            m_input.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n == 0) return false;
        if (!sock::Transient()) return false;
    }
}

bool Connection::ReadRequest(std::string& out, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    out.clear();
    // Stray CR LF between requests is tolerated, as servers do.
    auto skipBlankLines = [this] {
        while (m_input.size() >= 2 && m_input.compare(0, 2, "\r\n") == 0) m_input.erase(0, 2);
    };
    skipBlankLines();
    size_t headEnd;
    while ((headEnd = m_input.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(deadline)) {
            out = m_input;
            return false;
        }
        skipBlankLines();
    }
    headEnd += 4;
    BodyFraming framing = FramingOf(std::string_view(m_input).substr(0, headEnd));
    if (!framing.valid) {
        out = m_input;
        return false;
    }
    size_t total = headEnd;
    if (framing.chunked) {
        ChunkScanner scanner(headEnd);
        for (;;) {
            int r = scanner.Step(m_input, total);
            if (r == 1) break;
            if (r < 0 || !Fill(deadline)) {
                out = m_input;
                return false;
            }
        }
    } else {
        while (m_input.size() - headEnd < framing.length) {
            if (!Fill(deadline)) {
                out = m_input;
                return false;
            }
        }
        total = headEnd + static_cast<size_t>(framing.length);
    }
    out = m_input.substr(0, total);
    m_input.erase(0, total);
    m_server->Record(out);
    return true;
}

bool Connection::ReadSome(std::string& out, Millis timeout) {
    if (m_input.empty() && !Fill(Clock::now() + timeout)) return false;
    out += m_input;
    m_input.clear();
    return true;
}

bool Connection::Write(std::string_view bytes, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!bytes.empty()) {
        if (m_fd < 0 || stopping()) return false;
        long n = sock::Send(m_fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && sock::Transient()) {
            if (WaitFor(POLLOUT, deadline) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

bool Connection::WriteChunked(const std::vector<std::string>& chunks, Millis timeout) {
    return Write(ChunkedBody(chunks), timeout);
}

void Connection::Close() { CloseSocket(false); }

void Connection::Reset() { CloseSocket(true); }

void Connection::CloseSocket(bool reset) {
    std::lock_guard<std::mutex> lock(m_server->m_mutex);
    if (m_fd < 0) return;
    if (reset) {
        linger lg{1, 0};
        sock::SetOption(m_fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    } else {
        sock::ShutdownWrite(m_fd);
        // Unread input would turn close() into a reset that can destroy the
        // response still in flight; drop what has already arrived.
        char buf[65536];
        while (sock::Recv(m_fd, buf, sizeof buf) > 0) {
        }
    }
    sock::Close(m_fd);
    m_fd = -1;
}

bool Connection::Delay(Millis duration) {
    sock::PollFd fd = sock::Watch(m_server->m_wakeFd, POLLIN);
    const auto deadline = Clock::now() + duration;
    for (;;) {
        if (stopping()) return false;
        auto now = Clock::now();
        if (now >= deadline) return true;
        // Rounded up: a pause never ends early.
        auto left = std::chrono::ceil<Millis>(deadline - now);
        int rc = sock::Poll(&fd, 1,
                            static_cast<int>(std::min<long long>(left.count(), 1000 * 1000)));
        if (rc > 0) return false;
    }
}

bool Connection::Silence(Millis bound) {
    const auto deadline = Clock::now() + bound;
    m_input.clear();
    char buf[65536];
    for (;;) {
        int w = WaitFor(POLLIN, deadline);
        if (w <= 0) return false;
        long n = sock::Recv(m_fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && !sock::Transient()) return true;
    }
}

// ---- RefusedPort ---------------------------------------------------------

RefusedPort::RefusedPort() {
    // Without SO_REUSEADDR: no other socket, of this process or another, can
    // bind the port while this one holds it.
    m_fd = sock::OpenTcp();
    if (m_fd < 0) Fatal("socket");
    m_port = BindLoopback(m_fd);
}

RefusedPort::~RefusedPort() { sock::Close(m_fd); }

std::string RefusedPort::url(std::string_view path) const { return LoopbackUrl(m_port, path); }

uint16_t ClosedPort() {
    static const RefusedPort s_port;
    return s_port.port();
}

// ---- ScriptedServer -----------------------------------------------------

ScriptedServer::ScriptedServer(Handler handler) : m_handler(std::move(handler)) {
    m_listenFd = sock::OpenListener();
    if (m_listenFd < 0) Fatal("socket");
    m_port = BindLoopback(m_listenFd);
    if (::listen(m_listenFd, SOMAXCONN) != 0) Fatal("listen");
    m_wakeFd = sock::OpenWake();
    if (m_wakeFd < 0) Fatal("wake-up descriptor");
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

ScriptedServer::~ScriptedServer() { Stop(); }

std::string ScriptedServer::url(std::string_view path) const { return LoopbackUrl(m_port, path); }

void ScriptedServer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

void ScriptedServer::AcceptLoop() {
    for (;;) {
        sock::PollFd fds[2] = {sock::Watch(m_listenFd, POLLIN), sock::Watch(m_wakeFd, POLLIN)};
        int rc = sock::Poll(fds, 2, -1);
        if (rc < 0) {
            if (sock::Interrupted()) continue;
            return;
        }
        if (fds[1].revents || m_stopping.load()) return;
        int fd = sock::Accept(m_listenFd);
        if (fd < 0) {
            if (sock::OutOfDescriptors()) {
                // Out of descriptors: give running handlers a moment to close theirs.
                sock::PollFd wake = sock::Watch(m_wakeFd, POLLIN);
                sock::Poll(&wake, 1, 10);
            }
            continue;
        }
        int one = 1;
        sock::SetOption(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

        std::list<Worker> finished;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Reap handlers that have returned so long runs keep few threads.
            for (auto it = m_workers.begin(); it != m_workers.end();) {
                auto next = std::next(it);
                if (it->done) finished.splice(finished.end(), m_workers, it);
                it = next;
            }
            size_t index = m_connections++;
            m_workers.emplace_back();
            Worker* worker = &m_workers.back();
            worker->thread = std::thread(
                [this, worker, fd, index] { RunConnection(worker, fd, index); });
        }
        m_changed.notify_all();
        for (Worker& w : finished) w.thread.join();
    }
}

void ScriptedServer::RunConnection(Worker* worker, int fd, size_t index) {
    Handler handler;
    {
        Connection conn(this, fd, index);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            handler = m_handler;
            m_live.push_back(&conn);
        }
        if (handler) {
            try {
                handler(conn);
            } catch (...) {
                std::fprintf(stderr, "ScriptedServer: handler of connection %zu threw\n", index);
            }
        }
        conn.Close();
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = m_live.begin(); it != m_live.end(); ++it) {
            if (*it == &conn) {
                m_live.erase(it);
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_finished;
        worker->done = true;
    }
    m_changed.notify_all();
}

void ScriptedServer::Record(std::string request) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(std::move(request));
    }
    m_changed.notify_all();
}

bool ScriptedServer::WaitCount(const size_t& count, size_t n, Millis timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return count >= n; });
}

bool ScriptedServer::WaitForRequests(size_t n, Millis timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

bool ScriptedServer::WaitForConnections(size_t n, Millis timeout) {
    return WaitCount(m_connections, n, timeout);
}

bool ScriptedServer::WaitForFinishedConnections(size_t n, Millis timeout) {
    return WaitCount(m_finished, n, timeout);
}

size_t ScriptedServer::request_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

size_t ScriptedServer::connection_count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

std::vector<std::string> ScriptedServer::requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::string ScriptedServer::request(size_t i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_requests.size() ? m_requests[i] : std::string();
}

void ScriptedServer::Stop() {
    std::call_once(m_stopOnce, [this] {
        m_stopping.store(true);
        sock::Wake(m_wakeFd);
        if (m_acceptor.joinable()) m_acceptor.join();
        sock::Close(m_listenFd);
        std::list<Worker> workers;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (Connection* c : m_live) {
                if (c->m_fd >= 0) sock::ShutdownBoth(c->m_fd);
            }
            workers.splice(workers.end(), m_workers);
        }
        for (Worker& w : workers) {
            if (w.thread.joinable()) w.thread.join();
        }
        sock::Close(m_wakeFd);
        m_changed.notify_all();
    });
}

// ---- Building responses -------------------------------------------------

std::string RawResponse(int status, std::string_view reason, const Headers& headers,
                        std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out.append(reason);
    out += "\r\n";
    for (const auto& h : headers) out += h.first + ": " + h.second + "\r\n";
    out += "\r\n";
    out.append(body);
    return out;
}

std::string Response(int status, std::string_view reason, const Headers& headers,
                     std::string_view body) {
    Headers all = headers;
    bool framed = false;
    for (const auto& h : headers) {
        if (EqualsNoCase(h.first, "Content-Length") || EqualsNoCase(h.first, "Transfer-Encoding")) {
            framed = true;
        }
    }
    if (!framed) all.emplace_back("Content-Length", std::to_string(body.size()));
    return RawResponse(status, reason, all, body);
}

std::string ChunkedBody(const std::vector<std::string>& chunks, const Headers& trailers) {
    std::string out;
    char size[32];
    for (const auto& c : chunks) {
        if (c.empty()) continue;
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        out += size;
        out += c;
        out += "\r\n";
    }
    out += "0\r\n";
    for (const auto& t : trailers) out += t.first + ": " + t.second + "\r\n";
    out += "\r\n";
    return out;
}

std::string ChunkedResponse(int status, std::string_view reason, const Headers& headers,
                            const std::vector<std::string>& chunks) {
    Headers all = headers;
    all.emplace_back("Transfer-Encoding", "chunked");
    return RawResponse(status, reason, all, ChunkedBody(chunks));
}

// ---- Canned handlers ----------------------------------------------------

Handler FixedResponse(std::string bytes) {
    return [bytes = std::move(bytes)](Connection& c) {
        std::string request;
        if (c.ReadRequest(request)) c.Write(bytes);
    };
}

Handler KeepAliveResponses(std::string bytes) {
    return [bytes = std::move(bytes)](Connection& c) {
        std::string request;
        while (c.ReadRequest(request, 60s)) {
            if (!c.Write(bytes)) return;
        }
    };
}

Handler EchoBody() {
    return [](Connection& c) {
        std::string request;
        while (c.ReadRequest(request, 60s)) {
            std::string reply = Response(200, "OK", {{"Content-Type", "application/octet-stream"}},
                                         RequestBody(request));
            if (!c.Write(reply)) return;
        }
    };
}

Handler CountAndClose() {
    return [](Connection& c) { c.Close(); };
}

// ---- Reading recorded requests -----------------------------------------

std::string RequestLine(std::string_view raw) {
    size_t eol = raw.find("\r\n");
    return std::string(raw.substr(0, eol));
}

std::string RequestHead(std::string_view raw) {
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return std::string(raw);
    return std::string(raw.substr(0, end + 2));
}

std::vector<std::string> HeaderLines(std::string_view raw) {
    std::vector<std::string> lines;
    std::string head = RequestHead(raw);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos) end = head.size();
        lines.push_back(head.substr(start, end - start));
        pos = end;
    }
    return lines;
}

std::optional<std::string> HeaderValue(std::string_view raw, std::string_view name) {
    for (const std::string& line : HeaderLines(raw)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (EqualsNoCase(Trim(std::string_view(line).substr(0, colon)), name)) {
            return std::string(Trim(std::string_view(line).substr(colon + 1)));
        }
    }
    return std::nullopt;
}

std::string RequestBody(std::string_view raw) {
    size_t end = raw.find("\r\n\r\n");
    if (end == std::string_view::npos) return {};
    size_t start = end + 4;
    if (!FramingOf(raw.substr(0, start)).chunked) return std::string(raw.substr(start));
    // De-chunk; a malformed body yields what was decoded before the fault.
    std::string body;
    size_t pos = start;
    for (;;) {
        size_t eol = raw.find("\r\n", pos);
        if (eol == std::string_view::npos) break;
        uint64_t size = 0;
        if (!ParseChunkSize(raw.substr(pos, eol - pos), size) || size == 0) break;
        pos = eol + 2;
        if (raw.size() - pos < size) break;
        body.append(raw.substr(pos, static_cast<size_t>(size)));
        pos += static_cast<size_t>(size) + 2;
        if (pos > raw.size()) break;
    }
    return body;
}

}  // namespace kztest
