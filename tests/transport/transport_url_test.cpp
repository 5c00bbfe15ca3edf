// Target text composition, cracking, _CrackedUrl and re-targeting.
#include <gtest/gtest.h>

#include "tests/common/log_capture.h"
#include "tests/transport/transport_test_util.h"
#include "transport/cracked_url.h"
#include "transport/transporter_factory.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::CrackedUrl;
using KZ_HTTP::FromUtf8;
using KZ_HTTP::ToUtf8;
using kztest::Ref;

struct ComposeCase {
    const char* scheme;
    const char* host;
    const char* path;
    const char* expected;
};

TEST(TargetText, ComposesHostPathAndScheme) {
    const ComposeCase cases[] = {
        {"http", "http://h.example", "p", "http://h.example/p"},
        {"http", "http://h.example/", "p", "http://h.example/p"},
        {"http", "http://h.example", "/p", "http://h.example/p"},
        {"http", "http://h.example/", "/p", "http://h.example//p"},
        {"http", "http://h.example/a?q=1", "", "http://h.example/a?q=1"},
        {"http", "", "p", "http://p"},
        {"http", "h.example", "p", "http://h.example/p"},
        {"https", "h.example:8443", "x/y", "https://h.example:8443/x/y"},
        {"http", "https://h.example", "", "https://h.example"},
        // Only lower-case schemes are recognised, at position 0.
        {"http", "HTTP://h.example", "", "http://HTTP://h.example"},
        {"http", " http://h.example", "", "http:// http://h.example"},
        {"", "h.example", "", "://h.example"},
    };
    for (const ComposeCase& c : cases) {
        KZ_HTTP::URL url;
        url.strScheme = c.scheme;
        url.strHost = c.host;
        url.strPath = c.path;
        EXPECT_EQ(c.expected, KZ_HTTP::ComposeTargetText(url))
            << "scheme=" << c.scheme << " host=" << c.host << " path=" << c.path;
    }
}

struct CrackCase {
    const char* url;
    int32_t scheme;
    const char* host;
    uint32_t port;
    const char* path;
    const char* extra;
};

void CheckCrack(const CrackCase& c) {
    CrackedUrl url;
    std::u16string strUrl = FromUtf8(c.url);
    ASSERT_TRUE(url.crack(strUrl.c_str())) << c.url;
    EXPECT_EQ(c.scheme, url.m_nScheme) << c.url;
    EXPECT_EQ(c.host, ToUtf8(url.m_strHost)) << c.url;
    EXPECT_EQ(c.port, url.m_nPort) << c.url;
    EXPECT_EQ(c.path, ToUtf8(url.m_strPath)) << c.url;
    EXPECT_EQ(c.extra, ToUtf8(url.m_strExtraInfo)) << c.url;
}

TEST(CrackedUrl, SplitsTheUrl) {
    const CrackCase cases[] = {
        {"https://h.example/a/b?x=1&y=2#frag", 2, "h.example", 443, "/a/b", "?x=1&y=2#frag"},
        {"http://h.example", 1, "h.example", 80, "", ""},
        {"http://h.example/", 1, "h.example", 80, "/", ""},
        {"http://user:secret@h.example:8080/p", 1, "h.example", 8080, "/p", ""},
        {"http://user@h.example/p", 1, "h.example", 80, "/p", ""},
        {"https://h.example:80/x?", 2, "h.example", 80, "/x", "?"},
        {"http://h.example/%41%20b", 1, "h.example", 80, "/%41%20b", ""},
    };
    for (const CrackCase& c : cases) CheckCrack(c);
}

TEST(CrackedUrl, FragmentWithoutQueryIsExtraInformation) {
    KZTEST_SKIP_UNDER_WINE("WinHttpCrackUrl leaves a fragment without a query in the path");
    CheckCrack({"http://127.0.0.1:1/p#f", 1, "127.0.0.1", 1, "/p", "#f"});
}


TEST(CrackedUrl, FailureKeepsThePreviousMembersAndIsLogged) {
    const char* bad[] = {"h.example/p", "ftp://h.example/p", "", "://h.example"};
    for (const char* text : bad) {
        CrackedUrl url;
        ASSERT_TRUE(url.crack(u"https://keep.example:444/k?q"));
        kztest::LogCapture capture;
        std::u16string strUrl = FromUtf8(text);
        EXPECT_FALSE(url.crack(strUrl.c_str())) << text;
        EXPECT_EQ(2, url.m_nScheme) << text;
        EXPECT_EQ(u"keep.example", url.m_strHost) << text;
        EXPECT_EQ(444u, url.m_nPort) << text;
        EXPECT_EQ(u"/k", url.m_strPath) << text;
        EXPECT_EQ(u"?q", url.m_strExtraInfo) << text;
        EXPECT_EQ(1u, capture.Count("LOG_PROCESS_ERROR(false) at line")) << capture.Text();
        EXPECT_EQ(1u, capture.Count("in KZ_HTTP::CrackedUrl::crack\n")) << capture.Text();
    }
}

TEST(CrackedUrl, FreshRecordIsEmpty) {
    CrackedUrl url;
    EXPECT_EQ(0, url.m_nScheme);
    EXPECT_EQ(0u, url.m_nPort);
    EXPECT_TRUE(url.m_strHost.empty());
}

TEST(ClientUrl, ConstructorKeepsANonDefaultPort) {
    Ref<KZ_HTTP::httpClient_impl> client(kztest::MakeClient("http://h.example:8081/a?b=c"));
    ASSERT_TRUE(client);
    const CrackedUrl& url = client->GetCrackedUrl();
    EXPECT_EQ(1, url.m_nScheme);
    EXPECT_EQ(u"h.example", url.m_strHost);
    EXPECT_EQ(8081u, url.m_nPort);
    EXPECT_EQ(u"/a", url.m_strPath);
    EXPECT_EQ(u"?b=c", url.m_strExtraInfo);
}

TEST(ClientUrl, RecordPortOverridesTheText) {
    KZ_HTTP::URL record;
    record.strScheme = "http";
    record.strHost = "http://h.example:8081/a";
    record.nPort = 9000;
    Ref<KZ_HTTP::IHttpClient> client(GetTransporterFactory()->CreateTransporter(record, nullptr));
    ASSERT_TRUE(client);
    EXPECT_EQ(9000u, static_cast<KZ_HTTP::httpClient_impl*>(client.get())->GetCrackedUrl().m_nPort);
}

TEST(ClientUrl, UpperCaseSchemeMissesTheHost) {
    // "HTTP://h.example/a" gets a second scheme in front: it fails to crack
    // or cracks to a wrong host, never to h.example.
    Ref<KZ_HTTP::httpClient_impl> client(kztest::MakeClient("HTTP://h.example/a"));
    ASSERT_TRUE(client);
    EXPECT_NE(u"h.example", client->GetCrackedUrl().m_strHost);
}

TEST(ClientUrl, UncrackableTextLeavesAnEmptyTargetAndIsLogged) {
    KZ_HTTP::URL record;
    record.strScheme = "ftp";
    record.strHost = "h.example/a";
    kztest::LogCapture capture;
    Ref<KZ_HTTP::IHttpClient> client(GetTransporterFactory()->CreateTransporter(record, nullptr));
    ASSERT_TRUE(client);
    const CrackedUrl& url = static_cast<KZ_HTTP::httpClient_impl*>(client.get())->GetCrackedUrl();
    EXPECT_TRUE(url.m_strHost.empty());
    EXPECT_EQ(0u, url.m_nPort);
    EXPECT_EQ(0, url.m_nScheme);
    // crack logs, then the wrapper logs again.
    std::vector<std::string> records = capture.Records();
    ASSERT_EQ(2u, records.size()) << capture.Text();
    EXPECT_NE(std::string::npos, records[0].find("LOG_PROCESS_ERROR(false) at line "));
    EXPECT_NE(std::string::npos, records[0].find(" in KZ_HTTP::CrackedUrl::crack\n"));
    EXPECT_NE(std::string::npos, records[1].find("LOG_PROCESS_ERROR(false) at line "));
    EXPECT_NE(std::string::npos, records[1].find(" in KZ_HTTP::httpClient_impl::_CrackedUrl\n"));
}

TEST(ClientUrl, CrackedUrlRejectsNegativePortAndNullUrl) {
    Ref<KZ_HTTP::httpClient_impl> client(kztest::MakeClient("http://h.example:8081/a"));
    ASSERT_TRUE(client);
    kztest::LogCapture capture;
    EXPECT_FALSE(client->_CrackedUrl(-1, u"http://other.example/b"));
    EXPECT_FALSE(client->_CrackedUrl(0, nullptr));
    EXPECT_EQ(u"h.example", client->GetCrackedUrl().m_strHost);
    EXPECT_EQ(8081u, client->GetCrackedUrl().m_nPort);
    // Neither reached crack.
    EXPECT_EQ(0u, capture.Count("KZ_HTTP::CrackedUrl::crack")) << capture.Text();
    EXPECT_EQ(2u, capture.Count("LOG_PROCESS_ERROR(false) at line")) << capture.Text();
    EXPECT_EQ(2u, capture.Count("in KZ_HTTP::httpClient_impl::_CrackedUrl\n")) << capture.Text();
}

TEST(ClientUrl, CrackedUrlPortRule) {
    struct Case {
        int port;
        const char* url;
        uint32_t expected;
    } cases[] = {
        {0, "http://h.example/a", 80},    {0, "https://h.example/a", 443},
        {0, "http://h.example:81/a", 81}, {82, "http://h.example:81/a", 82},
        {83, "https://h.example/a", 83},
    };
    for (const Case& c : cases) {
        Ref<KZ_HTTP::httpClient_impl> client(kztest::MakeClient("http://x.example/"));
        std::u16string strUrl = FromUtf8(c.url);
        ASSERT_TRUE(client->_CrackedUrl(c.port, strUrl.c_str())) << c.url;
        EXPECT_EQ(c.expected, client->GetCrackedUrl().m_nPort) << c.port << " " << c.url;
    }
}

struct RetargetCase {
    const char* start;
    const char* uri;
    int32_t scheme;
    uint32_t port;
    const char* path;
    const char* extra;
};

void CheckRetarget(const RetargetCase& c) {
    Ref<KZ_HTTP::httpClient_impl> client(kztest::MakeClient(c.start));
    ASSERT_TRUE(client->_Retarget(FromUtf8(c.uri))) << c.start << " + " << c.uri;
    const CrackedUrl& url = client->GetCrackedUrl();
    EXPECT_EQ(c.scheme, url.m_nScheme) << c.start << " + " << c.uri;
    EXPECT_EQ(u"h.example", url.m_strHost) << c.start << " + " << c.uri;
    EXPECT_EQ(c.port, url.m_nPort) << c.start << " + " << c.uri;
    EXPECT_EQ(c.path, ToUtf8(url.m_strPath)) << c.start << " + " << c.uri;
    EXPECT_EQ(c.extra, ToUtf8(url.m_strExtraInfo)) << c.start << " + " << c.uri;
}

TEST(ClientUrl, RetargetKeepsSchemeHostAndPort) {
    const RetargetCase cases[] = {
        {"http://h.example:8081/old?o=1", "new/p?q=2", 1, 8081, "/new/p", "?q=2"},
        {"https://h.example/old", "x?y", 2, 443, "/x", "?y"},
        {"https://h.example:9443/old", "/", 2, 9443, "/", ""},
        {"http://h.example/old", "?only=query", 1, 80, "/", "?only=query"},
    };
    for (const RetargetCase& c : cases) CheckRetarget(c);
}

TEST(ClientUrl, RetargetToAFragmentWithoutQuery) {
    KZTEST_SKIP_UNDER_WINE("WinHttpCrackUrl leaves a fragment without a query in the path");
    CheckRetarget({"http://h.example:8081/old", "/abs#f", 1, 8081, "/abs", "#f"});
}

TEST(ClientUrl, TraceUrlIsHostPathAndExtra) {
    Ref<KZ_HTTP::httpClient_impl> client(
        kztest::MakeClient("https://user:pw@h.example:8443/a/b?c=d#e"));
    EXPECT_EQ("h.example/a/b?c=d#e", client->_TraceUrl());
}

}  // namespace
