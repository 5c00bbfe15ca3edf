// The WinHTTP layer against nginx: TLS verified against the system store,
// an untrusted certificate refused, redirects and content coding left to
// the caller, both engines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/platform/winhttp_test_util.h"
#include "tests/support/nginx_peer.h"

using namespace kzwhtest;

namespace {

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class WinHttpNginx : public ::testing::Test {
protected:
    void SetUp() override { KZTEST_REQUIRE_NGINX(m_nginx); }
    Exchange To(uint16_t port, const std::string& path, bool secure = false) {
        Exchange x;
        x.port = port;
        x.path = path;
        x.secure = secure;
        return x;
    }
    kztest::NginxPeer m_nginx;
};

TEST_F(WinHttpNginx, HttpsVerifiesAgainstTheSystemStore) {
    const std::string expected = FileText(m_nginx.FilePath("small.txt"));
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        Exchange x = To(m_nginx.https_port(), "/small.txt", true);
        x.host = host;
        const Outcome o = RunSync(x);
        ASSERT_EQ(o.failedAt, "") << o.error;
        EXPECT_EQ(o.status, 200);
        EXPECT_EQ(o.body, expected);
    }
}

TEST_F(WinHttpNginx, UntrustedCertificateIsASecureFailure) {
    const Outcome o = RunSync(To(m_nginx.badtls_port(), "/small.txt", true));
    EXPECT_EQ(o.failedAt, "send");
    EXPECT_EQ(o.error, ERROR_WINHTTP_SECURE_FAILURE);
}

TEST_F(WinHttpNginx, PlainHttpOnTheTlsPortIsNoSuccess) {
    const Outcome o = RunSync(To(m_nginx.https_port(), "/small.txt", false));
    // nginx answers plain text on a TLS port with a 400 page.
    EXPECT_TRUE(o.failedAt != "" || o.status == 400) << o.status;
}

TEST_F(WinHttpNginx, RedirectIsReturned) {
    const Outcome o = RunSync(To(m_nginx.http_port(), "/redirect"));
    ASSERT_EQ(o.failedAt, "") << o.error;
    EXPECT_EQ(o.status, 302);
    EXPECT_NE(o.rawHeaders.find("Location: "), std::string::npos) << o.rawHeaders;
}

TEST_F(WinHttpNginx, GzipIsLeftToTheCaller) {
    Exchange x = To(m_nginx.http_port(), "/utf8.html");
    x.headers = "Accept-Encoding: gzip\r\n";
    const Outcome o = RunSync(x);
    ASSERT_EQ(o.failedAt, "") << o.error;
    ASSERT_NE(o.rawHeaders.find("Content-Encoding: gzip"), std::string::npos) << o.rawHeaders;
    ASSERT_GE(o.body.size(), 2u);
    EXPECT_EQ(uint8_t(o.body[0]), 0x1f);
    EXPECT_EQ(uint8_t(o.body[1]), 0x8b);
}

TEST_F(WinHttpNginx, RangeRequest) {
    Exchange x = To(m_nginx.http_port(), "/small.txt");
    x.headers = "Range: bytes=1-3\r\n";
    const Outcome o = RunSync(x);
    ASSERT_EQ(o.failedAt, "") << o.error;
    EXPECT_EQ(o.status, 206);
    EXPECT_EQ(o.body, FileText(m_nginx.FilePath("small.txt")).substr(1, 3));
}

}  // namespace
