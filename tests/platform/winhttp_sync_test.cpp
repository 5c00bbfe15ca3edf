// The synchronous WinHTTP calls against the scripted loopback server: the
// bytes on the wire, response handling, each error code from a real fault,
// time-outs, buffering and connection reuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "platform/winhttp_body_buffer.h"
#include "platform/winhttp_internal.h"
#include "tests/platform/winhttp_drip.h"
#include "tests/platform/winhttp_test_util.h"
#include "tests/support/scripted_server.h"

using namespace kzwhtest;
using kztest::Connection;
using kztest::ScriptedServer;

namespace {

std::string Ok(std::string body = "hello") {
    return kztest::Response(200, "OK", {{"Content-Type", "text/plain"}}, body);
}

// Reads the rest of a body into `got` through `buffer`, to the read of 0
// bytes that ends it; false when a read fails.
bool ReadToEnd(HINTERNET request, std::vector<char>& buffer, std::string& got) {
    DWORD read = 0;
    do {
        if (!WinHttpReadData(request, buffer.data(), DWORD(buffer.size()), &read)) return false;
        got.append(buffer.data(), read);
    } while (read > 0);
    return true;
}

// ---- the request on the wire ----------------------------------------------

struct WireCase {
    const char* verb;
    std::string body;
    std::string headers;
    std::vector<std::string> expectedLines;  // after the request line and Host
};

TEST(WinHttpWire, RequestBytesPerVerb) {
    ScriptedServer server(kztest::KeepAliveResponses(Ok()));
    const std::string nul("x\0y", 3);
    const std::vector<WireCase> cases = {
        {"GET", "", "", {"User-Agent: kz-agent/1.0"}},
        {"GET", nul, "", {"User-Agent: kz-agent/1.0", "Content-Length: 3"}},
        {"POST", "", "", {"User-Agent: kz-agent/1.0", "Content-Length: 0"}},
        {"POST", nul, "", {"User-Agent: kz-agent/1.0", "Content-Length: 3"}},
        {"POST",
         "a=1",
         "Content-Type: application/json\r\n",
         {"Content-Type: application/json", "User-Agent: kz-agent/1.0", "Content-Length: 3"}},
        {"HEAD", "", "", {"User-Agent: kz-agent/1.0"}},
        {"PUT", nul, "", {"User-Agent: kz-agent/1.0", "Content-Length: 3"}},
        {"DELETE", "", "", {"User-Agent: kz-agent/1.0"}},
        {"LINK", "", "", {"User-Agent: kz-agent/1.0"}},
        {"UNLINK", nul, "", {"User-Agent: kz-agent/1.0", "Content-Length: 3"}},
        // the caller's User-Agent replaces the session's agent
        {"GET", "", "User-Agent: caller/2\r\n", {"User-Agent: caller/2"}},
        // the library's default header block, in its order
        {"POST",
         "body",
         "Accept-Charset: utf-8,gb2312\r\nAccept-Encoding: gzip,deflate\r\n"
         "Accept-Language: zh-CN\r\nConnection: Keep-Alive\r\n\r\n",
         {"Accept-Charset: utf-8,gb2312", "Accept-Encoding: gzip,deflate", "Accept-Language: zh-CN",
          "Connection: Keep-Alive", "User-Agent: kz-agent/1.0", "Content-Length: 4"}},
        // a caller's own Accept is kept
        {"GET", "", "Accept: text/html\r\n", {"Accept: text/html", "User-Agent: kz-agent/1.0"}},
        // add-or-replace: the second line with the same name (any case) wins
        {"GET", "", "X-Tag: one\r\nx-tag: two\r\n", {"x-tag: two", "User-Agent: kz-agent/1.0"}},
    };
    size_t index = 0;
    for (const WireCase& c : cases) {
        SCOPED_TRACE(std::string(c.verb) + " body=" + std::to_string(c.body.size()) +
                     " headers=" + c.headers);
        Exchange x;
        x.port = server.port();
        x.verb = c.verb;
        x.path = "/p/q?x=1";
        x.body = c.body;
        x.headers = c.headers;
        const Outcome o = RunSync(x);
        ASSERT_EQ(o.failedAt, "") << o.error;
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, std::string(c.verb) == "HEAD" ? "" : "hello");
        ASSERT_TRUE(server.WaitForRequests(index + 1));
        const std::string raw = server.request(index++);
        std::string expected = std::string(c.verb) + " /p/q?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                               std::to_string(server.port()) + "\r\n";
        for (const std::string& line : c.expectedLines) expected += line + "\r\n";
        expected += "\r\n";
        EXPECT_EQ(kztest::RequestHead(raw) + "\r\n", expected);
        EXPECT_EQ(kztest::RequestBody(raw), std::string(c.verb) == "HEAD" ? "" : c.body);
    }
}

TEST(WinHttpWire, LargeBodyHasNoExpectAndArrivesWhole) {
    ScriptedServer server(kztest::EchoBody());
    std::string body(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7 + (i >> 11));
    Exchange x;
    x.port = server.port();
    x.verb = "POST";
    x.body = body;
    const Outcome o = RunSync(x);
    ASSERT_EQ(o.failedAt, "") << o.error;
    EXPECT_TRUE(o.body == body);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_FALSE(kztest::HeaderValue(server.request(0), "Expect").has_value());
    EXPECT_FALSE(kztest::HeaderValue(server.request(0), "Content-Type").has_value());
    EXPECT_EQ(kztest::HeaderValue(server.request(0), "Content-Length"),
              std::to_string(body.size()));
}

// ---- the response -----------------------------------------------------------

struct ResponseCase {
    const char* name;
    std::string reply;
    int status;
    std::string rawHeaders;
    std::string body;
};

TEST(WinHttpResponse, Table) {
    const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x00\x00\xff\xff", 15);
    const std::vector<ResponseCase> cases = {
        {"interim 100 and 102 skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-I: 1\r\n\r\n"
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok",
         200, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\n", "ok"},
        {"chunked framing removed",
         kztest::ChunkedResponse(200, "OK", {{"X-C", "1"}}, {"abc", "", "defg", "h"}), 200,
         "HTTP/1.1 200 OK\r\nX-C: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "abcdefgh"},
        {"gzip body left compressed",
         kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}}, gz), 200,
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 15\r\n\r\n", gz},
        {"302 returned, not followed",
         kztest::Response(302, "Found", {{"Location", "/elsewhere"}}, "moved"), 302,
         "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\n", "moved"},
        {"body until close without length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nall of it",
         200, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "all of it"},
        {"404 is a response", kztest::Response(404, "Not Found", {}, "no"), 404,
         "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n", "no"},
        {"empty body 204", "HTTP/1.1 204 No Content\r\n\r\n", 204,
         "HTTP/1.1 204 No Content\r\n\r\n", ""},
    };
    for (const ResponseCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(kztest::FixedResponse(c.reply));
        Exchange x;
        x.port = server.port();
        const Outcome o = RunSync(x);
        ASSERT_EQ(o.failedAt, "") << o.error;
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.rawHeaders, c.rawHeaders);
        EXPECT_TRUE(o.body == c.body) << o.body.size();
        if (c.status == 302) {
            EXPECT_EQ(server.request_count(), 1u);
        }
    }
}

// A Content-Length that is not one decimal number below 2^63 leaves the body's
// framing unknown (RFC 9112 section 6.3): the response is malformed. Repeats
// of one value may be taken as that value; a Transfer-Encoding overrides it.
struct LengthCase {
    const char* name;
    std::string head;  // header lines after the status line, CR LF each
    std::string body;
    std::string failedAt;
    DWORD error;
};

TEST(WinHttpResponse, ContentLengthMustBeOneDecimalNumber) {
    const std::string bad = "receive";
    const DWORD invalid = ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    const std::vector<LengthCase> cases = {
        {"trailing garbage", "Content-Length: 5abc\r\n", "hello", bad, invalid},
        {"two different values", "Content-Length: 5\r\nContent-Length: 6\r\n", "hello", bad,
         invalid},
        {"different values in one list", "Content-Length: 5, 6\r\n", "hello", bad, invalid},
        {"2^63", "Content-Length: 9223372036854775808\r\n", "hello", bad, invalid},
        {"far past 2^64", "Content-Length: 123456789012345678901234567890\r\n", "hello", bad,
         invalid},
        {"negative", "Content-Length: -5\r\n", "hello", bad, invalid},
        {"plus sign", "Content-Length: +5\r\n", "hello", bad, invalid},
        {"hexadecimal", "Content-Length: 0x5\r\n", "hello", bad, invalid},
        {"space inside", "Content-Length: 5 5\r\n", "hello", bad, invalid},
        {"empty", "Content-Length:\r\n", "hello", bad, invalid},
        {"empty list element", "Content-Length: 5,\r\n", "hello", bad, invalid},
        // Blanks around a list element are spaces and tabs, as the transport reads them.
        {"a carriage return inside the list", "Content-Length: 5\r, 5\r\n", "hello", bad, invalid},
        {"the same value twice", "Content-Length: 5\r\ncontent-length: 5\r\n", "hello", "", 0},
        {"the same value as a list", "Content-Length: 5 , 5\r\n", "hello", "", 0},
        {"leading zeros", "Content-Length: 005\r\n", "hello", "", 0},
        {"2^63 - 1 is a length (the body then ends short)",
         "Content-Length: 9223372036854775807\r\nConnection: close\r\n", "hello", "query",
         ERROR_WINHTTP_CONNECTION_ERROR},
        {"Transfer-Encoding overrides it", "Content-Length: 5abc\r\nTransfer-Encoding: chunked\r\n",
         "5\r\nhello\r\n0\r\n\r\n", "", 0},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(
            kztest::FixedResponse("HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.body));
        Exchange x;
        x.port = server.port();
        const Outcome o = RunSync(x);
        EXPECT_EQ(o.failedAt, c.failedAt);
        EXPECT_EQ(o.error, c.error);
        if (c.failedAt.empty()) {
            EXPECT_EQ(o.body, "hello");
        }
    }
}

TEST(WinHttpResponse, InterimResponseLengthsAreNotJudged) {
    ScriptedServer server(
        kztest::FixedResponse("HTTP/1.1 100 Continue\r\nContent-Length: x\r\n\r\n"
                              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    Exchange x;
    x.port = server.port();
    const Outcome o = RunSync(x);
    ASSERT_EQ(o.failedAt, "") << o.error;
    EXPECT_EQ(o.body, "ok");
}

// ---- errors from real faults ----------------------------------------------

struct FaultCase {
    const char* name;
    kztest::Handler handler;
    std::string failedAt;
    DWORD error;
    int receiveTimeout = 5000;
};

TEST(WinHttpErrors, FaultsMapToWinHttpCodes) {
    const std::vector<FaultCase> cases = {
        {"empty reply",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Close();
         },
         "receive", ERROR_WINHTTP_CONNECTION_ERROR},
        {"reset in the headers",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Write("HTTP/1.1 200 OK\r\nContent-Le");
             c.Reset();
         },
         "receive", ERROR_WINHTTP_CONNECTION_ERROR},
        {"reset in the body",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b'));
             c.Delay(std::chrono::milliseconds(50));
             c.Reset();
         },
         "query", ERROR_WINHTTP_CONNECTION_ERROR},
        {"body shorter than Content-Length",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
             c.Close();
         },
         "query", ERROR_WINHTTP_CONNECTION_ERROR},
        {"chunked body cut off",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n8\r\nab");
             c.Close();
         },
         "query", ERROR_WINHTTP_CONNECTION_ERROR},
        {"silent server past the receive time-out",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Silence(std::chrono::seconds(10));
         },
         "receive", ERROR_WINHTTP_TIMEOUT, 300},
        {"silent in the body past the receive time-out",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
             c.Silence(std::chrono::seconds(10));
         },
         "query", ERROR_WINHTTP_TIMEOUT, 300},
        {"malformed status line",
         [](Connection& c) {
             std::string r;
             c.ReadRequest(r);
             c.Write("HTXP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
             c.Close();
         },
         "receive", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
        // The reply is there when libcurl sends: the request still went out,
        // so the failure is the receive's.
        {"malformed reply waiting before the request",
         [](Connection& c) {
             c.Write("this is not http\r\n\r\n");
             std::string r;
             c.ReadRequest(r);
             c.Close();
         },
         "receive", ERROR_WINHTTP_INVALID_SERVER_RESPONSE},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.handler);
        Exchange x;
        x.port = server.port();
        x.receiveTimeout = c.receiveTimeout;
        const auto start = std::chrono::steady_clock::now();
        const Outcome o = RunSync(x);
        EXPECT_EQ(o.failedAt, c.failedAt);
        EXPECT_EQ(o.error, c.error);
        if (c.error == ERROR_WINHTTP_TIMEOUT) {
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        }
    }
}

TEST(WinHttpErrors, RefusedPort) {
    Exchange x;
    x.port = kztest::ClosedPort();
    const Outcome o = RunSync(x);
    EXPECT_EQ(o.failedAt, "send");
    EXPECT_EQ(o.error, ERROR_WINHTTP_CANNOT_CONNECT);
}

TEST(WinHttpErrors, UnresolvableName) {
    Exchange x;
    x.host = "nonexistent.invalid";
    x.port = 80;
    const Outcome o = RunSync(x);
    EXPECT_EQ(o.failedAt, "send");
    EXPECT_EQ(o.error, ERROR_WINHTTP_NAME_NOT_RESOLVED);
}

TEST(WinHttpTimeouts, ReceiveBoundIsPerWaitNotPerTransfer) {
    // 10 pieces, 100 ms apart: 1 s in all, against a 400 ms receive bound.
    ScriptedServer server([](Connection& c) {
        std::string r;
        c.ReadRequest(r);
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
        for (int i = 0; i < 10; ++i) {
            if (!c.Delay(std::chrono::milliseconds(100))) return;
            c.Write("z");
        }
    });
    Exchange x;
    x.port = server.port();
    x.receiveTimeout = 400;
    const Outcome o = RunSync(x);
    ASSERT_EQ(o.failedAt, "") << o.error;
    EXPECT_EQ(o.body, "zzzzzzzzzz");
}

// A transfer paused while nobody reads (the body came with its head, the
// caller is busy elsewhere) spends none of the receive bound: the bytes are
// all there for the reads that come later, and the bound then counts again
// from the read that waits for bytes the server never sends.
TEST(WinHttpTimeouts, PausedBodySpendsNoReceiveBoundWhileNobodyReads) {
    constexpr int kBoundMs = 300;
    std::string body(200 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i % 249);
    std::promise<void> done;
    std::shared_future<void> finished = done.get_future().share();
    ScriptedServer server([&body, finished](Connection& c) {
        std::string r;
        c.ReadRequest(r);
        // 10 bytes more than sent: the last read has to wait.
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 10) +
                "\r\n\r\n" + body);
        finished.wait_for(std::chrono::seconds(10));
    });
    HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_TRUE(WinHttpSetTimeouts(session, 0, 5000, 5000, kBoundMs));
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
    // Not a synchronisation: the caller does something else for longer
    // than the bound before it reads.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kBoundMs));
    std::string got;
    std::vector<char> buffer(64 * 1024);
    DWORD read = 0;
    while (got.size() < body.size()) {
        ASSERT_TRUE(WinHttpReadData(request, buffer.data(), DWORD(buffer.size()), &read))
            << GetLastError() << " after " << got.size();
        ASSERT_GT(read, 0u);
        got.append(buffer.data(), read);
    }
    EXPECT_TRUE(got == body);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WinHttpReadData(request, buffer.data(), DWORD(buffer.size()), &read));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_WINHTTP_TIMEOUT));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs));
    done.set_value();
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
}

// One GET against a server sending its head slowly, under the drip bound.
Outcome RunDrip(kztest::Handler handler) {
    ScriptedServer server(std::move(handler));
    Exchange x;
    x.port = server.port();
    x.receiveTimeout = kDripReceiveTimeoutMs;
    return RunSync(x);
}

TEST(WinHttpTimeouts, ReceiveBoundRestartsWhenAnyByteOfTheHeadArrives) {
    const Outcome o = RunDrip(ByteDripHead());
    ASSERT_EQ(o.failedAt, "") << o.error;
    EXPECT_NE(o.rawHeaders.find("\r\nX-Drip: 0123456789\r\n"), std::string::npos) << o.rawHeaders;
    EXPECT_EQ(o.body, "ok");
}

TEST(WinHttpTimeouts, ReceiveBoundExpiresInAGapBetweenHeaderLines) {
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = RunDrip(LinesThenGapHead());
    EXPECT_EQ(o.failedAt, "receive");
    EXPECT_EQ(o.error, DWORD(ERROR_WINHTTP_TIMEOUT));
    // The bound counted from the last line, not from the start of the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              2 * kDripLineInterval + std::chrono::milliseconds(kDripReceiveTimeoutMs));
}

// ---- header queries -------------------------------------------------------

class WinHttpQuery : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = std::make_unique<ScriptedServer>(kztest::FixedResponse(
            "HTTP/1.1 200 OK\r\ncontent-type: text/x\r\nSet-Cookie: a=1\r\n"
            "Set-Cookie: b=2\r\nContent-Range: bytes 0-1/2\r\nContent-Length: 2\r\n\r\nok"));
        m_session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
        m_connect = WinHttpConnect(m_session, u"127.0.0.1", m_server->port(), 0);
        m_request = WinHttpOpenRequest(m_connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
        ASSERT_TRUE(WinHttpSendRequest(m_request, nullptr, 0, nullptr, 0, 0, 0));
        ASSERT_TRUE(WinHttpReceiveResponse(m_request, nullptr));
    }
    void TearDown() override {
        WinHttpCloseHandle(m_request);
        WinHttpCloseHandle(m_connect);
        WinHttpCloseHandle(m_session);
    }
    std::unique_ptr<ScriptedServer> m_server;
    HINTERNET m_session = nullptr, m_connect = nullptr, m_request = nullptr;
};

TEST_F(WinHttpQuery, TwoPassSizeProtocol) {
    DWORD size = 0;
    EXPECT_FALSE(WinHttpQueryHeaders(m_request, WINHTTP_QUERY_CONTENT_TYPE, nullptr, nullptr, &size,
                                     nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(size, (6u + 1) * sizeof(WCHAR));  // "text/x" and its terminator
    WCHAR small[6];
    DWORD smallSize = sizeof small;
    EXPECT_FALSE(WinHttpQueryHeaders(m_request, WINHTTP_QUERY_CONTENT_TYPE, nullptr, small,
                                     &smallSize, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<WCHAR> buffer(size / sizeof(WCHAR));
    EXPECT_TRUE(WinHttpQueryHeaders(m_request, WINHTTP_QUERY_CONTENT_TYPE, nullptr, buffer.data(),
                                    &size, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(size, 6u * sizeof(WCHAR));
    EXPECT_EQ(std::u16string(buffer.data()), u"text/x");
}

TEST_F(WinHttpQuery, LevelsNumbersIndexesAndAbsence) {
    std::u16string text;
    DWORD error = 0;
    EXPECT_TRUE(QueryText(m_request, WINHTTP_QUERY_STATUS_CODE, text));
    EXPECT_EQ(text, u"200");
    EXPECT_TRUE(QueryText(m_request, WINHTTP_QUERY_CONTENT_RANGE, text));
    EXPECT_EQ(text, u"bytes 0-1/2");
    EXPECT_TRUE(QueryText(m_request, WINHTTP_QUERY_STATUS_TEXT, text));
    EXPECT_EQ(text, u"OK");
    EXPECT_FALSE(QueryText(m_request, WINHTTP_QUERY_CONTENT_ENCODING, text, &error));
    EXPECT_EQ(error, ERROR_WINHTTP_HEADER_NOT_FOUND);

    DWORD status = 0, size = sizeof status;
    EXPECT_TRUE(WinHttpQueryHeaders(m_request,
                                    WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                    &status, &size, nullptr));
    EXPECT_EQ(status, 200u);

    DWORD index = 0;
    std::vector<std::u16string> cookies;
    for (;;) {
        WCHAR buffer[64];
        DWORD bytes = sizeof buffer;
        if (!WinHttpQueryHeaders(m_request, WINHTTP_QUERY_SET_COOKIE, nullptr, buffer, &bytes,
                                 &index)) {
            EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
            break;
        }
        cookies.emplace_back(buffer, bytes / sizeof(WCHAR));
    }
    EXPECT_EQ(cookies, (std::vector<std::u16string>{u"a=1", u"b=2"}));
}

// WINHTTP_QUERY_FLAG_NUMBER: a value of digits only (blanks around them
// allowed), at most ten of them and at most a DWORD's range.
TEST(WinHttpQueryNumber, DigitsOnlyWithinADword) {
    const struct {
        const char* value;
        bool ok;
        DWORD number;
    } cases[] = {
        {"42", true, 42},
        {"  7 ", true, 7},
        {"0", true, 0},
        {"0000000009", true, 9},
        {"4294967295", true, 0xFFFFFFFFu},
        {"4294967296", false, 0},
        {"00000000001", false, 0},  // eleven digits, whatever their value
        {"12a", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"0x10", false, 0},
        {"1 2", false, 0},
        {"", false, 0},
    };
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        head += "X-N" + std::to_string(i) + ":" + cases[i].value + "\r\n";
    ScriptedServer server(kztest::FixedResponse(head + "Content-Length: 0\r\n\r\n"));
    HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string name = "X-N" + std::to_string(i);
        const std::u16string wideName(name.begin(), name.end());
        DWORD number = 0xDEADu, size = sizeof number;
        const BOOL ok = WinHttpQueryHeaders(request,
                                            WINHTTP_QUERY_CUSTOM | WINHTTP_QUERY_FLAG_NUMBER,
                                            wideName.c_str(), &number, &size, nullptr);
        EXPECT_EQ(cases[i].ok, ok != FALSE) << "'" << cases[i].value << "'";
        if (cases[i].ok) {
            EXPECT_EQ(cases[i].number, number) << cases[i].value;
            EXPECT_EQ(sizeof(DWORD), size);
        } else {
            EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError()) << "'" << cases[i].value << "'";
        }
    }
    WinHttpCloseHandle(session);
}

// ---- buffering, reuse, proxies ---------------------------------------------

TEST(WinHttpBuffering, LargeBodyKeepsTheBufferBounded) {
    constexpr size_t total = 24 * 1024 * 1024;
    ScriptedServer server([](Connection& c) {
        std::string r;
        c.ReadRequest(r);
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
        std::string piece(256 * 1024, '\0');
        for (size_t sent = 0; sent < total; sent += piece.size()) {
            for (size_t i = 0; i < piece.size(); ++i) piece[i] = char((sent + i) % 251);
            if (!c.Write(piece)) return;
        }
    });
    HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/big", nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
    size_t got = 0;
    bool intact = true;
    char buffer[1000];  // a slow reader: small reads
    for (;;) {
        DWORD read = 0;
        ASSERT_TRUE(WinHttpReadData(request, buffer, sizeof buffer, &read)) << GetLastError();
        if (read == 0) break;
        for (DWORD i = 0; i < read; ++i) intact &= buffer[i] == char((got + i) % 251);
        got += read;
    }
    EXPECT_EQ(got, total);
    EXPECT_TRUE(intact);
    EXPECT_GT(kzwinhttp::PeakBufferedBytes(request), 0u);
    EXPECT_LE(kzwinhttp::PeakBufferedBytes(request), kzwinhttp::BodyBuffer::kCapacity + 64 * 1024);
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
}

// Reads straight into the caller's buffer and reads through the body buffer
// mix in one transfer: every byte must come once and in order, whatever the
// read size against libcurl's deliveries, and a cut-off body must still end
// in an error after the bytes that came.
struct ReadCase {
    DWORD readSize;
    int queryEvery;   // a WinHttpQueryDataAvailable before every n-th read (0: never)
    size_t declared;  // Content-Length
    size_t sent;      // bytes the server sends before closing
};

TEST(WinHttpBuffering, ReadSizesKeepBytesInOrderAndComplete) {
    const size_t full = 3 * 1024 * 1024 + 17;
    const std::vector<ReadCase> cases = {
        {1, 0, 4099, 4099},
        {1000, 0, full, full},
        {16 * 1024 - 1, 3, full, full},
        {64 * 1024, 0, full, full},
        {64 * 1024 + 1, 2, full, full},
        {200 * 1024, 0, full, full},
        {1024 * 1024, 5, full, full},
        {64 * 1024, 0, full, 700 * 1024 + 3},
        {1024 * 1024, 0, full, 700 * 1024 + 3},
    };
    for (const ReadCase& rc : cases) {
        SCOPED_TRACE("read size " + std::to_string(rc.readSize) + ", query every " +
                     std::to_string(rc.queryEvery) + ", sent " + std::to_string(rc.sent) + " of " +
                     std::to_string(rc.declared));
        ScriptedServer server([rc](Connection& c) {
            std::string r;
            c.ReadRequest(r);
            c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(rc.declared) +
                    "\r\n\r\n");
            // Pieces of uneven sizes, so deliveries straddle the reads.
            const size_t pieces[] = {1, 7000, 100 * 1024, 300 * 1024, 65536 + 5};
            size_t sent = 0;
            for (size_t i = 0; sent < rc.sent; ++i) {
                std::string piece(std::min(pieces[i % 5], rc.sent - sent), '\0');
                for (size_t k = 0; k < piece.size(); ++k) piece[k] = char((sent + k) % 251);
                if (!c.Write(piece)) return;
                sent += piece.size();
            }
            c.Close();
        });
        HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
        HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
        HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/big", nullptr, nullptr, nullptr,
                                               0);
        ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
        ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
        std::vector<char> buffer(rc.readSize + 1, '\x7f');
        size_t got = 0;
        size_t firstBad = SIZE_MAX;
        DWORD error = 0;
        for (int reads = 1;; ++reads) {
            if (rc.queryEvery && reads % rc.queryEvery == 0) {
                DWORD available = 0;
                if (!WinHttpQueryDataAvailable(request, &available)) {
                    error = GetLastError();
                    break;
                }
            }
            DWORD read = 0;
            if (!WinHttpReadData(request, buffer.data(), rc.readSize, &read)) {
                error = GetLastError();
                break;
            }
            if (read == 0) break;
            ASSERT_LE(read, rc.readSize);
            for (DWORD i = 0; i < read && firstBad == SIZE_MAX; ++i)
                if (buffer[i] != char((got + i) % 251)) firstBad = got + i;
            got += read;
        }
        EXPECT_EQ(buffer[rc.readSize], '\x7f') << "written past the caller's buffer";
        EXPECT_EQ(firstBad, SIZE_MAX);
        EXPECT_EQ(got, rc.sent);
        EXPECT_EQ(error, rc.sent == rc.declared ? 0u : DWORD(ERROR_WINHTTP_CONNECTION_ERROR));
        EXPECT_LE(kzwinhttp::PeakBufferedBytes(request),
                  kzwinhttp::BodyBuffer::kCapacity + 64 * 1024);
        WinHttpCloseHandle(request);
        WinHttpCloseHandle(connect);
        WinHttpCloseHandle(session);
    }
}

// A read that finds nothing buffered lends its buffer to libcurl, so the
// body's bytes go straight into it. The server holds the body back until
// the client has the head: nothing of the body can have reached the
// request's own buffer before the first read.
TEST(WinHttpBuffering, ReadFindingNothingBufferedTakesTheBytesStraightIntoItsBuffer) {
    std::string body(300 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i % 251);
    std::promise<void> headReceived;
    std::shared_future<void> received = headReceived.get_future().share();
    ScriptedServer server([&body, received](Connection& c) {
        std::string r;
        c.ReadRequest(r);
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
        // Bounded, so that a failed test cannot keep the server waiting.
        if (received.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return;
        c.Write(body);
    });
    HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
    headReceived.set_value();
    std::string got;
    std::vector<char> buffer(body.size());
    const size_t directBefore = kzwinhttp::DirectBodyBytes();
    DWORD read = 0;
    ASSERT_TRUE(WinHttpReadData(request, buffer.data(), DWORD(buffer.size()), &read));
    ASSERT_GT(read, 0u);
    // Every byte of the first read came straight into the caller's buffer.
    EXPECT_EQ(kzwinhttp::DirectBodyBytes() - directBefore, size_t(read));
    got.append(buffer.data(), read);
    ASSERT_TRUE(ReadToEnd(request, buffer, got));
    EXPECT_TRUE(got == body) << got.size();
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
}

// A body that comes with its head (one write from the server) is not read
// ahead into the request's own buffer while WinHttpReceiveResponse waits:
// that buffer keeps one delivery of libcurl (at most 16 KiB), the transfer
// pauses, and the first read takes the rest straight from libcurl. Every
// read size around those deliveries must still see each byte once and in
// order, and the paused transfer must end in time for the connection to
// serve the next request.
struct AheadCase {
    DWORD readSize;
    bool queryFirst;  // a WinHttpQueryDataAvailable before the first read
};

TEST(WinHttpBuffering, BodySentWithTheHeadWaitsInLibcurlForTheFirstRead) {
    constexpr size_t kOneDelivery = 16 * 1024;  // CURL_MAX_WRITE_SIZE
    std::string body(300 * 1024 + 5, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i % 251);
    const std::vector<std::pair<const char*, std::string>> responses = {
        {"length", kztest::Response(200, "OK", {}, body)},
        {"chunked",
         kztest::ChunkedResponse(200, "OK", {}, {body.substr(0, 70000), body.substr(70000)})},
    };
    const std::vector<AheadCase> cases = {
        {1, false},
        {4096, false},
        {16 * 1024 - 1, false},
        {16 * 1024, false},
        {16 * 1024 + 1, true},
        {48 * 1024, false},
        {64 * 1024 - 1, false},
        {64 * 1024, true},
        {64 * 1024 + 1, false},
        {200 * 1024, false},
        {1024 * 1024, false},
        {1024 * 1024, true},
        {DWORD(body.size()), false},
    };
    for (const auto& [name, response] : responses) {
        ScriptedServer server(kztest::KeepAliveResponses(response));
        HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
        HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
        for (const AheadCase& ac : cases) {
            SCOPED_TRACE(std::string(name) + ", read size " + std::to_string(ac.readSize) +
                         (ac.queryFirst ? ", query first" : ""));
            HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr,
                                                   0);
            ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
            ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
            EXPECT_LE(kzwinhttp::PeakBufferedBytes(request), kOneDelivery);
            if (ac.queryFirst) {
                DWORD available = 0;
                ASSERT_TRUE(WinHttpQueryDataAvailable(request, &available));
                EXPECT_GT(available, 0u);
                EXPECT_LE(available, kOneDelivery);
            }
            std::vector<char> buffer(ac.readSize + 1, '\x7f');
            std::string got;
            for (;;) {
                DWORD read = 0;
                ASSERT_TRUE(WinHttpReadData(request, buffer.data(), ac.readSize, &read))
                    << GetLastError();
                if (read == 0) break;
                ASSERT_LE(read, ac.readSize);
                got.append(buffer.data(), read);
            }
            EXPECT_EQ(buffer[ac.readSize], '\x7f') << "written past the caller's buffer";
            EXPECT_EQ(got.size(), body.size());
            EXPECT_TRUE(got == body) << "bytes lost, repeated or out of order";
            WinHttpCloseHandle(request);
        }
        EXPECT_TRUE(server.WaitForRequests(cases.size()));
        EXPECT_EQ(server.connection_count(), 1u);
        WinHttpCloseHandle(connect);
        WinHttpCloseHandle(session);
    }
}

// A read that empties the request's buffer with room to spare also takes
// what the paused transfer holds, straight from libcurl, in the same call.
TEST(WinHttpBuffering, FirstReadTakesTheHeldBytesStraightIntoItsBuffer) {
    std::string body(256 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char(i % 253);
    ScriptedServer server(kztest::FixedResponse(kztest::Response(200, "OK", {}, body)));
    HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_TRUE(WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(request, nullptr));
    // Answered from what the request holds, without driving the transfer.
    DWORD held = 0;
    ASSERT_TRUE(WinHttpQueryDataAvailable(request, &held));
    ASSERT_GT(held, 0u);
    std::vector<char> buffer(body.size());
    const size_t directBefore = kzwinhttp::DirectBodyBytes();
    DWORD read = 0;
    ASSERT_TRUE(WinHttpReadData(request, buffer.data(), DWORD(buffer.size()), &read));
    // The server sent it all in one write, so libcurl's first receive held
    // more than the one delivery the request kept: those bytes came in this
    // call too, after the buffered ones, straight into the caller's buffer.
    ASSERT_GT(read, held);
    EXPECT_EQ(kzwinhttp::DirectBodyBytes() - directBefore, size_t(read - held));
    std::string got(buffer.data(), read);
    ASSERT_TRUE(ReadToEnd(request, buffer, got));
    EXPECT_TRUE(got == body) << got.size();
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
}

TEST(WinHttpReuse, SequentialRequestsShareOneConnection) {
    ScriptedServer server(kztest::KeepAliveResponses(Ok()));
    for (int i = 0; i < 8; ++i) {
        Exchange x;
        x.port = server.port();
        x.path = "/n" + std::to_string(i);
        const Outcome o = RunSync(x);
        ASSERT_EQ(o.failedAt, "") << i << " " << o.error;
        ASSERT_EQ(o.body, "hello");
    }
    EXPECT_TRUE(server.WaitForRequests(8));
    EXPECT_EQ(server.connection_count(), 1u);
}

// A server that drops a kept-alive connection when the next request comes
// (an idle time-out, a request limit) does not answer it: the request goes
// again on a fresh connection. That happens at every request here, on the
// one easy handle the thread keeps, and each request must be answered
// however many came before it on that handle.
TEST(WinHttpReuse, RequestsOnConnectionsTheServerDropsGoAgainEveryTime) {
    ScriptedServer server([](kztest::Connection& c) {
        std::string request;
        if (!c.ReadRequest(request, std::chrono::seconds(10))) return;
        c.Write(Ok());
        // The next request on this connection is read and left unanswered.
        (void)c.ReadRequest(request, std::chrono::seconds(10));
    });
    for (int i = 0; i < 20; ++i) {
        Exchange x;
        x.port = server.port();
        x.path = "/n" + std::to_string(i);
        const Outcome o = RunSync(x);
        ASSERT_EQ(o.failedAt, "") << "request " << i << ": " << o.error;
        ASSERT_EQ(o.body, "hello");
    }
}

// The thread's easy handles and connections serve its next requests: one
// that went through a proxy leaves nothing behind for a direct one (and the
// other way round), and a connection the server has closed is not used again.
TEST(WinHttpReuse, NextRequestOfTheThreadStartsClean) {
    ScriptedServer proxy(kztest::KeepAliveResponses(Ok("via proxy")));
    ScriptedServer origin(kztest::KeepAliveResponses(Ok()));
    ScriptedServer closing(kztest::FixedResponse(Ok("closed after")));
    enum Target { kProxy, kOrigin, kClosing };
    const Target steps[] = {kProxy, kOrigin, kClosing, kProxy, kClosing, kOrigin, kClosing};
    size_t proxied = 0, direct = 0, closed = 0;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        Exchange x;
        x.path = "/s" + std::to_string(i);
        if (steps[i] == kProxy) {
            x.host = "origin.example";
            x.port = 8080;
            x.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
            x.proxy = "127.0.0.1:" + std::to_string(proxy.port());
        } else {
            x.port = steps[i] == kOrigin ? origin.port() : closing.port();
        }
        const Outcome o = RunSync(x);
        ASSERT_EQ(o.failedAt, "") << o.error;
        if (steps[i] == kProxy) {
            EXPECT_EQ(o.body, "via proxy");
            ASSERT_TRUE(proxy.WaitForRequests(++proxied));
            EXPECT_EQ(kztest::RequestLine(proxy.request(proxied - 1)),
                      "GET http://origin.example:8080" + x.path + " HTTP/1.1");
        } else if (steps[i] == kOrigin) {
            EXPECT_EQ(o.body, "hello");
            ASSERT_TRUE(origin.WaitForRequests(++direct));
            EXPECT_EQ(kztest::RequestLine(origin.request(direct - 1)),
                      "GET " + x.path + " HTTP/1.1");
        } else {
            EXPECT_EQ(o.body, "closed after");
            ASSERT_TRUE(closing.WaitForRequests(++closed));
        }
    }
    // Every request reached the server it was meant for, and nothing else did.
    EXPECT_EQ(proxy.request_count(), proxied);
    EXPECT_EQ(origin.request_count(), direct);
    EXPECT_EQ(closing.connection_count(), closed);
    EXPECT_EQ(proxy.connection_count(), 1u);
    EXPECT_EQ(origin.connection_count(), 1u);
}

TEST(WinHttpProxy, NoProxyAndDefaultIgnoreTheEnvironment) {
    ScriptedServer server(kztest::KeepAliveResponses(Ok()));
    ScriptedServer trap(kztest::CountAndClose());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("HTTP_PROXY", proxy.c_str(), 1);
    setenv("all_proxy", proxy.c_str(), 1);
    for (DWORD access : {WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY}) {
        SCOPED_TRACE(access);
        Exchange x;
        x.port = server.port();
        x.accessType = access;
        const Outcome o = RunSync(x);
        EXPECT_EQ(o.failedAt, "") << o.error;
        EXPECT_EQ(o.body, "hello");
    }
    unsetenv("http_proxy");
    unsetenv("HTTP_PROXY");
    unsetenv("all_proxy");
    EXPECT_EQ(trap.connection_count(), 0u);
}

TEST(WinHttpProxy, NamedProxyCarriesTheRequest) {
    ScriptedServer proxy(kztest::FixedResponse(Ok("via proxy")));
    Exchange x;
    x.host = "origin.example";
    x.port = 8080;
    x.path = "/x";
    x.accessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    x.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    const Outcome o = RunSync(x);
    ASSERT_EQ(o.failedAt, "") << o.error;
    EXPECT_EQ(o.body, "via proxy");
    ASSERT_TRUE(proxy.WaitForRequests(1));
    EXPECT_EQ(kztest::RequestLine(proxy.request(0)), "GET http://origin.example:8080/x HTTP/1.1");
}

// ---- handles ----------------------------------------------------------------

TEST(WinHttpHandles, ClosedUnknownAndWrongKindAreRejected) {
    HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", 1, 0);
    ASSERT_NE(connect, nullptr);
    // a session where a request belongs
    EXPECT_FALSE(WinHttpReceiveResponse(session, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    EXPECT_EQ(WinHttpOpenRequest(session, u"GET", u"/", nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(request, nullptr);
    // before the send
    EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // closing the session closes its children
    EXPECT_TRUE(WinHttpCloseHandle(session));
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    for (HINTERNET h : {session, connect, request}) {
        EXPECT_FALSE(WinHttpCloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    DWORD read = 0;
    char b[4];
    EXPECT_FALSE(WinHttpReadData(request, b, sizeof b, &read));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(WinHttpSendRequest(reinterpret_cast<HINTERNET>(uintptr_t(0x1234)), nullptr, 0,
                                    nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WinHttpSetStatusCallback(session, nullptr, 0, 0), WINHTTP_INVALID_STATUS_CALLBACK);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WinHttpHandles, OptionsAndTimeoutArguments) {
    HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", 1, 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    EXPECT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never));
    EXPECT_TRUE(WinHttpSetOption(request, WINHTTP_OPTION_CLIENT_CERT_CONTEXT,
                                 WINHTTP_NO_CLIENT_CERT_CONTEXT, 0));
    EXPECT_FALSE(WinHttpSetOption(request, 12345, &never, sizeof never));
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_OPTION);
    EXPECT_FALSE(WinHttpSetTimeouts(request, -2, 0, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(WinHttpSetTimeouts(request, -1, 30000, 30000, 10000));
    EXPECT_FALSE(WinHttpAddRequestHeaders(request, u"no colon here", DWORD(-1),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    WinHttpCloseHandle(session);
}

TEST(WinHttpHandles, CloseFromAnotherThreadEndsABlockedReceive) {
    ScriptedServer server([](Connection& c) {
        std::string r;
        c.ReadRequest(r);
        c.Silence(std::chrono::seconds(20));
    });
    HINTERNET session = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, u"127.0.0.1", server.port(), 0);
    HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    WinHttpSetTimeouts(request, 0, 5000, 5000, 20000);
    std::promise<void> sent;
    auto receiving = std::async(std::launch::async, [&] {
        if (!WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0)) return GetLastError();
        sent.set_value();
        return WinHttpReceiveResponse(request, nullptr) ? DWORD(0) : GetLastError();
    });
    ASSERT_EQ(sent.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(WinHttpCloseHandle(request));
    ASSERT_EQ(receiving.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const DWORD error = receiving.get();
    EXPECT_TRUE(error == ERROR_WINHTTP_OPERATION_CANCELLED || error == ERROR_INVALID_HANDLE)
        << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);
}

}  // namespace
