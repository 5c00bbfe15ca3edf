// Running out of memory at any allocation of a request: the call returns its
// result with a step code, the process goes on, and nothing is thrown at the
// caller. This binary replaces the global operator new
// (tests/common/alloc_failure.h) so that the n-th allocation of the test's
// own thread fails, for every n in turn.
#include <gtest/gtest.h>

#include <string>

#include <kzhttp/iobuffer.h>
#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "tests/common/alloc_failure.h"
#include "tests/support/scripted_server.h"

namespace {

// The test thread's allocations from now on: the n-th one (from 1) fails,
// 0 fails none; every one is counted.
void Arm(long nFailAt) { kztest::alloc::ArmThisThread(nFailAt); }
long Disarm() { return kztest::alloc::Disarm(); }

using KZ_HTTP::KZSmartHttp;
using kztest::U16;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

bool IsStepCode(uint32_t dwStep) { return dwStep >= 205 && dwStep <= 217; }

// Every allocation of a blocking request, failed in turn: each call returns
// 0 with a step code, or 1 with the whole body.
void FailEachAllocation(const std::string& strResponse, const std::u16string& strExpected) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(strResponse));
    const std::u16string strUrl = U16(server.url("/page"));
    long nAllocations = 0;
    {
        KZSmartHttp http;
        std::u16string body;
        Arm(0);
        const int nResult = http.PostHttpRequest(strUrl, &body, GET, 1, 1);
        nAllocations = Disarm();
        ASSERT_EQ(1, nResult);
        ASSERT_TRUE(body == strExpected);
    }
    ASSERT_GT(nAllocations, 10);
    for (long n = 1; n <= nAllocations; ++n) {
        KZSmartHttp http;
        std::u16string body = u"untouched";
        Arm(n);
        const int nResult = http.PostHttpRequest(strUrl, &body, GET, 1, 1);
        Disarm();
        if (nResult == 1) {
            // The failed allocation had a fallback (a trace line, a hint).
            EXPECT_TRUE(body == strExpected) << "allocation " << n;
        } else {
            EXPECT_TRUE(IsStepCode(http.GetErrorCode().dwResult))
                << "allocation " << n << ": step " << http.GetErrorCode().dwResult;
            EXPECT_EQ(u"untouched", body) << "allocation " << n;
        }
    }
}

TEST(SmartHttpAlloc, EveryAllocationOfABlockingRequestMayFail) {
    const std::string strText = "h\xC3\xA9llo, the body of the page\n";
    FailEachAllocation(kztest::Response(200, "OK",
                                        {{"Content-Type", "text/plain; charset=utf-8"},
                                         {"Set-Cookie", "a=b"}},
                                        strText),
                       U16(strText));
}

TEST(SmartHttpAlloc, EveryAllocationOfAGzipRequestMayFail) {
    const std::string strText(20000, 'z');
    FailEachAllocation(kztest::Response(200, "OK",
                                        {{"Content-Type", "application/json"},
                                         {"Content-Encoding", "gzip"}},
                                        kztest::Gzip(strText)),
                       U16(strText));
}

// The asynchronous request's caller side: a call that returns 1 is heard
// exactly once, one that returns 0 never.
TEST(SmartHttpAlloc, EveryAllocationOfAnAsynchronousSendMayFail) {
    const std::string strText = "asynchronous page";
    kztest::ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(
        200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, strText)));
    const std::u16string strUrl = U16(server.url("/async"));
    long nAllocations = 0;
    {
        kztest::RecordingCallBack callback;
        KZSmartHttp http;
        Arm(0);
        ASSERT_EQ(1, http.PostHttpAsync(strUrl, GET, &callback, 1, 1));
        nAllocations = Disarm();
        ASSERT_TRUE(callback.WaitSettled(1));
    }
    for (long n = 1; n <= nAllocations; ++n) {
        kztest::RecordingCallBack callback;
        KZSmartHttp http;
        Arm(n);
        const int nResult = http.PostHttpAsync(strUrl, GET, &callback, 1, 1);
        Disarm();
        if (nResult == 1) {
            ASSERT_TRUE(callback.WaitSettled(1)) << "allocation " << n;
            EXPECT_EQ(1u, callback.Reports().size()) << "allocation " << n;
        } else {
            EXPECT_TRUE(IsStepCode(http.GetErrorCode().dwResult)) << "allocation " << n;
            ASSERT_TRUE(callback.WaitSettled(0)) << "allocation " << n;
            EXPECT_TRUE(callback.Reports().empty()) << "allocation " << n;
        }
        EXPECT_EQ(callback.AddRefs(), callback.Releases()) << "allocation " << n;
    }
}

// A callback that records without allocating, for calls made on the
// test's own (armed) thread.
class CountingCallBack : public KZ_HTTP::KZHttpCallBackBase {
public:
    void OnCompleted(uint32_t, const char16_t*, const char16_t*, const char16_t*,
                     const char16_t*) override {
        ++m_nCompleted;
    }
    void OnFailed(uint32_t, const char16_t*, int32_t nStatus, const char16_t* pszBody) override {
        ++m_nFailed;
        m_nStatus = nStatus;
        m_bBody = pszBody != nullptr;
    }
    int m_nCompleted = 0;
    int m_nFailed = 0;
    int32_t m_nStatus = 0;
    bool m_bBody = false;
};

// The sink of an asynchronous request, called with a response on the test's
// thread: whichever allocation fails, the callback hears one outcome.
TEST(SmartHttpAlloc, EveryAllocationOfTheSinkMayFail) {
    const std::string strText = "sink body";
    kztest::ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(
        200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, strText)));
    // A serialized response, as the transport hands it over.
    KZ_HTTP::URL url;
    url.strScheme = "http";
    url.strHost = server.url("/sink");
    KZ_HTTP::IHttpClient* pClient = GetTransporterFactory()->CreateTransporter(url, nullptr);
    ASSERT_TRUE(pClient && pClient->Open(nullptr));
    KZ_HTTP::IOBuffer* pRequest = CreateIOBuffer(0);
    KZ_HTTP::IHttpSerialization* pSer = GetSerializaionFactory()->CreateSerialization(pRequest);
    ASSERT_TRUE(pSer->AddRequestLine(KZ_HTTP::KZE_HTTP_GET, u""));
    KZ_HTTP::IOBuffer* pResponse = pClient->Request(pRequest);
    ASSERT_NE(nullptr, pResponse);
    pSer->Release();
    pRequest->Release();
    pClient->Release();

    long nAllocations = 0;
    for (long n = 0; n == 0 || n <= nAllocations; ++n) {
        CountingCallBack* pCallBack = new CountingCallBack;
        auto* pSink = new KZ_HTTP::KZHttpResponse(pCallBack, u"http://x/", 7);
        Arm(n);
        pSink->OnReceived(pResponse);
        const long nCount = Disarm();
        if (n == 0) nAllocations = nCount;
        pSink->Release();
        EXPECT_EQ(1, pCallBack->m_nCompleted + pCallBack->m_nFailed) << "allocation " << n;
        if (n == 0) {
            EXPECT_EQ(1, pCallBack->m_nCompleted);
        }
        if (pCallBack->m_nFailed) {
            // 0 before the response could be unpacked, its status after.
            EXPECT_TRUE(pCallBack->m_nStatus == 0 || pCallBack->m_nStatus == 200)
                << "allocation " << n;
            EXPECT_FALSE(pCallBack->m_bBody) << "allocation " << n;
        }
        pCallBack->Release();
    }
    EXPECT_GT(nAllocations, 3);
    pResponse->Release();
}

}  // namespace
