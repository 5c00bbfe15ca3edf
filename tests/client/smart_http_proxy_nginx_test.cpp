// KZSmartHttp through a real forward proxy (the tinyproxy fixture) to the
// nginx fixture: http with the absolute URL, https through CONNECT, every
// request kind, and the proxy's refusal of any destination but 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/proxy_peer.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::KZSmartHttp;
using kztest::U16;
using kztest::U8;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

class SmartHttpThroughProxy : public ::testing::Test {
protected:
    void SetUp() override {
        KZTEST_REQUIRE_PROXY_AND_NGINX(proxy, nginx);
        ASSERT_EQ(1, http.SetProxy(U16(proxy.Address())));
    }
    std::string Expected(const std::string& name) {
        return kztest::ReadFile(nginx.ExpectedUtf8Path(name));
    }
    kztest::NginxPeer nginx;
    kztest::ProxyPeer proxy;
    KZSmartHttp http;
};

TEST_F(SmartHttpThroughProxy, HttpPageComesThroughTheProxy) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_VIA, u""}};
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(nginx.HttpUrl("gbk.html")), headers, &body, GET, 0, 1));
    EXPECT_EQ(Expected("gbk.html"), U8(body));
    // The proxy names itself in the response.
    EXPECT_NE(std::u16string::npos, headers[KZ_HTTP::HTTP_HEADER_VIA].find(u"tinyproxy"))
        << U8(headers[KZ_HTTP::HTTP_HEADER_VIA]);
}

TEST_F(SmartHttpThroughProxy, HttpsPageComesThroughATunnel) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_VIA, u""}};
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(nginx.HttpsUrl("big5.txt")), headers, &body, GET, 0, 0));
    EXPECT_EQ(Expected("big5.txt"), U8(body));
    // Inside the tunnel the proxy sees nothing of the exchange.
    EXPECT_EQ(u"", headers[KZ_HTTP::HTTP_HEADER_VIA]);
    EXPECT_NE(std::string::npos,
              proxy.LogText().find("CONNECT 127.0.0.1:" + std::to_string(nginx.https_port())))
        << proxy.LogText();
}

TEST_F(SmartHttpThroughProxy, AsynchronousRequestAndDownLoadFile) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    kztest::RecordingCallBack callBack;
    ASSERT_EQ(1, http.PostHttpAsync(U16(nginx.HttpsUrl("gbk.xml")), GET, &callBack, 0, 1));
    ASSERT_TRUE(callBack.WaitSettled(1));
    ASSERT_TRUE(callBack.Reports()[0].bCompleted);
    EXPECT_EQ(Expected("gbk.xml"), U8(callBack.Reports()[0].strBody));

    kztest::TempDir dir;
    for (const std::string& url : {nginx.HttpUrl("file_100m.txt"), nginx.HttpsUrl("small.txt")}) {
        const std::string target = dir.Utf8("copy");
        ASSERT_EQ(1, http.DownLoadFile(U16(url).c_str(), GET, U16(target).c_str())) << url;
        const std::string name = url.substr(url.rfind('/') + 1);
        EXPECT_EQ(nginx.FileSize(name), (int64_t)std::filesystem::file_size(target)) << url;
    }
}

// The fixture forwards to 127.0.0.1 only: any other name is refused by the
// proxy itself, which this request shows reached it.
TEST_F(SmartHttpThroughProxy, ProxyRefusesEveryOtherDestination) {
    http.AllowOkStatusOnly(false);
    std::u16string body;
    const std::string url = "http://localhost:" + std::to_string(nginx.http_port()) + "/small.txt";
    http.PostHttpRequest(U16(url), &body, GET, 0, 0);
    EXPECT_EQ(403, http.GetResponseStatus());
    EXPECT_EQ(u"Filtered", http.GetResponseReason());
}

}  // namespace
