// The transporter factory and the client's lifecycle: defaults, options,
// proxies, the reference count, Open and Connect.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>

#include "platform/win_kernel.h"
#include "tests/common/log_capture.h"
#include "tests/common/recording_callback.h"
#include "tests/support/scripted_server.h"
#include "tests/transport/transport_test_util.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::httpClient_impl;
using kztest::Ref;

// Counts its references; never destroyed by Release (it lives on the stack).
class CountingSink final : public kztest::Watched<KZ_HTTP::IChannelSink> {
public:
    bool OnReceived(KZ_HTTP::IOBuffer*) override { return true; }
    bool OnEvent(KZ_HTTP::CHANNEL_EVENT, KZ_HTTP::IOBuffer*) override { return true; }
};

httpClient_impl* Create(const KZ_HTTP::URL& url, KZ_HTTP::IChannelSink* pSink = nullptr) {
    return static_cast<httpClient_impl*>(GetTransporterFactory()->CreateTransporter(url, pSink));
}

KZ_HTTP::URL Record(const std::string& strUrl) {
    KZ_HTTP::URL url;
    url.strScheme = "http";
    url.strHost = strUrl;
    return url;
}

// A client made from a URL record that carries these options.
httpClient_impl* CreateWithOptions(const std::map<int32_t, int32_t>& options) {
    KZ_HTTP::URL url = Record("http://127.0.0.1:1/");
    url.mapOptions = options;
    return Create(url);
}

// "key=value " for each option, for failure messages.
std::string OptionsName(const std::map<int32_t, int32_t>& options) {
    std::string strName;
    for (const auto& o : options)
        strName += std::to_string(o.first) + "=" + std::to_string(o.second) + " ";
    return strName;
}

TEST(TransporterFactory, IsOneStaticObject) {
    ASSERT_NE(nullptr, GetTransporterFactory());
    EXPECT_EQ(GetTransporterFactory(), GetTransporterFactory());
}

TEST(TransporterFactory, FreshClientDefaults) {
    Ref<httpClient_impl> client(Create(Record("http://127.0.0.1:1/a")));
    ASSERT_TRUE(client);
    EXPECT_EQ(1, client->RefCount());
    EXPECT_EQ(0u, client->GetOpenFlags());
    EXPECT_FALSE(client->GetStreamBody());
    EXPECT_EQ(0u, client->GetAccessType());
    EXPECT_TRUE(client->GetProxy().empty());
    EXPECT_TRUE(client->m_strProxyBypass.empty());
    EXPECT_EQ(30000, client->GetConnectTimeout());
    EXPECT_EQ(u"Mozilla/4.0", client->m_strUserAgent);
    EXPECT_EQ(1, client->m_nVerb);
    EXPECT_FALSE(client->IsOpen());
    EXPECT_FALSE(client->m_bStop.load());
    EXPECT_FALSE(client->m_bAutoRedirect);
    EXPECT_EQ(nullptr, client->m_pSink.Get());
    // Made by the streamed exchanges when they first read, on their thread.
    EXPECT_EQ(nullptr, client->m_pReadBuffer);
    EXPECT_EQ(8192u, client->m_dwReadBufferSize);
    EXPECT_EQ(KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE, client->GetMaxBodySize());
    EXPECT_EQ(0u, client->m_dwReadBufferUsed);
    EXPECT_EQ('0', client->m_cResult);
    EXPECT_EQ(nullptr, client->m_hSession);
    EXPECT_EQ(nullptr, client->m_hConnect);
    EXPECT_EQ(nullptr, client->m_hRequest);
    const std::map<std::u16string, std::u16string> defaults = {
        {u"Accept-Charset", u"utf-8,gb2312"},
        {u"Accept-Encoding", u"gzip,deflate"},
        {u"Accept-Language", u"zh-CN"},
        {u"Connection", u"Keep-Alive"},
    };
    EXPECT_EQ(defaults, client->m_mapDefaultHeaders);
    uint32_t dwStage = 7, dwCode = 7;
    client->GetWinHttpError(&dwStage, &dwCode);
    EXPECT_EQ(0u, dwStage);
    EXPECT_EQ(0u, dwCode);
    EXPECT_FALSE(client->Reserved(nullptr));
}

TEST(TransporterFactory, OptionsSwitchOnlyWithValueOne) {
    struct Case {
        std::map<int32_t, int32_t> options;
        DWORD flags;
        bool stream;
        bool untilClose = false;
    } cases[] = {
        {{}, 0, false},
        {{{0, 1}}, WINHTTP_FLAG_ASYNC, false},
        {{{0, 2}}, 0, false},
        {{{0, 0}}, 0, false},
        {{{2, 1}}, 0, true},
        {{{2, 2}}, 0, false},
        {{{0, 1}, {2, 1}}, WINHTTP_FLAG_ASYNC, true},
        {{{1, 1}, {3, 1}, {-1, 1}}, 0, false},
        {{{2, 1}, {8, 1}}, 0, true, true},
        {{{8, 2}}, 0, false, false},
    };
    for (const Case& c : cases) {
        Ref<httpClient_impl> client(CreateWithOptions(c.options));
        const std::string strName = OptionsName(c.options);
        EXPECT_EQ(c.flags, client->GetOpenFlags()) << strName;
        EXPECT_EQ(c.stream, client->GetStreamBody()) << strName;
        EXPECT_EQ(c.untilClose, client->GetStreamUntilClose()) << strName;
    }
}

TEST(TransporterFactory, MaximumBodySizeOption) {
    const struct {
        std::map<int32_t, int32_t> options;
        uint32_t max;
    } cases[] = {
        {{}, KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE},
        {{{7, 1}}, 1},
        {{{7, 5000}}, 5000},
        {{{7, 0x7FFFFFFF}}, 0x7FFFFFFFu},
        {{{7, 0}}, KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE},
        {{{7, -1}}, KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE},
    };
    for (const auto& c : cases) {
        Ref<httpClient_impl> client(CreateWithOptions(c.options));
        EXPECT_EQ(c.max, client->GetMaxBodySize())
            << (c.options.empty() ? std::string("none")
                                  : std::to_string(c.options.begin()->second));
    }
}

TEST(TransporterFactory, StreamAndReportSwitches) {
    const struct {
        std::map<int32_t, int32_t> options;
        bool decoded, stream, untilClose, refusedAsError;
    } cases[] = {
        {{}, false, false, false, false},
        {{{6, 1}}, true, true, true, false},
        {{{6, 2}}, false, false, false, false},
        {{{9, 1}}, false, false, false, true},
        {{{9, 0}, {6, 0}}, false, false, false, false},
    };
    for (const auto& c : cases) {
        Ref<httpClient_impl> client(CreateWithOptions(c.options));
        const std::string strName = OptionsName(c.options);
        EXPECT_EQ(c.decoded, client->GetStreamDecoded()) << strName;
        EXPECT_EQ(c.stream, client->GetStreamBody()) << strName;
        EXPECT_EQ(c.untilClose, client->GetStreamUntilClose()) << strName;
        EXPECT_EQ(c.refusedAsError, client->GetRefusedBodyAsError()) << strName;
    }
}

TEST(TransporterFactory, TimeoutOptionsTakeMilliseconds) {
    struct Case {
        std::map<int32_t, int32_t> options;
        int32_t receive;
        int32_t send;
    } cases[] = {
        {{}, 10000, 30000},
        {{{4, 250}}, 250, 30000},
        {{{5, 1500}}, 10000, 1500},
        {{{4, 0}, {5, 0}}, 0, 0},  // no bound
        {{{4, 60000}, {5, 2147483647}}, 60000, 2147483647},
        {{{4, -1}, {5, -5}}, 10000, 30000},  // negative: unchanged
        {{{4, 1}}, 1, 30000},                // not a switch: 1 is 1 ms
    };
    for (const Case& c : cases) {
        Ref<httpClient_impl> client(CreateWithOptions(c.options));
        const std::string strName = OptionsName(c.options);
        EXPECT_EQ(c.receive, client->GetReceiveTimeout()) << strName;
        EXPECT_EQ(c.send, client->GetSendTimeout()) << strName;
        EXPECT_EQ(0u, client->GetOpenFlags()) << strName;
        EXPECT_FALSE(client->GetStreamBody()) << strName;
    }
}

TEST(TransporterFactory, ProxyMap) {
    struct Case {
        std::map<int32_t, std::string> proxy;
        DWORD access;
        std::u16string name;
    } cases[] = {
        {{}, 0, u""},
        {{{3, "p3:8080"}}, 3, u"p3:8080"},
        {{{1, "p1"}}, 1, u"p1"},
        {{{1, ""}}, 1, u""},
        {{{1, "p1"}, {3, "p3"}}, 3, u"p3"},
        {{{1, "p1"}, {3, ""}}, 3, u"p1"},
        {{{0, "p0"}, {2, "p2"}, {4, "p4"}}, 0, u""},
        {{{3, "代理"}}, 3, u"代理"},
    };
    for (const Case& c : cases) {
        KZ_HTTP::URL url = Record("http://127.0.0.1:1/");
        url.mapProxy = c.proxy;
        Ref<httpClient_impl> client(Create(url));
        std::string strName;
        for (const auto& p : c.proxy) strName += std::to_string(p.first) + "=" + p.second + " ";
        EXPECT_EQ(c.access, client->GetAccessType()) << strName;
        EXPECT_EQ(c.name, client->GetProxy()) << strName;
    }
}

TEST(TransporterFactory, ReservedTextsAreCopied) {
    KZ_HTTP::URL url = Record("http://127.0.0.1:1/");
    url.strReserved1 = "r1";
    Ref<httpClient_impl> client(Create(url));
    EXPECT_EQ(u"r1", client->m_strReserved1);
    EXPECT_TRUE(client->m_strReserved2.empty());
}

TEST(HttpClient, QueryInterface) {
    Ref<httpClient_impl> client(Create(Record("http://127.0.0.1:1/")));
    void* pOut = &pOut;
    EXPECT_EQ(E_NOINTERFACE, client->QueryInterface(KZ_HTTP::IID_IOBuffer, &pOut));
    EXPECT_EQ(nullptr, pOut);
    EXPECT_EQ(1, client->RefCount());

    const GUID* accepted[] = {&KZ_HTTP::IID_IHttpClient, &KZ_HTTP::IID_IKZUnknown};
    for (const GUID* iid : accepted) {
        pOut = nullptr;
        ASSERT_EQ(S_OK, client->QueryInterface(*iid, &pOut));
        EXPECT_EQ(static_cast<KZ_HTTP::IHttpClient*>(client.get()), pOut);
        EXPECT_EQ(2, client->RefCount());
        EXPECT_EQ(1u, static_cast<KZ_HTTP::IHttpClient*>(pOut)->Release());
    }
}

TEST(HttpClient, CountsAndReleasesItsSink) {
    CountingSink sink;
    {
        KZ_HTTP::IHttpClient* pClient = Create(Record("http://127.0.0.1:1/"), &sink);
        ASSERT_NE(nullptr, pClient);
        EXPECT_EQ(2, sink.Count());
        EXPECT_EQ(2u, pClient->AddRef());
        EXPECT_EQ(1u, pClient->Release());
        EXPECT_EQ(2, sink.Count());
        // The last Release destroys the client, which lets the sink go.
        EXPECT_EQ(0u, pClient->Release());
    }
    EXPECT_EQ(1, sink.Count());
}

TEST(HttpClient, TakeSinkSwapsReferences) {
    CountingSink a, b;
    Ref<httpClient_impl> client(Create(Record("http://127.0.0.1:1/"), &a));
    EXPECT_EQ(2, a.Count());
    client->_TakeSink(&b);
    EXPECT_EQ(1, a.Count());
    EXPECT_EQ(2, b.Count());
    client->_TakeSink(&b);
    EXPECT_EQ(2, b.Count());
    client->_TakeSink(nullptr);
    EXPECT_EQ(1, b.Count());
    EXPECT_EQ(nullptr, client->m_pSink.Get());
}

TEST(HttpClient, ReleaseOnManyThreadsDestroysOnce) {
    CountingSink sink;
    KZ_HTTP::IHttpClient* pClient = Create(Record("http://127.0.0.1:1/"), &sink);
    const int kThreads = 8, kEach = 1000;
    for (int i = 0; i < kThreads * kEach; ++i) pClient->AddRef();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([pClient] {
            for (int i = 0; i < kEach; ++i) pClient->Release();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(2, sink.Count());  // still alive: one reference left
    EXPECT_EQ(0u, pClient->Release());
    EXPECT_EQ(1, sink.Count());
}

struct TimeoutCase {
    long sec;
    long usec;
    int32_t expected;
};

TEST(HttpClient, OpenSetsTheConnectTimeout) {
    kztest::ScriptedServer server(kztest::CountAndClose());
    const TimeoutCase cases[] = {
        {2, 500000, 2500},
        {0, 999, 0},
        {0, 1000, 1},
        {2147483, 647000, INT32_MAX},
        // Beyond 32 bits the time-out is clamped instead of wrapping.
        {2147484, 0, INT32_MAX},
        {100000000, 0, INT32_MAX},
        {-1, 0, -1000},
    };
    for (const TimeoutCase& c : cases) {
        Ref<httpClient_impl> client(kztest::MakeClient(server.url("/")));
        struct timeval tv;
        tv.tv_sec = c.sec;
        tv.tv_usec = c.usec;
        ASSERT_TRUE(client->Open(&tv)) << c.sec << "s " << c.usec << "us";
        EXPECT_EQ(c.expected, client->GetConnectTimeout()) << c.sec << "s " << c.usec << "us";
    }
}

TEST(HttpClient, OpenTwiceConnectsOnceAndTakesTheNewTimeout) {
    kztest::ScriptedServer server(kztest::CountAndClose());
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/")));
    ASSERT_TRUE(client->Open(nullptr));
    EXPECT_EQ(30000, client->GetConnectTimeout());
    EXPECT_TRUE(client->IsOpen());
    HINTERNET hSession = client->m_hSession;
    HINTERNET hConnect = client->m_hConnect;
    ASSERT_NE(nullptr, hSession);
    ASSERT_NE(nullptr, hConnect);
    struct timeval tv = {5, 0};
    EXPECT_TRUE(client->Open(&tv));
    EXPECT_EQ(5000, client->GetConnectTimeout());
    EXPECT_EQ(hSession, client->m_hSession);
    EXPECT_EQ(hConnect, client->m_hConnect);
}

TEST(HttpClient, OpenOnAnAsyncSessionConnects) {
    kztest::ScriptedServer server(kztest::CountAndClose());
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/"), {{0, 1}}));
    ASSERT_TRUE(client->Open(nullptr));
    EXPECT_TRUE(client->IsOpen());
    EXPECT_NE(nullptr, client->m_hSession);
}

TEST(HttpClient, StopSetsTheFlagAndDisconnectClearsIt) {
    kztest::ScriptedServer server(kztest::CountAndClose());
    Ref<httpClient_impl> client(kztest::MakeClient(server.url("/")));
    ASSERT_TRUE(client->Open(nullptr));
    client->Stop();
    EXPECT_TRUE(client->m_bStop.load());
    client->Disconnect();
    EXPECT_FALSE(client->m_bStop.load());
    EXPECT_FALSE(client->IsOpen());
    EXPECT_EQ(nullptr, client->m_hSession);
    EXPECT_EQ(nullptr, client->m_hConnect);
    EXPECT_EQ(nullptr, client->m_pReadBuffer);
    EXPECT_EQ('0', client->m_cResult);
}

TEST(HttpClient, FailedConnectLogsAndDisconnects) {
    KZTEST_SKIP_UNDER_WINE("WinHttpConnect accepts an empty server name");
    // A text that does not crack leaves an empty host, which WinHttpConnect refuses.
    KZ_HTTP::URL record;
    record.strScheme = "ftp";
    record.strHost = "h.example";
    Ref<httpClient_impl> client(Create(record));
    ASSERT_TRUE(client->GetCrackedUrl().m_strHost.empty());
    kztest::LogCapture capture;
    EXPECT_FALSE(client->Open(nullptr));
    EXPECT_FALSE(client->IsOpen());
    EXPECT_EQ(nullptr, client->m_hSession);
    EXPECT_EQ(nullptr, client->m_hConnect);
    EXPECT_EQ(nullptr, client->m_pReadBuffer);
    EXPECT_EQ(1u, capture.Count("_Connect error code(")) << capture.Text();
    EXPECT_EQ(2u, capture.Count(" in KZ_HTTP::httpClient_impl::Connect")) << capture.Text();
    EXPECT_EQ(1u, capture.Count("LOG_PROCESS_ERROR(false) at line")) << capture.Text();
    // Connect does not touch the error record.
    uint32_t dwStage = 1, dwCode = 1;
    client->GetWinHttpError(&dwStage, &dwCode);
    EXPECT_EQ(0u, dwStage);
    EXPECT_EQ(0u, dwCode);
}

TEST(AppendBufferSize, GrowsAndRefusesToWrap) {
    kztest::LogCapture capture;
    unsigned char* pBlock = nullptr;
    ASSERT_EQ(1, httpClient_impl::AppendBufferSize(4, &pBlock, 0));
    ASSERT_NE(nullptr, pBlock);
    memcpy(pBlock, "abcd", 4);
    ASSERT_EQ(1, httpClient_impl::AppendBufferSize(8192, &pBlock, 4));
    EXPECT_EQ(0, memcmp(pBlock, "abcd", 4));
    unsigned char* pBefore = pBlock;
    // 0xFFFFF000 + 0x2000 does not fit 32 bits: refused, old block intact.
    EXPECT_EQ(0, httpClient_impl::AppendBufferSize(0x2000, &pBlock, 0xFFFFF000u));
    EXPECT_EQ(pBefore, pBlock);
    EXPECT_EQ(0, memcmp(pBlock, "abcd", 4));
    EXPECT_EQ(1u, capture.Count("in KZ_HTTP::httpClient_impl::AppendBufferSize\n"))
        << capture.Text();
    free(pBlock);
}

}  // namespace
