// How a streamed exchange, blocking and asynchronous, reads the size and the
// framing of a body: the 64-bit sizes, the Content-Range and framing fields
// of the event record, which ends count as the whole body and which as a
// cut, and the body that only the connection's close ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/wine.h"
#include "tests/support/scripted_server.h"
#include "tests/transport_async/exchange_support.h"
#include "tests/common/wine.h"

namespace kztest {
namespace {

using KZ_HTTP::CHANNEL_EVENT_DATA;
using KZ_HTTP::CHANNEL_EVENT_ERROR;
using KZ_HTTP::CHANNEL_EVENT_STOPPED;

const char* ModeName(Mode mode) { return mode == Mode::kSync ? "blocking" : "asynchronous"; }

// One streamed exchange in either mode; returns once it has torn down.
struct FramedRun {
    std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
    bool bStarted = false;  // Request's result (blocking) or Send's

    // bStopAtFirst: the sink stops the client inside the first piece.
    void Run(Mode mode, const std::string& strUrl, bool bUntilClose, bool bStopAtFirst = false,
             int32_t nVerb = 1) {
        CountedClient* pClient = OpenClient(strUrl, mode, true);
        ASSERT_NE(pClient, nullptr);
        pClient->SetStreamUntilClose(bUntilClose);
        RecordingSink::Hook hook;
        if (bStopAtFirst) {
            hook = [pClient](const SinkEvent& e) {
                if (e.eEvent == CHANNEL_EVENT_DATA) pClient->Stop();
            };
        }
        RecordingSink* pSink = RecordingSink::Create(record, std::move(hook));
        KZ_HTTP::IOBuffer* pRequest = MakeRequest(nVerb);
        KZ_HTTP::IHttpClient* pInterface = pClient;
        bStarted = mode == Mode::kSync ? pInterface->Request(pRequest, pSink)
                                       : pInterface->Send(pRequest, pSink);
        pRequest->Release();
        pSink->Release();
        pClient->Release();
        ASSERT_TRUE(record->WaitDestroyed()) << "the exchange never let its sink go";
    }
};

// A head and whatever body bytes follow, then the connection closes.
std::string Head(int nStatus, const char* pszReason, const Headers& headers) {
    return RawResponse(nStatus, pszReason, headers, "");
}

TEST(StreamFraming, WholeBodiesAndCutOnesByFraming) {
    const std::string body = PatternBody(30000);
    const std::string part = body.substr(10, 10);
    std::string chunkedCut = Head(200, "OK", {{"Transfer-Encoding", "chunked"}});
    chunkedCut += "1388\r\n" + body.substr(0, 5000) + "\r\n" + "1388\r\n" + body.substr(0, 100);

    struct Case {
        const char* name;
        std::string response;
        bool bUntilClose;   // URL_OPTION_STREAM_UNTIL_CLOSE
        std::string whole;  // the body expected, when it ends well
        uint32_t dwFraming;
        uint32_t dwStage, dwCode;  // the error expected instead (0: none)
        // The platform's WinHTTP decodes the chunks and must fail a cut
        // before the last one: ours does, Wine's ends the body as if whole.
        bool bNotUnderWine = false;
        int32_t nVerb = 1;  // GET
    };
    const Case cases[] = {
        {"Content-Length", Response(200, "OK", {}, body), false, body, KZ_HTTP::BODY_FRAMING_LENGTH,
         0, 0},
        {"Content-Length 0", Response(200, "OK", {}, ""), false, "", KZ_HTTP::BODY_FRAMING_LENGTH,
         0, 0},
        {"chunked", ChunkedResponse(200, "OK", {}, {body.substr(0, 7000), body.substr(7000)}),
         false, body, KZ_HTTP::BODY_FRAMING_CHUNKED, 0, 0},
        // Under a Transfer-Encoding the length is ignored (RFC 9112 6.3).
        {"chunked with a Content-Length",
         Head(200, "OK", {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}) +
             ChunkedBody({body}),
         false, body, KZ_HTTP::BODY_FRAMING_CHUNKED, 0, 0},
        {"chunked, cut before the last chunk", chunkedCut, true, "", 0, 3, 12030, true},
        {"range without a length",
         Head(206, "Partial Content", {{"Content-Range", "bytes 10-19/30000"}}) + part, false, part,
         KZ_HTTP::BODY_FRAMING_RANGE, 0, 0},
        {"range without a length, cut",
         Head(206, "Partial Content", {{"Content-Range", "bytes 10-19/30000"}}) + part.substr(0, 6),
         false, "", 0, 3, 12030},
        {"range, chunked",
         Head(206, "Partial Content",
              {{"Content-Range", "bytes 10-19/30000"}, {"Transfer-Encoding", "chunked"}}) +
             ChunkedBody({part}),
         false, part, KZ_HTTP::BODY_FRAMING_CHUNKED, 0, 0},
        {"range, chunked, fewer bytes than the range",
         Head(206, "Partial Content",
              {{"Content-Range", "bytes 10-19/30000"}, {"Transfer-Encoding", "chunked"}}) +
             ChunkedBody({part.substr(0, 6)}),
         false, "", 0, 3, 12030},
        {"until close, not asked for", Head(200, "OK", {}) + body, false, "", 0, 3, 660},
        {"until close, asked for", Head(200, "OK", {}) + body, true, body,
         KZ_HTTP::BODY_FRAMING_CLOSE, 0, 0},
        // No body whatever the Content-Length says (RFC 9112 6.3).
        {"204 with a Content-Length", Head(204, "No Content", {{"Content-Length", "100"}}), false,
         "", KZ_HTTP::BODY_FRAMING_LENGTH, 0, 0},
        {"HEAD", Head(200, "OK", {{"Content-Length", "30000"}}), false, "",
         KZ_HTTP::BODY_FRAMING_LENGTH, 0, 0, false, 2},
    };
    for (Mode mode : {Mode::kSync, Mode::kAsync})
        for (const Case& c : cases) {
            if (c.bNotUnderWine && UnderWine()) continue;
            SCOPED_TRACE(std::string(ModeName(mode)) + ", " + c.name);
            if (c.dwCode == 12030 && SkipRowUnderWine(c.name, kWineCutBodyEndsCleanly)) continue;
            ScriptedServer server(FixedResponse(c.response));
            FramedRun run;
            run.Run(mode, server.url("/f"), c.bUntilClose, false, c.nVerb);
            std::vector<SinkEvent> events = run.record->Events();
            ASSERT_FALSE(events.empty());
            const SinkEvent& last = events.back();
            size_t nEndMarkers = 0;
            for (const SinkEvent& e : events) {
                if (e.eEvent == CHANNEL_EVENT_DATA && e.info.dwDataLength == 0) ++nEndMarkers;
            }
            if (c.dwStage != 0) {
                EXPECT_EQ(0u, nEndMarkers) << "a cut body has no end marker";
                ASSERT_EQ(CHANNEL_EVENT_ERROR, last.eEvent);
                EXPECT_EQ(c.dwStage, last.dwStage);
                EXPECT_EQ(c.dwCode, last.dwCode);
                if (mode == Mode::kSync) {
                    EXPECT_FALSE(run.bStarted);
                }
                continue;
            }
            EXPECT_TRUE(run.bStarted);
            ASSERT_EQ(CHANNEL_EVENT_DATA, last.eEvent)
                << "stage " << last.dwStage << " code " << last.dwCode;
            EXPECT_EQ(0u, last.info.dwDataLength) << "the end marker comes last";
            EXPECT_EQ(1u, nEndMarkers);
            EXPECT_TRUE(JoinPieces(events) == c.whole) << JoinPieces(events).size() << " bytes";
            for (const SinkEvent& e : events) {
                EXPECT_EQ(c.dwFraming, e.info.dwFraming);
            }
        }
}

// The record's sizes past 32 bits, and what it says of the Content-Range.
TEST(StreamFraming, RecordCarriesSizesAndTheContentRange) {
    struct Case {
        const char* name;
        Headers headers;
        uint64_t ullLength;  // ullContentLength
        uint32_t dwLength;   // dwContentLength, saturated
        uint32_t dwRange;
        uint64_t ullFirst, ullLast, ullTotal;
        uint32_t dwTotal;  // dwRangeTotal, saturated
    };
    const Case cases[] = {
        {"past 4 GiB",
         {{"Content-Length", "5000000000"},
          {"Content-Range", "bytes 5000000000-9999999999/10000000000"}},
         5000000000ull,
         0xFFFFFFFFu,
         KZ_HTTP::CONTENT_RANGE_BYTES,
         5000000000ull,
         9999999999ull,
         10000000000ull,
         0xFFFFFFFFu},
        {"total unknown",
         {{"Content-Length", "100"}, {"Content-Range", "bytes 0-99/*"}},
         100,
         100,
         KZ_HTTP::CONTENT_RANGE_BYTES,
         0,
         99,
         0,
         0},
        {"unsatisfied",
         {{"Content-Length", "100"}, {"Content-Range", "bytes */4294967296"}},
         100,
         100,
         KZ_HTTP::CONTENT_RANGE_UNSATISFIED,
         0,
         0,
         4294967296ull,
         0xFFFFFFFFu},
        {"malformed",
         {{"Content-Length", "100"}, {"Content-Range", "bytes 50-10/100"}},
         100,
         100,
         KZ_HTTP::CONTENT_RANGE_MALFORMED,
         0,
         0,
         0,
         0},
        {"absent",
         {{"Content-Length", "100"}},
         100,
         100,
         KZ_HTTP::CONTENT_RANGE_ABSENT,
         0,
         0,
         0,
         0},
    };
    for (Mode mode : {Mode::kSync, Mode::kAsync})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", " + c.name);
            // More than one piece, then silence: the sink stops at the first.
            ScriptedServer server([&c](Connection& conn) {
                std::string request;
                if (!conn.ReadRequest(request)) return;
                if (!conn.Write(Head(206, "Partial Content", c.headers) + PatternBody(20000)))
                    return;
                conn.Silence(std::chrono::seconds(20));
            });
            FramedRun run;
            run.Run(mode, server.url("/big"), false, true);
            std::vector<SinkEvent> events = run.record->Events();
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(CHANNEL_EVENT_STOPPED, events.back().eEvent);
            const KZ_HTTP::ReadCompleteInfo& info = events.front().info;
            ASSERT_EQ(CHANNEL_EVENT_DATA, events.front().eEvent);
            EXPECT_EQ(c.ullLength, info.ullContentLength);
            EXPECT_EQ(c.dwLength, info.dwContentLength);
            EXPECT_EQ(c.dwRange, info.dwRange);
            EXPECT_EQ(c.ullFirst, info.ullRangeFirst);
            EXPECT_EQ(c.ullLast, info.ullRangeLast);
            EXPECT_EQ(c.ullTotal, info.ullRangeTotal);
            EXPECT_EQ(c.dwTotal, info.dwRangeTotal);
            EXPECT_EQ(KZ_HTTP::BODY_FRAMING_LENGTH, info.dwFraming);
        }
}

}  // namespace
}  // namespace kztest
