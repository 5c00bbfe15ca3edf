// Many asynchronous exchanges: nothing is left behind, and a sink that
// blocks holds up only its own exchange.
#include <future>

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/support/scripted_server.h"
#include "tests/transport_async/exchange_support.h"
#include "tests/common/wine.h"

#if !defined(_WIN32)
#include "platform/winhttp_internal.h"
#endif

namespace kztest {
namespace {

std::string CloseResponse(const std::string& strBody) {
    return Response(200, "OK", {{"Connection", "close"}}, strBody);
}

// Starts one exchange; the caller's references are all gone on return.
bool StartExchange(const std::string& strUrl, const std::shared_ptr<SinkRecord>& record,
                   bool bStream, RecordingSink::Hook hook = nullptr) {
    CountedClient* pClient = OpenClient(strUrl, Mode::kAsync, bStream);
    if (!pClient) return false;
    RecordingSink* pSink = RecordingSink::Create(record, std::move(hook));
    pSink->SetKeepBuffers(true);
    KZ_HTTP::IOBuffer* pRequest = MakeRequest();
    bool bSent = pClient->_Send(pSink, pRequest);
    pRequest->Release();
    pSink->Release();
    pClient->Release();
    return bSent;
}

TEST(AsyncLoad, ThousandExchangesLeaveNoClientSinkBufferThreadOrSocket) {
    const std::string strBody = PatternBody(3000);
    // One exchange first, so that whatever the platform starts once exists.
    {
        ScriptedServer warmup(FixedResponse(CloseResponse(strBody)));
        auto record = std::make_shared<SinkRecord>();
        ASSERT_TRUE(StartExchange(warmup.url("/warm"), record, false));
        ASSERT_TRUE(record->WaitDestroyed());
        ASSERT_TRUE(ClientCounter::Instance().WaitNoneLive());
    }
    const size_t nThreadsBefore = ThreadCount();
    const size_t nFdsBefore = FdCount();
#if !defined(_WIN32)
    const size_t nHandlesBefore = kzwinhttp::OpenHandleCount();
#endif

    const int kExchanges = 1000;
    std::vector<std::shared_ptr<SinkRecord>> records;
    {
        ScriptedServer server(FixedResponse(CloseResponse(strBody)));
        for (int i = 0; i < kExchanges; ++i) {
            records.push_back(std::make_shared<SinkRecord>());
            // Half streamed, half gathered: both teardown paths.
            ASSERT_TRUE(
                StartExchange(server.url("/n" + std::to_string(i)), records.back(), i % 2 == 1))
                << "exchange " << i;
        }
        for (int i = 0; i < kExchanges; ++i) {
            ASSERT_TRUE(records[i]->WaitDestroyed(60s)) << "exchange " << i << " never ended";
        }
        ASSERT_TRUE(ClientCounter::Instance().WaitNoneLive(60s))
            << ClientCounter::Instance().Live() << " clients left";
        ASSERT_TRUE(server.WaitForFinishedConnections(kExchanges, 30s));
    }  // the server's own threads and sockets end here

    int nFailed = 0, nBuffersLeft = 0;
    for (int i = 0; i < kExchanges; ++i) {
        std::vector<SinkEvent> events = records[i]->Events();
        nBuffersLeft += records[i]->BuffersLeft();
        bool bOk = false;
        if (i % 2 == 0) {
            bOk = events.size() == 1 && events[0].bReceived &&
                  Unpack(events[0].strPayload).strBody == strBody;
        } else {
            bOk = !events.empty() && events.back().eEvent == KZ_HTTP::CHANNEL_EVENT_DATA &&
                  events.back().info.dwDataLength == 0 && JoinPieces(events) == strBody;
        }
        if (!bOk) ++nFailed;
    }
    EXPECT_EQ(nFailed, 0);
    EXPECT_EQ(nBuffersLeft, 0) << "payload buffers still referenced by the transport";
    EXPECT_EQ(ClientCounter::Instance().Live(), 0);
    // A bounded callback pool may have grown under load; a thread or socket
    // per exchange would show as hundreds.
    if (UnderWine()) {
        // Only this one check: the rest of the test holds under Wine too.
        std::printf(
            "Wine: its WinHTTP leaves a thread-pool thread per request for a while;"
            " the thread bound is not checked\n");
    } else {
        EXPECT_LE(ThreadCount(), nThreadsBefore + 16);
    }
    EXPECT_LE(FdCount(), nFdsBefore + 4);
#if !defined(_WIN32)
    // Every session, connection and request handle of the exchanges is closed.
    EXPECT_EQ(kzwinhttp::OpenHandleCount(), nHandlesBefore);
#endif
}

TEST(AsyncLoad, BlockingSinkHoldsUpOnlyItsOwnExchange) {
    ScriptedServer server(FixedResponse(CloseResponse("body")));
    std::promise<void> unblock;
    std::shared_future<void> unblockFuture = unblock.get_future().share();

    auto blocked = std::make_shared<SinkRecord>();
    ASSERT_TRUE(StartExchange(server.url("/slow"), blocked, false,
                              [unblockFuture](const SinkEvent&) { unblockFuture.wait_for(30s); }));
    ASSERT_TRUE(blocked->WaitCount(1));  // now inside its sink, on a callback thread

    const int kOthers = 8;
    std::vector<std::shared_ptr<SinkRecord>> others;
    for (int i = 0; i < kOthers; ++i) {
        others.push_back(std::make_shared<SinkRecord>());
        ASSERT_TRUE(StartExchange(server.url("/fast" + std::to_string(i)), others.back(), i % 2));
    }
    for (int i = 0; i < kOthers; ++i) {
        EXPECT_TRUE(others[i]->WaitDestroyed(10s)) << "exchange " << i << " was held up";
    }
    EXPECT_EQ(blocked->Destroyed(), 0) << "the blocked exchange cannot have ended";
    unblock.set_value();
    EXPECT_TRUE(blocked->WaitDestroyed());
    EXPECT_TRUE(ClientCounter::Instance().WaitNoneLive());
}

}  // namespace
}  // namespace kztest
