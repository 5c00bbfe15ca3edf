// ScriptedServer: a loopback HTTP server whose behaviour each test scripts.
//
// The server listens on 127.0.0.1 on an ephemeral port. Every accepted
// connection runs the test's handler on a thread of its own; the handler sees
// raw request bytes and writes raw response bytes, so a test can send exactly
// what it wants: truncated bodies, resets, stalls, odd status lines.
//
// Threads: the constructor starts an accept thread; handlers run on per-
// connection threads. The destructor (or Stop) stops accepting, wakes every
// Connection wait, shuts the sockets down and joins all threads. A handler must
// therefore wait only through Connection calls (ReadRequest, Delay, Silence,
// Write), which all return false once the server stops; a handler blocked on
// something else of the test's keeps the destructor waiting.
//
// Every request read through ReadRequest is recorded, in arrival order, with
// its raw bytes (head and body as sent, chunk framing included).
//
// Typical use:
//   kztest::ScriptedServer server(kztest::FixedResponse(
//       kztest::Response(200, "OK", {{"Content-Type", "text/plain"}}, "hello")));
//   ... client requests server.url("/a") ...
//   ASSERT_TRUE(server.WaitForRequests(1));
//   EXPECT_EQ(kztest::RequestLine(server.request(0)), "GET /a HTTP/1.1");
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kztest {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

class ScriptedServer;

// One accepted connection, seen from the handler's thread. Only that thread
// calls its members. The socket closes gracefully when the handler returns
// (unless Close or Reset came first).
class Connection {
public:
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Reads one whole request: the head through the empty line, then a body of
    // Content-Length bytes or a chunked body through its last chunk and
    // trailers. Bytes after it stay buffered for the next call (pipelining).
    // The request is recorded on the server. False on EOF, error, time-out,
    // malformed framing or server stop; `out` then holds what was read of it.
    bool ReadRequest(std::string& out, Millis timeout = 5s);

    // Reads whatever arrives (at least one byte) into `out` (appended);
    // false on EOF, error, time-out or server stop.
    bool ReadSome(std::string& out, Millis timeout = 5s);

    // Sends all bytes; false when the peer is gone, the bound passes with the
    // peer not reading, or the server stops.
    bool Write(std::string_view bytes, Millis timeout = 30s);

    // Writes the chunks as a chunked body ("<hex>\r\n<data>\r\n" each, then
    // "0\r\n\r\n"); the caller has sent the head with Transfer-Encoding.
    bool WriteChunked(const std::vector<std::string>& chunks, Millis timeout = 30s);

    // Sends FIN after the pending output, drops unread input, closes.
    void Close();

    // Aborts the connection with a TCP RST (SO_LINGER 0, then close).
    void Reset();

    // Pauses the handler for `duration`, as a slow server would.
    // False when the server stopped during the pause.
    bool Delay(Millis duration);

    // Does nothing (discarding any input) until the client closes the
    // connection, `bound` passes or the server stops. True when the client
    // went away.
    bool Silence(Millis bound = 60s);

    // Accept order of this connection on its server, from 0.
    size_t index() const { return m_index; }
    // True once the server is stopping.
    bool stopping() const;
    // True after Close or Reset.
    bool closed() const;

private:
    friend class ScriptedServer;
    Connection(ScriptedServer* server, int fd, size_t index);

    // Waits until the socket is readable (events POLLIN) or writable (POLLOUT);
    // 1 ready, 0 time-out, -1 stop or error.
    int WaitFor(short events, std::chrono::steady_clock::time_point deadline);
    // Appends at least one received byte to m_input; false on EOF/err/time-out.
    bool Fill(std::chrono::steady_clock::time_point deadline);
    void CloseSocket(bool reset);

    ScriptedServer* m_server;  // outlives the connection
    int m_fd;                  // guarded by the server's mutex for close/shutdown
    size_t m_index;
    std::string m_input;  // received, not yet consumed
};

using Handler = std::function<void(Connection&)>;

class ScriptedServer {
public:
    // Starts listening and accepting; handler runs once per connection.
    // Aborts the test binary (with a message) if no socket can be opened.
    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" + path ("/" prepended when missing).
    std::string url(std::string_view path = "/") const;

    // Replaces the handler for connections accepted from now on.
    void SetHandler(Handler handler);

    // Bounded waits for the counts to reach n; true when they did.
    bool WaitForRequests(size_t n, Millis timeout = 5s);
    bool WaitForConnections(size_t n, Millis timeout = 5s);
    // Connections whose handler has returned.
    bool WaitForFinishedConnections(size_t n, Millis timeout = 5s);

    size_t request_count() const;
    size_t connection_count() const;
    // Copies of the recorded raw requests; request(i) is "" when i is out of range.
    std::vector<std::string> requests() const;
    std::string request(size_t i) const;

    // Stops accepting, wakes and shuts down every connection, joins all
    // threads. Idempotent; the destructor calls it.
    void Stop();

private:
    friend class Connection;
    struct Worker {
        std::thread thread;
        bool done = false;  // guarded by m_mutex
    };

    void AcceptLoop();
    void RunConnection(Worker* worker, int fd, size_t index);
    void Record(std::string request);
    bool WaitCount(const size_t& count, size_t n, Millis timeout);

    int m_listenFd = -1;
    int m_wakeFd = -1;  // eventfd, readable once stopping
    uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Handler m_handler;                    // guarded by m_mutex
    std::vector<std::string> m_requests;  // guarded by m_mutex
    size_t m_connections = 0;             // guarded by m_mutex
    size_t m_finished = 0;                // guarded by m_mutex
    std::list<Worker> m_workers;          // guarded by m_mutex
    std::vector<Connection*> m_live;      // guarded by m_mutex: sockets to shut down on Stop
    std::thread m_acceptor;
    std::once_flag m_stopOnce;
};

// A loopback port that refuses every connection for as long as the object
// lives: a socket is bound to it and never listens, so a connection attempt
// is reset at once, and no other server (of this test, or of another test
// process running meanwhile) can take the port. A stopped server's port is
// no such thing: any process may bind it again at once.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;

    uint16_t port() const { return m_port; }
    // "http://127.0.0.1:PORT" + path ("/" prepended when missing).
    std::string url(std::string_view path = "/") const;

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

// The port of a RefusedPort held until the process ends.
uint16_t ClosedPort();

// ---- Building responses -------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

// "HTTP/1.1 <status> <reason>\r\n", the headers in order ("Name: value\r\n"),
// "Content-Length: <body size>\r\n" unless the headers name Content-Length or
// Transfer-Encoding (any case), "\r\n", then the body.
std::string Response(int status, std::string_view reason, const Headers& headers = {},
                     std::string_view body = {});
// Exactly the given head lines and body, nothing added.
std::string RawResponse(int status, std::string_view reason, const Headers& headers,
                        std::string_view body);
// A chunked body: "<hex size>\r\n<data>\r\n" per chunk, "0\r\n", the trailer
// lines ("Name: value\r\n" each), "\r\n". Empty chunks are skipped.
std::string ChunkedBody(const std::vector<std::string>& chunks, const Headers& trailers = {});
// Response head with "Transfer-Encoding: chunked" after the headers, then ChunkedBody.
std::string ChunkedResponse(int status, std::string_view reason, const Headers& headers,
                            const std::vector<std::string>& chunks);

// ---- Canned handlers ----------------------------------------------------

// Reads one request, writes `bytes`, closes.
Handler FixedResponse(std::string bytes);
// Keep-alive: answers every request on the connection with `bytes` until
// the client closes.
Handler KeepAliveResponses(std::string bytes);
// Keep-alive: answers each request with 200 and its body (de-chunked),
// Content-Type application/octet-stream.
Handler EchoBody();
// Closes each connection at once without reading (the server counts it).
Handler CountAndClose();

// ---- Reading recorded requests -----------------------------------------

// "GET /a HTTP/1.1" (the first line without CR LF).
std::string RequestLine(std::string_view raw);
// The head through (not including) the empty line, each line ending CR LF.
std::string RequestHead(std::string_view raw);
// Header lines after the request line, without CR LF, in order.
std::vector<std::string> HeaderLines(std::string_view raw);
// The value (trimmed) of the first header of that name, any case; nullopt if absent.
std::optional<std::string> HeaderValue(std::string_view raw, std::string_view name);
// The body: bytes after the empty line, de-chunked when the head says chunked.
std::string RequestBody(std::string_view raw);

}  // namespace kztest
