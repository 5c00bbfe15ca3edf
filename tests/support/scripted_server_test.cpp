// The scripted server, checked from plain sockets.
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

namespace kztest {
namespace {

using Clock = std::chrono::steady_clock;

// A blocking loopback client with bounded reads.
class RawClient {
public:
    explicit RawClient(uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawClient() { CloseNow(); }
    bool connected() const { return m_connected; }

    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    // Reads until `want` bytes are in, EOF, an error or the bound.
    // error: 0 for EOF or enough bytes, errno on failure, ETIMEDOUT on the bound.
    std::string Read(size_t want, int& error, Millis bound = 5s) {
        std::string out;
        error = 0;
        const auto deadline = Clock::now() + bound;
        char buf[65536];
        while (out.size() < want) {
            auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
            if (left <= 0) {
                error = ETIMEDOUT;
                break;
            }
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) == 0) continue;
            ssize_t n = ::recv(m_fd, buf, std::min(sizeof buf, want - out.size()), 0);
            if (n == 0) break;
            if (n < 0) {
                error = errno;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    // Everything up to EOF.
    std::string ReadAll(int& error, Millis bound = 5s) { return Read(SIZE_MAX, error, bound); }

    void CloseNow() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

const std::string kGet = "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

TEST(ScriptedServerTest, UrlNamesLoopbackAndPort) {
    ScriptedServer server(CountAndClose());
    ASSERT_NE(server.port(), 0);
    std::string base = "http://127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ(server.url("/x?y=1"), base + "/x?y=1");
    EXPECT_EQ(server.url("x"), base + "/x");
    EXPECT_EQ(server.url(), base + "/");
}

TEST(ScriptedServerTest, ResponseBuildersGiveExactBytes) {
    struct Case {
        const char* name;
        std::string built;
        std::string expected;
    } cases[] = {
        {"plain", Response(200, "OK", {{"Content-Type", "text/plain"}}, "hello"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
        {"empty body", Response(204, "No Content"),
         "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
        {"own length kept", Response(200, "OK", {{"content-length", "10"}}, "abc"),
         "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc"},
        {"binary body", Response(200, "OK", {}, std::string("a\0b", 3)),
         std::string("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n") + std::string("a\0b", 3)},
        {"raw", RawResponse(404, "Not Found", {{"X", "1"}}, "zz"),
         "HTTP/1.1 404 Not Found\r\nX: 1\r\n\r\nzz"},
        {"chunked body", ChunkedBody({"hello", "", std::string(26, 'x')}, {{"T", "v"}}),
         "5\r\nhello\r\n1a\r\n" + std::string(26, 'x') + "\r\n0\r\nT: v\r\n\r\n"},
        {"chunked response", ChunkedResponse(200, "OK", {{"A", "b"}}, {"ab"}),
         "HTTP/1.1 200 OK\r\nA: b\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(ScriptedServerTest, FixedResponseSendsExactBytesAndCloses) {
    const std::string reply = Response(200, "OK", {{"X-Test", "1"}}, "body");
    ScriptedServer server(FixedResponse(reply));
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(kGet));
    int error = 0;
    EXPECT_EQ(client.ReadAll(error), reply);
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ(server.request(0), kGet);
    EXPECT_EQ(server.connection_count(), 1u);
}

TEST(ScriptedServerTest, RecordsWholeRequestsWhateverTheFraming) {
    struct Case {
        const char* name;
        std::string wire;
        std::string body;
    } cases[] = {
        {"no body", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
        {"content length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab\0cd", ""},
        {"length any case", "PUT / HTTP/1.1\r\ncontent-length:  3 \r\n\r\nxyz", "xyz"},
        {"chunked",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;e=1\r\nde\r\n0\r\n\r\n",
         "abcde"},
        {"chunked trailers",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\nX: y\r\n\r\n",
         "0123456789"},
    };
    cases[1].wire = std::string("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab\0cd", 43);
    cases[1].body = std::string("ab\0cd", 5);
    for (const Case& c : cases) {
        ScriptedServer server(KeepAliveResponses(Response(200, "OK")));
        RawClient client(server.port());
        ASSERT_TRUE(client.connected()) << c.name;
        // Sent in pieces so the reader has to join them.
        for (size_t i = 0; i < c.wire.size(); i += 7) ASSERT_TRUE(client.Send(c.wire.substr(i, 7)));
        ASSERT_TRUE(server.WaitForRequests(1)) << c.name;
        EXPECT_EQ(server.request(0), c.wire) << c.name;
        EXPECT_EQ(RequestBody(server.request(0)), c.body) << c.name;
    }
}

TEST(ScriptedServerTest, KeepAliveAnswersEachRequestOnOneConnection) {
    const std::string reply = Response(200, "OK", {}, "r");
    ScriptedServer server(KeepAliveResponses(reply));
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    int error = 0;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(client.Send(kGet));
        EXPECT_EQ(client.Read(reply.size(), error), reply) << "request " << i;
        EXPECT_EQ(error, 0);
    }
    // Two pipelined requests in one segment get two answers.
    ASSERT_TRUE(client.Send(kGet + kGet));
    EXPECT_EQ(client.Read(2 * reply.size(), error), reply + reply);
    ASSERT_TRUE(server.WaitForRequests(5));
    EXPECT_EQ(server.connection_count(), 1u);
    for (const std::string& r : server.requests()) EXPECT_EQ(r, kGet);
}

TEST(ScriptedServerTest, EchoReturnsRequestBody) {
    ScriptedServer server(EchoBody());
    RawClient client(server.port());
    ASSERT_TRUE(client.connected());
    const std::string body("x\0y\r\n\r\nz", 8);
    ASSERT_TRUE(client.Send("POST /e HTTP/1.1\r\nContent-Length: 8\r\n\r\n" + body));
    const std::string expected = Response(200, "OK", {{"Content-Type", "application/octet-stream"}},
                                          body);
    int error = 0;
    EXPECT_EQ(client.Read(expected.size(), error), expected);
    ASSERT_TRUE(
        client.Send("POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n"));
    const std::string second = Response(200, "OK", {{"Content-Type", "application/octet-stream"}},
                                        "hi");
    EXPECT_EQ(client.Read(second.size(), error), second);
}

TEST(ScriptedServerTest, WriteChunkedFramesTheBody) {
    ScriptedServer server([](Connection& c) {
        std::string request;
        if (!c.ReadRequest(request)) return;
        c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        c.WriteChunked({"abc", std::string(300, 'q')});
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(kGet));
    int error = 0;
    EXPECT_EQ(client.ReadAll(error),
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n12c\r\n" +
                  std::string(300, 'q') + "\r\n0\r\n\r\n");
}

TEST(ScriptedServerTest, ResetAbortsTheConnection) {
    ScriptedServer server([](Connection& c) {
        std::string request;
        if (c.ReadRequest(request)) c.Reset();
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(kGet));
    int error = 0;
    EXPECT_EQ(client.ReadAll(error), "");
    EXPECT_EQ(error, ECONNRESET);
}

TEST(ScriptedServerTest, CloseAfterPartialBodyEndsCleanly) {
    ScriptedServer server([](Connection& c) {
        std::string request;
        if (!c.ReadRequest(request)) return;
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        c.Close();
        EXPECT_TRUE(c.closed());
        EXPECT_FALSE(c.Write("more"));
    });
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(kGet));
    int error = 0;
    EXPECT_EQ(client.ReadAll(error), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    EXPECT_EQ(error, 0);
}

TEST(ScriptedServerTest, CountAndCloseCountsConnections) {
    ScriptedServer server(CountAndClose());
    for (int i = 0; i < 4; ++i) {
        RawClient client(server.port());
        ASSERT_TRUE(client.connected());
        int error = 0;
        EXPECT_EQ(client.ReadAll(error), "") << "connection " << i;
    }
    EXPECT_TRUE(server.WaitForConnections(4));
    EXPECT_TRUE(server.WaitForFinishedConnections(4));
    EXPECT_EQ(server.connection_count(), 4u);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(server.WaitForConnections(5, 50ms));
}

TEST(ScriptedServerTest, ConnectionsHaveAcceptOrderIndexes) {
    std::promise<size_t> first, second;
    ScriptedServer server(
        [&](Connection& c) { (c.index() == 0 ? first : second).set_value(c.index()); });
    RawClient a(server.port());
    ASSERT_TRUE(server.WaitForConnections(1));
    RawClient b(server.port());
    auto f = first.get_future(), s = second.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(s.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0u);
    EXPECT_EQ(s.get(), 1u);
}

TEST(ScriptedServerTest, ReadRequestFailsOnTimeoutEofAndBadLength) {
    struct Case {
        const char* name;
        std::string send;
        bool closeAfter;
    } cases[] = {
        {"nothing sent, time-out", "", false},
        {"half a head then EOF", "GET / HTTP/1.1\r\nHo", true},
        {"short body then EOF", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", true},
        {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false},
        {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
    };
    for (const Case& c : cases) {
        std::promise<std::pair<bool, std::string>> result;
        ScriptedServer server([&](Connection& conn) {
            std::string request;
            bool ok = conn.ReadRequest(request, 300ms);
            result.set_value({ok, request});
        });
        RawClient client(server.port());
        ASSERT_TRUE(client.Send(c.send)) << c.name;
        if (c.closeAfter) client.CloseNow();
        auto f = result.get_future();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << c.name;
        auto [ok, partial] = f.get();
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(partial, c.send) << c.name;
        EXPECT_EQ(server.request_count(), 0u) << c.name;
    }
}

TEST(ScriptedServerTest, DelayHoldsTheResponseBack) {
    const std::string reply = Response(200, "OK");
    ScriptedServer server([&](Connection& c) {
        std::string request;
        if (c.ReadRequest(request) && c.Delay(200ms)) c.Write(reply);
    });
    RawClient client(server.port());
    auto start = Clock::now();
    ASSERT_TRUE(client.Send(kGet));
    int error = 0;
    EXPECT_EQ(client.ReadAll(error), reply);
    EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(ScriptedServerTest, SilenceEndsWhenClientLeavesOrBoundPasses) {
    std::promise<bool> left, bounded;
    ScriptedServer server([&](Connection& c) {
        if (c.index() == 0)
            left.set_value(c.Silence(60s));
        else
            bounded.set_value(c.Silence(100ms));
    });
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.Send("ignored bytes"));
        ASSERT_TRUE(server.WaitForConnections(1));
    }
    auto l = left.get_future();
    ASSERT_EQ(l.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(l.get());

    RawClient stays(server.port());
    auto b = bounded.get_future();
    ASSERT_EQ(b.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(b.get());
}

// The destructor must return promptly whatever the handler is waiting in.
TEST(ScriptedServerTest, ShutdownUnblocksHandlers) {
    struct Case {
        const char* name;
        Handler handler;
    } cases[] = {
        {"silence", [](Connection& c) { c.Silence(600s); }},
        {"read",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r, 600s);
         }},
        {"delay", [](Connection& c) { c.Delay(600s); }},
        {"write to a client that does not read",
         [](Connection& c) { c.Write(std::string(64 << 20, 'w'), 600s); }},
    };
    for (Case& c : cases) {
        auto server = std::make_unique<ScriptedServer>(std::move(c.handler));
        RawClient client(server->port());
        ASSERT_TRUE(server->WaitForConnections(1)) << c.name;
        auto done = std::async(std::launch::async, [&] { server.reset(); });
        EXPECT_EQ(done.wait_for(10s), std::future_status::ready) << c.name;
        done.wait();
    }
}

TEST(ScriptedServerTest, StoppedServerRefusesConnections) {
    ScriptedServer server(CountAndClose());
    uint16_t port = server.port();
    server.Stop();
    server.Stop();
    RawClient client(port);
    EXPECT_FALSE(client.connected());
}

TEST(ScriptedServerTest, SetHandlerAppliesToLaterConnections) {
    ScriptedServer server(FixedResponse(Response(200, "OK", {}, "one")));
    int error = 0;
    {
        RawClient client(server.port());
        ASSERT_TRUE(client.Send(kGet));
        EXPECT_EQ(client.ReadAll(error), Response(200, "OK", {}, "one"));
    }
    server.SetHandler(FixedResponse(Response(500, "Oops", {}, "two")));
    RawClient client(server.port());
    ASSERT_TRUE(client.Send(kGet));
    EXPECT_EQ(client.ReadAll(error), Response(500, "Oops", {}, "two"));
}

TEST(ScriptedServerTest, ManyConcurrentConnections) {
    const std::string reply = Response(200, "OK", {}, "k");
    ScriptedServer server(KeepAliveResponses(reply));
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 200; ++i) {
        clients.push_back(std::make_unique<RawClient>(server.port()));
        ASSERT_TRUE(clients.back()->Send(kGet)) << i;
    }
    int error = 0;
    for (auto& c : clients) EXPECT_EQ(c->Read(reply.size(), error), reply);
    EXPECT_TRUE(server.WaitForRequests(200));
    EXPECT_EQ(server.connection_count(), 200u);
}

TEST(ScriptedServerTest, RequestReadersParseHeadLinesAndValues) {
    const std::string raw =
        "POST /p?q HTTP/1.1\r\nHost: h:1\r\nX-Mixed:  v a l \r\nEmpty:\r\n\r\nB";
    EXPECT_EQ(RequestLine(raw), "POST /p?q HTTP/1.1");
    EXPECT_EQ(RequestHead(raw),
              "POST /p?q HTTP/1.1\r\nHost: h:1\r\nX-Mixed:  v a l \r\nEmpty:\r\n");
    EXPECT_EQ(HeaderLines(raw),
              (std::vector<std::string>{"Host: h:1", "X-Mixed:  v a l ", "Empty:"}));
    EXPECT_EQ(HeaderValue(raw, "x-mixed"), std::optional<std::string>("v a l"));
    EXPECT_EQ(HeaderValue(raw, "Empty"), std::optional<std::string>(""));
    EXPECT_EQ(HeaderValue(raw, "Missing"), std::nullopt);
    EXPECT_EQ(RequestBody(raw), "B");
}

}  // namespace
}  // namespace kztest
