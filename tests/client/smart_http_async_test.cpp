// KZSmartHttp::PostHttpAsync and KZHttpResponse: request numbers, the
// outcomes the callback hears, its references and threads, many requests in
// flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kzhttp/iobuffer.h>
#include <kzhttp/smart_http.h>

#include "capturing_layers.h"
#include "platform/win_kernel.h"
#include "client_test_util.h"
#include "tests/common/log_capture.h"
#include "tests/support/scripted_server.h"

namespace {

using KZ_HTTP::KZSmartHttp;
using kztest::AsyncReport;
using kztest::CapturingLayers;
using kztest::ClosedPort;
using kztest::RecordingCallBack;
using kztest::U16;
using kztest::U8;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

std::string OkPage(const std::string& body, const kztest::Headers& extra = {}) {
    kztest::Headers headers{{"Content-Type", "text/plain; charset=utf-8"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return kztest::Response(200, "OK", headers, body);
}

// One request through a fresh object; the report it produced.
AsyncReport RunOne(const std::string& url, const std::string& body = std::string()) {
    RecordingCallBack callback;
    {
        KZSmartHttp http;
        EXPECT_EQ(1, http.PostHttpAsync(U16(url), body, GET, &callback, 0, 0)) << url;
    }
    EXPECT_TRUE(callback.WaitSettled(1)) << url;
    EXPECT_EQ(1, callback.AddRefs()) << url;
    EXPECT_EQ(1, callback.Releases()) << url;
    EXPECT_EQ(0, callback.CallsUnreferenced()) << url;
    std::vector<AsyncReport> reports = callback.Reports();
    EXPECT_EQ(1u, reports.size()) << url;
    return reports.empty() ? AsyncReport() : reports[0];
}

TEST(SmartHttpAsync, OkResponseCompletesWithBodyCookieAndAgent) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        OkPage("\xE4\xB8\xAD ok", {{"Set-Cookie", "sid=1"}, {"User-Agent", "srv"}})));
    std::string url = server.url("/ok");
    AsyncReport r = RunOne(url);
    EXPECT_TRUE(r.bCompleted);
    EXPECT_EQ(u"\u4e2d ok", r.strBody);
    EXPECT_EQ(u" sid=1", r.strCookie);
    EXPECT_EQ(u" srv", r.strUserAgent);
    EXPECT_EQ(U16(url), r.strUrl);
    // The outcome arrives on a transport thread, not the test's.
    EXPECT_NE(std::this_thread::get_id(), r.thread);
}

TEST(SmartHttpAsync, AbsentCookieAndAgentAreEmptyTextsNotNull) {
    kztest::ScriptedServer server(kztest::FixedResponse(OkPage("x")));
    AsyncReport r = RunOne(server.url());
    ASSERT_TRUE(r.bCompleted);
    EXPECT_FALSE(r.bCookieNull);
    EXPECT_FALSE(r.bAgentNull);
    EXPECT_EQ(u"", r.strCookie);
    EXPECT_EQ(u"", r.strUserAgent);
}

TEST(SmartHttpAsync, FailureOutcomes) {
    struct Case {
        const char* name;
        std::string response;
        int32_t status;
        bool hasBody;
        std::u16string body;
    };
    const Case cases[] = {
        {"200 with an empty body",
         kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}), 200, false,
         u""},
        {"404 with a page",
         kztest::Response(404, "Not Found", {{"Content-Type", "text/html; charset=utf-8"}},
                          "<p>gone</p>"),
         404, true, u"<p>gone</p>"},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(c.response));
        RecordingCallBack callback;
        {
            KZSmartHttp http;
            http.AllowOkStatusOnly(false);  // no effect on asynchronous requests
            ASSERT_EQ(1, http.PostHttpAsync(U16(server.url()), GET, &callback, 0, 0)) << c.name;
        }
        ASSERT_TRUE(callback.WaitSettled(1)) << c.name;
        std::vector<AsyncReport> reports = callback.Reports();
        ASSERT_EQ(1u, reports.size()) << c.name;
        EXPECT_FALSE(reports[0].bCompleted) << c.name;
        EXPECT_EQ(c.status, reports[0].nStatus) << c.name;
        EXPECT_EQ(c.hasBody, reports[0].bHasBody) << c.name;
        EXPECT_EQ(c.body, reports[0].strBody) << c.name;
        EXPECT_EQ(1, callback.Releases()) << c.name;
    }
}

// Records as RecordingCallBack does, then throws (the application's fault).
class ThrowingCallBack : public RecordingCallBack {
public:
    void OnCompleted(uint32_t dwRequestID, const char16_t* pszUrl, const char16_t* pszBody,
                     const char16_t* pszCookie, const char16_t* pszUserAgent) override {
        RecordingCallBack::OnCompleted(dwRequestID, pszUrl, pszBody, pszCookie, pszUserAgent);
        throw std::runtime_error("the application's own");
    }
    void OnFailed(uint32_t dwRequestID, const char16_t* pszUrl, int32_t nStatus,
                  const char16_t* pszBody) override {
        RecordingCallBack::OnFailed(dwRequestID, pszUrl, nStatus, pszBody);
        throw 42;
    }
};

// What the callback throws on a transport thread is caught and logged: the
// call was the request's report, the callback is released once, and the
// next request of the process goes as usual.
TEST(SmartHttpAsync, CallbackThatThrowsHasHadItsReport) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(OkPage("thrown")));
    const std::string urls[] = {server.url("/ok"),
                                "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        kztest::LogCapture log;
        ThrowingCallBack callback;
        {
            KZSmartHttp http;
            ASSERT_EQ(1, http.PostHttpAsync(U16(url), GET, &callback, 0, 0));
        }
        ASSERT_TRUE(callback.WaitSettled(1));
        EXPECT_EQ(1u, callback.Reports().size());
        EXPECT_EQ(1, callback.Releases());
        EXPECT_TRUE(log.WaitFor("the callback threw an exception", std::chrono::seconds(20)))
            << log.Text();
    }
    EXPECT_EQ(u"thrown", RunOne(server.url("/after")).strBody);
}

TEST(SmartHttpAsync, UnreachableHostFailsLaterWithStatusZero) {
    std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    AsyncReport r = RunOne(url);
    EXPECT_FALSE(r.bCompleted);
    EXPECT_EQ(0, r.nStatus);
    EXPECT_FALSE(r.bHasBody);
    EXPECT_EQ(U16(url), r.strUrl);
}

TEST(SmartHttpAsync, NumbersGrowAcrossObjectsAndNullCallbackUsesOne) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(OkPage("n")));
    RecordingCallBack first, second;
    KZSmartHttp a, b;
    ASSERT_EQ(1, a.PostHttpAsync(U16(server.url()), GET, &first, 0, 0));
    ASSERT_TRUE(first.WaitSettled(1));
    // No receiver: sent all the same, nothing reported, a number used up.
    kztest::LogCapture log;
    ASSERT_EQ(1, b.PostHttpAsync(U16(server.url()), GET, nullptr, 0, 0));
    ASSERT_TRUE(server.WaitForRequests(2));
    ASSERT_TRUE(kztest::WaitForUnheardExchanges(log, 1));
    ASSERT_EQ(1, b.PostHttpAsync(U16(server.url()), GET, &second, 0, 0));
    ASSERT_TRUE(second.WaitSettled(1));
    EXPECT_EQ(first.Reports()[0].dwRequestID + 2, second.Reports()[0].dwRequestID);
}

TEST(SmartHttpAsync, BuildFailureUsesNoNumberAndNoCallback) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(OkPage("n")));
    RecordingCallBack before, failed, after;
    KZSmartHttp http;
    ASSERT_EQ(1, http.PostHttpAsync(U16(server.url()), GET, &before, 0, 0));
    ASSERT_TRUE(before.WaitSettled(1));
    {
        CapturingLayers layers;
        layers.fail_open = true;
        kztest::LogCapture log;
        EXPECT_EQ(0, http.PostHttpAsync(U16(server.url()), GET, &failed, 0, 0));
        EXPECT_EQ(207u, http.GetErrorCode().dwResult);
        EXPECT_TRUE(log.Contains("PostHttpAsync error, url = \"" + server.url() + "\""))
            << log.Text();
    }
    EXPECT_EQ(0, failed.AddRefs());
    ASSERT_EQ(1, http.PostHttpAsync(U16(server.url()), GET, &after, 0, 0));
    ASSERT_TRUE(after.WaitSettled(1));
    EXPECT_EQ(before.Reports()[0].dwRequestID + 1, after.Reports()[0].dwRequestID);
}

TEST(SmartHttpAsync, SendFailureStores212AndReleasesTheCallbackUncalled) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(OkPage("n")));
    CapturingLayers layers;
    layers.fail_send = true;
    RecordingCallBack callback;
    kztest::LogCapture log;
    KZSmartHttp http;
    EXPECT_EQ(0, http.PostHttpAsync(U16(server.url()), GET, &callback, 0, 0));
    EXPECT_EQ(212u, http.GetErrorCode().dwResult);
    EXPECT_EQ(1, callback.AddRefs());
    EXPECT_EQ(1, callback.Releases());
    EXPECT_TRUE(callback.Reports().empty());
    EXPECT_EQ(1u, log.Count("PostHttpAsync error, url = ")) << log.Text();
    // The record asked for an asynchronous session.
    ASSERT_EQ(1u, layers.Hosts().size());
    EXPECT_EQ(std::vector<int32_t>{KZ_HTTP::URL_OPTION_ASYNC}, layers.Options(0));
}

TEST(SmartHttpAsync, SendFailureKeepsItsOwnLastError) {
    // Releasing the unsent sink releases the callback, whose code may set
    // the last error; the stored value must be the failure's.
    struct NoisyCallBack final : RecordingCallBack {
        uint32_t Release() override {
            SetLastError(5);
            return RecordingCallBack::Release();
        }
    };
    kztest::ScriptedServer server(kztest::KeepAliveResponses(OkPage("n")));
    CapturingLayers layers;
    layers.fail_send = true;
    NoisyCallBack callback;
    KZSmartHttp http;
    EXPECT_EQ(0, http.PostHttpAsync(U16(server.url()), GET, &callback, 0, 0));
    EXPECT_EQ(212u, http.GetErrorCode().dwResult);
    EXPECT_EQ(1, callback.Releases());
    EXPECT_EQ(0u, http.GetErrorCode().dwError);
}

TEST(SmartHttpAsync, BodyHeadersAndVerbGoOut) {
    kztest::ScriptedServer server(kztest::EchoBody());
    RecordingCallBack callback;
    {
        KZSmartHttp http;
        ASSERT_EQ(1, http.PostHttpAsync(U16(server.url("/post")), std::string("k=v"),
                                        KZSmartHttp::KZE_HTTP_POST, &callback, 1, 1));
    }
    ASSERT_TRUE(callback.WaitSettled(1));
    ASSERT_TRUE(server.WaitForRequests(1));
    std::string raw = server.request(0);
    EXPECT_EQ("POST /post HTTP/1.1", kztest::RequestLine(raw));
    EXPECT_EQ("k=v", kztest::RequestBody(raw));
    EXPECT_EQ("zh-CN", kztest::HeaderValue(raw, "Accept-Language").value_or("<none>"));
}

TEST(SmartHttpAsync, ConcurrentStartsGetDistinctNumbers) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(OkPage("c")));
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    RecordingCallBack callback;
    std::vector<std::thread> threads;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    std::atomic<int> started{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.wait();
            for (int i = 0; i < kPerThread; ++i) {
                KZSmartHttp http;
                if (http.PostHttpAsync(U16(server.url()), GET, &callback, 0, 0) == 1) ++started;
            }
        });
    }
    go.set_value();
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(kThreads * kPerThread, started.load());
    ASSERT_TRUE(callback.WaitSettled(kThreads * kPerThread, std::chrono::seconds(60)));
    std::set<uint32_t> ids;
    for (const AsyncReport& r : callback.Reports()) {
        EXPECT_TRUE(r.bCompleted) << r.nStatus;
        ids.insert(r.dwRequestID);
    }
    EXPECT_EQ((size_t)(kThreads * kPerThread), ids.size());
    EXPECT_EQ((uint32_t)(kThreads * kPerThread - 1), *ids.rbegin() - *ids.begin());
    EXPECT_EQ(kThreads * kPerThread, callback.Releases());
}

TEST(SmartHttpAsync, AThousandRequestsInFlight) {
    // No answer goes out before every request has been started, so all of
    // them are in flight together.
    constexpr size_t kRequests = 1000;
    RecordingCallBack callback;  // outlives the server and every exchange
    std::mutex mutex;
    std::condition_variable gate;
    bool open = false;
    kztest::ScriptedServer server([&](kztest::Connection& c) {
        std::string request;
        while (c.ReadRequest(request, std::chrono::seconds(60))) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                gate.wait_for(lock, std::chrono::seconds(60), [&] { return open; });
            }
            if (!c.Write(OkPage("in flight"))) return;
        }
    });
    // Opens the gate on every way out, before the server joins its handlers.
    struct Opener {
        std::mutex& m;
        std::condition_variable& cv;
        bool& flag;
        ~Opener() {
            {
                std::lock_guard<std::mutex> lock(m);
                flag = true;
            }
            cv.notify_all();
        }
    } opener{mutex, gate, open};
    for (size_t i = 0; i < kRequests; ++i) {
        KZSmartHttp http;
        ASSERT_EQ(1, http.PostHttpAsync(U16(server.url()), GET, &callback, 0, 0)) << i;
    }
    EXPECT_TRUE(callback.Reports().empty());
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    gate.notify_all();
    ASSERT_TRUE(callback.WaitSettled(kRequests, std::chrono::seconds(120)))
        << callback.Reports().size() << " reports";
    size_t completed = 0;
    for (const AsyncReport& r : callback.Reports()) completed += r.bCompleted ? 1 : 0;
    EXPECT_EQ(kRequests, completed);
    EXPECT_EQ((int)kRequests, callback.Releases());
    EXPECT_EQ(0, callback.CallsUnreferenced());
}

// KZHttpResponse on its own: the sink's reports for buffers it is handed.
TEST(KZHttpResponse, ReportsForBuffersAndEvents) {
    RecordingCallBack callback;
    auto* sink = new KZ_HTTP::KZHttpResponse(&callback, u"http://u/", 77);
    EXPECT_EQ(1, callback.AddRefs());
    EXPECT_FALSE(sink->OnReceived(nullptr));
    EXPECT_TRUE(callback.Reports().empty());

    KZ_HTTP::IOBuffer* empty = CreateIOBuffer(0);
    ASSERT_NE(nullptr, empty);
    EXPECT_FALSE(sink->OnReceived(empty));
    empty->Release();
    EXPECT_TRUE(sink->OnEvent(KZ_HTTP::CHANNEL_EVENT_ERROR, nullptr));

    void* pQueried = nullptr;
    EXPECT_EQ(E_POINTER, sink->QueryInterface(KZ_HTTP::IID_IKZUnknown, nullptr));
    EXPECT_EQ(S_OK, sink->QueryInterface(KZ_HTTP::IID_IOBuffer, &pQueried));
    EXPECT_EQ(static_cast<KZ_HTTP::IChannelSink*>(sink), pQueried);
    EXPECT_EQ(1u, sink->Release());

    std::vector<AsyncReport> reports = callback.Reports();
    ASSERT_EQ(2u, reports.size());
    for (const AsyncReport& r : reports) {
        EXPECT_FALSE(r.bCompleted);
        EXPECT_EQ(77u, r.dwRequestID);
        EXPECT_EQ(u"http://u/", r.strUrl);
        EXPECT_EQ(0, r.nStatus);
        EXPECT_FALSE(r.bHasBody);
    }
    EXPECT_EQ(0, callback.Releases());
    EXPECT_EQ(0u, sink->Release());
    EXPECT_EQ(1, callback.Releases());
}

TEST(KZHttpResponse, CopiesHoldTheirOwnCallbackReference) {
    RecordingCallBack one, two;
    auto* a = new KZ_HTTP::KZHttpResponse(&one, u"a", 1);
    auto* b = new KZ_HTTP::KZHttpResponse(*a);
    EXPECT_EQ(2, one.AddRefs());
    auto* c = new KZ_HTTP::KZHttpResponse(&two, u"c", 3);
    *c = *a;
    EXPECT_EQ(1, two.Releases());
    EXPECT_EQ(3, one.AddRefs());
    a->Release();
    b->Release();
    c->Release();
    EXPECT_EQ(3, one.Releases());
}

// The optional helper base: counts and deletes itself.
TEST(KZHttpCallBackBase, DeletesItselfOnTheLastRelease) {
    static std::atomic<int> destroyed{0};
    struct App : KZ_HTTP::KZHttpCallBackBase {
        void OnCompleted(uint32_t, const char16_t*, const char16_t*, const char16_t*,
                         const char16_t*) override {}
        void OnFailed(uint32_t, const char16_t*, int32_t, const char16_t*) override {}
        ~App() override { ++destroyed; }
    };
    App* app = new App;
    EXPECT_EQ(2u, app->AddRef());
    EXPECT_EQ(1u, app->Release());
    EXPECT_EQ(0, destroyed.load());
    EXPECT_EQ(0u, app->Release());
    EXPECT_EQ(1, destroyed.load());
}

}  // namespace
