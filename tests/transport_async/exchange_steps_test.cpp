// Single steps of the asynchronous exchange, driven directly: the final
// report of OnCallback and the failures that must end an exchange.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/wide_text.h"
#include "tests/common/log_capture.h"
#include "tests/transport_async/exchange_support.h"
#include "tests/common/wine.h"

namespace kztest {
namespace {

using KZ_HTTP::CHANNEL_EVENT_ERROR;

// A client that never connected, holding the reference a send would take
// and the sink a send would store.
struct SteppedClient {
    std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
    CountedClient* pClient = new CountedClient("http://127.0.0.1:1/step");
    RecordingSink* pSink = RecordingSink::Create(record);

    SteppedClient(bool bStream) {
        pClient->SetOpenFlags(WINHTTP_FLAG_ASYNC);
        pClient->SetStreamBody(bStream);
        pClient->_TakeSink(pSink);
        pClient->AddRef();  // the send's reference, which OnCallback gives back
    }
    ~SteppedClient() {
        pSink->Release();
        pClient->Release();
    }
    // The client's count, read without changing it.
    uint32_t Count() {
        pClient->AddRef();
        return pClient->Release();
    }
};

TEST(AsyncSteps, OnCallbackReportsEveryEndingToTheSink) {
    struct Case {
        const char* name;
        bool bStream;
        std::u16string strHeaders;
        int32_t nStatus;
        DWORD dwStage;  // set before OnCallback
        // expected
        bool bReceived;
        size_t nEvents;
        uint32_t dwReportedStage;
    };
    const Case cases[] = {
        {"gathered, complete", false, u"HTTP/1.1 200 OK\r\n\r\n", 200, 0, true, 1, 0},
        {"gathered, failed", false, u"", 0, 5, false, 1, 5},
        {"gathered, no headers", false, u"", 200, 0, false, 1, 111},
        {"gathered, no status", false, u"HTTP/1.1 200 OK\r\n\r\n", 0, 0, false, 1, 112},
        {"streamed, complete", true, u"HTTP/1.1 200 OK\r\n\r\n", 200, 0, false, 0, 0},
        {"streamed, failed", true, u"HTTP/1.1 200 OK\r\n\r\n", 200, 4, false, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteppedClient stepped(c.bStream);
        stepped.pClient->m_strReadHeaders = c.strHeaders;
        stepped.pClient->m_nResponseCode = c.nStatus;
        stepped.pClient->m_dwErrorStage = c.dwStage;
        stepped.pClient->m_dwErrorCode = c.dwStage ? 12345 : 0;
        ASSERT_EQ(stepped.Count(), 2u);

        stepped.pClient->OnCallback();

        EXPECT_EQ(stepped.Count(), 1u) << "the send's reference is given back";
        EXPECT_EQ(stepped.pClient->m_pSink.Get(), nullptr) << "the sink is dropped";
        EXPECT_EQ(stepped.pSink->RefCount(), 1);
        EXPECT_EQ(stepped.pClient->m_pReadBuffer, nullptr);
        std::vector<SinkEvent> events = stepped.record->Events();
        ASSERT_EQ(events.size(), c.nEvents);
        if (c.nEvents == 0) continue;
        EXPECT_EQ(events[0].bReceived, c.bReceived);
        if (c.bReceived) {
            UnpackedResponse response = Unpack(events[0].strPayload);
            EXPECT_TRUE(response.bValid);
            EXPECT_EQ(response.cFlag, '0');
            EXPECT_EQ(response.nStatus, c.nStatus);
        } else {
            EXPECT_EQ(events[0].eEvent, CHANNEL_EVENT_ERROR);
            EXPECT_EQ(events[0].dwPayloadSize, 8u);
            EXPECT_EQ(events[0].dwStage, c.dwReportedStage);
            EXPECT_EQ(events[0].dwCode, c.dwStage ? 12345u : 0u);
        }
    }
}

// Bytes beyond the maximum decoded size end the exchange with stage 115:
// the read that brought them is the last, and the sink hears of a response
// without a body.
TEST(AsyncSteps, BodyBeyondTheMaximumEndsTheExchangeWithStage115) {
    SteppedClient stepped(false);
    KZ_HTTP::httpClient_impl* pClient = stepped.pClient;
    pClient->m_strReadHeaders = u"HTTP/1.1 200 OK\r\n\r\n";
    pClient->m_nResponseCode = 200;
    pClient->SetMaxBodySize(1000);
    ASSERT_TRUE(pClient->BeginAsyncBody());

    EXPECT_EQ(pClient->TransferResponseBody(600), 1);
    EXPECT_EQ(pClient->m_dwErrorStage, 0u);
    EXPECT_EQ(pClient->TransferResponseBody(600), 0) << "1200 bytes: beyond the maximum";
    EXPECT_EQ(pClient->m_dwErrorStage, 115u);
    EXPECT_EQ(pClient->m_dwErrorCode, 0u);
    EXPECT_EQ(pClient->m_hRequest, nullptr);

    pClient->OnCallback();
    std::vector<SinkEvent> events = stepped.record->Events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].bReceived);
    UnpackedResponse response = Unpack(events[0].strPayload);
    EXPECT_TRUE(response.bValid);
    EXPECT_EQ(response.cFlag, '0');
    EXPECT_EQ(response.nStatus, 200);
    EXPECT_TRUE(response.strBody.empty());
}

// A gathered body counts the bytes received before decoding, and the report
// carries them whole.
TEST(AsyncSteps, TransferResponseBodyBooksEveryRead) {
    SteppedClient stepped(false);
    KZ_HTTP::httpClient_impl* pClient = stepped.pClient;
    pClient->m_strReadHeaders = u"HTTP/1.1 200 OK\r\n\r\n";
    pClient->m_nResponseCode = 200;
    ASSERT_TRUE(pClient->BeginAsyncBody());
    DWORD dwTotal = 0;
    for (DWORD n : {100u, 8192u, 1u}) {
        DWORD dwRoom = 0;
        unsigned char* pRoom = pClient->m_body.ReadRoom(&dwRoom);
        ASSERT_NE(pRoom, nullptr);
        ASSERT_GE(dwRoom, n);
        std::memset(pRoom, 'x', n);
        ASSERT_EQ(pClient->TransferResponseBody(n), 1);
        dwTotal += n;
        EXPECT_EQ(pClient->m_dwReadBufferUsed, dwTotal);
        EXPECT_EQ(pClient->m_body.Length(), dwTotal);
    }
    ASSERT_EQ(pClient->TransferResponseBody(0), 1);
    EXPECT_EQ(pClient->m_cResult, '1');
    pClient->OnCallback();
    std::vector<SinkEvent> events = stepped.record->Events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].bReceived);
    UnpackedResponse response = Unpack(events[0].strPayload);
    EXPECT_TRUE(response.bValid);
    EXPECT_EQ(response.cFlag, '1');
    EXPECT_EQ(response.strBody, std::string(dwTotal, 'x'));
}

TEST(AsyncSteps, ReadRefusedAtOnceEndsTheExchangeWithStage3) {
    KZTEST_SKIP_UNDER_WINE(
        "WinHttpReadData on a request that was never sent is accepted instead of failing at once");
    auto record = std::make_shared<SinkRecord>();
    CountedClient* pClient = OpenClient("http://127.0.0.1:1/never", Mode::kAsync, false);
    ASSERT_NE(pClient, nullptr);
    RecordingSink* pSink = RecordingSink::Create(record);
    pClient->_TakeSink(pSink);
    // A request handle that was never sent: WinHTTP refuses reads on it at
    // once, and no callback carries this client's context.
    pClient->m_hRequest = WinHttpOpenRequest(pClient->m_hConnect, KzSysText(u"GET"),
                                             KzSysText(u"/never"), nullptr, WINHTTP_NO_REFERER,
                                             WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    ASSERT_NE(pClient->m_hRequest, nullptr);
    pClient->AddRef();  // the send's reference
    ASSERT_TRUE(pClient->BeginAsyncBody());

    // A completed read of 100 bytes is booked; the next read is refused.
    LogCapture capture;
    KZ_HTTP::httpClient_impl::HttpCallback(pClient->m_hRequest, (DWORD_PTR)pClient,
                                           WINHTTP_CALLBACK_STATUS_READ_COMPLETE, nullptr, 100);
    EXPECT_EQ(pClient->m_dwReadBufferUsed, 100u);
    EXPECT_EQ(pClient->m_dwErrorStage, 3u);
    EXPECT_NE(pClient->m_dwErrorCode, 0u);
    EXPECT_EQ(pClient->m_hRequest, nullptr) << "the request handle is closed";
    EXPECT_TRUE(capture.Contains("WinHttpReadData, GetLastError:(" +
                                 std::to_string(pClient->m_dwErrorCode) + ") at line"))
        << capture.Text();
    EXPECT_TRUE(capture.Contains("in KZ_HTTP::httpClient_impl::ReadResponseBody."));

    // The closing of a real exchange's handle runs OnCallback; here by hand.
    const uint32_t dwCode = pClient->m_dwErrorCode;
    pClient->OnCallback();
    std::vector<SinkEvent> events = record->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].eEvent, CHANNEL_EVENT_ERROR);
    EXPECT_EQ(events[0].dwStage, 3u);
    EXPECT_EQ(events[0].dwCode, dwCode);
    pSink->Release();
    EXPECT_EQ(record->Destroyed(), 1);
    pClient->Release();
}

}  // namespace
}  // namespace kztest
