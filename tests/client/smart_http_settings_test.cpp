// KZSmartHttp's transport settings: receive and send time-outs (what the
// transport client gets, and what a slow or deaf server does to each request
// kind).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <kzhttp/smart_http.h>

#include "capturing_layers.h"
#include "client_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::KZSmartHttp;
using kztest::CapturingLayers;
using kztest::U16;
using Clock = std::chrono::steady_clock;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

std::string OkText(const std::string& body = "ok") {
    return kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, body);
}

// Reads the request, waits, then answers.
kztest::Handler SlowAnswer(kztest::Millis delay, std::string response) {
    return [delay, response](kztest::Connection& c) {
        std::string request;
        if (c.ReadRequest(request) && c.Delay(delay)) c.Write(response);
    };
}

TEST(SmartHttpTimeouts, EveryRequestKindHandsTheTimeoutsDown) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(OkText()));
    kztest::TempDir dir;
    CapturingLayers layers;
    KZSmartHttp http;
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));  // the defaults

    EXPECT_EQ(1, http.SetReceiveTimeOut(timeval{45, 500000}));
    EXPECT_EQ(1, http.SetSendTimeOut(timeval{0, 250000}));
    // Negative fields are refused and change nothing.
    EXPECT_EQ(0, http.SetReceiveTimeOut(timeval{-1, 0}));
    EXPECT_EQ(0, http.SetSendTimeOut(timeval{1, -1}));
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    kztest::RecordingCallBack callBack;
    ASSERT_EQ(1, http.PostHttpAsync(U16(server.url()), GET, &callBack, 0, 0));
    ASSERT_TRUE(callBack.WaitSettled(1));
    ASSERT_EQ(1, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(dir.Utf8("f")).c_str()));
    // Far beyond 32 bits of milliseconds: clamped, not wrapped.
    EXPECT_EQ(1, http.SetReceiveTimeOut(timeval{(long)3000000, 0}));
    // Zero: no bound.
    EXPECT_EQ(1, http.SetSendTimeOut(timeval{0, 0}));
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));

    EXPECT_EQ((std::vector<int32_t>{10000, 45500, 45500, 45500, 2147483647}),
              layers.ReceiveTimeouts());
    EXPECT_EQ((std::vector<int32_t>{30000, 250, 250, 250, 0}), layers.SendTimeouts());
    // Copies take them along.
    KZSmartHttp copy(http);
    ASSERT_EQ(1, copy.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    EXPECT_EQ(2147483647, layers.ReceiveTimeouts().back());
    EXPECT_EQ(0, layers.SendTimeouts().back());
}

TEST(SmartHttpTimeouts, ShortReceiveTimeoutEndsEachRequestKind) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineHeaderWaitUnbounded);
    kztest::ScriptedServer server(SlowAnswer(std::chrono::seconds(5), OkText()));
    kztest::TempDir dir;
    KZSmartHttp http;
    ASSERT_EQ(1, http.SetReceiveTimeOut(timeval{0, 300000}));

    const Clock::time_point start = Clock::now();
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    uint32_t dwStage = 0, dwCode = 0;
    http.GetWinHttpError(dwStage, dwCode);
    EXPECT_EQ(1u, dwStage);
    EXPECT_EQ(12002u, dwCode);

    const std::string target = dir.Utf8("never.txt");
    EXPECT_EQ(0, http.DownLoadFile(U16(server.url()).c_str(), GET, U16(target).c_str()));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    http.GetWinHttpError(dwStage, dwCode);
    EXPECT_EQ(12002u, dwCode);

    kztest::RecordingCallBack callBack;
    ASSERT_EQ(1, http.PostHttpAsync(U16(server.url()), GET, &callBack, 0, 0));
    ASSERT_TRUE(callBack.WaitSettled(1, std::chrono::seconds(4)));
    EXPECT_FALSE(callBack.Reports()[0].bCompleted);
    EXPECT_EQ(0, callBack.Reports()[0].nStatus);
}

// The reason for the setter: a server slower than the 10 s default.
TEST(SmartHttpTimeouts, LongerReceiveTimeoutReachesASlowServer) {
    kztest::ScriptedServer server(SlowAnswer(std::chrono::milliseconds(10500), OkText("late")));
    KZSmartHttp http;
    ASSERT_EQ(1, http.SetReceiveTimeOut(timeval{20, 0}));
    std::u16string body;
    EXPECT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    EXPECT_EQ(u"late", body);
}

// A server that never reads: the request body cannot leave within the bound.
TEST(SmartHttpTimeouts, SendTimeoutEndsARequestTheServerDoesNotRead) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineTimeoutIs10060);
    // Delay reads nothing (Silence would read and discard).
    kztest::ScriptedServer server([](kztest::Connection& c) { c.Delay(std::chrono::seconds(20)); });
    KZSmartHttp http;
    ASSERT_EQ(1, http.SetSendTimeOut(timeval{0, 500000}));
    const std::string large(32 * 1024 * 1024, 'b');
    const Clock::time_point start = Clock::now();
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(U16(server.url()), large, &body, KZSmartHttp::KZE_HTTP_POST,
                                      0, 0));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    uint32_t dwStage = 0, dwCode = 0;
    http.GetWinHttpError(dwStage, dwCode);
    EXPECT_EQ(5u, dwStage);
    EXPECT_EQ(12002u, dwCode);
}

}  // namespace
