// The buffered synchronous exchange (Request) against the scripted server:
// what goes on the wire, what comes back, and how each failure is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "tests/common/log_capture.h"
#include "tests/support/scripted_server.h"
#include "tests/transport/transport_test_util.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::httpClient_impl;
using KZ_HTTP::IOBuffer;
using kztest::Ref;

struct Exchange {
    bool bGotResponse = false;
    kztest::UnpackedResponse response;
    uint32_t dwStage = 0;
    uint32_t dwCode = 0;
    bool bOpenAfter = false;
};

// One client, opened, one Request with the given request buffer.
Exchange RunExchange(const std::string& strUrl, IOBuffer* pRequest) {
    Exchange e;
    Ref<httpClient_impl> client(kztest::MakeClient(strUrl));
    EXPECT_TRUE(client->Open(nullptr)) << strUrl;
    Ref<IOBuffer> response(client->Request(pRequest));
    e.bGotResponse = (bool)response;
    if (response) e.response = kztest::Unpack(response.get());
    client->GetWinHttpError(&e.dwStage, &e.dwCode);
    e.bOpenAfter = client->IsOpen();
    EXPECT_EQ(nullptr, client->m_hRequest);
    EXPECT_EQ(nullptr, client->m_hConnect);
    EXPECT_EQ(nullptr, client->m_hSession);
    return e;
}

Exchange RunExchange(const std::string& strUrl, int32_t nVerb, const std::string& strURI = "",
                     const std::string& strHeaders = "", const std::string& strBody = "") {
    Ref<IOBuffer> request(kztest::MakeRequest(nVerb, strURI, strHeaders, strBody));
    return RunExchange(strUrl, request.get());
}

// The header lines in order, after checking that the session's agent is
// among them exactly once (where the layer puts it is the layer's business).
std::vector<std::string> LinesWithoutAgent(const std::string& strRaw) {
    std::vector<std::string> lines;
    int nAgents = 0;
    for (const std::string& line : kztest::HeaderLines(strRaw)) {
        if (line == "User-Agent: Mozilla/4.0") {
            ++nAgents;
        } else {
            lines.push_back(line);
        }
    }
    EXPECT_EQ(1, nAgents) << strRaw;
    return lines;
}

// The lines the library asks for, as the server sees them. Where WinHTTP
// puts the lines of its own (Host, and on Windows a Connection: Keep-Alive
// when the caller sent none) is the system's choice: on Windows those are
// checked apart and the caller's lines must keep their order. Here our own
// layer puts Host first and adds nothing else, which the test checks whole.
std::vector<std::string> RequestedLines(const std::string& strRaw, [[maybe_unused]] uint16_t nPort,
                                        [[maybe_unused]] bool bCallerSentConnection) {
    std::vector<std::string> lines = LinesWithoutAgent(strRaw);
#if defined(_WIN32)
    const std::string strHost = "Host: 127.0.0.1:" + std::to_string(nPort);
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), strHost)) << strRaw;
    lines.erase(std::remove(lines.begin(), lines.end(), strHost), lines.end());
    if (!bCallerSentConnection) {
        auto it = std::find(lines.begin(), lines.end(), "Connection: Keep-Alive");
        if (it != lines.end()) lines.erase(it);
    }
    lines.insert(lines.begin(), strHost);
#endif
    return lines;
}

const char kDefaultBlock[] =
    "Accept-Charset: utf-8,gb2312\r\n"
    "Accept-Encoding: gzip,deflate\r\n"
    "Accept-Language: zh-CN\r\n"
    "Connection: Keep-Alive\r\n";

TEST(SyncRequest, OkWithBody) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain"}}, "hello body")));
    Exchange e = RunExchange(server.url("/a/b?x=1"), KZ_HTTP::KZE_HTTP_GET);
    ASSERT_TRUE(e.bGotResponse);
    EXPECT_EQ('1', e.response.cFlag);
    EXPECT_EQ(200, e.response.nStatus);
    EXPECT_EQ(0u, e.response.strHeaders.find("HTTP/1.1 200 OK\r\n")) << e.response.strHeaders;
    EXPECT_NE(std::string::npos, e.response.strHeaders.find("Content-Type: text/plain\r\n"));
    EXPECT_EQ("\r\n\r\n", e.response.strHeaders.substr(e.response.strHeaders.size() - 4));
    EXPECT_EQ("hello body", e.response.strBody);
    EXPECT_TRUE(e.bOpenAfter);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("GET /a/b?x=1 HTTP/1.1", kztest::RequestLine(server.request(0)));
}

TEST(SyncRequest, DefaultHeadersOnTheWireInOrder) {
    kztest::ScriptedServer server(kztest::FixedResponse(kztest::Response(200, "OK", {}, "x")));
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/p")));
    ASSERT_TRUE(client->Open(nullptr));
    Ref<IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET));
    Ref<IOBuffer> response(client->Request(request.get()));
    ASSERT_TRUE(response);
    // The block: the four defaults, then one more CR LF.
    EXPECT_EQ(KZ_HTTP::FromUtf8(std::string(kDefaultBlock) + "\r\n"), client->m_strSendHeaders);
    ASSERT_TRUE(server.WaitForRequests(1));
    std::vector<std::string> expected = {
        "Host: 127.0.0.1:" + std::to_string(server.port()),
        "Accept-Charset: utf-8,gb2312",
        "Accept-Encoding: gzip,deflate",
        "Accept-Language: zh-CN",
        "Connection: Keep-Alive",
    };
    EXPECT_EQ(expected, RequestedLines(server.request(0), server.port(), true))
        << server.request(0);
}

TEST(SyncRequest, OwnHeaderBlockReplacesTheDefaults) {
    kztest::ScriptedServer server(kztest::FixedResponse(kztest::Response(200, "OK", {}, "x")));
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/p")));
    ASSERT_TRUE(client->Open(nullptr));
    Ref<IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET, "", "X-Only: one\r\n"));
    Ref<IOBuffer> response(client->Request(request.get()));
    ASSERT_TRUE(response);
    EXPECT_EQ(u"X-Only: one\r\n\r\n", client->m_strSendHeaders);
    ASSERT_TRUE(server.WaitForRequests(1));
    std::vector<std::string> expected = {
        "Host: 127.0.0.1:" + std::to_string(server.port()),
        "X-Only: one",
    };
    EXPECT_EQ(expected, RequestedLines(server.request(0), server.port(), false))
        << server.request(0);
}

TEST(SyncRequest, EveryVerbAndItsBody) {
    struct Case {
        int32_t verb;
        const char* text;
        const char* body;
    } cases[] = {
        {0, "POST", "a=1&b=2"}, {1, "GET", ""},    {3, "PUT", "put body"},
        {4, "LINK", ""},        {5, "DELETE", ""}, {6, "UNLINK", "u"},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(kztest::EchoBody());
        Exchange e = RunExchange(server.url("/v"), c.verb, "", "", c.body);
        ASSERT_TRUE(e.bGotResponse) << c.text;
        EXPECT_EQ(200, e.response.nStatus) << c.text;
        EXPECT_EQ(c.body, e.response.strBody) << c.text;
        ASSERT_TRUE(server.WaitForRequests(1)) << c.text;
        EXPECT_EQ(std::string(c.text) + " /v HTTP/1.1", kztest::RequestLine(server.request(0)));
        EXPECT_EQ(c.body, kztest::RequestBody(server.request(0))) << c.text;
    }
}

TEST(SyncRequest, BinaryBodyGoesByteForByte) {
    kztest::ScriptedServer server(kztest::EchoBody());
    std::string strBody("a\0b\r\n\xff", 6);
    Exchange e = RunExchange(server.url("/bin"), KZ_HTTP::KZE_HTTP_POST, "", "", strBody);
    ASSERT_TRUE(e.bGotResponse);
    EXPECT_EQ(strBody, e.response.strBody);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("6", kztest::HeaderValue(server.request(0), "Content-Length").value_or(""));
}

TEST(SyncRequest, NoContentAndHead) {
    struct Case {
        int32_t verb;
        std::string response;
        int status;
    } cases[] = {
        {1, kztest::RawResponse(204, "No Content", {}, ""), 204},
        {2, kztest::RawResponse(200, "OK", {{"Content-Length", "5"}}, ""), 200},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(c.response));
        Exchange e = RunExchange(server.url("/n"), c.verb);
        ASSERT_TRUE(e.bGotResponse) << c.verb;
        EXPECT_EQ('1', e.response.cFlag) << c.verb;
        EXPECT_EQ(c.status, e.response.nStatus) << c.verb;
        EXPECT_FALSE(e.response.strHeaders.empty()) << c.verb;
        EXPECT_TRUE(e.response.strBody.empty()) << c.verb;
    }
}

TEST(SyncRequest, RedirectReachesTheCaller) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(302, "Found", {{"Location", "/elsewhere"}}, "moved")));
    Exchange e = RunExchange(server.url("/r"), KZ_HTTP::KZE_HTTP_GET);
    ASSERT_TRUE(e.bGotResponse);
    EXPECT_EQ(302, e.response.nStatus);
    EXPECT_NE(std::string::npos, e.response.strHeaders.find("Location: /elsewhere\r\n"));
    EXPECT_EQ("moved", e.response.strBody);
    EXPECT_EQ(1u, server.request_count());
}

TEST(SyncRequest, UriRetargetsOnTheSamePort) {
    kztest::ScriptedServer server(kztest::FixedResponse(kztest::Response(200, "OK", {}, "r")));
    Exchange e = RunExchange(server.url("/original?o=1"), KZ_HTTP::KZE_HTTP_GET, "other/path?q=2");
    ASSERT_TRUE(e.bGotResponse);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("GET /other/path?q=2 HTTP/1.1", kztest::RequestLine(server.request(0)));
}

TEST(SyncRequest, TraceLinesCarryUrlAndSizeNeverTheBody) {
    kztest::ScriptedServer server(kztest::EchoBody());
    kztest::LogCapture capture;
    Exchange e = RunExchange(server.url("/t?k=v"), KZ_HTTP::KZE_HTTP_POST, "", "", "SECRET-BODY");
    ASSERT_TRUE(e.bGotResponse);
    EXPECT_EQ(1u, capture.Count(
                      "sync Deserializ_GetRequestBody.url=127.0.0.1/t?k=v; size(11) at line "))
        << capture.Text();
    EXPECT_EQ(1u, capture.Count("sync send succeed.url=127.0.0.1/t?k=v at line "))
        << capture.Text();
    EXPECT_EQ(2u, capture.Count(" in KZ_HTTP::httpClient_impl::Request")) << capture.Text();
    EXPECT_EQ(0u, capture.Count("SECRET-BODY")) << capture.Text();
}

TEST(SyncRequest, AClientServesOneExchange) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(200, "OK", {}, "1")));
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/once")));
    ASSERT_TRUE(client->Open(nullptr));
    Ref<IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET));
    Ref<IOBuffer> first(client->Request(request.get()));
    ASSERT_TRUE(first);
    EXPECT_TRUE(client->IsOpen());
    EXPECT_TRUE(client->Open(nullptr));  // already open: no new connection
    Ref<IOBuffer> second(client->Request(request.get()));
    EXPECT_FALSE(second);
    uint32_t dwStage = 0, dwCode = 0;
    client->GetWinHttpError(&dwStage, &dwCode);
    EXPECT_EQ(106u, dwStage);
    EXPECT_NE(0u, dwCode);
    EXPECT_EQ(1u, server.request_count());
}

TEST(SyncRequest, RefusesNullBufferAndAsyncSession) {
    kztest::ScriptedServer server(kztest::CountAndClose());
    Ref<IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET));
    struct Case {
        bool async;
        bool null;
    } cases[] = {{false, true}, {true, false}};
    for (const Case& c : cases) {
        Ref<httpClient_impl> client(
            kztest::MakeClient(server.url("/"), c.async ? std::map<int32_t, int32_t>{{0, 1}}
                                                        : std::map<int32_t, int32_t>{}));
        ASSERT_TRUE(client->Open(nullptr));
        kztest::LogCapture capture;
        EXPECT_EQ(nullptr, client->Request(c.null ? nullptr : request.get()));
        EXPECT_EQ(1u, capture.Records().size()) << capture.Text();
        EXPECT_EQ(1u, capture.Count("<ERROR")) << capture.Text();
        EXPECT_EQ(1u, capture.Count("iobuffer==null at line ")) << capture.Text();
        EXPECT_EQ(1u, capture.Count(" in KZ_HTTP::httpClient_impl::Request\r\n")) << capture.Text();
        // Nothing closed.
        EXPECT_NE(nullptr, client->m_hSession);
        EXPECT_NE(nullptr, client->m_hConnect);
    }
    EXPECT_EQ(0u, server.connection_count());
}

TEST(SyncRequest, VerbOutsideTheTableFailsWithoutSending) {
    kztest::ScriptedServer server(kztest::CountAndClose());
    for (int32_t nVerb : {7, -1, 1000}) {
        kztest::LogCapture capture;
        Exchange e = RunExchange(server.url("/"), nVerb);
        EXPECT_FALSE(e.bGotResponse) << nVerb;
        EXPECT_EQ(1u,
                  capture.Count("LOG_PROCESS_ERROR(m_nVerb >= 0 && m_nVerb < kVerbCount) at line"))
            << nVerb << capture.Text();
        EXPECT_EQ(1u, capture.Count("in KZ_HTTP::httpClient_impl::_SendUnpacked\n"))
            << capture.Text();
        EXPECT_EQ(1u, capture.Count("in KZ_HTTP::httpClient_impl::Request\n")) << capture.Text();
    }
    EXPECT_EQ(0u, server.connection_count());
}

TEST(SyncRequest, UnreachablePortFailsAtStageFive) {
    const uint16_t nPort = kztest::ClosedPort();
    kztest::LogCapture capture;
    Exchange e = RunExchange("http://127.0.0.1:" + std::to_string(nPort) + "/",
                             KZ_HTTP::KZE_HTTP_GET);
    EXPECT_FALSE(e.bGotResponse);
    EXPECT_EQ(5u, e.dwStage);
    EXPECT_EQ(12029u, e.dwCode);
    EXPECT_TRUE(e.bOpenAfter);
    EXPECT_EQ(1u, capture.Count("HTTPSENDREQUEST error code(12029) at line ")) << capture.Text();
    EXPECT_EQ(2u, capture.Count(" in KZ_HTTP::httpClient_impl::_SendRequest")) << capture.Text();
    EXPECT_EQ(1u, capture.Count("in KZ_HTTP::httpClient_impl::_SendRequest\n")) << capture.Text();
    EXPECT_EQ(1u, capture.Count("in KZ_HTTP::httpClient_impl::Request\n")) << capture.Text();
    EXPECT_EQ(2u, capture.Count("LOG_PROCESS_ERROR(false) at line ")) << capture.Text();
}

TEST(SyncRequest, SilentServerFailsAtStageOneWithinTheReceiveTimeout) {
    KZTEST_SKIP_UNDER_WINE("the receive time-out does not bound the wait for response headers");
    kztest::ScriptedServer server([](kztest::Connection& c) {
        std::string request;
        if (c.ReadRequest(request)) c.Silence(std::chrono::seconds(30));
    });
    kztest::LogCapture capture;
    auto start = std::chrono::steady_clock::now();
    Exchange e = RunExchange(server.url("/silent"), KZ_HTTP::KZE_HTTP_GET);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(e.bGotResponse);
    EXPECT_EQ(1u, e.dwStage);
    EXPECT_EQ(12002u, e.dwCode);
    EXPECT_GE(elapsed, std::chrono::seconds(9));
    EXPECT_LT(elapsed, std::chrono::seconds(20));
    EXPECT_EQ(1u, capture.Count("EndRequest error code(12002) at line ")) << capture.Text();
    EXPECT_EQ(2u, capture.Count(" in KZ_HTTP::httpClient_impl::_SendRequest")) << capture.Text();
}

TEST(SyncRequest, MalformedResponseGivesNull) {
    kztest::ScriptedServer server(kztest::FixedResponse("this is not http\r\n\r\n"));
    Exchange e = RunExchange(server.url("/bad"), KZ_HTTP::KZE_HTTP_GET);
    EXPECT_FALSE(e.bGotResponse);
    EXPECT_EQ(1u, e.dwStage);
    EXPECT_NE(0u, e.dwCode);
}

TEST(SyncRequest, IncompleteBodyGivesFlagZeroAndNoBody) {
    KZTEST_SKIP_UNDER_WINE(
        "a body cut short of its length (closed, reset, or without its last chunk) ends cleanly instead of failing with 12030");
    struct Case {
        const char* name;
        kztest::Handler handler;
    } cases[] = {
        {"cut off",
         [](kztest::Connection& c) {
             std::string r;
             if (!c.ReadRequest(r)) return;
             c.Write(kztest::RawResponse(200, "OK", {{"Content-Length", "100"}}, "only ten.."));
             c.Close();
         }},
        {"reset",
         [](kztest::Connection& c) {
             std::string r;
             if (!c.ReadRequest(r)) return;
             c.Write(kztest::RawResponse(200, "OK", {{"Content-Length", "100000"}},
                                         std::string(20000, 'r')));
             c.Reset();
         }},
        {"chunked cut",
         [](kztest::Connection& c) {
             std::string r;
             if (!c.ReadRequest(r)) return;
             c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
             c.Close();
         }},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(c.handler);
        kztest::LogCapture capture;
        Exchange e = RunExchange(server.url("/cut"), KZ_HTTP::KZE_HTTP_GET);
        ASSERT_TRUE(e.bGotResponse) << c.name;
        EXPECT_EQ('0', e.response.cFlag) << c.name;
        EXPECT_EQ(200, e.response.nStatus) << c.name;
        EXPECT_EQ(0u, e.response.strHeaders.find("HTTP/1.1 200 OK\r\n")) << c.name;
        EXPECT_TRUE(e.response.strBody.empty()) << c.name;
        EXPECT_EQ(1u, capture.Count("in KZ_HTTP::httpClient_impl::GetResponse\n"))
            << c.name << capture.Text();
    }
}

// Header readers on a live request handle.
class HeaderReaders : public ::testing::Test {
protected:
    // Sends one GET to a server answering with the given header lines.
    void Open(const kztest::Headers& headers) {
        m_server.reset(new kztest::ScriptedServer(
            kztest::FixedResponse(kztest::RawResponse(200, "OK", headers, ""))));
        m_client.reset(kztest::MakeClient(m_server->url("/h")));
        ASSERT_TRUE(m_client->Open(nullptr));
        uint32_t dwStage = 0, dwCode = 0;
        bool bSent = m_client->SendRequest(u"GET", u"/h", 1, nullptr, 0);
        m_client->GetWinHttpError(&dwStage, &dwCode);
        ASSERT_TRUE(bSent) << "stage " << dwStage << " code " << dwCode;
    }
    std::unique_ptr<kztest::ScriptedServer> m_server;
    Ref<httpClient_impl> m_client;
};

TEST_F(HeaderReaders, ContentLengthIsDecimalIn64Bits) {
    struct Case {
        const char* value;
        uint64_t expected;
    } cases[] = {
        {"0", 0},
        {"10", 10},
        {"010", 10},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967296ull},  // past 32 bits
        {"5000000000, 5000000000", 5000000000ull},
        {"9223372036854775807", 9223372036854775807ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Content-Length: ") + c.value);
        Open({{"Content-Length", c.value}, {"Connection", "close"}});
        uint64_t ullLength = 1;
        EXPECT_TRUE(m_client->GetContentLength(ullLength));
        EXPECT_EQ(c.expected, ullLength) << "Content-Length: " << c.value;
    }
    Open({{"Connection", "close"}});
    uint64_t ullLength = 1;
    EXPECT_FALSE(m_client->GetContentLength(ullLength)) << "absent";
    EXPECT_EQ(0u, ullLength);
}

// A length that is not a decimal number never reaches the readers: the
// platform rejects the response as malformed while it is received.
TEST(HeaderReadersMalformed, ContentLengthThatIsNoNumberFailsTheReceive) {
    KZTEST_SKIP_UNDER_WINE(
        "a Content-Length that is no number is accepted instead of failing with 12152");
    for (const char* value : {"0x10", "12abc"}) {
        SCOPED_TRACE(std::string("Content-Length: ") + value);
        kztest::ScriptedServer server(kztest::FixedResponse(kztest::RawResponse(
            200, "OK", {{"Content-Length", value}, {"Connection", "close"}}, "")));
        Ref<httpClient_impl> client(kztest::MakeClient(server.url("/h")));
        ASSERT_TRUE(client->Open(nullptr));
        EXPECT_FALSE(client->SendRequest(u"GET", u"/h", 1, nullptr, 0));
        uint32_t dwStage = 0, dwCode = 0;
        client->GetWinHttpError(&dwStage, &dwCode);
        EXPECT_EQ(1u, dwStage);
        EXPECT_EQ(12152u, dwCode);
    }
}

TEST_F(HeaderReaders, ContentRangeTotal) {
    struct Case {
        const char* value;
        DWORD expected;
    } cases[] = {
        {"bytes 0-9/1234", 1234}, {"bytes */1234", 1234}, {"bytes 0-9/*", 0},    {"*/", 0},
        {"bytes 0-9", 0},         {"bytes 0-9/0x10", 0},  {"bytes 0-9/010", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Content-Range: ") + c.value);
        Open({{"Content-Range", c.value}, {"Content-Length", "0"}});
        EXPECT_EQ(c.expected, m_client->GetContentRangeTotal()) << "Content-Range: " << c.value;
    }
}

TEST_F(HeaderReaders, MissingHeadersReadZeroAndAreLogged) {
    Open({{"Content-Length", "0"}});
    kztest::LogCapture capture;
    EXPECT_EQ(0u, m_client->GetContentRangeTotal());
    EXPECT_EQ(1u, capture.Count("WinHttpQueryHeaders GetLastError:(12150) at line "))
        << capture.Text();
    EXPECT_EQ(2u, capture.Count(" in KZ_HTTP::httpClient_impl::QueryHeaderInfo")) << capture.Text();
    EXPECT_EQ(200, m_client->GetStatusCode());
}

TEST_F(HeaderReaders, QueryHeaderInfoLeavesTheTargetOnFailure) {
    Open({{"Content-Length", "0"}});
    kztest::LogCapture capture;
    std::u16string strValue = u"untouched";
    EXPECT_FALSE(
        m_client->QueryHeaderInfo(m_client->m_hRequest, WINHTTP_QUERY_CONTENT_ENCODING, strValue));
    EXPECT_EQ(u"untouched", strValue);
    std::vector<std::string> records = capture.Records();
    ASSERT_EQ(2u, records.size()) << capture.Text();
    EXPECT_NE(std::string::npos,
              records[0].find("WinHttpQueryHeaders GetLastError:(12150) at line "));
    EXPECT_NE(std::string::npos,
              records[0].find(" in KZ_HTTP::httpClient_impl::QueryHeaderInfo.\r\n"));
    EXPECT_NE(std::string::npos, records[1].find("LOG_PROCESS_ERROR(false) at line "));
    EXPECT_NE(std::string::npos,
              records[1].find(" in KZ_HTTP::httpClient_impl::QueryHeaderInfo\n"));

    EXPECT_TRUE(
        m_client->QueryHeaderInfo(m_client->m_hRequest, WINHTTP_QUERY_CONTENT_LENGTH, strValue));
    EXPECT_EQ(u"0", strValue);
}

TEST(SendRequest, NullObjectNameRecordsStage101) {
    kztest::ScriptedServer server(kztest::CountAndClose());
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/")));
    ASSERT_TRUE(client->Open(nullptr));
    kztest::LogCapture capture;
    EXPECT_FALSE(client->SendRequest(u"GET", nullptr, 1, "b", 1));
    uint32_t dwStage = 0, dwCode = 9;
    client->GetWinHttpError(&dwStage, &dwCode);
    EXPECT_EQ(101u, dwStage);
    EXPECT_EQ(0u, dwCode);
    EXPECT_TRUE(capture.Records().empty()) << capture.Text();
    EXPECT_EQ(nullptr, client->m_hRequest);
}

TEST(SendRequest, FirstBodyStays) {
    kztest::ScriptedServer server(kztest::EchoBody());
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/")));
    ASSERT_TRUE(client->Open(nullptr));
    client->m_strRequestBody = "first";
    ASSERT_TRUE(client->SendRequest(u"POST", u"/", 1, "second", 6));
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("first", kztest::RequestBody(server.request(0)));
}

}  // namespace
