// The synchronous exchange against nginx: TLS, redirects and a large
// gzip-compressed body.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/common/files.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/sha256.h"
#include "tests/transport/transport_test_util.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::httpClient_impl;
using KZ_HTTP::IOBuffer;
using kztest::ReadFile;
using kztest::Ref;
using kztest::Sha256Hex;

struct Fetched {
    bool bResponse = false;
    kztest::UnpackedResponse r;
    uint32_t dwStage = 0, dwCode = 0;
    int32_t nScheme = 0;
};

Fetched Get(const std::string& strUrl, const std::string& strHeaders = "") {
    Fetched f;
    Ref<httpClient_impl> client(kztest::MakeClient(strUrl));
    f.nScheme = client->GetCrackedUrl().m_nScheme;
    EXPECT_TRUE(client->Open(nullptr)) << strUrl;
    Ref<IOBuffer> request(kztest::MakeRequest(KZ_HTTP::KZE_HTTP_GET, "", strHeaders));
    Ref<IOBuffer> response(client->Request(request.get()));
    f.bResponse = (bool)response;
    if (response) f.r = kztest::Unpack(response.get());
    client->GetWinHttpError(&f.dwStage, &f.dwCode);
    return f;
}

void ExpectSmallFileOverTls(const kztest::NginxPeer& nginx, const std::string& url) {
    const std::string strExpected = ReadFile(nginx.FilePath("small.txt"));
    ASSERT_FALSE(strExpected.empty());
    Fetched f = Get(url);
    EXPECT_EQ(2, f.nScheme) << url;
    ASSERT_TRUE(f.bResponse) << url << " stage " << f.dwStage << " code " << f.dwCode;
    EXPECT_EQ(200, f.r.nStatus) << url;
    EXPECT_EQ('1', f.r.cFlag) << url;
    EXPECT_EQ(strExpected, f.r.strBody) << url;
}

TEST(NginxSync, HttpsUsesTls) {
    kztest::NginxPeer nginx;
    KZTEST_REQUIRE_NGINX(nginx);
    ExpectSmallFileOverTls(nginx, nginx.HttpsUrlByName("small.txt"));
}

TEST(NginxSync, HttpsToAnAddressMatchesItsCertificate) {
    KZTEST_SKIP_UNDER_WINE("an IP address among the certificate's names is not matched (12038)");
    kztest::NginxPeer nginx;
    KZTEST_REQUIRE_NGINX(nginx);
    ExpectSmallFileOverTls(nginx, nginx.HttpsUrl("small.txt"));
}

TEST(NginxSync, HttpToTheTlsPortFails) {
    // Without WINHTTP_FLAG_SECURE the request goes out in the clear and the
    // TLS port answers with an error page or drops it; never the file.
    kztest::NginxPeer nginx;
    KZTEST_REQUIRE_NGINX(nginx);
    std::string strUrl = "http://127.0.0.1:" + std::to_string(nginx.https_port()) + "/small.txt";
    Fetched f = Get(strUrl);
    EXPECT_TRUE(!f.bResponse || f.r.nStatus != 200) << f.r.nStatus << " " << f.r.strBody;
}

TEST(NginxSync, UntrustedCertificateFailsAtSend) {
    KZTEST_SKIP_UNDER_WINE("a certificate that fails verification gives 12157 instead of 12175");
    kztest::NginxPeer nginx;
    KZTEST_REQUIRE_NGINX(nginx);
    Fetched f = Get(nginx.BadTlsUrl("small.txt"));
    EXPECT_FALSE(f.bResponse);
    EXPECT_EQ(5u, f.dwStage);
    EXPECT_EQ(12175u, f.dwCode);
}

TEST(NginxSync, RedirectIsNotFollowed) {
    kztest::NginxPeer nginx;
    KZTEST_REQUIRE_NGINX(nginx);
    Fetched f = Get(nginx.HttpUrl("redirect"));
    ASSERT_TRUE(f.bResponse);
    EXPECT_EQ(302, f.r.nStatus);
    EXPECT_NE(std::string::npos, f.r.strHeaders.find("/small.txt")) << f.r.strHeaders;
}

TEST(NginxSync, LargeGzipBodyInflatesToTheFile) {
    kztest::NginxPeer nginx;
    KZTEST_REQUIRE_NGINX(nginx);
    Fetched f = Get(nginx.HttpUrl("file_100m.txt"));
    ASSERT_TRUE(f.bResponse) << "stage " << f.dwStage << " code " << f.dwCode;
    EXPECT_EQ(200, f.r.nStatus);
    EXPECT_EQ('1', f.r.cFlag);
    EXPECT_NE(std::string::npos, f.r.strHeaders.find("Content-Encoding: gzip")) << f.r.strHeaders;
    EXPECT_EQ(nginx.FileSize("file_100m.txt"), (int64_t)f.r.strBody.size());
    EXPECT_EQ(nginx.Sha256("file_100m.txt"), Sha256Hex(f.r.strBody));
}

}  // namespace
