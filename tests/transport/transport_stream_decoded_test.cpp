// The decoded stream (URL_OPTION_STREAM_DECODED) of the blocking streamed
// exchange: the head event first, the body inflated piece by piece in any
// framing, a broken compressed body as stage 116, and a sink that refuses
// an event stopping the exchange.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <kzhttp/ref_counted.h>

#include "tests/common/compress.h"
#include "tests/support/scripted_server.h"
#include "tests/transport/transport_test_util.h"

namespace {

using kztest::Ref;

using kztest::Gzip;

// Records the events in order; refuses the event numbered nRefuse (from 0).
class Recorder final : public KZ_HTTP::KZRefCounted<KZ_HTTP::IChannelSink> {
public:
    explicit Recorder(int nRefuse = -1) : m_nRefuse(nRefuse) {}
    bool OnReceived(KZ_HTTP::IOBuffer*) override { return false; }
    bool OnEvent(KZ_HTTP::CHANNEL_EVENT eEvent, KZ_HTTP::IOBuffer* pBuffer) override {
        const int nIndex = (int)events.size();
        events.push_back(eEvent);
        if (eEvent == KZ_HTTP::CHANNEL_EVENT_HEAD) {
            head = kztest::Unpack(pBuffer);
        } else if (eEvent == KZ_HTTP::CHANNEL_EVENT_DATA) {
            KZ_HTTP::ReadCompleteInfo info;
            std::memcpy(&info, pBuffer->GetData(), sizeof(info));
            body.append(info.strData, info.dwDataLength);
            if (info.dwDataLength == 0) ++nEnds;
        } else if (eEvent == KZ_HTTP::CHANNEL_EVENT_ERROR && pBuffer->GetSize() == 8) {
            std::memcpy(&dwStage, pBuffer->GetData(), 4);
            std::memcpy(&dwCode, reinterpret_cast<const char*>(pBuffer->GetData()) + 4, 4);
        }
        return nIndex != m_nRefuse;
    }
    std::vector<KZ_HTTP::CHANNEL_EVENT> events;
    kztest::UnpackedResponse head;
    std::string body;
    int nEnds = 0;
    uint32_t dwStage = 0;
    uint32_t dwCode = 0;

private:
    const int m_nRefuse;
};

struct Outcome {
    bool bResult = false;
    Ref<Recorder> sink;
};

void Exchange(const std::string& strUrl, Outcome& run, int nRefuse = -1) {
    Ref<KZ_HTTP::httpClient_impl> client(
        kztest::MakeClient(strUrl, {{KZ_HTTP::URL_OPTION_STREAM_DECODED, 1}}));
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->GetStreamDecoded());
    ASSERT_TRUE(client->GetStreamBody());
    ASSERT_TRUE(client->GetStreamUntilClose());
    ASSERT_TRUE(client->Open(nullptr));
    Ref<KZ_HTTP::IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET));
    run.sink.reset(new Recorder(nRefuse));
    run.bResult = client->Request(request.get(), run.sink.get());
}

std::string Text() {
    std::string t;
    for (int i = 0; i < 30000; ++i) t += "row " + std::to_string(i) + "\n";
    return t;
}

TEST(StreamDecoded, HeadThenTheInflatedBodyInEachFraming) {
    const std::string text = Text();
    std::vector<std::string> parts;
    const std::string gz = Gzip(text);
    for (size_t i = 0; i < gz.size(); i += 3000) parts.push_back(gz.substr(i, 3000));
    const struct {
        const char* name;
        std::string response;
    } cases[] = {
        {"plain, length", kztest::Response(200, "OK", {{"X-Kind", "plain"}}, text)},
        {"gzip, length", kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}}, gz)},
        {"gzip, chunked",
         kztest::ChunkedResponse(200, "OK", {{"Content-Encoding", "gzip"}}, parts)},
        {"gzip, until close",
         kztest::RawResponse(200, "OK", {{"Content-Encoding", "gzip"}, {"Connection", "close"}},
                             gz)},
    };
    for (const auto& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(c.response));
        Outcome run;
        Exchange(server.url("/d"), run);
        EXPECT_TRUE(run.bResult) << c.name;
        ASSERT_FALSE(run.sink->events.empty()) << c.name;
        EXPECT_EQ(KZ_HTTP::CHANNEL_EVENT_HEAD, run.sink->events.front()) << c.name;
        EXPECT_EQ(200, run.sink->head.nStatus) << c.name;
        EXPECT_EQ(0, run.sink->head.strHeaders.rfind("HTTP/1.1 200 OK\r\n", 0)) << c.name;
        EXPECT_TRUE(run.sink->head.strBody.empty()) << c.name;
        EXPECT_TRUE(run.sink->body == text) << c.name << ": " << run.sink->body.size();
        EXPECT_EQ(1, run.sink->nEnds) << c.name;
    }
}

TEST(StreamDecoded, BrokenCompressedBodyFailsWithStage116) {
    const std::string gz = Gzip(Text());
    std::string bad = gz;
    bad[bad.size() - 6] ^= 0x21;  // the CRC-32
    for (const std::string& body : {gz.substr(0, gz.size() / 2), bad}) {
        kztest::ScriptedServer server(kztest::FixedResponse(
            kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}}, body)));
        Outcome run;
        Exchange(server.url("/bad"), run);
        EXPECT_FALSE(run.bResult);
        EXPECT_EQ(KZ_HTTP::CHANNEL_EVENT_ERROR, run.sink->events.back());
        EXPECT_EQ(116u, run.sink->dwStage);
        EXPECT_EQ(12152u, run.sink->dwCode);
        EXPECT_EQ(0, run.sink->nEnds);
    }
}

// A sink that refuses the head stops before any piece; one that refuses a
// piece stops after it. Either way the exchange ends with the stop event.
TEST(StreamDecoded, RefusedEventStopsTheExchange) {
    const std::string text = Text();
    for (int nRefuse : {0, 1}) {
        kztest::ScriptedServer server(kztest::FixedResponse(kztest::Response(200, "OK", {}, text)));
        Outcome run;
        Exchange(server.url("/r"), run, nRefuse);
        EXPECT_TRUE(run.bResult) << nRefuse;
        ASSERT_EQ((size_t)nRefuse + 2, run.sink->events.size()) << nRefuse;
        EXPECT_EQ(KZ_HTTP::CHANNEL_EVENT_STOPPED, run.sink->events.back()) << nRefuse;
        EXPECT_LT(run.sink->body.size(), text.size()) << nRefuse;
    }
}

}  // namespace
