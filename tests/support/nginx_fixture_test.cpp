// The nginx fixture, checked with the curl command-line tool.
#include "tests/support/nginx_peer.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/common/files.h"

namespace kztest {
namespace {

struct CommandResult {
    int exitCode = -1;
    std::string output;
};

CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// curl, bounded, never through a proxy; verification stays on.
CommandResult Curl(const std::string& args) {
    return RunCommand("curl -sS --noproxy '*' --max-time 30 " + args + " 2>/dev/null");
}

class NginxFixtureTest : public ::testing::Test {
protected:
    void SetUp() override { KZTEST_REQUIRE_NGINX(nginx); }
    NginxPeer nginx;
};

TEST_F(NginxFixtureTest, PeerDescribesTheRunningServer) {
    EXPECT_EQ(nginx.HttpUrl("small.txt"),
              "http://127.0.0.1:" + std::to_string(nginx.http_port()) + "/small.txt");
    EXPECT_EQ(nginx.HttpsUrl("/a"),
              "https://127.0.0.1:" + std::to_string(nginx.https_port()) + "/a");
    EXPECT_EQ(nginx.BadTlsUrl(), "https://127.0.0.1:" + std::to_string(nginx.badtls_port()) + "/");
    EXPECT_EQ(nginx.Get("KZ_NGINX_HTTP_URL").value_or(""), nginx.HttpUrl());
    EXPECT_EQ(nginx.FileSize("file_100m.txt"), 100LL << 20);
    EXPECT_EQ(nginx.FileSize("file_1g.bin"), 1LL << 30);
    EXPECT_EQ(nginx.FileSize("empty.txt"), 0);
    EXPECT_EQ(nginx.FileSize("missing"), -1);
    EXPECT_EQ(nginx.Sha256("file_1g.bin").size(), 64u);
    EXPECT_EQ(nginx.Sha256("file_1g.bin"), nginx.Get("KZ_NGINX_FILE_1G_SHA256").value_or("?"));
    EXPECT_EQ(nginx.Sha256("file_100m.txt"), nginx.Get("KZ_NGINX_FILE_100M_SHA256").value_or("?"));
}

TEST_F(NginxFixtureTest, ServesFilesOverHttpAndVerifiedHttps) {
    const std::string expected = ReadFile(nginx.FilePath("small.txt"));
    ASSERT_FALSE(expected.empty());
    for (const std::string& url : {nginx.HttpUrl("small.txt"), nginx.HttpsUrl("small.txt"),
                                   nginx.HttpsUrlByName("small.txt")}) {
        CommandResult r = Curl("'" + url + "'");
        EXPECT_EQ(r.exitCode, 0) << url;
        EXPECT_EQ(r.output, expected) << url;
    }
}

TEST_F(NginxFixtureTest, UntrustedCertificateFailsVerification) {
    CommandResult r = Curl("'" + nginx.BadTlsUrl("small.txt") + "'");
    EXPECT_EQ(r.exitCode, 60) << "curl should reject the self-signed certificate";
    EXPECT_EQ(r.output, "");
}

TEST_F(NginxFixtureTest, StatusCodesAndContentTypes) {
    struct Case {
        const char* path;
        const char* status;
        const char* contentType;
    } cases[] = {
        {"small.txt", "200", "text/plain"},
        {"empty.txt", "200", "text/plain"},
        {"utf8.html", "200", "text/html"},
        {"gbk.html", "200", "text/html; charset=gbk"},
        {"gbk_meta.html", "200", "text/html"},
        {"big5.txt", "200", "text/plain; charset=big5"},
        {"gb18030.txt", "200", "text/plain; charset=gb18030"},
        {"gbk.xml", "200", "text/xml"},
        {"no/such/file", "404", "text/html"},
        {"redirect", "302", "text/html"},
    };
    for (const Case& c : cases) {
        CommandResult r = Curl("-o /dev/null -w '%{http_code} %{content_type}' '" +
                               nginx.HttpUrl(c.path) + "'");
        EXPECT_EQ(r.output, std::string(c.status) + " " + c.contentType) << c.path;
    }
}

TEST_F(NginxFixtureTest, EncodedPagesHoldTheirCharset) {
    struct Case {
        const char* name;
        const char* charset;
    } cases[] = {
        {"gbk.html", "GBK"},        {"gbk_meta.html", "GBK"}, {"big5.txt", "BIG5"},
        {"gb18030.txt", "GB18030"}, {"gbk.xml", "GBK"},       {"utf8.html", "UTF-8"},
    };
    for (const Case& c : cases) {
        const std::string utf8 = ReadFile(nginx.ExpectedUtf8Path(c.name));
        ASSERT_FALSE(utf8.empty()) << c.name;
        CommandResult r = RunCommand("curl -sS --noproxy '*' --max-time 30 '" +
                                     nginx.HttpUrl(c.name) + "' | iconv -f " + c.charset +
                                     " -t UTF-8");
        EXPECT_EQ(r.output, utf8) << c.name;
        if (std::string(c.charset) != "UTF-8") {
            EXPECT_NE(ReadFile(nginx.FilePath(c.name)), utf8) << c.name << " is not converted";
        }
    }
}

TEST_F(NginxFixtureTest, RangeRequestGives206) {
    const std::string whole = ReadFile(nginx.FilePath("small.txt"));
    ASSERT_GE(whole.size(), 10u);
    CommandResult r = Curl("-i -r 3-9 '" + nginx.HttpUrl("small.txt") + "'");
    EXPECT_EQ(r.output.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("Content-Range: bytes 3-9/" + std::to_string(whole.size()) + "\r\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.substr(r.output.size() - 7), whole.substr(3, 7));

    CommandResult beyond = Curl("-o /dev/null -w '%{http_code}' -r 999999- '" +
                                nginx.HttpUrl("small.txt") + "'");
    EXPECT_EQ(beyond.output, "416");
}

TEST_F(NginxFixtureTest, GzipWhenAsked) {
    const std::string plain = ReadFile(nginx.FilePath("small.txt"));
    for (const char* path : {"small.txt", "utf8.html"}) {
        CommandResult gz = Curl("-D - -o /dev/null -H 'Accept-Encoding: gzip' '" +
                                nginx.HttpUrl(path) + "'");
        EXPECT_NE(gz.output.find("Content-Encoding: gzip\r\n"), std::string::npos) << path << "\n"
                                                                                   << gz.output;
        CommandResult none = Curl("-D - -o /dev/null '" + nginx.HttpUrl(path) + "'");
        EXPECT_EQ(none.output.find("Content-Encoding"), std::string::npos) << path << "\n"
                                                                           << none.output;
    }
    CommandResult inflated = Curl("--compressed '" + nginx.HttpUrl("small.txt") + "'");
    EXPECT_EQ(inflated.output, plain);
}

TEST_F(NginxFixtureTest, KeepAliveReusesTheConnection) {
    // Three transfers in one curl run: only the first connects.
    CommandResult r = Curl("-o /dev/null -o /dev/null -o /dev/null -w '%{num_connects}' '" +
                           nginx.HttpUrl("small.txt") + "' '" + nginx.HttpUrl("empty.txt") + "' '" +
                           nginx.HttpUrl("utf8.html") + "'");
    EXPECT_EQ(r.output, "100");
}

TEST_F(NginxFixtureTest, BigTextFileMatchesItsChecksum) {
    CommandResult r = RunCommand("curl -sS --noproxy '*' --max-time 60 '" +
                                 nginx.HttpUrl("file_100m.txt") + "' | sha256sum | cut -d' ' -f1");
    EXPECT_EQ(r.output, nginx.Sha256("file_100m.txt") + "\n");
}

TEST(NginxPeerTest, UnavailableWithoutEnvFile) {
    const char* saved = std::getenv("KZHTTP_NGINX_DIR");
    std::string savedValue = saved ? saved : "";
    ::setenv("KZHTTP_NGINX_DIR", "/nonexistent/kzhttp-nginx", 1);
    NginxPeer peer;
    EXPECT_FALSE(peer.Available());
    EXPECT_TRUE(peer.required());
    EXPECT_NE(peer.why_unavailable().find("/nonexistent/kzhttp-nginx"), std::string::npos);
    if (saved)
        ::setenv("KZHTTP_NGINX_DIR", savedValue.c_str(), 1);
    else
        ::unsetenv("KZHTTP_NGINX_DIR");
}

}  // namespace
}  // namespace kztest
