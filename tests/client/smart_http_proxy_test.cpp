// KZSmartHttp's proxy settings against a scripted proxy on loopback: what
// reaches the proxy (the absolute URL, a CONNECT for https), each request
// kind, direct connections again, refused names, a proxy that is not there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::KZSmartHttp;
using kztest::U16;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

std::string OkText(const std::string& body) {
    return kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, body);
}

// A target no request may reach directly: a port nothing listens on.
std::string Unreachable(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(kztest::ClosedPort()) + path;
}

std::string ProxyName(const kztest::ScriptedServer& proxy) {
    return "127.0.0.1:" + std::to_string(proxy.port());
}

TEST(SmartHttpProxy, HttpRequestsOfEachKindGoToTheNamedProxy) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    kztest::ScriptedServer proxy(kztest::KeepAliveResponses(OkText("via proxy")));
    kztest::TempDir dir;
    const std::string target = Unreachable("/p?q=1");
    KZSmartHttp http;
    ASSERT_EQ(1, http.SetProxy(U16(ProxyName(proxy))));

    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(target), &body, GET, 0, 0));
    EXPECT_EQ(u"via proxy", body);
    ASSERT_EQ(1, http.DownLoadFile(U16(target).c_str(), GET, U16(dir.Utf8("f.txt")).c_str()));
    EXPECT_EQ("via proxy", kztest::ReadFile(dir.Utf8("f.txt")));
    kztest::RecordingCallBack callBack;
    ASSERT_EQ(1, http.PostHttpAsync(U16(target), GET, &callBack, 0, 0));
    ASSERT_TRUE(callBack.WaitSettled(1));
    EXPECT_TRUE(callBack.Reports()[0].bCompleted);

    ASSERT_TRUE(proxy.WaitForRequests(3));
    for (size_t i = 0; i < 3; ++i) {
        // The absolute form of the request target, and the origin as Host.
        EXPECT_EQ("GET " + target + " HTTP/1.1", kztest::RequestLine(proxy.request(i)));
        EXPECT_EQ(target.substr(7, target.find('/', 7) - 7),
                  kztest::HeaderValue(proxy.request(i), "Host").value_or("<none>"));
    }
}

TEST(SmartHttpProxy, PerSchemeFormPicksTheHttpEntry) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    kztest::ScriptedServer proxy(kztest::KeepAliveResponses(OkText("per scheme")));
    kztest::ScriptedServer other(kztest::CountAndClose());
    KZSmartHttp http;
    ASSERT_EQ(1, http.SetProxy(U16("https=" + ProxyName(other) + ";http=" + ProxyName(proxy))));
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(Unreachable("/s")), &body, GET, 0, 0));
    EXPECT_EQ(u"per scheme", body);
    EXPECT_EQ(0u, other.connection_count());
}

// https goes through a tunnel: the proxy is asked to CONNECT to the origin,
// and a refusal fails the request without anything sent to the origin.
TEST(SmartHttpProxy, HttpsAsksTheProxyForATunnel) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    kztest::ScriptedServer proxy(kztest::FixedResponse(
        kztest::Response(403, "Forbidden", {{"Content-Type", "text/plain"}}, "no tunnels")));
    const uint16_t nPort = kztest::ClosedPort();
    KZSmartHttp http;
    ASSERT_EQ(1, http.SetProxy(U16(ProxyName(proxy))));
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(U16("https://127.0.0.1:" + std::to_string(nPort) + "/t"),
                                      &body, GET, 0, 0));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    uint32_t dwStage = 0, dwCode = 0;
    http.GetWinHttpError(dwStage, dwCode);
    EXPECT_NE(0u, dwCode);
    ASSERT_TRUE(proxy.WaitForRequests(1));
    EXPECT_EQ("CONNECT 127.0.0.1:" + std::to_string(nPort) + " HTTP/1.1",
              kztest::RequestLine(proxy.request(0)));
}

TEST(SmartHttpProxy, NoProxyAndDefaultGoDirect) {
    kztest::ScriptedServer proxy(kztest::KeepAliveResponses(OkText("proxy")));
    kztest::ScriptedServer origin(kztest::KeepAliveResponses(OkText("origin")));
    KZSmartHttp http;
    std::u16string body;
    ASSERT_EQ(1, http.SetProxy(U16(ProxyName(proxy))));
    ASSERT_EQ(1, http.PostHttpRequest(U16(origin.url("/1")), &body, GET, 0, 0));
    EXPECT_EQ(u"proxy", body);
    http.SetNoProxy();
    ASSERT_EQ(1, http.PostHttpRequest(U16(origin.url("/2")), &body, GET, 0, 0));
    EXPECT_EQ(u"origin", body);
    ASSERT_EQ(1, http.SetProxy(U16(ProxyName(proxy))));
    http.SetDefaultProxy();
    ASSERT_EQ(1, http.PostHttpRequest(U16(origin.url("/3")), &body, GET, 0, 0));
    EXPECT_EQ(u"origin", body);

    ASSERT_TRUE(origin.WaitForRequests(2));
    EXPECT_EQ("GET /2 HTTP/1.1", kztest::RequestLine(origin.request(0)));
    EXPECT_EQ("GET /3 HTTP/1.1", kztest::RequestLine(origin.request(1)));
    EXPECT_EQ(1u, proxy.request_count());
}

TEST(SmartHttpProxy, RefusedNamesLeaveTheSettingAsItWas) {
    kztest::ScriptedServer proxy(kztest::KeepAliveResponses(OkText("kept")));
    KZSmartHttp http;
    ASSERT_EQ(1, http.SetProxy(U16(ProxyName(proxy))));
    for (const std::u16string& name :
         {std::u16string(), std::u16string(u"127.0.0.1:1\r\nX-Injected: 1"),
          std::u16string(u"127.0.0.1:1\t"), std::u16string(u"a\u007f:1")}) {
        EXPECT_EQ(0, http.SetProxy(name));
    }
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(Unreachable("/k")), &body, GET, 0, 0));
    EXPECT_EQ(u"kept", body);
}

TEST(SmartHttpProxy, ProxyThatIsNotThereFailsLikeAnUnreachableServer) {
    kztest::ScriptedServer origin(kztest::KeepAliveResponses(OkText("origin")));
    KZSmartHttp http;
    ASSERT_EQ(1, http.SetProxy(U16("127.0.0.1:" + std::to_string(kztest::ClosedPort()))));
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(U16(origin.url()), &body, GET, 0, 0));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    uint32_t dwStage = 0, dwCode = 0;
    http.GetWinHttpError(dwStage, dwCode);
    EXPECT_EQ(12029u, dwCode);
    EXPECT_EQ(0u, origin.connection_count());
    // Copies keep the proxy.
    KZSmartHttp copy(http);
    EXPECT_EQ(0, copy.PostHttpRequest(U16(origin.url()), &body, GET, 0, 0));
    EXPECT_EQ(0u, origin.connection_count());
}

}  // namespace
