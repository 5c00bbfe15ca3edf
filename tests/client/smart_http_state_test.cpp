// KZSmartHttp's state between requests: the header text the flags build
// (bounded, and sending what the plainly appended text would send), the
// status and reason of the last blocking response, and one object used by
// several threads at once (run under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <kzhttp/smart_http.h>

#include "capturing_layers.h"
#include "client_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::KZSmartHttp;
using kztest::CapturingLayers;
using kztest::U16;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

const std::u16string kStandard =
    u"Accept-Language: zh-CN\r\n"
    u"Content-Type: application/x-www-form-urlencoded\r\n"
    u"Accept-Encoding: gzip, deflate\r\n";
const std::u16string kAgent =
    u"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.2; SV1; .NET CLR "
    u"1.1.4322)\r\n";

std::string OkText(const std::string& body = "ok") {
    return kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, body);
}

// The request's header lines on the wire, Host and all.
std::vector<std::string> WireHeaders(const std::string& raw) { return kztest::HeaderLines(raw); }

TEST(SmartHttpHeaderText, OneSizeHoweverManyCalls) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(OkText()));
    CapturingLayers layers;
    KZSmartHttp http;
    http.AddRequestHeader(u"X-Mine", u"1");
    std::u16string body;
    const int kCalls = 200;
    for (int i = 0; i < kCalls; ++i) {
        ASSERT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 1, 1)) << i;
    }
    // The asynchronous form appends through the same rule.
    kztest::LogCapture log;
    ASSERT_EQ(1, http.PostHttpAsync(U16(server.url()), GET, nullptr, 1, 1));
    ASSERT_TRUE(server.WaitForRequests(kCalls + 1));
    ASSERT_TRUE(kztest::WaitForUnheardExchanges(log, 1));

    std::vector<std::string> requests = layers.Requests();
    ASSERT_EQ((size_t)kCalls + 1, requests.size());
    const std::u16string expected = u"X-Mine: 1\r\n" + kStandard + kAgent;
    for (size_t i = 0; i < requests.size(); ++i) {
        ASSERT_EQ(expected, CapturingLayers::HeaderTextOf(requests[i])) << "call " << i;
    }
    // The same header lines reach the server on the first call and the last.
    EXPECT_EQ(WireHeaders(server.request(0)), WireHeaders(server.request(kCalls - 1)));
}

// What the wire carries must not change: for each sequence, an object using
// the flags sends what a second object sends when given, in one piece, the
// text that appending the lines on every call would have built.
TEST(SmartHttpHeaderText, WireIsWhatTheAppendedTextWouldSend) {
    KZTEST_SKIP_UNDER_WINE(
        "a header line that replaces an earlier one moves to the end of the request instead of taking its place");
    struct Op {
        // 'F' both flags, 'M' standard lines, 'C' agent line (for the next
        // call), 'A' add a line, 'R' replace the text, 'G' make the call
        Op(char k, std::u16string x = u"", std::u16string y = u"") : kind(k), a(x), b(y) {}
        char kind;
        std::u16string a, b;
    };
    struct Case {
        const char* name;
        std::vector<Op> ops;
    };
    const Case cases[] = {
        {"flags thrice", {{'F'}, {'G'}, {'F'}, {'G'}, {'F'}, {'G'}}},
        {"own language between",
         {{'F'}, {'G'}, {'A', u"Accept-Language", u"en"}, {'G'}, {'F'}, {'G'}}},
        {"own agent between",
         {{'F'}, {'G'}, {'A', u"User-Agent", u"me/1"}, {'F'}, {'G'}, {'F'}, {'G'}}},
        {"one flag at a time", {{'M'}, {'G'}, {'C'}, {'G'}, {'M'}, {'G'}, {'C'}, {'G'}}},
        {"own coding first", {{'A', u"Accept-Encoding", u"identity"}, {'M'}, {'G'}, {'M'}, {'G'}}},
        {"other spelling",
         {{'F'}, {'G'}, {'A', u"accept-language", u"zh-CN"}, {'F'}, {'G'}, {'F'}, {'G'}}},
        {"replaced text",
         {{'R', u"Accept-Language: en\r\n"},
          {'F'},
          {'G'},
          {'R', u"X-B: 2\r\n"},
          {'F'},
          {'G'},
          {'F'},
          {'G'}}},
        {"empty value line",
         {{'R', u"Accept-Language:\r\nX-C: 3\r\n"}, {'F'}, {'G'}, {'F'}, {'G'}}},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(kztest::KeepAliveResponses(OkText()));
        KZSmartHttp flagged;
        KZSmartHttp given;
        std::u16string naive;
        int nFlags = 0;  // bit 1: cookies, bit 2: standard lines, for the next call
        std::u16string body;
        size_t nRequests = 0;
        for (const Op& op : c.ops) {
            switch (op.kind) {
                case 'F': nFlags = 3; break;
                case 'M': nFlags = 2; break;
                case 'C': nFlags = 1; break;
                case 'A':
                    flagged.AddRequestHeader(op.a, op.b);
                    naive += op.a + u": " + op.b + u"\r\n";
                    break;
                case 'R':
                    flagged.AddRequestHeader(op.a);
                    naive = op.a;
                    break;
                case 'G':
                    if (nFlags & 2) naive += kStandard;
                    if (nFlags & 1) naive += kAgent;
                    ASSERT_EQ(1, flagged.PostHttpRequest(U16(server.url()), &body, GET, nFlags & 1,
                                                         (nFlags & 2) >> 1))
                        << c.name;
                    ASSERT_EQ(1, given.AddRequestHeader(naive)) << c.name;
                    ASSERT_EQ(1, given.PostHttpRequest(U16(server.url()), &body, GET, 0, 0))
                        << c.name;
                    nRequests += 2;
                    ASSERT_TRUE(server.WaitForRequests(nRequests)) << c.name;
                    EXPECT_EQ(WireHeaders(server.request(nRequests - 1)),
                              WireHeaders(server.request(nRequests - 2)))
                        << c.name << " call " << nRequests / 2;
                    nFlags = 0;
                    break;
            }
        }
    }
}

TEST(SmartHttpStatus, LastBlockingResponseGivesStatusAndReason) {
    struct Case {
        std::string response;
        bool bAllowAll;
        int nResult;
        int32_t nStatus;
        std::u16string strReason;
    };
    const Case cases[] = {
        {OkText(), false, 1, 200, u"OK"},
        {kztest::Response(404, "Not Found", {{"Content-Type", "text/plain; charset=utf-8"}}, "no"),
         false, 0, 404, u"Not Found"},
        {kztest::Response(404, "Not Found", {{"Content-Type", "text/plain; charset=utf-8"}}, "no"),
         true, 1, 404, u"Not Found"},
        {kztest::Response(503, "Busy Right Now", {{"Content-Type", "text/plain; charset=utf-8"}},
                          "later"),
         true, 1, 503, u"Busy Right Now"},
        // A reason phrase may be empty.
        {"HTTP/1.1 299 \r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok",
         true, 1, 299, u""},
        // The head arrived; the empty body fails afterwards (215).
        {kztest::Response(200, "OK"), false, 0, 200, u"OK"},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(c.response));
        KZSmartHttp http;
        http.AllowOkStatusOnly(!c.bAllowAll);
        std::u16string body;
        EXPECT_EQ(c.nResult, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0))
            << c.response;
        EXPECT_EQ(c.nStatus, http.GetResponseStatus()) << c.response;
        EXPECT_EQ(c.strReason, http.GetResponseReason()) << c.response;
    }
}

TEST(SmartHttpStatus, RequestWithoutResponseClearsThePreviousStatus) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::Response(404, "Not Found", {{"Content-Type", "text/plain; charset=utf-8"}}, "no")));
    KZSmartHttp http;
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    EXPECT_EQ(404, http.GetResponseStatus());
    const std::string closed = "http://127.0.0.1:" + std::to_string(kztest::ClosedPort()) + "/";
    EXPECT_EQ(0, http.PostHttpRequest(U16(closed), &body, GET, 0, 0));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    EXPECT_EQ(0, http.GetResponseStatus());
    EXPECT_EQ(u"", http.GetResponseReason());
}

TEST(SmartHttpStatus, HeadAndDownLoadFileReportTheirStatus) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(410, "Gone", {{"Content-Type", "text/html"}}, "<p>gone</p>")));
    kztest::TempDir dir;
    KZSmartHttp http;
    // No body wanted: any status succeeds, and the caller can still tell which.
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH, u""}};
    EXPECT_EQ(1, http.PostHttpRequest(U16(server.url()), headers, nullptr, GET, 0, 0));
    EXPECT_EQ(410, http.GetResponseStatus());

    const std::string target = dir.Utf8("page.html");
    EXPECT_EQ(0, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ(214u, http.GetErrorCode().dwResult);
    EXPECT_EQ(410, http.GetResponseStatus());
    http.AllowOkStatusOnly(false);
    EXPECT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ(410, http.GetResponseStatus());
    EXPECT_EQ(u"Gone", http.GetResponseReason());
    EXPECT_EQ("<p>gone</p>", kztest::ReadFile(target));
}

TEST(SmartHttpStatus, AsynchronousRequestsLeaveTheRecordAlone) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(201, "Created", {{"Content-Type", "text/plain; charset=utf-8"}}, "made")));
    KZSmartHttp http;
    http.AllowOkStatusOnly(false);
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    kztest::RecordingCallBack callBack;
    ASSERT_EQ(1, http.PostHttpAsync(U16(server.url("/async")), GET, &callBack, 0, 0));
    ASSERT_TRUE(callBack.WaitSettled(1));
    EXPECT_EQ(201, callBack.Reports()[0].nStatus);
    EXPECT_EQ(201, http.GetResponseStatus());
    EXPECT_EQ(u"Created", http.GetResponseReason());
}

// Requests, setters, getters and copies on one object from several threads
// at once: every request gets through with the settings in force, and
// ThreadSanitizer sees no race.
TEST(SmartHttpThreads, OneObjectSharedByThreads) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(
        202, "Accepted", {{"Content-Type", "text/plain; charset=utf-8"}, {"Set-Cookie", "s=1"}},
        "shared")));
    KZSmartHttp http;
    http.AllowOkStatusOnly(false);
    const int kRequesters = 3;
    const int kRequests = 15;
    std::atomic<int> nDone{0};
    std::atomic<int> nOk{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRequesters; ++t) {
        threads.emplace_back([&, t] {
            std::u16string body;
            for (int i = 0; i < kRequests; ++i) {
                if (http.PostHttpRequest(U16(server.url("/t" + std::to_string(t))), &body, GET,
                                         i % 2, 1) &&
                    body == u"shared") {
                    nOk.fetch_add(1);
                }
            }
            nDone.fetch_add(1);
        });
    }
    threads.emplace_back([&] {
        int i = 0;
        while (nDone.load() < kRequesters) {
            http.AddRequestHeader(u"X-Round", U16(std::to_string(i++)));
            http.SetConnectTimeOut(timeval{20 + i % 3, 0});
            http.AllowOkStatusOnly(false);
            EXPECT_NE(213u, http.GetErrorCode().dwResult);
            const int32_t nStatus = http.GetResponseStatus();
            EXPECT_TRUE(nStatus == 0 || nStatus == 202) << nStatus;
            (void)http.GetResponseReason();
            (void)http.GetResponseCookie();
            uint32_t dwStage = 0, dwCode = 0;
            http.GetWinHttpError(dwStage, dwCode);
            KZSmartHttp copy(http);
            copy = http;
            if (i % 10 == 0) http.AddRequestHeader(u"X-Reset: 1\r\n");
            std::this_thread::yield();
        }
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(kRequesters * kRequests, nOk.load());
    EXPECT_EQ(202, http.GetResponseStatus());
    EXPECT_EQ(u" s=1", http.GetResponseCookie());
}

}  // namespace
