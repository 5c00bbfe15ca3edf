// The raw forms of KZSmartHttp: PostHttpRequestRaw and PostHttpAsyncRaw hand
// back the body's bytes of any response with its status and the chosen
// headers (the status line's parts included); DecodeBodyText reads such a
// body as PostHttpRequest would.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "raw_recorder.h"
#include "tests/common/log_capture.h"
#include "tests/support/scripted_server.h"

namespace {

using KZ_HTTP::KZSmartHttp;
using kztest::U16;
using kztest::U8;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

const std::string kBinary("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\xff\xfe\x00", 20);
const std::string kGbk = "\xD6\xD0\xCE\xC4";  // "中文"

TEST(SmartHttpRaw, BodiesOfAnyTypeComeAsTheyAre) {
    struct Case {
        const char* name;
        std::string response;
        bool bAllowAll;
        int nResult;
        int32_t nStatus;
        std::string strBody;  // expected when nResult is 1
    };
    const std::string text(5000, 'z');
    const Case cases[] = {
        {"binary", kztest::Response(200, "OK", {{"Content-Type", "image/png"}}, kBinary), false, 1,
         200, kBinary},
        {"json without charset",
         kztest::Response(200, "OK", {{"Content-Type", "application/json"}},
                          "{\"a\":\"\xC3\xA9\"}"),
         false, 1, 200, "{\"a\":\"\xC3\xA9\"}"},
        {"gbk text stays gbk",
         kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=gbk"}}, kGbk), false, 1,
         200, kGbk},
        {"no content type", kztest::Response(200, "OK", {}, kBinary), false, 1, 200, kBinary},
        {"gzip is inflated",
         kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}}, kztest::Gzip(text)), false, 1,
         200, text},
        {"empty 204", kztest::RawResponse(204, "No Content", {}, ""), true, 1, 204, ""},
        {"empty 200", kztest::Response(200, "OK", {}, ""), false, 1, 200, ""},
        {"404 allowed", kztest::Response(404, "Not Found", {}, "missing"), true, 1, 404, "missing"},
        {"404 refused", kztest::Response(404, "Not Found", {}, "missing"), false, 0, 404, ""},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(c.response));
        KZSmartHttp http;
        http.AllowOkStatusOnly(!c.bAllowAll);
        KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, u"stale"}};
        std::string body = "untouched";
        EXPECT_EQ(c.nResult,
                  http.PostHttpRequestRaw(U16(server.url()), "", headers, &body, GET, 0, 0))
            << c.name;
        EXPECT_EQ(c.nStatus, http.GetResponseStatus()) << c.name;
        if (c.nResult == 1) {
            EXPECT_TRUE(body == c.strBody) << c.name << ": " << body.size() << " bytes";
        } else {
            EXPECT_EQ("untouched", body) << c.name;
            EXPECT_EQ(214u, http.GetErrorCode().dwResult) << c.name;
        }
    }
}

TEST(SmartHttpRaw, BodyThatCannotBeReadFailsWith215AndKeepsTheCause) {
    const std::string gz = kztest::Gzip(std::string(100000, 'g'));
    const std::vector<std::string> responses = {
        kztest::RawResponse(200, "OK", {{"Content-Length", "1000"}}, "short"),
        kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}}, gz.substr(0, gz.size() / 2)),
    };
    for (const std::string& response : responses) {
        kztest::ScriptedServer server(kztest::FixedResponse(response));
        KZSmartHttp http;
        KZSmartHttp::HeaderMap headers;
        std::string body = "untouched";
        EXPECT_EQ(0, http.PostHttpRequestRaw(U16(server.url()), "", headers, &body, GET, 0, 0));
        EXPECT_EQ(215u, http.GetErrorCode().dwResult);
        uint32_t dwStage = 0, dwCode = 0;
        http.GetWinHttpError(dwStage, dwCode);
        EXPECT_NE(0u, dwStage);
        EXPECT_EQ("untouched", body);
        EXPECT_EQ(200, http.GetResponseStatus());
    }
}

TEST(SmartHttpRaw, StatusLinePartsInTheHeaderMap) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::RawResponse(418, "I'm a teapot", {{"Content-Length", "3"}, {"X-A", "1"}}, "tea")));
    KZSmartHttp http;
    http.AllowOkStatusOnly(false);
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_VERSION, u""},
                                   {KZ_HTTP::HTTP_HEADER_STATUS_CODE, u""},
                                   {KZ_HTTP::HTTP_HEADER_STATUS_TEXT, u""},
                                   {KZ_HTTP::HTTP_HEADER_RAW_HEADERS, u""},
                                   {KZ_HTTP::HTTP_HEADER_RAW_HEADERS_CRLF, u""}};
    std::string body;
    ASSERT_EQ(1, http.PostHttpRequestRaw(U16(server.url()), "", headers, &body, GET, 0, 0));
    const std::u16string block = headers[KZ_HTTP::HTTP_HEADER_RAW_HEADERS_CRLF];
    EXPECT_EQ(0u, block.find(u"HTTP/1.1 418 I'm a teapot\r\n")) << U8(block);
    EXPECT_NE(std::u16string::npos, block.find(u"X-A: 1\r\n")) << U8(block);
    EXPECT_EQ(u"HTTP/1.1", headers[KZ_HTTP::HTTP_HEADER_VERSION]);
    EXPECT_EQ(u"418", headers[KZ_HTTP::HTTP_HEADER_STATUS_CODE]);
    EXPECT_EQ(u"I'm a teapot", headers[KZ_HTTP::HTTP_HEADER_STATUS_TEXT]);
    const std::u16string lines = headers[KZ_HTTP::HTTP_HEADER_RAW_HEADERS];
    EXPECT_EQ(0u, lines.find(std::u16string(u"HTTP/1.1 418 I'm a teapot\0", 26)));
    EXPECT_EQ(std::u16string(u"\0\0", 2), lines.substr(lines.size() - 2));
    EXPECT_EQ(std::u16string::npos, lines.find(u'\r'));

    // The text form fills the same keys.
    KZSmartHttp::HeaderMap more{{KZ_HTTP::HTTP_HEADER_STATUS_CODE, u"old"}};
    EXPECT_EQ(1, http.PostHttpRequest(U16(server.url()), more, nullptr, GET, 0, 0));
    EXPECT_EQ(u"418", more[KZ_HTTP::HTTP_HEADER_STATUS_CODE]);
}

TEST(SmartHttpRaw, DecodeBodyTextReadsAsPostHttpRequestWould) {
    struct Case {
        std::string body;
        std::u16string type;
        int nResult;
        std::u16string text;
    };
    const Case cases[] = {
        {"{\"k\":\"\xC3\xA9\"}", u" application/json", 1, u"{\"k\":\"\u00e9\"}"},
        // The byte-order mark decides, and stays in the text as it does in
        // PostHttpRequest's.
        {"\xEF\xBB\xBF{}", u"application/problem+json", 1, u"\ufeff{}"},
        {std::string("\xFF\xFE{\0}\0", 6), u"application/json", 1, u"\ufeff{}"},
        {kGbk, u" text/plain; charset=gbk", 1, u"\u4e2d\u6587"},
        {"plain ascii", u"text/plain", 1, u"plain ascii"},
        {"<html><meta content=\"text/html; charset=gbk\">" + kGbk, u"text/html", 1,
         u"<html><meta content=\"text/html; charset=gbk\">\u4e2d\u6587"},
        {kBinary, u"application/octet-stream", 0, u""},
        {"", u"application/json", 0, u""},
    };
    for (const Case& c : cases) {
        std::u16string text = u"untouched";
        EXPECT_EQ(c.nResult, KZSmartHttp::DecodeBodyText(c.body, c.type, text)) << U8(c.type);
        EXPECT_EQ(c.nResult ? c.text : std::u16string(u"untouched"), text) << U8(c.type);
    }
}

using kztest::RawRecorder;

// As IKZHttpCallBack's: what the raw callback throws is caught and logged,
// the call that threw was the request's report.
TEST(SmartHttpAsyncRaw, CallbackThatThrowsHasHadItsReport) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(kztest::Response(200, "OK", {}, "x")));
    const std::string urls[] = {server.url("/ok"),
                                "http://127.0.0.1:" + std::to_string(kztest::ClosedPort()) + "/"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        kztest::LogCapture log;
        RawRecorder recorder;
        recorder.bThrowAfterReport = true;
        KZSmartHttp http;
        ASSERT_EQ(1, http.PostHttpAsyncRaw(U16(url), "", GET, {}, &recorder, 0, 0));
        ASSERT_TRUE(recorder.WaitSettled(1));
        EXPECT_EQ(1u, recorder.Reports().size());
        EXPECT_TRUE(log.WaitFor("the callback threw an exception", std::chrono::seconds(20)))
            << log.Text();
    }
}

TEST(SmartHttpAsyncRaw, ResponsesOfAnyStatusAndType) {
    struct Case {
        std::string response;
        int32_t nStatus;
        std::u16string strReason;
        std::string strBody;
    };
    const Case cases[] = {
        {kztest::Response(200, "OK", {{"Content-Type", "image/png"}}, kBinary), 200, u"OK",
         kBinary},
        {kztest::Response(404, "Not Found", {{"Content-Type", "text/html"}}, "<p>gone</p>"), 404,
         u"Not Found", "<p>gone</p>"},
        {kztest::Response(200, "OK", {{"Content-Encoding", "gzip"}}, kztest::Gzip("inflated")), 200,
         u"OK", "inflated"},
        {kztest::RawResponse(204, "No Content", {{"X-Empty", "yes"}}, ""), 204, u"No Content", ""},
    };
    for (const Case& c : cases) {
        kztest::ScriptedServer server(kztest::FixedResponse(c.response));
        RawRecorder recorder;
        KZSmartHttp::HeaderMap wanted{{KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, u"ignored"},
                                      {KZ_HTTP::HTTP_HEADER_STATUS_CODE, u""}};
        {
            KZSmartHttp http;  // may go at once
            ASSERT_EQ(1, http.PostHttpAsyncRaw(U16(server.url("/a")), "", GET, wanted, &recorder, 0,
                                               0));
        }
        ASSERT_TRUE(recorder.WaitSettled(1)) << c.strBody;
        const std::vector<RawRecorder::Report> reports = recorder.Reports();
        ASSERT_EQ(1u, reports.size());
        const RawRecorder::Report& r = reports[0];
        EXPECT_TRUE(r.bResponse);
        EXPECT_EQ(server.url("/a"), U8(r.strUrl));
        EXPECT_EQ(c.nStatus, r.nStatus);
        EXPECT_EQ(c.strReason, r.strReason);
        EXPECT_TRUE(r.strBody == c.strBody) << r.strBody.size();
        EXPECT_EQ(2u, r.mapHeaders.size());
        EXPECT_EQ(U16(std::to_string(c.nStatus)),
                  r.mapHeaders.at(KZ_HTTP::HTTP_HEADER_STATUS_CODE));
        EXPECT_NE(u"ignored", r.mapHeaders.at(KZ_HTTP::HTTP_HEADER_CONTENT_TYPE));
    }
}

TEST(SmartHttpAsyncRaw, FailuresCarryWhatIsKnown) {
    // No connection: no status, the transport's record.
    {
        RawRecorder recorder;
        KZSmartHttp http;
        const std::string url = "http://127.0.0.1:" + std::to_string(kztest::ClosedPort()) + "/";
        ASSERT_EQ(1, http.PostHttpAsyncRaw(U16(url), "", GET, {}, &recorder, 0, 0));
        ASSERT_TRUE(recorder.WaitSettled(1));
        const RawRecorder::Report r = recorder.Reports()[0];
        EXPECT_FALSE(r.bResponse);
        EXPECT_EQ(0, r.nStatus);
        EXPECT_NE(0u, r.dwStage);
        EXPECT_EQ(12029u, r.dwError);
    }
    // A head, then a body that does not decode: the status.
    {
        const std::string gz = kztest::Gzip(std::string(50000, 'b'));
        kztest::ScriptedServer server(kztest::FixedResponse(kztest::Response(
            200, "OK", {{"Content-Encoding", "gzip"}}, gz.substr(0, gz.size() / 2))));
        RawRecorder recorder;
        KZSmartHttp http;
        ASSERT_EQ(1, http.PostHttpAsyncRaw(U16(server.url()), "", GET, {}, &recorder, 0, 0));
        ASSERT_TRUE(recorder.WaitSettled(1));
        const RawRecorder::Report r = recorder.Reports()[0];
        EXPECT_FALSE(r.bResponse);
        EXPECT_EQ(200, r.nStatus);
        EXPECT_EQ(116u, r.dwStage);  // the decoder's refusal
        EXPECT_EQ(12152u, r.dwError);
    }
    // No callback: sent all the same, nothing to report to.
    {
        kztest::ScriptedServer server(kztest::FixedResponse(kztest::Response(200, "OK", {}, "x")));
        KZSmartHttp http;
        kztest::LogCapture log;
        EXPECT_EQ(1, http.PostHttpAsyncRaw(U16(server.url()), "", GET, {}, nullptr, 0, 0));
        EXPECT_TRUE(server.WaitForRequests(1));
        EXPECT_TRUE(kztest::WaitForUnheardExchanges(log, 1));
    }
}

}  // namespace
