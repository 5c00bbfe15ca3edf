// A streamed read is larger than a sink's piece: DeliverRead hands one read
// on as the pieces reads of the piece size would have given, in order, each
// counted, and a stop between two pieces drops the rest of the read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kzhttp/ref_counted.h>

#include "tests/transport/transport_test_util.h"

namespace {

using KZ_HTTP::httpClient_impl;
using kztest::Ref;

// Records every event; sets the client's stop flag after data piece nStopAfter
// (counted from 1), as a sink of a stopped download does.
class PieceRecorder final : public KZ_HTTP::KZRefCounted<KZ_HTTP::IChannelSink> {
public:
    bool OnReceived(KZ_HTTP::IOBuffer*) override { return false; }
    bool OnEvent(KZ_HTTP::CHANNEL_EVENT eEvent, KZ_HTTP::IOBuffer* pBuffer) override {
        events.push_back(eEvent);
        if (eEvent != KZ_HTTP::CHANNEL_EVENT_DATA) return true;
        KZ_HTTP::ReadCompleteInfo info;
        std::memcpy(&info, pBuffer->GetData(), sizeof(info));
        sizes.push_back(info.dwDataLength);
        readSizes.push_back(info.dwReadSize);
        body.append(info.strData, info.dwDataLength);
        if ((int)sizes.size() == nStopAfter && pClient) pClient->m_bStop = true;
        return true;
    }
    std::vector<KZ_HTTP::CHANNEL_EVENT> events;
    std::vector<uint32_t> sizes;
    std::vector<uint32_t> readSizes;
    std::string body;
    int nStopAfter = -1;
    httpClient_impl* pClient = nullptr;
};

struct Reader {
    Ref<PieceRecorder> sink{new PieceRecorder};
    Ref<httpClient_impl> client;
    std::string data;

    Reader() {
        KZ_HTTP::URL url;
        url.strScheme = "http";
        url.strHost = "http://127.0.0.1:1/a";
        client.reset(static_cast<httpClient_impl*>(
            GetTransporterFactory()->CreateTransporter(url, sink.get())));
        sink->pClient = client.get();
    }
    // Fills the read buffer with n distinct bytes, as one read would.
    bool Fill(DWORD n) {
        if (!client || !client->EnsureReadBuffer()) return false;
        data.clear();
        for (DWORD i = 0; i < n; ++i) data.push_back(char('a' + (i * 7 + i / 8192) % 26));
        std::memcpy(client->m_pReadBuffer, data.data(), n);
        return true;
    }
};

TEST(StreamPieces, AReadGoesOnInPiecesOfThePieceSizeAndTheLastOneShort) {
    Reader r;
    ASSERT_TRUE(r.Fill(20000));
    EXPECT_EQ(httpClient_impl::PIECES_DELIVERED, r.client->DeliverRead(20000));
    EXPECT_EQ((std::vector<uint32_t>{8192, 8192, 3616}), r.sink->sizes);
    EXPECT_EQ((std::vector<uint32_t>{8192, 8192, 8192}), r.sink->readSizes);
    EXPECT_EQ(r.data, r.sink->body);
    EXPECT_EQ(20000u, r.client->m_ullStreamed);
}

TEST(StreamPieces, AFullReadIsWholePiecesAndAPieceSizedReadIsOnePiece) {
    Reader r;
    ASSERT_TRUE(r.Fill(httpClient_impl::kStreamReadSize));
    EXPECT_EQ(httpClient_impl::PIECES_DELIVERED,
              r.client->DeliverRead(httpClient_impl::kStreamReadSize));
    EXPECT_EQ(std::vector<uint32_t>(httpClient_impl::kStreamReadSize / 8192, 8192u), r.sink->sizes);
    EXPECT_EQ(r.data, r.sink->body);

    Reader one;
    ASSERT_TRUE(one.Fill(8192));
    EXPECT_EQ(httpClient_impl::PIECES_DELIVERED, one.client->DeliverRead(8192));
    EXPECT_EQ(std::vector<uint32_t>{8192u}, one.sink->sizes);
    Reader small;
    ASSERT_TRUE(small.Fill(1));
    EXPECT_EQ(httpClient_impl::PIECES_DELIVERED, small.client->DeliverRead(1));
    EXPECT_EQ(std::vector<uint32_t>{1u}, small.sink->sizes);
    EXPECT_EQ(1u, small.client->m_ullStreamed);
}

TEST(StreamPieces, AStopBetweenPiecesIsReportedOnceAndDropsTheRestOfTheRead) {
    Reader r;
    r.sink->nStopAfter = 2;
    ASSERT_TRUE(r.Fill(30000));
    EXPECT_EQ(httpClient_impl::PIECES_STOPPED, r.client->DeliverRead(30000));
    const std::vector<KZ_HTTP::CHANNEL_EVENT> expected = {KZ_HTTP::CHANNEL_EVENT_DATA,
                                                          KZ_HTTP::CHANNEL_EVENT_DATA,
                                                          KZ_HTTP::CHANNEL_EVENT_STOPPED};
    EXPECT_EQ(expected, r.sink->events);
    EXPECT_EQ(r.data.substr(0, 16384), r.sink->body);
    EXPECT_EQ(16384u, r.client->m_ullStreamed);
}

TEST(StreamPieces, AStopAfterTheLastPieceIsStillReported) {
    Reader r;
    r.sink->nStopAfter = 2;
    ASSERT_TRUE(r.Fill(9000));
    EXPECT_EQ(httpClient_impl::PIECES_STOPPED, r.client->DeliverRead(9000));
    const std::vector<KZ_HTTP::CHANNEL_EVENT> expected = {KZ_HTTP::CHANNEL_EVENT_DATA,
                                                          KZ_HTTP::CHANNEL_EVENT_DATA,
                                                          KZ_HTTP::CHANNEL_EVENT_STOPPED};
    EXPECT_EQ(expected, r.sink->events);
    EXPECT_EQ(r.data, r.sink->body);
}

}  // namespace
