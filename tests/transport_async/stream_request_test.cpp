// The blocking streamed exchange (_Request, slot 9): pieces, end marker,
// event records, stop, and the failures that reach the sink as errors.
#include <fstream>
#include <future>
#include <stdexcept>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/common/log_capture.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/scripted_server.h"
#include "tests/transport_async/exchange_support.h"

namespace kztest {
namespace {

using KZ_HTTP::CHANNEL_EVENT_DATA;
using KZ_HTTP::CHANNEL_EVENT_ERROR;
using KZ_HTTP::CHANNEL_EVENT_STOPPED;

// Runs one blocking streamed exchange against url with a fresh sink.
struct StreamRun {
    std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
    bool bResult = false;
    uint32_t dwStage = 0;
    uint32_t dwCode = 0;

    void Run(const std::string& strUrl, const std::u16string& strHeaders = u"",
             RecordingSink::Hook hook = nullptr, CountedClient** ppClientOut = nullptr) {
        CountedClient* pClient = OpenClient(strUrl, Mode::kSync, true);
        ASSERT_NE(pClient, nullptr);
        if (ppClientOut) *ppClientOut = pClient;
        RecordingSink* pSink = RecordingSink::Create(record, std::move(hook));
        KZ_HTTP::IOBuffer* pRequest = MakeRequest(1, u"", strHeaders);
        KZ_HTTP::IHttpClient* pInterface = pClient;
        bResult = pInterface->Request(pRequest, pSink);  // slot 9
        pInterface->GetWinHttpError(&dwStage, &dwCode);
        pRequest->Release();
        pSink->Release();
        pClient->Release();
    }
};

TEST(StreamRequest, DeliversEveryPieceInOrderThenOneEndMarker) {
    const std::string strBody = PatternBody(100000);
    ScriptedServer server(FixedResponse(
        Response(200, "OK", {{"Content-Type", "application/octet-stream"}}, strBody)));
    StreamRun run;
    run.Run(server.url("/file.bin"));
    ASSERT_TRUE(run.bResult) << "stage " << run.dwStage << " code " << run.dwCode;

    std::vector<SinkEvent> events = run.record->Events();
    ASSERT_GE(events.size(), 2u);
    size_t nEndMarkers = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const SinkEvent& e = events[i];
        SCOPED_TRACE("event " + std::to_string(i));
        ASSERT_FALSE(e.bReceived);
        ASSERT_EQ(e.eEvent, CHANNEL_EVENT_DATA);
        ASSERT_EQ(e.dwPayloadSize, sizeof(KZ_HTTP::ReadCompleteInfo));
        EXPECT_EQ(e.info.dwReadSize, 8192u);
        EXPECT_EQ(e.info.nStatusCode, 200);
        EXPECT_EQ(e.info.dwContentLength, strBody.size());
        EXPECT_EQ(e.info.dwRangeTotal, 0u);
        EXPECT_GE(e.info.dElapsed, 0.0);
        EXPECT_LE(e.info.dwDataLength, 8192u);
        EXPECT_EQ(e.strPiece.size(), e.info.dwDataLength);
        if (e.info.dwDataLength == 0) ++nEndMarkers;
    }
    EXPECT_EQ(nEndMarkers, 1u);
    EXPECT_EQ(events.back().info.dwDataLength, 0u) << "the end marker comes last";
    EXPECT_EQ(JoinPieces(events), strBody);
}

// A sink that throws (one an application wrote) ends its exchange: what it
// throws is caught and logged, the exchange fails with stage 120, and the
// sink hears nothing after the event that threw.
TEST(StreamRequest, SinkThatThrowsEndsTheExchangeWithStage120) {
    ScriptedServer server(FixedResponse(Response(200, "OK", {}, PatternBody(100000))));
    kztest::LogCapture log;
    StreamRun run;
    run.Run(server.url("/file.bin"), u"",
            [](const SinkEvent&) { throw std::runtime_error("the application's own"); });
    EXPECT_FALSE(run.bResult);
    EXPECT_EQ(120u, run.dwStage);
    EXPECT_EQ(0u, run.dwCode);
    EXPECT_EQ(1u, run.record->Events().size());
    EXPECT_TRUE(run.record->WaitDestroyed());
    EXPECT_EQ(1u, log.Count("the sink threw an exception")) << log.Text();
}

TEST(StreamRequest, PartialContentCarriesRangeTotal) {
    const std::string strBody = PatternBody(10);
    ScriptedServer server(FixedResponse(
        Response(206, "Partial Content", {{"Content-Range", "bytes 10-19/1000"}}, strBody)));
    StreamRun run;
    run.Run(server.url("/part"), u"Range: bytes=10-19\r\n");
    ASSERT_TRUE(run.bResult);
    std::vector<SinkEvent> events = run.record->Events();
    ASSERT_FALSE(events.empty());
    for (const SinkEvent& e : events) {
        EXPECT_EQ(e.info.nStatusCode, 206);
        EXPECT_EQ(e.info.dwContentLength, 10u);
        EXPECT_EQ(e.info.dwRangeTotal, 1000u);
    }
    EXPECT_EQ(JoinPieces(events), strBody);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ(HeaderValue(server.request(0), "Range").value_or(""), "bytes=10-19");
}

TEST(StreamRequest, NginxRangeRequestGives206WithTheFileSizeAsTotal) {
    NginxPeer nginx;
    KZTEST_REQUIRE_NGINX(nginx);
    std::ifstream file(nginx.FilePath("small.txt"), std::ios::binary);
    const std::string strFile((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    ASSERT_GE(strFile.size(), 6u);

    StreamRun run;
    run.Run(nginx.HttpUrl("small.txt"), u"Range: bytes=2-5\r\n");
    ASSERT_TRUE(run.bResult) << "stage " << run.dwStage << " code " << run.dwCode;
    std::vector<SinkEvent> events = run.record->Events();
    ASSERT_FALSE(events.empty());
    const SinkEvent& first = events.front();
    EXPECT_EQ(first.info.nStatusCode, 206);
    EXPECT_EQ(first.info.dwContentLength, 4u);
    EXPECT_EQ(first.info.dwRangeTotal, strFile.size());
    EXPECT_GE(first.info.dElapsed, 0.0);
    EXPECT_EQ(JoinPieces(events), strFile.substr(2, 4));
    EXPECT_EQ(events.back().info.dwDataLength, 0u);
}

TEST(StreamRequest, StopInsideThePieceDeliversItThenStoppedAndNothingElse) {
    const std::string strBody = PatternBody(200000);
    ScriptedServer server(FixedResponse(Response(200, "OK", {}, strBody)));
    CountedClient* pClient = nullptr;
    StreamRun run;
    run.Run(
        server.url("/big"), u"",
        [&](const SinkEvent& e) {
            if (e.eEvent == CHANNEL_EVENT_DATA) pClient->Stop();
        },
        &pClient);
    EXPECT_TRUE(run.bResult);
    std::vector<SinkEvent> events = run.record->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].eEvent, CHANNEL_EVENT_DATA);
    EXPECT_GT(events[0].info.dwDataLength, 0u);
    EXPECT_EQ(events[0].strPiece, strBody.substr(0, events[0].strPiece.size()));
    EXPECT_EQ(events[1].eEvent, CHANNEL_EVENT_STOPPED);
    EXPECT_EQ(events[1].info.dwDataLength, 0u);
    EXPECT_EQ(events[1].info.nStatusCode, 200);
}

TEST(StreamRequest, StopFromAnotherThreadLetsThePieceInFlightThrough) {
    const std::string strBody = PatternBody(200000);
    ScriptedServer server(FixedResponse(Response(200, "OK", {}, strBody)));
    std::promise<void> stopped;
    std::shared_future<void> stoppedFuture = stopped.get_future().share();
    CountedClient* pOpened = OpenClient(server.url("/big"), Mode::kSync, true);
    ASSERT_NE(pOpened, nullptr);
    auto record = std::make_shared<SinkRecord>();
    // The first piece waits inside the sink until the test thread has stopped.
    RecordingSink* pSink = RecordingSink::Create(record, [&](const SinkEvent&) {
        if (record->Count() == 1) stoppedFuture.wait_for(10s);
    });
    KZ_HTTP::IOBuffer* pRequest = MakeRequest();
    std::future<bool> result = std::async(std::launch::async,
                                          [&] { return pOpened->_Request(pSink, pRequest); });
    ASSERT_TRUE(record->WaitCount(1));
    pOpened->Stop();
    stopped.set_value();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get());

    std::vector<SinkEvent> events = record->Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].eEvent, CHANNEL_EVENT_DATA);
    EXPECT_GT(events[0].info.dwDataLength, 0u);
    EXPECT_EQ(events[1].eEvent, CHANNEL_EVENT_STOPPED);
    pRequest->Release();
    pSink->Release();
    pOpened->Release();
}

// (A chunked body states no size either, but its last chunk ends it: it is
// delivered, see stream_framing_test.cpp.)
TEST(StreamRequest, ResponseWithoutAnySizeEndsInError3Code660) {
    struct Case {
        const char* name;
        std::string response;
    };
    const Case cases[] = {
        {"until close", RawResponse(200, "OK", {{"Connection", "close"}}, "abcdef")},
        {"until close, a coding other than chunked last",
         RawResponse(200, "OK", {{"Transfer-Encoding", "chunked, gzip"}, {"Connection", "close"}},
                     "abcdef")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(FixedResponse(c.response));
        StreamRun run;
        run.Run(server.url("/nosize"));
        EXPECT_FALSE(run.bResult);
        std::vector<SinkEvent> events = run.record->Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].eEvent, CHANNEL_EVENT_ERROR);
        EXPECT_EQ(events[0].dwPayloadSize, 8u);
        EXPECT_EQ(events[0].dwStage, 3u);
        EXPECT_EQ(events[0].dwCode, 660u);
        EXPECT_EQ(run.dwStage, 3u);
        EXPECT_EQ(run.dwCode, 660u);
    }
}

TEST(StreamRequest, UnreachablePortGivesOneErrorWithStage5AndTheWinHttpError) {
    // Nothing listens there.
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(kztest::ClosedPort()) + "/gone";
    StreamRun run;
    run.Run(strUrl);
    EXPECT_FALSE(run.bResult);
    std::vector<SinkEvent> events = run.record->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eEvent, CHANNEL_EVENT_ERROR);
    ASSERT_EQ(events[0].dwPayloadSize, 8u);
    EXPECT_EQ(events[0].dwStage, 5u);
    EXPECT_EQ(events[0].dwCode, ERROR_WINHTTP_CANNOT_CONNECT);
}

TEST(StreamRequest, NullRequestReportsStage103ToTheSinkHeldBefore) {
    auto heldRecord = std::make_shared<SinkRecord>();
    auto givenRecord = std::make_shared<SinkRecord>();
    RecordingSink* pHeld = RecordingSink::Create(heldRecord);
    RecordingSink* pGiven = RecordingSink::Create(givenRecord);
    CountedClient* pClient = new CountedClient("http://127.0.0.1:1/x", pHeld);
    EXPECT_FALSE(pClient->_Request(pGiven, nullptr));
    EXPECT_EQ(pGiven->RefCount(), 1) << "the given sink is not taken";
    ASSERT_EQ(heldRecord->Count(), 1u);
    EXPECT_EQ(heldRecord->Events()[0].dwStage, 103u);
    EXPECT_EQ(heldRecord->Events()[0].dwCode, 0u);
    EXPECT_EQ(givenRecord->Count(), 0u);
    pClient->Release();
    pHeld->Release();
    pGiven->Release();
    EXPECT_EQ(heldRecord->Destroyed(), 1);
    EXPECT_EQ(givenRecord->Destroyed(), 1);
}

}  // namespace
}  // namespace kztest
