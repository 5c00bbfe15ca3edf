// The asynchronous WinHTTP calls: callback order per flow, one completion per
// TRUE result, HANDLE_CLOSING last and once, cancellation on close, callbacks
// that block or run synchronous requests, many requests in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "platform/winhttp_body_buffer.h"
#include "platform/winhttp_internal.h"
#include "tests/platform/winhttp_drip.h"
#include "tests/common/process_stats.h"
#include "tests/platform/winhttp_test_util.h"
#include "tests/support/scripted_server.h"

using namespace kzwhtest;
using kztest::Connection;
using kztest::ScriptedServer;
using namespace std::chrono_literals;

namespace {


// What a flow does at each step.
enum class Policy { Normal, ReadOnly, BlockOnHeaders, SyncInHeaders };

// One asynchronous request and the record of its callbacks. The callback is
// the only writer until HANDLE_CLOSING; the test waits for that.
struct Probe {
    Policy policy = Policy::Normal;
    DWORD readSize = 8192;
    HINTERNET request = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::string trace;              // guarded
    std::string body;               // callback only
    bool closing = false;           // guarded
    bool operationPending = false;  // guarded: the last started call returned TRUE
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::atomic<int> trueReturns{0};
    std::atomic<int> completions{0};
    std::vector<char> buffer = std::vector<char>(65536);
    std::shared_future<void> release;  // BlockOnHeaders
    Exchange syncExchange;             // SyncInHeaders
    Outcome syncOutcome;

    void Note(const std::string& what, bool pending) {
        std::lock_guard<std::mutex> lock(mutex);
        trace += what;
        operationPending = pending;
        changed.notify_all();
    }
    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds bound = 15s) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, bound, condition);
    }
    bool WaitClosed(std::chrono::milliseconds bound = 15s) {
        return WaitFor([this] { return closing; }, bound);
    }
    // Starts the next call; a FALSE result ends the flow.
    void Start(BOOL result) {
        if (result) {
            std::lock_guard<std::mutex> lock(mutex);
            ++trueReturns;
            changed.notify_all();
        } else {
            Note("F", false);
            WinHttpCloseHandle(request);
        }
    }
};

void Callback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    Probe* p = reinterpret_cast<Probe*>(context);
    if (p == nullptr) return;
    if (p->inside.fetch_add(1) != 0) p->overlapped = true;
    if (status != WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) ++p->completions;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            p->Note("S", true);
            p->Start(WinHttpReceiveResponse(p->request, nullptr));
            break;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            p->Note("H", true);
            if (p->policy == Policy::BlockOnHeaders) p->release.wait();
            if (p->policy == Policy::SyncInHeaders) p->syncOutcome = RunSync(p->syncExchange);
            if (p->policy == Policy::ReadOnly)
                p->Start(WinHttpReadData(p->request, p->buffer.data(), p->readSize, nullptr));
            else
                p->Start(WinHttpQueryDataAvailable(p->request, nullptr));
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE: {
            const DWORD n = *static_cast<DWORD*>(info);
            p->Note(n ? "D" : "d", true);
            p->Start(WinHttpReadData(p->request, p->buffer.data(), p->readSize, nullptr));
            break;
        }
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            if (length == 0) {
                p->Note("r", false);
                WinHttpCloseHandle(p->request);
                break;
            }
            p->body.append(static_cast<char*>(info), length);
            p->Note("R", true);
            if (p->policy == Policy::ReadOnly)
                p->Start(WinHttpReadData(p->request, p->buffer.data(), p->readSize, nullptr));
            else
                p->Start(WinHttpQueryDataAvailable(p->request, nullptr));
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
            p->Note("E(" + std::to_string(result->dwResult) + "," +
                        std::to_string(result->dwError) + ")",
                    false);
            WinHttpCloseHandle(p->request);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
            p->inside.fetch_sub(1);
            std::lock_guard<std::mutex> lock(p->mutex);
            p->trace += "C";
            p->closing = true;
            p->changed.notify_all();
            return;  // the test may free the probe now
        }
        default: break;
    }
    p->inside.fetch_sub(1);
}

// An asynchronous session with the probe's callback.
struct AsyncSession {
    explicit AsyncSession(uint16_t port, const char* host = "127.0.0.1") {
        session = WinHttpOpen(u"kz-agent/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                              WINHTTP_FLAG_ASYNC);
        WinHttpSetStatusCallback(session, Callback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
        const std::u16string h = W(host);
        connect = WinHttpConnect(session, h.c_str(), port, 0);
    }
    ~AsyncSession() {
        WinHttpCloseHandle(connect);
        WinHttpCloseHandle(session);
    }
    // Opens and sends; false when the send failed at once.
    bool Send(Probe& p, const std::string& path = "/", int receiveTimeout = 5000) {
        const std::u16string object = W(path);
        p.request = WinHttpOpenRequest(connect, u"GET", object.c_str(), nullptr, nullptr, nullptr,
                                       0);
        if (!p.request) return false;
        WinHttpSetTimeouts(p.request, 5000, 5000, 5000, receiveTimeout);
        const BOOL ok = WinHttpSendRequest(p.request, nullptr, 0, nullptr, 0, 0,
                                           reinterpret_cast<DWORD_PTR>(&p));
        if (ok) ++p.trueReturns;
        return ok;
    }
    HINTERNET session = nullptr;
    HINTERNET connect = nullptr;
};

// The trace with every data step (D R pairs, or R in read-only flows) folded away.
std::string Shape(const std::string& trace) {
    return std::regex_replace(std::regex_replace(trace, std::regex("(DR)+"), ""), std::regex("R+"),
                              "");
}

void ExpectWellFormed(Probe& p) {
    EXPECT_FALSE(p.overlapped) << "callbacks of one request overlapped";
    EXPECT_EQ(p.trueReturns.load(), p.completions.load()) << p.trace;
    std::lock_guard<std::mutex> lock(p.mutex);
    EXPECT_EQ(std::count(p.trace.begin(), p.trace.end(), 'C'), 1) << p.trace;
    EXPECT_EQ(p.trace.back(), 'C') << p.trace;
}

struct FlowCase {
    const char* name;
    kztest::Handler handler;
    std::string shape;
    std::string body;
    int receiveTimeout = 5000;
};

// One request per case against its own server; each ends in its shape.
void RunFlows(const std::vector<FlowCase>& cases) {
    for (const FlowCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.handler);
        AsyncSession s(server.port());
        Probe p;
        ASSERT_TRUE(s.Send(p, "/", c.receiveTimeout)) << GetLastError();
        ASSERT_TRUE(p.WaitClosed()) << p.trace;
        EXPECT_EQ(Shape(p.trace), c.shape) << p.trace;
        EXPECT_EQ(p.body, c.body);
        ExpectWellFormed(p);
    }
}

TEST(WinHttpAsync, CallbackOrderPerFlow) {
    const std::vector<FlowCase> cases = {
        {"success", kztest::FixedResponse(kztest::Response(200, "OK", {}, "hello")), "SHdrC",
         "hello"},
        {"chunked success",
         kztest::FixedResponse(kztest::ChunkedResponse(200, "OK", {}, {"ab", "cd", "ef"})), "SHdrC",
         "abcdef"},
        {"empty body", kztest::FixedResponse("HTTP/1.1 204 No Content\r\n\r\n"), "SHdrC", ""},
        {"reset in the headers",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Write("HTTP/1.1 200");
             c.Reset();
         },
         "SE(1,12030)C", ""},
        {"silent server",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Silence(10s);
         },
         "SE(1,12002)C", "", 300},
        {"body cut short",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Write("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n0123456789");
             c.Close();
         },
         "SHE(2,12030)C", "0123456789"},
        {"malformed reply",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Write("garbage\r\n\r\n");
             c.Close();
         },
         "SE(1,12152)C", ""},
        {"malformed reply waiting before the request",
         [](Connection& c) {
             c.Write("garbage\r\n\r\n");
             std::string r;
             c.ReadRequest(r);
             c.Close();
         },
         "SE(1,12152)C", ""},
    };
    RunFlows(cases);
}

// The receive bound restarts whenever bytes arrive: a head dripping in a byte
// at a time never expires; a gap longer than the bound between whole lines does.
TEST(WinHttpAsync, ReceiveBoundFollowsArrivingBytes) {
    const std::vector<FlowCase> cases = {
        {"one byte at a time", ByteDripHead(), "SHdrC", "ok", kDripReceiveTimeoutMs},
        {"a gap between lines", LinesThenGapHead(), "SE(1,12002)C", "", kDripReceiveTimeoutMs},
    };
    RunFlows(cases);
}

TEST(WinHttpAsync, RefusedConnectionFailsTheSend) {
    AsyncSession s(kztest::ClosedPort());
    Probe p;
    ASSERT_TRUE(s.Send(p));
    ASSERT_TRUE(p.WaitClosed());
    EXPECT_EQ(p.trace, "E(5,12029)C");
    ExpectWellFormed(p);
}

TEST(WinHttpAsync, CloseDuringPendingReadCancelsItFirst) {
    ScriptedServer server([](Connection& c) {
        std::string r;
        c.ReadRequest(r);
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nab");
        c.Silence(20s);
    });
    AsyncSession s(server.port());
    Probe p;
    p.policy = Policy::ReadOnly;
    ASSERT_TRUE(s.Send(p, "/", 20000));
    // After "ab" arrived, the next read waits for bytes that never come.
    // (Send, receive, two reads: the second has returned TRUE and is pending.)
    ASSERT_TRUE(p.WaitFor([&p] { return p.trace == "SHR" && p.trueReturns == 4; })) << p.trace;
    EXPECT_TRUE(WinHttpCloseHandle(p.request));
    ASSERT_TRUE(p.WaitClosed());
    EXPECT_EQ(p.trace, "SHRE(3,12017)C");
    ExpectWellFormed(p);
}

// A read that waits for the network lends its buffer: the bytes that come
// go straight into it (counted by DirectBodyBytes), the rest of a delivery
// into the body buffer behind them, in order, never past the read's size.
TEST(WinHttpAsync, AWaitingReadTakesTheBytesStraightIntoItsBuffer) {
    constexpr size_t total = 3 * 65536 + 777;
    auto byteAt = [](size_t i) { return char(i % 250 + 1); };  // never 0
    for (const DWORD readSize : {1000u, 65536u}) {
        SCOPED_TRACE(readSize);
        std::atomic<bool> go{false};
        ScriptedServer server([&](Connection& c) {
            std::string r;
            c.ReadRequest(r);
            c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" +
                    std::string(1, byteAt(0)));
            // Until the client's next read waits (bounded by the server's stop).
            while (!go.load())
                if (!c.Delay(1ms)) return;
            const size_t pieces[] = {1, 7000, 100 * 1024, 65536 + 5};
            size_t sent = 1;
            for (size_t i = 0; sent < total; ++i) {
                std::string piece(std::min(pieces[i % 4], total - sent), '\0');
                for (size_t k = 0; k < piece.size(); ++k) piece[k] = byteAt(sent + k);
                if (!c.Write(piece)) return;
                sent += piece.size();
            }
            c.Close();
        });
        AsyncSession s(server.port());
        Probe p;
        p.policy = Policy::ReadOnly;
        p.readSize = readSize;
        p.buffer.assign(readSize + 1, '\0');
        ASSERT_TRUE(s.Send(p));
        // The first byte read, the second read pending on an empty buffer.
        ASSERT_TRUE(p.WaitFor([&p] { return p.trace == "SHR" && p.trueReturns == 4; })) << p.trace;
        const size_t directBefore = kzwinhttp::DirectBodyBytes();
        go = true;
        ASSERT_TRUE(p.WaitClosed());
        EXPECT_GT(kzwinhttp::DirectBodyBytes(), directBefore);
        ASSERT_EQ(p.body.size(), total);
        size_t firstBad = SIZE_MAX;
        for (size_t i = 0; i < total && firstBad == SIZE_MAX; ++i)
            if (p.body[i] != byteAt(i)) firstBad = i;
        EXPECT_EQ(firstBad, SIZE_MAX);
        EXPECT_EQ(p.buffer[readSize], '\0') << "written past the read's size";
        ExpectWellFormed(p);
    }
}

TEST(WinHttpAsync, SessionCloseCancelsRequestsInFlight) {
    ScriptedServer server([](Connection& c) {
        std::string r;
        while (c.ReadRequest(r)) c.Silence(20s);
    });
    std::vector<std::unique_ptr<Probe>> probes(20);
    auto s = std::make_unique<AsyncSession>(server.port());
    for (auto& p : probes) {
        p = std::make_unique<Probe>();
        ASSERT_TRUE(s->Send(*p, "/", 20000));
    }
    for (auto& p : probes)
        // The callback's receive has returned TRUE and is pending.
        ASSERT_TRUE(p->WaitFor([&p] { return p->trace == "S" && p->trueReturns == 2; }))
            << p->trace;
    EXPECT_TRUE(WinHttpCloseHandle(s->session));
    for (auto& p : probes) {
        ASSERT_TRUE(p->WaitClosed()) << p->trace;
        EXPECT_EQ(p->trace, "SE(1,12017)C");
        ExpectWellFormed(*p);
    }
    s->session = nullptr;
}

// After a run of short replies, new requests fill one engine with a few
// before the next engine gets any: neither all eight in flight on one engine
// thread, nor spread one by one over every engine.
TEST(WinHttpAsync, ShortTransfersGoToOneEngineAFewAtATime) {
    ScriptedServer quick(kztest::KeepAliveResponses(kztest::Response(200, "OK", {}, "x")));
    {
        AsyncSession s(quick.port());
        for (int i = 0; i < 10; ++i) {
            Probe p;
            ASSERT_TRUE(s.Send(p));
            ASSERT_TRUE(p.WaitClosed()) << p.trace;
        }
    }
    if (kzwinhttp::EngineThreadCount() < 2) GTEST_SKIP() << "one engine thread on this machine";

    ScriptedServer held([](Connection& c) {
        std::string r;
        while (c.ReadRequest(r)) c.Silence(20s);
    });
    auto s = std::make_unique<AsyncSession>(held.port());
    std::vector<std::unique_ptr<Probe>> probes(8);
    std::vector<size_t> engines;
    for (auto& p : probes) {
        p = std::make_unique<Probe>();
        ASSERT_TRUE(s->Send(*p, "/", 20000));
        engines.push_back(kzwinhttp::EngineIndexOf(p->request));
    }
    std::string placed;
    for (size_t e : engines) placed += std::to_string(e) + " ";
    // The last short transfer may still count on its engine for a moment,
    // so the first engine takes three or four.
    EXPECT_EQ(engines[0], engines[1]) << placed;
    EXPECT_EQ(engines[0], engines[2]) << placed;
    for (size_t e : engines) {
        ASSERT_LT(e, kzwinhttp::EngineThreadCount()) << placed;
        EXPECT_LE(std::count(engines.begin(), engines.end(), e), 4) << placed;
    }
    EXPECT_TRUE(WinHttpCloseHandle(s->session));
    for (auto& p : probes) ASSERT_TRUE(p->WaitClosed()) << p->trace;
    s->session = nullptr;
}

// Requests one after another, each started by the previous one's
// HANDLE_CLOSING callback (the way an application keeps one request in
// flight). Between requests the engine spins a little for the next start and
// a callback worker for the next completion before they sleep; the callback
// pauses for varying times, and the server now and then answers late, so
// that starts and completions land while the other side spins, just as it
// gives up, and while it sleeps. A wake-up lost there would leave a request
// waiting for a poll's time-out (a second) or the pool's stall watch.
struct Chain {
    HINTERNET session = nullptr;
    HINTERNET connect = nullptr;
    HINTERNET request = nullptr;
    char buffer[256];
    int left = 0;  // callbacks only, after the first send
    int finished = 0;
    int failures = 0;
    std::string bodies;
    std::chrono::steady_clock::time_point sentAt;
    std::chrono::steady_clock::duration slowest{};
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;  // guarded

    bool Send() {
        request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
        sentAt = std::chrono::steady_clock::now();
        return request && WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0,
                                             reinterpret_cast<DWORD_PTR>(this));
    }
    void Fail() {
        ++failures;
        WinHttpCloseHandle(request);
    }
    void Closed() {
        slowest = std::max(slowest, std::chrono::steady_clock::now() - sentAt);
        ++finished;
        if (left > 0) {
            --left;
            // Around the engine's spin (tens of microseconds) and past it.
            const auto pause = std::chrono::microseconds((finished * 37) % 120);
            const auto until = std::chrono::steady_clock::now() + pause;
            while (std::chrono::steady_clock::now() < until) {
            }
            if (Send()) return;
            ++failures;
        }
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        ended.notify_all();
    }
};

void ChainCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    Chain* c = reinterpret_cast<Chain*>(context);
    if (c == nullptr) return;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!WinHttpReceiveResponse(c->request, nullptr)) c->Fail();
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            c->bodies.append(static_cast<char*>(info), length);
            if (length == 0) {
                WinHttpCloseHandle(c->request);
                break;
            }
            [[fallthrough]];
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            if (!WinHttpReadData(c->request, c->buffer, sizeof c->buffer, nullptr)) c->Fail();
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: c->Fail(); break;
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: c->Closed(); break;
        default: break;
    }
}

// `chains` chains of `length` requests at once against `port`; each must
// end with every request answered, none of them slow.
void RunChains(uint16_t port, size_t chains, int length) {
    std::vector<std::unique_ptr<Chain>> all(chains);
    for (auto& c : all) {
        c = std::make_unique<Chain>();
        c->session = WinHttpOpen(u"kz-agent/1.0", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr,
                                 WINHTTP_FLAG_ASYNC);
        WinHttpSetStatusCallback(c->session, ChainCallback, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0);
        c->connect = WinHttpConnect(c->session, u"127.0.0.1", port, 0);
        c->left = length - 1;
    }
    for (auto& c : all) ASSERT_TRUE(c->Send()) << GetLastError();
    for (auto& c : all) {
        std::unique_lock<std::mutex> lock(c->mutex);
        if (!c->ended.wait_for(lock, 60s, [&c] { return c->done; })) {
            ADD_FAILURE() << c->finished << " of " << length << " finished";
            // Still in flight: the chains stay allocated for their callbacks.
            for (auto& chain : all) (void)chain.release();
            return;
        }
    }
    for (auto& c : all) {
        EXPECT_EQ(c->failures, 0);
        EXPECT_EQ(c->finished, length);
        EXPECT_EQ(c->bodies, std::string(size_t(length), 'x'));
        // Far below a poll's time-out or the stall watch, far above a slow
        // request on a loaded machine.
        EXPECT_LT(c->slowest, 900ms)
            << std::chrono::duration_cast<std::chrono::milliseconds>(c->slowest).count() << " ms";
        WinHttpCloseHandle(c->connect);
        WinHttpCloseHandle(c->session);
    }
}

TEST(WinHttpAsync, RequestsStartedFromTheLastOnesCallbackNeverWaitForAWakeUp) {
    // Every seventh answer a millisecond late: the spins miss, back off and
    // come back.
    ScriptedServer server([](Connection& c) {
        const std::string reply = kztest::Response(200, "OK", {}, "x");
        std::string request;
        for (int n = 1; c.ReadRequest(request, 60s); ++n) {
            if (n % 7 == 0 && !c.Delay(1ms)) return;
            if (!c.Write(reply)) return;
        }
    });
    {
        SCOPED_TRACE("one in flight");
        RunChains(server.port(), 1, 500);
    }
    {
        SCOPED_TRACE("five in flight");
        RunChains(server.port(), 5, 200);
    }
}

// An engine keeps a connection's socket in its epoll set between transfers
// and drops it when libcurl closes it: the server here closes every
// connection after one answer, so each request finds its idle connection
// closed (libcurl closes it and opens another, usually under the same
// descriptor number) or closes it itself after "Connection: close". A watch
// left stale would never see the new socket's answer (the request would
// wait for a time-out); an idle socket the server closed, left in the set,
// would wake the engine at every wait from then on.
TEST(WinHttpAsync, ConnectionsClosedBetweenRequestsLeaveNoStaleWatch) {
    std::atomic<int> connections{0};
    ScriptedServer server([&connections](Connection& c) {
        const bool announce = ++connections % 2 == 0;
        const std::string reply = kztest::Response(
            200, "OK", announce ? kztest::Headers{{"Connection", "close"}} : kztest::Headers{},
            "x");
        std::string request;
        if (c.ReadRequest(request, 10s)) c.Write(reply);
    });
    {
        SCOPED_TRACE("one in flight");
        RunChains(server.port(), 1, 60);
    }
    {
        SCOPED_TRACE("five in flight");
        RunChains(server.port(), 5, 30);
    }
    ASSERT_TRUE(server.WaitForFinishedConnections(size_t(connections.load())));
    // Idle now: an engine wakes for its one-second poll, and for each socket
    // the server closed at most once. A closed socket left watched would
    // return every wait at once: tens of thousands of times in this window.
    const uint64_t before = kzwinhttp::EngineWaitsEnded();
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(kzwinhttp::EngineWaitsEnded() - before, 50u);
}

TEST(WinHttpAsync, SyncRequestInsideACallbackCompletes) {
    ScriptedServer outer(kztest::FixedResponse(kztest::Response(200, "OK", {}, "outer")));
    ScriptedServer inner(kztest::FixedResponse(kztest::Response(200, "OK", {}, "inner")));
    AsyncSession s(outer.port());
    Probe p;
    p.policy = Policy::SyncInHeaders;
    p.syncExchange.port = inner.port();
    ASSERT_TRUE(s.Send(p));
    ASSERT_TRUE(p.WaitClosed()) << p.trace;
    EXPECT_EQ(p.syncOutcome.failedAt, "") << p.syncOutcome.error;
    EXPECT_EQ(p.syncOutcome.body, "inner");
    EXPECT_EQ(p.body, "outer");
    ExpectWellFormed(p);
}

TEST(WinHttpAsync, BlockedCallbacksStallOnlyTheirOwnRequests) {
    ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(200, "OK", {}, "x")));
    AsyncSession s(server.port());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // More blocked callbacks than the pool has base threads.
    std::vector<std::unique_ptr<Probe>> blocked(kzwinhttp::CallbackThreadCount() + 5);
    for (auto& p : blocked) {
        p = std::make_unique<Probe>();
        p->policy = Policy::BlockOnHeaders;
        p->release = released;
        ASSERT_TRUE(s.Send(*p));
    }
    for (auto& p : blocked)
        ASSERT_TRUE(p->WaitFor([&p] { return p->trace == "SH"; }, 10s)) << p->trace;
    Probe free;
    ASSERT_TRUE(s.Send(free));
    EXPECT_TRUE(free.WaitClosed(10s)) << free.trace;
    release.set_value();
    for (auto& p : blocked) {
        ASSERT_TRUE(p->WaitClosed());
        ExpectWellFormed(*p);
    }
    EXPECT_LE(kzwinhttp::CallbackThreadCount(), kzwinhttp::CallbackThreadCap());
}

TEST(WinHttpAsync, ThousandRequestsInFlightWithBoundedThreads) {
    ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(200, "OK", {}, "thousand")));
    const size_t before = kztest::ThreadCount();
    AsyncSession s(server.port());
    std::vector<std::unique_ptr<Probe>> probes(1000);
    for (auto& p : probes) {
        p = std::make_unique<Probe>();
        ASSERT_TRUE(s.Send(*p));
    }
    size_t peak = 0;
    for (auto& p : probes) {
        while (!p->WaitClosed(10ms)) {
            peak = std::max(peak, kztest::ThreadCount());
            ASSERT_LT(peak, before + 200);
        }
    }
    peak = std::max(peak, kztest::ThreadCount());
    for (auto& p : probes) {
        EXPECT_EQ(Shape(p->trace), "SHdrC") << p->trace;
        EXPECT_EQ(p->body, "thousand");
        ExpectWellFormed(*p);
    }
    // engines + callback pool + the server's connection threads (64 at most)
    EXPECT_LE(peak,
              before + 1 + kzwinhttp::EngineThreadCount() + kzwinhttp::CallbackThreadCap() + 65)
        << "before " << before;
    EXPECT_LE(server.connection_count(), 64u);
}

TEST(WinHttpAsync, SlowReaderKeepsTheBufferBounded) {
    constexpr size_t total = 16 * 1024 * 1024;
    ScriptedServer server([](Connection& c) {
        std::string r;
        c.ReadRequest(r);
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
        const std::string piece(128 * 1024, 'q');
        for (size_t sent = 0; sent < total; sent += piece.size())
            if (!c.Write(piece)) return;
    });
    AsyncSession s(server.port());
    Probe p;
    p.policy = Policy::ReadOnly;
    p.readSize = 1000;
    ASSERT_TRUE(s.Send(p));
    ASSERT_TRUE(p.WaitFor([&p] { return p.closing || p.body.size() >= total / 2; }, 30s));
    const size_t peak = kzwinhttp::PeakBufferedBytes(p.request);
    ASSERT_TRUE(p.WaitClosed(60s));
    EXPECT_EQ(p.body.size(), total);
    EXPECT_LE(peak, kzwinhttp::BodyBuffer::kCapacity + 64 * 1024);
    ExpectWellFormed(p);
}

TEST(WinHttpAsync, OperationsAreRefusedAtOnceWhenOutOfOrder) {
    ScriptedServer server([](Connection& c) {
        std::string r;
        c.ReadRequest(r);
        c.Silence(20s);
    });
    AsyncSession s(server.port());
    HINTERNET request = WinHttpOpenRequest(s.connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    char b[16];
    EXPECT_FALSE(WinHttpReadData(request, b, sizeof b, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    Probe p;
    p.request = request;
    ASSERT_TRUE(
        WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(&p)));
    ++p.trueReturns;
    // The callback's receive is pending (the server stays silent): a second
    // operation is refused at once, with no callback.
    ASSERT_TRUE(p.WaitFor([&p] { return p.trace == "S" && p.trueReturns == 2; }));
    EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    EXPECT_FALSE(WinHttpReadData(request, b, sizeof b, nullptr));
    EXPECT_TRUE(WinHttpCloseHandle(request));
    ASSERT_TRUE(p.WaitClosed());
    EXPECT_EQ(p.trace, "SE(1,12017)C");
}

}  // namespace
