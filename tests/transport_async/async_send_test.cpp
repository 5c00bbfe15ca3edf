// The asynchronous exchange (_Send, slots 7 and 8): what reaches the sink,
// on which terms, and the lifetime of the client and the sink.
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/common/log_capture.h"
#include "tests/support/scripted_server.h"
#include "tests/transport_async/exchange_support.h"

namespace kztest {
namespace {

using KZ_HTTP::CHANNEL_EVENT_DATA;
using KZ_HTTP::CHANNEL_EVENT_ERROR;
using KZ_HTTP::CHANNEL_EVENT_STOPPED;

// One asynchronous exchange whose caller lets go of everything right after
// the send, as the public classes do.
struct AsyncRun {
    std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
    bool bSent = false;

    void Start(const std::string& strUrl, bool bStream, RecordingSink::Hook hook = nullptr,
               CountedClient** ppClientOut = nullptr, bool bKeepBuffers = false,
               uint32_t dwMaxBody = 0) {
        CountedClient* pClient = OpenClient(strUrl, Mode::kAsync, bStream);
        ASSERT_NE(pClient, nullptr);
        if (dwMaxBody) pClient->SetMaxBodySize(dwMaxBody);
        if (ppClientOut) *ppClientOut = pClient;
        RecordingSink* pSink = RecordingSink::Create(record, std::move(hook));
        pSink->SetKeepBuffers(bKeepBuffers);
        KZ_HTTP::IOBuffer* pRequest = MakeRequest();
        KZ_HTTP::IHttpClient* pInterface = pClient;
        bSent = pInterface->Send(pRequest, pSink);  // slot 7
        pRequest->Release();
        pSink->Release();
        pClient->Release();
    }
    // The sink is gone once the exchange has torn down.
    bool WaitTornDown() const { return record->WaitDestroyed(); }
    // After a non-streaming exchange: its one report, through OnReceived.
    void TakeOnlyReport(UnpackedResponse* pResponse) const {
        ASSERT_TRUE(bSent);
        ASSERT_TRUE(WaitTornDown());
        std::vector<SinkEvent> events = record->Events();
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(events[0].bReceived);
        *pResponse = Unpack(events[0].strPayload);
        ASSERT_TRUE(pResponse->bValid);
    }
};

std::string PlainResponse(int nStatus, const char* pszReason, const std::string& strBody,
                          Headers headers = {}) {
    headers.push_back({"Connection", "close"});
    return Response(nStatus, pszReason, headers, strBody);
}

// A sink that throws ends its exchange on the callback thread, streaming or
// not: caught and logged, and the sink hears nothing more; the exchange
// tears down (client and sink released) as after any failure.
TEST(AsyncSend, SinkThatThrowsEndsTheExchangeAndHearsNothingMore) {
    ScriptedServer server(KeepAliveResponses(Response(200, "OK", {}, PatternBody(100000))));
    for (const bool bStream : {true, false}) {
        SCOPED_TRACE(bStream ? "streaming" : "gathered");
        kztest::LogCapture log;
        AsyncRun run;
        run.Start(server.url("/file.bin"), bStream,
                  [](const SinkEvent&) { throw std::runtime_error("the application's own"); });
        ASSERT_TRUE(run.bSent);
        ASSERT_TRUE(run.WaitTornDown());
        EXPECT_EQ(1u, run.record->Events().size());
        EXPECT_EQ(1u, log.Count("the sink threw an exception")) << log.Text();
    }
    EXPECT_TRUE(ClientCounter::Instance().WaitNoneLive());
}

TEST(AsyncSend, NonStreamingDeliversDecodedGzipBodyOnce) {
    const std::string strText = "hello, asynchronous world\n" + PatternBody(30000);
    ScriptedServer server(FixedResponse(PlainResponse(
        200, "OK", Gzip(strText), {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}})));
    AsyncRun run;
    run.Start(server.url("/gz"), false);
    UnpackedResponse response;
    ASSERT_NO_FATAL_FAILURE(run.TakeOnlyReport(&response));
    EXPECT_EQ(response.cFlag, '1');
    EXPECT_EQ(response.nStatus, 200);
    EXPECT_EQ(response.strHeaders.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response.strHeaders;
    EXPECT_NE(response.strHeaders.find("Content-Encoding: gzip\r\n"), std::string::npos);
    EXPECT_EQ(response.strBody, strText);
}

// The body is read straight into the response handed to OnReceived: one
// block sized from Content-Length (and the byte for the read that finds the
// end), or grown by doubling when no length is stated.
TEST(AsyncSend, GatheredBodyIsSizedOnceFromContentLength) {
    const std::string strBody = PatternBody(700000);
    const struct {
        const char* name;
        std::string response;
        bool bExact;
    } cases[] = {
        {"content length", PlainResponse(200, "OK", strBody), true},
        {"chunked",
         ChunkedResponse(200, "OK", {{"Connection", "close"}},
                         {strBody.substr(0, 300000), strBody.substr(300000)}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(FixedResponse(c.response));
        AsyncRun run;
        run.Start(server.url("/sized"), false);
        UnpackedResponse response;
        ASSERT_NO_FATAL_FAILURE(run.TakeOnlyReport(&response));
        EXPECT_EQ(response.cFlag, '1');
        EXPECT_EQ(response.strBody, strBody);
        const SinkEvent report = run.record->Events()[0];
        if (c.bExact) {
            EXPECT_EQ(report.dwBlockCapacity, 4 + report.dwPayloadSize + 1);
        } else {
            EXPECT_LE(report.dwBlockCapacity, 2 * report.dwPayloadSize);
        }
    }
}

// A gathered body that cannot be had whole (beyond the maximum, cut off or
// corrupt) is never reported in part: the response reaches OnReceived
// without a body (flag '0'), and the client's error record says why.
TEST(AsyncSend, RefusedBodyReachesTheSinkWithoutABody) {
    const std::string strText = PatternBody(400000);
    const std::string strGzip = Gzip(strText);
    const struct {
        const char* name;
        std::string response;
        uint32_t dwMaxBody;
        uint32_t dwStage;
        uint32_t dwCode;
    } cases[] = {
        {"gzip beyond the maximum",
         PlainResponse(200, "OK", strGzip, {{"Content-Encoding", "gzip"}}), 100000, 115, 0},
        {"plain length beyond the maximum", PlainResponse(200, "OK", strText), 100000, 115, 0},
        {"chunked beyond the maximum",
         ChunkedResponse(200, "OK", {{"Connection", "close"}}, {strText, strText}), 500000, 115, 0},
        {"gzip cut before its end",
         PlainResponse(200, "OK", strGzip.substr(0, strGzip.size() / 2),
                       {{"Content-Encoding", "gzip"}}),
         0, 116, 12152},
        {"corrupt gzip",
         PlainResponse(200, "OK", "not gzip at all", {{"Content-Encoding", "gzip"}}), 0, 116,
         12152},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(FixedResponse(c.response));
        AsyncRun run;
        CountedClient* pClient = nullptr;
        auto record = std::make_shared<std::pair<uint32_t, uint32_t>>();
        // The client is alive while it reports.
        run.Start(
            server.url("/refused"), false,
            [&pClient, record](const SinkEvent&) {
                record->first = pClient->m_dwErrorStage;
                record->second = pClient->m_dwErrorCode;
            },
            &pClient, false, c.dwMaxBody);
        UnpackedResponse response;
        ASSERT_NO_FATAL_FAILURE(run.TakeOnlyReport(&response));
        EXPECT_EQ(response.cFlag, '0');
        EXPECT_EQ(response.nStatus, 200);
        EXPECT_TRUE(response.strBody.empty());
        EXPECT_EQ(record->first, c.dwStage);
        EXPECT_EQ(record->second, c.dwCode);
    }
}

TEST(AsyncSend, AnyStatusReachesTheSink) {
    struct Case {
        int nStatus;
        const char* pszReason;
        std::string strBody;
        char cFlag;
    };
    const Case cases[] = {
        {200, "OK", "", '0'},  // an empty body is not a decoded one
        {201, "Created", "made", '1'},
        {302, "Found", "moved", '1'},
        {404, "Not Found", "missing", '1'},
        {500, "Internal Server Error", "", '0'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nStatus) + " body '" + c.strBody + "'");
        Headers headers;
        if (c.nStatus == 302) headers.push_back({"Location", "/elsewhere"});
        ScriptedServer server(
            FixedResponse(PlainResponse(c.nStatus, c.pszReason, c.strBody, headers)));
        AsyncRun run;
        run.Start(server.url("/status"), false);
        UnpackedResponse response;
        ASSERT_NO_FATAL_FAILURE(run.TakeOnlyReport(&response));
        EXPECT_EQ(response.nStatus, c.nStatus);
        EXPECT_EQ(response.cFlag, c.cFlag);
        EXPECT_EQ(response.strBody, c.strBody);
        ASSERT_TRUE(server.WaitForRequests(1));
        EXPECT_EQ(RequestLine(server.request(0)), "GET /status HTTP/1.1");
    }
}

TEST(AsyncSend, RequestErrorReachesTheSinkWithWinHttpResultAndError) {
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(kztest::ClosedPort()) + "/gone";
    AsyncRun run;
    run.Start(strUrl, false);
    ASSERT_TRUE(run.bSent);
    ASSERT_TRUE(run.WaitTornDown());
    std::vector<SinkEvent> events = run.record->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].bReceived);
    EXPECT_EQ(events[0].eEvent, CHANNEL_EVENT_ERROR);
    ASSERT_EQ(events[0].dwPayloadSize, 8u);
    EXPECT_EQ(events[0].dwStage, API_SEND_REQUEST);
    EXPECT_EQ(events[0].dwCode, ERROR_WINHTTP_CANNOT_CONNECT);
}

TEST(AsyncSend, StreamingDeliversPiecesAndNeverCallsOnReceived) {
    const std::string strBody = PatternBody(70000);
    ScriptedServer server(FixedResponse(PlainResponse(200, "OK", strBody)));
    AsyncRun run;
    run.Start(server.url("/stream"), true);
    ASSERT_TRUE(run.bSent);
    ASSERT_TRUE(run.WaitTornDown());
    std::vector<SinkEvent> events = run.record->Events();
    ASSERT_GE(events.size(), 2u);
    size_t nEnd = 0;
    for (const SinkEvent& e : events) {
        EXPECT_FALSE(e.bReceived);
        EXPECT_EQ(e.eEvent, CHANNEL_EVENT_DATA);
        EXPECT_EQ(e.info.dwContentLength, strBody.size());
        EXPECT_EQ(e.info.nStatusCode, 200);
        EXPECT_LE(e.info.dwDataLength, 8192u);
        if (e.info.dwDataLength == 0) ++nEnd;
    }
    EXPECT_EQ(nEnd, 1u);
    EXPECT_EQ(events.back().info.dwDataLength, 0u);
    EXPECT_EQ(JoinPieces(events), strBody);
}

TEST(AsyncSend, StreamingWithoutAnySizeEndsInError3Code660) {
    ScriptedServer server(
        FixedResponse(RawResponse(200, "OK", {{"Connection", "close"}}, "no length here")));
    AsyncRun run;
    run.Start(server.url("/nosize"), true);
    ASSERT_TRUE(run.bSent);
    ASSERT_TRUE(run.WaitTornDown());
    std::vector<SinkEvent> events = run.record->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eEvent, CHANNEL_EVENT_ERROR);
    EXPECT_EQ(events[0].dwStage, 3u);
    EXPECT_EQ(events[0].dwCode, 660u);
}

TEST(AsyncSend, StreamingStopDeliversThePieceInFlightThenStoppedAndNothingAfter) {
    const std::string strBody = PatternBody(300000);
    ScriptedServer server(FixedResponse(PlainResponse(200, "OK", strBody)));
    CountedClient* pClient = OpenClient(server.url("/stream"), Mode::kAsync, true);
    ASSERT_NE(pClient, nullptr);
    std::promise<void> stopped;
    std::shared_future<void> stoppedFuture = stopped.get_future().share();
    auto record = std::make_shared<SinkRecord>();
    // The first piece waits in the sink, on the callback thread, until the
    // test thread has asked the client to stop.
    // Each piece must land at the start of the read buffer, which never fills up.
    auto bAtStart = std::make_shared<std::atomic<bool>>(true);
    RecordingSink* pSink = RecordingSink::Create(record, [record, stoppedFuture, pClient,
                                                          bAtStart](const SinkEvent& e) {
        if (e.info.strData != (const char*)pClient->m_pReadBuffer ||
            pClient->m_dwReadBufferUsed != 0) {
            *bAtStart = false;
        }
        if (record->Count() == 1) stoppedFuture.wait_for(10s);
    });
    KZ_HTTP::IOBuffer* pRequest = MakeRequest();
    ASSERT_TRUE(pClient->_Send(pSink, pRequest));
    pRequest->Release();
    pSink->Release();
    ASSERT_TRUE(record->WaitCount(1));
    pClient->Stop();
    stopped.set_value();
    pClient->Release();
    ASSERT_TRUE(record->WaitDestroyed());

    std::vector<SinkEvent> events = record->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].eEvent, CHANNEL_EVENT_DATA);
    EXPECT_GT(events[0].info.dwDataLength, 0u);
    EXPECT_EQ(events[0].strPiece, strBody.substr(0, events[0].strPiece.size()));
    EXPECT_EQ(events[1].eEvent, CHANNEL_EVENT_STOPPED);
    EXPECT_EQ(events[1].info.dwDataLength, 0u);
    EXPECT_TRUE(bAtStart->load()) << "streaming reads land at the start of the read buffer";
}

TEST(AsyncSend, SynchronousClientRefusesAndLeavesTheSinkAlone) {
    auto record = std::make_shared<SinkRecord>();
    RecordingSink* pSink = RecordingSink::Create(record);
    CountedClient* pClient = new CountedClient("http://127.0.0.1:1/x");
    KZ_HTTP::IOBuffer* pRequest = MakeRequest();
    LogCapture capture;
    EXPECT_FALSE(pClient->_Send(pSink, pRequest));
    KZ_HTTP::IHttpClient* pInterface = pClient;
    EXPECT_FALSE(pInterface->Send(pRequest));
    EXPECT_FALSE(pClient->_Send(pSink, nullptr));
    EXPECT_EQ(capture.Records().size(), 0u) << capture.Text();
    EXPECT_EQ(pClient->m_pSink.Get(), nullptr);
    EXPECT_EQ(pSink->RefCount(), 1);
    EXPECT_EQ(record->Count(), 0u);
    pRequest->Release();
    pClient->Release();
    pSink->Release();
}

TEST(AsyncSend, ClientAndSinkOutliveTheCallerAndDieOnceAfterTheExchange) {
    const int nFreedBefore = ClientCounter::Instance().FreedCount();
    ScriptedServer server(FixedResponse(PlainResponse(200, "OK", "payload")));
    AsyncRun run;
    run.Start(server.url("/life"), false, nullptr, nullptr, true);  // caller lets go at once
    ASSERT_TRUE(run.bSent);
    ASSERT_TRUE(run.WaitTornDown());
    ASSERT_TRUE(ClientCounter::Instance().WaitFreed(nFreedBefore + 1));
    EXPECT_EQ(ClientCounter::Instance().FreedCount(), nFreedBefore + 1);
    EXPECT_EQ(run.record->Destroyed(), 1);
    std::vector<SinkEvent> events = run.record->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(Unpack(events[0].strPayload).strBody, "payload");
    EXPECT_EQ(ClientCounter::Instance().Live(), 0);
}

TEST(AsyncSend, TraceLinesNameTheUrlAndBodySizeButNotTheBody) {
    ScriptedServer server(FixedResponse(PlainResponse(200, "OK", "ok")));
    LogCapture capture;
    auto record = std::make_shared<SinkRecord>();
    {
        CountedClient* pClient = OpenClient(server.url("/trace?q=1"), Mode::kAsync, false);
        ASSERT_NE(pClient, nullptr);
        RecordingSink* pSink = RecordingSink::Create(record);
        KZ_HTTP::IOBuffer* pRequest = MakeRequest(0, u"", u"", "secret-body");
        ASSERT_TRUE(pClient->_Send(pSink, pRequest));
        pRequest->Release();
        pSink->Release();
        pClient->Release();
    }
    ASSERT_TRUE(record->WaitDestroyed());
    ASSERT_TRUE(capture.WaitFor("OnCallback OnReceived callback.url=", 10s)) << capture.Text();
    const std::string strUrl = "127.0.0.1/trace?q=1";
    EXPECT_TRUE(capture.Contains("Deserializ_GetRequestBody.url=" + strUrl + "; size(11) at line"))
        << capture.Text();
    EXPECT_TRUE(capture.Contains("SendRequest succeed.url=" + strUrl + " at line"));
    EXPECT_TRUE(capture.Contains("CALLBACK_STATUS_HANDLE_CLOSING.url=" + strUrl + " at line"));
    EXPECT_TRUE(capture.Contains(" in KZ_HTTP::httpClient_impl::HttpCallback"));
    EXPECT_TRUE(capture.Contains("GetResponseBodyEx body size.url=" + strUrl + "(2) at line"));
    EXPECT_TRUE(capture.Contains("OnCallback serialize response succeed.url=" + strUrl));
    EXPECT_FALSE(capture.Contains("secret-body"));
    EXPECT_EQ(capture.Count("CALLBACK_STATUS_HANDLE_CLOSING"), 1u);
}

}  // namespace
}  // namespace kztest
