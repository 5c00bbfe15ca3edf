// KZSmartHttp::PostHttpRequest against the scripted loopback server: status
// policy, header maps, header lines on the wire, time-outs, URLs, charsets,
// gzip, failure codes and what the log shows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <kzhttp/smart_http.h>

#include "capturing_layers.h"
#include "client_test_util.h"
#include "tests/common/log_capture.h"
#include "tests/support/scripted_server.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::KZSmartHttp;
using kztest::CapturingLayers;
using kztest::ClosedPort;
using kztest::Gzip;
using kztest::U16;
using kztest::U8;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

TEST(SmartHttpSync, OkBodyIsDecodedAndHeadersReported) {
    kztest::ScriptedServer server(
        kztest::FixedResponse(kztest::Response(200, "OK",
                                               {{"Content-Type", "text/plain; charset=utf-8"},
                                                {"Set-Cookie", "sid=42; Path=/"},
                                                {"User-Agent", "srv/1"},
                                                {"X-Extra", "x"}},
                                               "h\xC3\xA9llo")));
    KZSmartHttp http;
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH, u"stale"}};
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url("/a")), headers, &body, GET, 0, 0));
    EXPECT_EQ(u"h\u00e9llo", body);
    // Values are the text after the colon, blank included.
    EXPECT_EQ(u" 6", headers[KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH]);
    EXPECT_EQ(u" sid=42; Path=/", http.GetResponseCookie());
    EXPECT_EQ(u" srv/1", http.GetResponseUserAgent());
    EXPECT_EQ(0u, http.GetErrorCode().dwResult);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("GET /a HTTP/1.1", kztest::RequestLine(server.request(0)));
}

TEST(SmartHttpSync, EmptyOkBodyFailsWith215AndLogsSizeZero) {
    kztest::ScriptedServer server(kztest::FixedResponse(kztest::Response(200, "OK")));
    kztest::LogCapture log;
    KZSmartHttp http;
    std::u16string body = u"untouched";
    EXPECT_EQ(0, http.PostHttpRequest(U16(server.url("/e")), &body, GET, 0, 0));
    EXPECT_EQ(215u, http.GetErrorCode().dwResult);
    EXPECT_EQ(u"untouched", body);
    EXPECT_TRUE(log.Contains("GetResponseBody size=0 at line")) << log.Text();
    EXPECT_TRUE(log.Contains("in KZ_HTTP::KZSmartHttp::SendHTTPRequest")) << log.Text();
    EXPECT_TRUE(log.Contains("PostHttp error, url = \"" + server.url("/e") + "\"")) << log.Text();
}

TEST(SmartHttpSync, HeadWithNullResponseSucceedsOn404AndFillsHeaders) {
    kztest::ScriptedServer server(kztest::FixedResponse(kztest::RawResponse(
        404, "Not Found", {{"Content-Length", "123"}, {"Set-Cookie", "a=b"}, {"User-Agent", "ua"}},
        "")));
    KZSmartHttp http;
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH, u""}};
    EXPECT_EQ(1, http.PostHttpRequest(U16(server.url("/h")), headers, nullptr,
                                      KZSmartHttp::KZE_HTTP_HEAD, 0, 1));
    EXPECT_EQ(u" 123", headers[KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH]);
    EXPECT_EQ(u" a=b", http.GetResponseCookie());
    EXPECT_EQ(u" ua", http.GetResponseUserAgent());
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("HEAD /h HTTP/1.1", kztest::RequestLine(server.request(0)));
}

TEST(SmartHttpSync, NotFoundFailsWith214UnlessOtherStatusesAllowed) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(
        404, "Not Found", {{"Content-Type", "text/html; charset=utf-8"}}, "<p>missing</p>")));
    KZSmartHttp http;
    std::u16string body;
    {
        kztest::LogCapture log;
        EXPECT_EQ(0, http.PostHttpRequest(U16(server.url("/x")), std::string(), &body, GET, 0, 0));
        EXPECT_TRUE(log.Contains("GetResponseResult != 200,ret=404, at line")) << log.Text();
        EXPECT_TRUE(log.Contains("PostHttp error, Url = \"" + server.url("/x") + "\""))
            << log.Text();
    }
    KZSmartHttp::WINHTTP_ASYNC_RESULT first = http.GetErrorCode();
    EXPECT_EQ(214u, first.dwResult);
    EXPECT_TRUE(body.empty());

    http.AllowOkStatusOnly(false);
    EXPECT_EQ(1, http.PostHttpRequest(U16(server.url("/x")), &body, GET, 0, 0));
    EXPECT_EQ(u"<p>missing</p>", body);
    // A success does not clear the last failure.
    EXPECT_EQ(214u, http.GetErrorCode().dwResult);
    EXPECT_EQ(first.dwError, http.GetErrorCode().dwError);
}

TEST(SmartHttpSync, MissingRequestedHeaderBecomesEmpty) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "body")));
    KZSmartHttp http;
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_ETAG, u"previous"},
                                   {KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, u"previous"}};
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url()), std::string(), headers, &body, GET, 0, 0));
    EXPECT_EQ(u"", headers[KZ_HTTP::HTTP_HEADER_ETAG]);
    EXPECT_EQ(u" text/plain; charset=utf-8", headers[KZ_HTTP::HTTP_HEADER_CONTENT_TYPE]);
    EXPECT_EQ(u"", http.GetResponseCookie());
    EXPECT_EQ(u"", http.GetResponseUserAgent());
}

// The flags' lines are appended once: a later call finds them in force at
// the end of the text and adds nothing, so the text keeps its size.
TEST(SmartHttpSync, FlagsAppendLinesOnceWhileTheyAreInForce) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "ok")));
    CapturingLayers layers;
    KZSmartHttp http;
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url("/1")), &body, GET, 1, 1));
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url("/2")), &body, GET, 1, 1));

    const std::u16string standard =
        u"Accept-Language: zh-CN\r\n"
        u"Content-Type: application/x-www-form-urlencoded\r\n"
        u"Accept-Encoding: gzip, deflate\r\n";
    const std::u16string agent =
        u"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.2; SV1; .NET CLR "
        u"1.1.4322)\r\n";
    std::vector<std::string> requests = layers.Requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(standard + agent, CapturingLayers::HeaderTextOf(requests[0]));
    EXPECT_EQ(standard + agent, CapturingLayers::HeaderTextOf(requests[1]));
    EXPECT_EQ(1, CapturingLayers::VerbOf(requests[1]));

    // On the wire: the transport adds the lines with replace semantics.
    ASSERT_TRUE(server.WaitForRequests(2));
    for (size_t i = 0; i < 2; ++i) {
        std::string raw = server.request(i);
        EXPECT_EQ("zh-CN", kztest::HeaderValue(raw, "Accept-Language").value_or("<none>")) << raw;
        EXPECT_EQ("Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.2; SV1; .NET CLR 1.1.4322)",
                  kztest::HeaderValue(raw, "User-Agent").value_or("<none>"))
            << raw;
        EXPECT_EQ("application/x-www-form-urlencoded",
                  kztest::HeaderValue(raw, "Content-Type").value_or("<none>"))
            << raw;
    }
}

TEST(SmartHttpSync, AddRequestHeaderForms) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "ok")));
    CapturingLayers layers;
    KZSmartHttp http;
    EXPECT_EQ(1, http.AddRequestHeader(u"X-Old: 1\r\n"));
    EXPECT_EQ(0, http.AddRequestHeader(std::u16string()));
    EXPECT_EQ(1, http.AddRequestHeader(u"X-A", u"a"));
    EXPECT_EQ(0, http.AddRequestHeader(u"", u"v"));
    EXPECT_EQ(0, http.AddRequestHeader(u"X-B", u""));
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    ASSERT_EQ(1u, layers.Requests().size());
    EXPECT_EQ(u"X-Old: 1\r\nX-A: a\r\n", CapturingLayers::HeaderTextOf(layers.Requests()[0]));
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("a", kztest::HeaderValue(server.request(0), "X-A").value_or("<none>"));
}

TEST(SmartHttpSync, BodyAndVerbReachTheServer) {
    kztest::ScriptedServer server(kztest::EchoBody());
    KZSmartHttp http;
    std::string payload("a=1&b=\x01\x02", 9);
    // The echo is octet-stream, which has no charset: ask for no body.
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url("/p")), payload, nullptr,
                                      KZSmartHttp::KZE_HTTP_PUT, 0, 0));
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("PUT /p HTTP/1.1", kztest::RequestLine(server.request(0)));
    EXPECT_EQ(payload, kztest::RequestBody(server.request(0)));
}

TEST(SmartHttpSync, ConnectTimeoutReachesTheClientInMilliseconds) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "ok")));
    CapturingLayers layers;
    KZSmartHttp http;
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    http.SetConnectTimeOut(timeval{5, 500000});
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    EXPECT_EQ((std::vector<int32_t>{32000, 5500}), layers.ConnectTimeouts());
}

TEST(SmartHttpSync, RecordCarriesTheWholeUrlAsUtf8) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(404, "Not Found", {{"Content-Type", "text/plain; charset=utf-8"}}, "no")));
    CapturingLayers layers;
    kztest::LogCapture log;
    KZSmartHttp http;
    std::u16string body;
    const std::string url = server.url("/\xE4\xB8\xAD\xE6\x96\x87?q=\xC3\xA9");
    EXPECT_EQ(0, http.PostHttpRequest(U16(url), &body, GET, 0, 0));
    ASSERT_EQ(1u, layers.Hosts().size());
    EXPECT_EQ(url, layers.Hosts()[0]);
    EXPECT_TRUE(layers.Options(0).empty());
    EXPECT_TRUE(log.Contains("PostHttp error, url = \"" + url + "\"")) << log.Text();
}

TEST(SmartHttpSync, UrlWithoutSchemeIsRequestedOverHttp) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "plain")));
    KZSmartHttp http;
    std::u16string body;
    std::string url = "127.0.0.1:" + std::to_string(server.port()) + "/noscheme";
    ASSERT_EQ(1, http.PostHttpRequest(U16(url), &body, GET, 0, 0));
    EXPECT_EQ(u"plain", body);
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("GET /noscheme HTTP/1.1", kztest::RequestLine(server.request(0)));
}

struct CharsetCase {
    const char* name;
    std::string contentType;
    std::string body;      // bytes as sent
    std::string expected;  // UTF-8 of the text the caller should get
};

void ExpectDecoded(const CharsetCase& c) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", c.contentType}}, c.body)));
    KZSmartHttp http;
    std::u16string body;
    EXPECT_EQ(1, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0)) << c.name;
    EXPECT_EQ(c.expected, U8(body)) << c.name;
}

TEST(SmartHttpSync, BodiesAreDecodedByTheirCharset) {
    // "中文" in each charset.
    const std::vector<CharsetCase> cases = {
        {"gbk in Content-Type", "text/html; charset=gbk", "<p>\xD6\xD0\xCE\xC4</p>",
         "<p>\xE4\xB8\xAD\xE6\x96\x87</p>"},
        {"gb2312 in Content-Type", "text/html; charset=GB2312", "\xD6\xD0\xCE\xC4",
         "\xE4\xB8\xAD\xE6\x96\x87"},
        {"big5 in Content-Type", "text/plain; charset=big5", "\xA4\xA4\xA4\xE5",
         "\xE4\xB8\xAD\xE6\x96\x87"},
        {"utf-8 in Content-Type", "text/plain; charset=UTF-8", "\xE4\xB8\xAD\xE2\x82\xAC",
         "\xE4\xB8\xAD\xE2\x82\xAC"},
        {"gbk in the XML declaration", "text/xml",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><r>\xD6\xD0</r>",
         "<?xml version=\"1.0\" encoding=\"GBK\"?><r>\xE4\xB8\xAD</r>"},
        {"gbk in an HTML meta", "text/html",
         "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">\xD6\xD0",
         "<html><meta http-equiv=\"Content-Type\" content=\"text/html; charset=gbk\">\xE4\xB8\xAD"},
        {"utf-8 in a doctype'd HTML meta", "text/html",
         "<!DOCTYPE html><meta content=\"text/html; charset=utf-8\">\xC3\xA9",
         "<!DOCTYPE html><meta content=\"text/html; charset=utf-8\">\xC3\xA9"},
    };
    for (const CharsetCase& c : cases) ExpectDecoded(c);
}

TEST(SmartHttpSync, Gb18030BodyIsDecoded) {
    KZTEST_SKIP_UNDER_WINE("code page 54936 (GB18030) is missing");
    // U+20000 and U+1F600 exist in GB18030 only.
    ExpectDecoded({"gb18030 in Content-Type", "text/plain; charset=gb18030",
                   "\xD6\xD0 \x95\x32\x82\x36 \x94\x39\xFC\x36",
                   "\xE4\xB8\xAD \xF0\xA0\x80\x80 \xF0\x9F\x98\x80"});
}

// A charset named but unknown fails; so does a body in none the library can
// name (a text that is not UTF-8 without a charset, or a type with no
// default). A text/* body that is valid UTF-8 now decodes (issue 12).
TEST(SmartHttpSync, UnknownCharsetFailsWith215) {
    const struct {
        const char* type;
        std::string body;
    } cases[] = {
        {"text/plain; charset=koi8-r", "text"},
        {"text/plain", "\xC4\xE3\xBA\xC3 GBK, not UTF-8"},
        {"application/octet-stream", "text"},
    };
    for (const auto& c : cases) {
        kztest::ScriptedServer server(
            kztest::FixedResponse(kztest::Response(200, "OK", {{"Content-Type", c.type}}, c.body)));
        KZSmartHttp http;
        std::u16string body;
        EXPECT_EQ(0, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0)) << c.type;
        EXPECT_EQ(215u, http.GetErrorCode().dwResult) << c.type;
    }
}

TEST(SmartHttpSync, GzipBodyIsInflatedBeforeDecoding) {
    std::string text;
    for (int i = 0; i < 2000; ++i)
        text += "\xE4\xB8\xAD\xE6\x96\x87 line " + std::to_string(i) + "\n";
    kztest::ScriptedServer server(kztest::FixedResponse(kztest::Response(
        200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Encoding", "gzip"}},
        Gzip(text))));
    KZSmartHttp http;
    std::u16string body;
    ASSERT_EQ(1, http.PostHttpRequest(U16(server.url("/z")), &body, GET, 0, 1));
    EXPECT_EQ(text, U8(body));
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ("gzip, deflate",
              kztest::HeaderValue(server.request(0), "Accept-Encoding").value_or("<none>"));
}

TEST(SmartHttpSync, UnreachablePortFailsWith213AndTheTransportRecord) {
    uint16_t port = ClosedPort();
    kztest::LogCapture log;
    KZSmartHttp http;
    std::u16string body = u"kept";
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_DATE, u"kept"}};
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    EXPECT_EQ(0, http.PostHttpRequest(U16(url), std::string(), headers, &body, GET, 0, 0));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    uint32_t stage = 0, code = 0;
    http.GetWinHttpError(stage, code);
    EXPECT_EQ(5u, stage);
    EXPECT_EQ(12029u, code);
    EXPECT_EQ(u"kept", body);
    EXPECT_EQ(u"kept", headers[KZ_HTTP::HTTP_HEADER_DATE]);
    EXPECT_TRUE(log.Contains("Request failed at line")) << log.Text();
}

TEST(SmartHttpSync, ConnectionClosedWithoutAnswerFailsWith213) {
    kztest::ScriptedServer server([](kztest::Connection& c) {
        std::string request;
        c.ReadRequest(request);
        c.Reset();
    });
    KZSmartHttp http;
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    uint32_t stage = 0, code = 0;
    http.GetWinHttpError(stage, code);
    EXPECT_NE(0u, stage);
    EXPECT_NE(0u, code);
}

TEST(SmartHttpSync, MalformedContentLengthFailsWith213AndTheInvalidResponseCode) {
    KZTEST_SKIP_UNDER_WINE(
        "a Content-Length that is no number is accepted instead of failing with 12152");
    kztest::ScriptedServer server(kztest::FixedResponse(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5abc\r\n\r\nhello"));
    KZSmartHttp http;
    std::u16string body = u"kept";
    EXPECT_EQ(0, http.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    EXPECT_EQ(213u, http.GetErrorCode().dwResult);
    uint32_t stage = 0, code = 0;
    http.GetWinHttpError(stage, code);
    EXPECT_EQ(1u, stage);  // receiving the response
    EXPECT_EQ(12152u, code);
    EXPECT_EQ(u"kept", body);
}

struct FaultCase {
    const char* name;
    std::atomic<bool> CapturingLayers::*fault;
    uint32_t step;
    const char* logLine;
};

TEST(SmartHttpSync, EachFailingStepStoresItsCode) {
    const FaultCase cases[] = {
        {"no factory", &CapturingLayers::null_factory, 205, "NULL == pTransporter at line"},
        {"no client", &CapturingLayers::null_client, 206, "NULL == pHttpClient,url="},
        {"open fails", &CapturingLayers::fail_open, 207, "HttpClient open failed,url="},
        {"header text rejected", &CapturingLayers::fail_add_header, 210,
         "AddRequestHeader failed,head str= "},
        {"body rejected", &CapturingLayers::fail_add_body, 211,
         "AddRequestBody failed, body size=3, at line"},
        {"no request serializer", &CapturingLayers::null_serializer, 216,
         "NULL == pHttpSerialization,url="},
    };
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "ok")));
    for (const FaultCase& c : cases) {
        CapturingLayers layers;
        (layers.*c.fault) = true;
        kztest::LogCapture log;
        KZSmartHttp http;
        http.AddRequestHeader(u"X-A", u"1");
        std::u16string body;
        EXPECT_EQ(0, http.PostHttpRequest(U16(server.url()), "abc", &body, GET, 0, 0)) << c.name;
        EXPECT_EQ(c.step, http.GetErrorCode().dwResult) << c.name;
        EXPECT_TRUE(log.Contains(c.logLine)) << c.name << "\n" << log.Text();
        EXPECT_TRUE(layers.Requests().empty()) << c.name;
    }
}

TEST(SmartHttpSync, UnparsableResponseFailsWith216AfterTheExchange) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, "ok")));
    CapturingLayers layers;
    layers.null_deserializer = true;
    kztest::LogCapture log;
    KZSmartHttp http;
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_DATE, u"kept"}};
    std::u16string body = u"kept";
    EXPECT_EQ(0, http.PostHttpRequest(U16(server.url()), headers, &body, GET, 0, 0));
    EXPECT_EQ(216u, http.GetErrorCode().dwResult);
    EXPECT_EQ(1u, layers.Requests().size());
    EXPECT_EQ(u"kept", body);
    EXPECT_EQ(u"kept", headers[KZ_HTTP::HTTP_HEADER_DATE]);
    EXPECT_TRUE(log.Contains("NULL == pHttpDeserialization,url=" + server.url() + ", at line"))
        << log.Text();
}

TEST(SmartHttpSync, VerbOutsideTheTableIsRejectedBeforeAnyRequest) {
    CapturingLayers layers;
    kztest::LogCapture log;
    KZSmartHttp http;
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(u"http://127.0.0.1:9/", &body,
                                      static_cast<KZSmartHttp::KZE_HTTP_VERB>(7), 0, 0));
    EXPECT_EQ(209u, http.GetErrorCode().dwResult);
    EXPECT_EQ(87u, http.GetErrorCode().dwError);
    EXPECT_TRUE(layers.Hosts().empty());
    EXPECT_TRUE(log.Contains("invalid verb,verb=7, at line")) << log.Text();
    EXPECT_EQ(0, http.PostHttpRequest(u"http://127.0.0.1:9/", &body,
                                      static_cast<KZSmartHttp::KZE_HTTP_VERB>(-1), 0, 0));
    EXPECT_TRUE(log.Contains("invalid verb,verb=-1, at line")) << log.Text();
}

TEST(SmartHttpSync, CredentialsNeverReachTheLog) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(404, "Not Found", {{"Content-Type", "text/plain; charset=utf-8"}}, "no")));
    CapturingLayers layers;
    kztest::LogCapture log;
    KZSmartHttp http;
    http.AddRequestHeader(u"Authorization", u"Basic c2VjcmV0");
    http.AddRequestHeader(u"Cookie", u"sid=topsecret");
    http.AddRequestHeader(u"X-Plain", u"visible");
    std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/c";
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(U16(url), std::string(), &body, GET, 0, 0));
    layers.fail_add_header = true;
    EXPECT_EQ(0, http.PostHttpRequest(U16(url), &body, GET, 0, 0));
    EXPECT_EQ(210u, http.GetErrorCode().dwResult);

    std::string text = log.Text();
    EXPECT_EQ(std::string::npos, text.find("hunter2")) << text;
    EXPECT_EQ(std::string::npos, text.find("c2VjcmV0")) << text;
    EXPECT_EQ(std::string::npos, text.find("topsecret")) << text;
    EXPECT_TRUE(log.Contains("PostHttp error, Url = \"http://user:***@127.0.0.1:")) << text;
    EXPECT_TRUE(log.Contains("PostHttp error, url = \"http://user:***@127.0.0.1:")) << text;
    EXPECT_TRUE(log.Contains("X-Plain: visible")) << text;
    EXPECT_TRUE(log.Contains(
        "AddRequestHeader failed,head str= Authorization: ***\r\nCookie: ***\r\nX-Plain: visible\r\n,at line"))
        << text;
}

TEST(SmartHttpSync, CopiesKeepSettingsAndHeaderText) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(
        404, "Not Found", {{"Content-Type", "text/plain; charset=utf-8"}}, "page")));
    CapturingLayers layers;
    KZSmartHttp http;
    http.AllowOkStatusOnly(false);
    http.SetConnectTimeOut(timeval{1, 250000});
    http.AddRequestHeader(u"X-A", u"1");
    KZSmartHttp copy(http);
    KZSmartHttp assigned;
    assigned = http;
    std::u16string body;
    EXPECT_EQ(1, copy.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    EXPECT_EQ(1, assigned.PostHttpRequest(U16(server.url()), &body, GET, 0, 0));
    EXPECT_EQ((std::vector<int32_t>{1250, 1250}), layers.ConnectTimeouts());
    for (const std::string& r : layers.Requests())
        EXPECT_EQ(u"X-A: 1\r\n", CapturingLayers::HeaderTextOf(r));
}

}  // namespace
