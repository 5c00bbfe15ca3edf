// Running out of memory at any allocation of a request: the call returns its
// result with a step code, the process goes on, and nothing is thrown at the
// caller. This binary replaces the global operator new
// (tests/common/alloc_failure.h) so that the n-th allocation of the test's
// own thread fails, for every n in turn.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>


#include <kzhttp/iobuffer.h>
#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "tests/common/alloc_failure.h"
#include "tests/common/recording_callback.h"
#include "tests/common/temp_dir.h"
#include "tests/support/scripted_server.h"

namespace {

// The test thread's allocations from now on: the n-th one (from 1) fails,
// 0 fails none; every one is counted.
void Arm(long nFailAt) { kztest::alloc::ArmThisThread(nFailAt); }
long Disarm() { return kztest::alloc::Disarm(); }

using KZ_HTTP::KZSmartHttp;
using kztest::U16;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

// The request's steps, and the file's (DownLoadFile).
bool IsStepCode(uint32_t dwStep) { return dwStep >= 203 && dwStep <= 217; }

// A call that ran out of memory: the step it failed at, and the last error
// that says why.
void ExpectOutOfMemory(KZSmartHttp& http, long n) {
    const KZSmartHttp::WINHTTP_ASYNC_RESULT record = http.GetErrorCode();
    EXPECT_TRUE(IsStepCode(record.dwResult)) << "allocation " << n << ": step " << record.dwResult;
    EXPECT_EQ(8u, record.dwError) << "allocation " << n << ": step " << record.dwResult;
}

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
            ExpectOutOfMemory(http, n);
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
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, strText)));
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
            ExpectOutOfMemory(http, n);
            ASSERT_TRUE(callback.WaitSettled(0)) << "allocation " << n;
            EXPECT_TRUE(callback.Reports().empty()) << "allocation " << n;
        }
        EXPECT_EQ(callback.AddRefs(), callback.Releases()) << "allocation " << n;
    }
}

// The raw forms: the blocking one gives the bytes and the headers asked
// for, or fails with every output untouched; the asynchronous one is heard
// once when it returned 1, never when it returned 0.
TEST(SmartHttpAlloc, EveryAllocationOfTheRawFormsMayFail) {
    const std::string strBody = std::string("\x00\x01raw\xFF", 6) + std::string(3000, 'r');
    kztest::ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(
        200, "OK", {{"Content-Type", "application/octet-stream"}, {"Set-Cookie", "a=b"}},
        strBody)));
    const std::u16string strUrl = U16(server.url("/raw"));
    long nAllocations = 0;
    for (long n = 0; n == 0 || n <= nAllocations; ++n) {
        KZSmartHttp http;
        KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, u"kept"}};
        std::string body = "untouched";
        Arm(n);
        const int nResult = http.PostHttpRequestRaw(strUrl, "", headers, &body, GET, 1, 1);
        const long nCount = Disarm();
        if (n == 0) {
            nAllocations = nCount;
            ASSERT_EQ(1, nResult);
        }
        if (nResult == 1) {
            EXPECT_TRUE(body == strBody) << "allocation " << n;
            EXPECT_EQ(u"application/octet-stream",
                      headers[KZ_HTTP::HTTP_HEADER_CONTENT_TYPE].substr(
                          headers[KZ_HTTP::HTTP_HEADER_CONTENT_TYPE].find(u'a')))
                << "allocation " << n;
            EXPECT_EQ(u"a=b", http.GetResponseCookie().substr(http.GetResponseCookie().find(u'a')))
                << "allocation " << n;
        } else {
            ExpectOutOfMemory(http, n);
            EXPECT_EQ("untouched", body) << "allocation " << n;
            EXPECT_EQ(u"kept", headers[KZ_HTTP::HTTP_HEADER_CONTENT_TYPE]) << "allocation " << n;
        }
    }
    ASSERT_GT(nAllocations, 10);

    // Counts its reports and references (the test holds one), allocating nothing.
    class RawCounter final : public kztest::Watched<KZ_HTTP::IKZHttpRawCallBack> {
    public:
        void OnResponse(uint32_t, const char16_t*, int32_t, const char16_t*,
                        const std::map<KZ_HTTP::HTTP_RESPONSE_HEADER, std::u16string>&,
                        std::string&) override {
            Change([this] { ++m_nReports; });
        }
        void OnFailed(uint32_t, const char16_t*, int32_t, uint32_t, uint32_t) override {
            Change([this] { ++m_nReports; });
        }
        // Until n reports have come and the library has let go.
        bool WaitSettled(int n) {
            return WaitUntil([&] { return m_nReports >= n && HeldLocked() == 0; },
                             std::chrono::seconds(20));
        }
        int Reports() {
            int nReports = 0;
            Read([&] { nReports = m_nReports; });
            return nReports;
        }

    private:
        int m_nReports = 0;
    };
    for (long n = 0; n == 0 || n <= nAllocations; ++n) {
        RawCounter callback;
        KZSmartHttp http;
        Arm(n);
        const int nResult = http.PostHttpAsyncRaw(strUrl, "", GET, {}, &callback, 1, 1);
        const long nCount = Disarm();
        if (n == 0) nAllocations = nCount;
        if (!nResult) ExpectOutOfMemory(http, n);
        ASSERT_TRUE(callback.WaitSettled(nResult)) << "allocation " << n;
        EXPECT_EQ(nResult, callback.Reports()) << "allocation " << n;
    }
}

// KZSmartHttp::DownLoadFile: the file holds the whole body, or the call
// fails with the target left as it was and no temporary file beside it.
TEST(SmartHttpAlloc, EveryAllocationOfDownLoadFileMayFail) {
    const std::string strBody(100000, 'd');
    kztest::ScriptedServer server(
        kztest::KeepAliveResponses(kztest::Response(200, "OK", {}, strBody)));
    const std::u16string strUrl = U16(server.url("/file.bin"));
    kztest::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::filesystem::path target = dir / "sub" / "f.bin";
    const std::u16string strTarget = U16(target.string());
    long nAllocations = 0;
    for (long n = 0; n == 0 || n <= nAllocations; ++n) {
        std::filesystem::remove_all(dir / "sub");
        KZSmartHttp http;
        Arm(n);
        const int nResult = http.DownLoadFile(strUrl.c_str(), GET, strTarget.c_str());
        const long nCount = Disarm();
        if (n == 0) {
            nAllocations = nCount;
            ASSERT_EQ(1, nResult);
        }
        size_t nFiles = 0;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(dir.Path(), ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file()) ++nFiles;
        }
        if (nResult == 1) {
            EXPECT_TRUE(kztest::ReadFile(target.string()) == strBody) << "allocation " << n;
            EXPECT_EQ(1u, nFiles) << "allocation " << n;
        } else {
            ExpectOutOfMemory(http, n);
            EXPECT_EQ(0u, nFiles) << "allocation " << n << ": the target or a temporary file";
        }
    }
    ASSERT_GT(nAllocations, 10);
}

// The setters that copy text: 1 with the line sent on the next request, or
// 0 with the object as it was.
TEST(SmartHttpAlloc, EveryAllocationOfASetterMayFail) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "ok")));
    const std::u16string strUrl = U16(server.url("/s"));
    const std::u16string strName = u"X-A-Header-Long-Enough-For-The-Heap";
    long nAllocations = 0;
    size_t nRequests = 0;
    for (long n = 0; n == 0 || n <= nAllocations; ++n) {
        KZSmartHttp http;
        // Made here: the arguments' copies belong to the caller.
        std::u16string strValue = u"a value long enough for the heap";
        std::u16string strNameCopy = strName;
        const std::u16string strProxy = u"127.0.0.1:1 a proxy name long enough for the heap";
        Arm(n);
        const int nResult = http.AddRequestHeader(std::move(strNameCopy), std::move(strValue));
        const int nProxy = http.SetProxy(strProxy);
        const long nCount = Disarm();
        if (n == 0) {
            nAllocations = nCount;
            ASSERT_EQ(1, nResult);
            ASSERT_EQ(1, nProxy);
        }
        http.SetDefaultProxy();  // the proxy named is not one to reach
        std::u16string body;
        ASSERT_EQ(1, http.PostHttpRequest(strUrl, &body, GET, 0, 0))
            << "allocation " << n << ": step " << http.GetErrorCode().dwResult;
        ASSERT_TRUE(server.WaitForRequests(++nRequests));
        const bool bSent = kztest::HeaderValue(server.request(nRequests - 1),
                                               "X-A-Header-Long-Enough-For-The-Heap")
                               .has_value();
        EXPECT_EQ(nResult == 1, bSent) << "allocation " << n;
    }
    ASSERT_GT(nAllocations, 1);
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
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, strText)));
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
