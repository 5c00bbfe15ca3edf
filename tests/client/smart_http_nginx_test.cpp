// KZSmartHttp against a real server (the nginx fixture): charsets named in
// the header or the document, gzip negotiated by the standard header lines,
// a large download.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "tests/support/nginx_peer.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::KZSmartHttp;
using kztest::U16;
using kztest::U8;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

class SmartHttpNginx : public ::testing::Test {
protected:
    void SetUp() override { KZTEST_REQUIRE_NGINX(nginx); }
    std::string Expected(const std::string& name) {
        return kztest::ReadFile(nginx.dir() + "/expected/" + name + ".utf8");
    }
    // The page, fetched with and without the standard lines, is its text.
    void ExpectDecodedPage(const std::string& page);
    kztest::NginxPeer nginx;
};

TEST_F(SmartHttpNginx, PagesAreDecodedToTheirText) {
    for (const std::string page : {"gbk.html", "gbk_meta.html", "big5.txt", "gbk.xml"}) {
        ExpectDecodedPage(page);
    }
}

TEST_F(SmartHttpNginx, Gb18030PageIsDecodedToItsText) {
    KZTEST_SKIP_UNDER_WINE("code page 54936 (GB18030) is missing");
    ExpectDecodedPage("gb18030.txt");
}

void SmartHttpNginx::ExpectDecodedPage(const std::string& page) {
    for (int standardLines = 0; standardLines < 2; ++standardLines) {
        KZSmartHttp http;
        KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_ENCODING, u""}};
        std::u16string body;
        ASSERT_EQ(1, http.PostHttpRequest(U16(nginx.HttpUrl(page)), headers, &body, GET, 0,
                                          standardLines))
            << page << " standardLines=" << standardLines;
        std::string expected = Expected(page);
        ASSERT_FALSE(expected.empty()) << page;
        EXPECT_EQ(expected, U8(body)) << page << " standardLines=" << standardLines;
        // Both the transport's defaults and the standard lines ask for gzip.
        EXPECT_EQ(u" gzip", headers[KZ_HTTP::HTTP_HEADER_CONTENT_ENCODING]) << page;
    }
}

// nginx names no charset for these: small.txt has none at all, and
// utf8.html writes charset="utf-8", where the quote ends the name at once.
// Both are text/* in plain ASCII or valid UTF-8, so they decode as UTF-8
// (they failed with 215 before issue 12); the raw download stores them as
// they are.
TEST_F(SmartHttpNginx, TextPagesWithoutACharsetNameDecodeAsUtf8) {
    for (const std::string page : {"small.txt", "utf8.html"}) {
        KZSmartHttp http;
        std::u16string body;
        EXPECT_EQ(1, http.PostHttpRequest(U16(nginx.HttpUrl(page)), &body, GET, 0, 1)) << page;
        EXPECT_EQ(Expected(page), U8(body)) << page;
        kztest::TempDir dir;
        ASSERT_EQ(1, http.DownLoadFile(U16(nginx.HttpUrl(page)).c_str(), GET,
                                       U16(dir.Utf8(page)).c_str()))
            << page;
        EXPECT_EQ(kztest::ReadFile(nginx.FilePath(page)), kztest::ReadFile(dir.Utf8(page))) << page;
    }
}

TEST_F(SmartHttpNginx, EmptyFileAndMissingPage) {
    KZSmartHttp http;
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(U16(nginx.HttpUrl("empty.txt")), &body, GET, 0, 1));
    EXPECT_EQ(215u, http.GetErrorCode().dwResult);
    EXPECT_EQ(0, http.PostHttpRequest(U16(nginx.HttpUrl("no-such-page")), &body, GET, 0, 1));
    EXPECT_EQ(214u, http.GetErrorCode().dwResult);
    // Redirects are not followed.
    EXPECT_EQ(0, http.PostHttpRequest(U16(nginx.HttpUrl("redirect")), &body, GET, 0, 1));
    EXPECT_EQ(214u, http.GetErrorCode().dwResult);
}

TEST_F(SmartHttpNginx, HeadReportsTheContentLength) {
    KZSmartHttp http;
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH, u""}};
    ASSERT_EQ(1, http.PostHttpRequest(U16(nginx.HttpUrl("file_1g.bin")), headers, nullptr,
                                      KZSmartHttp::KZE_HTTP_HEAD, 0, 1));
    EXPECT_EQ(U16(" " + std::to_string(nginx.FileSize("file_1g.bin"))),
              headers[KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH]);
}

TEST_F(SmartHttpNginx, LargeGzipDownloadIsStoredInflated) {
    kztest::TempDir dir;
    std::string target = dir.Utf8("big/file_100m.txt");
    KZSmartHttp http;
    http.AddRequestHeader(u"Accept-Encoding", u"gzip");
    ASSERT_EQ(1, http.DownLoadFile(U16(nginx.HttpUrl("file_100m.txt")).c_str(), GET,
                                   U16(target).c_str()));
    ASSERT_EQ((uintmax_t)nginx.FileSize("file_100m.txt"), std::filesystem::file_size(target));
    EXPECT_TRUE(kztest::ReadFile(target) == kztest::ReadFile(nginx.FilePath("file_100m.txt")));
}

}  // namespace
