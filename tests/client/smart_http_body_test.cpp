// The response body on its way to the caller of KZSmartHttp: the maximum
// decoded size, and the cause a failed body leaves, blocking and
// asynchronous.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kzhttp/smart_http.h>

#include "client_test_util.h"
#include "tests/common/log_capture.h"
#include "tests/support/scripted_server.h"
#include "tests/common/wine.h"

namespace {

using KZ_HTTP::KZSmartHttp;
using kztest::AsyncReport;
using kztest::Gzip;
using kztest::RecordingCallBack;
using kztest::U16;

constexpr KZSmartHttp::KZE_HTTP_VERB GET = KZSmartHttp::KZE_HTTP_GET;

std::string Page(const std::string& body, const kztest::Headers& extra = {}) {
    kztest::Headers headers{{"Content-Type", "text/plain; charset=utf-8"}};
    headers.insert(headers.end(), extra.begin(), extra.end());
    return kztest::Response(200, "OK", headers, body);
}

// One asynchronous request with the object's settings; its one report.
AsyncReport RunAsync(KZSmartHttp& http, const std::string& url) {
    RecordingCallBack callback;
    EXPECT_EQ(1, http.PostHttpAsync(U16(url), GET, &callback, 0, 0)) << url;
    EXPECT_TRUE(callback.WaitSettled(1)) << url;
    std::vector<AsyncReport> reports = callback.Reports();
    EXPECT_EQ(1u, reports.size()) << url;
    return reports.empty() ? AsyncReport() : reports[0];
}

TEST(SmartHttpBody, MaximumBodySizeSetting) {
    KZSmartHttp http;
    EXPECT_EQ(KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE, http.GetMaxBodySize());
    EXPECT_EQ(256u << 20, KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE);
    http.SetMaxBodySize(12345);
    EXPECT_EQ(12345u, http.GetMaxBodySize());
    KZSmartHttp copy(http);
    EXPECT_EQ(12345u, copy.GetMaxBodySize());
    http.SetMaxBodySize(0);
    EXPECT_EQ(KZ_HTTP::KZ_DEFAULT_MAX_BODY_SIZE, http.GetMaxBodySize());
    http.SetMaxBodySize(0xFFFFFFFFu);
    EXPECT_EQ(0x7FFFFFFFu, http.GetMaxBodySize());
}

// Beyond the maximum, however the body comes (plain, inflated, with or
// without a stated length), the blocking request fails with 217 and stage
// 115, and the asynchronous one hears OnFailed with the status and no body.
TEST(SmartHttpBody, BodyBeyondTheMaximumFailsWith217) {
    const uint32_t kMax = 64 * 1024;
    const std::string fits(kMax, 'f');
    const std::string beyond(kMax + 1, 'b');
    const std::string zeros(8u << 20, '0');
    const struct {
        const char* name;
        std::string response;
        bool ok;
    } cases[] = {
        {"exactly the maximum", Page(fits), true},
        {"one byte beyond", Page(beyond), false},
        {"chunked beyond",
         kztest::ChunkedResponse(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}},
                                 {fits, "and more"}),
         false},
        {"gzip inflating beyond", Page(Gzip(zeros), {{"Content-Encoding", "gzip"}}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kztest::ScriptedServer server(kztest::KeepAliveResponses(c.response));
        KZSmartHttp http;
        http.SetMaxBodySize(kMax);
        std::u16string body = u"untouched";
        kztest::LogCapture log;
        const int nResult = http.PostHttpRequest(U16(server.url("/big")), &body, GET, 0, 0);
        uint32_t dwStage = 0, dwCode = 0;
        http.GetWinHttpError(dwStage, dwCode);
        AsyncReport async = RunAsync(http, server.url("/big"));
        if (c.ok) {
            EXPECT_EQ(1, nResult);
            EXPECT_EQ(U16(fits), body);
            EXPECT_TRUE(async.bCompleted);
            EXPECT_EQ(U16(fits), async.strBody);
            continue;
        }
        EXPECT_EQ(0, nResult);
        EXPECT_EQ(u"untouched", body);
        EXPECT_EQ(217u, http.GetErrorCode().dwResult);
        EXPECT_EQ(115u, dwStage);
        EXPECT_EQ(0u, dwCode);
        EXPECT_TRUE(log.Contains("response body larger than the maximum,max=65536,url="))
            << log.Text();
        EXPECT_FALSE(async.bCompleted);
        EXPECT_EQ(200, async.nStatus);
        EXPECT_FALSE(async.bHasBody);
    }
}

// The maximum does not move other outcomes: a refused status still fails
// with 214 first, and a body wanted by nobody (a null response string) is
// not a failure at all.
TEST(SmartHttpBody, MaximumComesAfterTheStatusAndOnlyForAWantedBody) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(404, "Not Found", {{"Content-Type", "text/plain; charset=utf-8"}},
                         std::string(5000, 'n'))));
    KZSmartHttp http;
    http.SetMaxBodySize(1000);
    std::u16string body;
    EXPECT_EQ(0, http.PostHttpRequest(U16(server.url("/missing")), &body, GET, 0, 0));
    EXPECT_EQ(214u, http.GetErrorCode().dwResult);
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH, u""}};
    EXPECT_EQ(1, http.PostHttpRequest(U16(server.url("/missing")), headers, nullptr, GET, 0, 0));
    EXPECT_EQ(u" 5000", headers[KZ_HTTP::HTTP_HEADER_CONTENT_LENGTH]);
}

// A body cut off part-way fails with 215 and keeps the transport's cause
// (stage 3, 12030), instead of 0/0; a compressed one cut off likewise fails.
TEST(SmartHttpBody, BodyCutOffKeepsTheTransportsCause) {
    const std::string gz = Gzip(std::string(100000, 'g') + "end");
    const struct {
        const char* name;
        kztest::Handler handler;
        uint32_t dwStage;
        uint32_t dwCode;
    } cases[] = {
        {"reset mid-body",
         [](kztest::Connection& c) {
             std::string r;
             if (!c.ReadRequest(r)) return;
             c.Write(kztest::RawResponse(200, "OK",
                                         {{"Content-Type", "text/plain; charset=utf-8"},
                                          {"Content-Length", "100000"}},
                                         std::string(20000, 'r')));
             c.Reset();
         },
         3, 12030},
        {"closed before the stated length",
         [](kztest::Connection& c) {
             std::string r;
             if (!c.ReadRequest(r)) return;
             c.Write(kztest::RawResponse(200, "OK",
                                         {{"Content-Type", "text/plain; charset=utf-8"},
                                          {"Content-Length", "100"}},
                                         "only ten.."));
             c.Close();
         },
         3, 12030},
        {"gzip cut before its end",
         kztest::FixedResponse(Page(gz.substr(0, gz.size() / 2), {{"Content-Encoding", "gzip"}})),
         116, 12152},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.dwCode == 12030 &&
            kztest::SkipRowUnderWine(c.name, kztest::kWineCutBodyEndsCleanly)) {
            continue;
        }
        kztest::ScriptedServer server(c.handler);
        KZSmartHttp http;
        std::u16string body = u"untouched";
        EXPECT_EQ(0, http.PostHttpRequest(U16(server.url("/cut")), &body, GET, 0, 0));
        EXPECT_EQ(215u, http.GetErrorCode().dwResult);
        EXPECT_EQ(u"untouched", body);
        uint32_t dwStage = 0, dwCode = 0;
        http.GetWinHttpError(dwStage, dwCode);
        EXPECT_EQ(c.dwStage, dwStage);
        EXPECT_EQ(c.dwCode, dwCode);
    }
}

// Content types x charsets x bodies, through PostHttpRequest and
// PostHttpAsync alike: a JSON body without a charset is UTF-8 (a byte-order
// mark decides first), a text/* body without one is UTF-8 when it is plain
// ASCII or valid UTF-8, a named charset is used as before, and a body in no
// charset the library can name fails (215; OnFailed with the status).
TEST(SmartHttpBody, ContentTypesAndCharsetsTable) {
    const std::string zhUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";  // U+4E2D U+6587
    const std::string zhGbk = "\xD6\xD0\xCE\xC4";
    const std::u16string zh = u"\u4E2D\u6587";
    const std::string zhUtf16Le = std::string("\xFF\xFE\x2D\x4E\x87\x65", 6);
    const std::string zhUtf16Be = std::string("\xFE\xFF\x4E\x2D\x65\x87", 6);
    const std::u16string kFail = u"<fails>";
    const struct {
        const char* type;  // null: no Content-Type
        std::string body;
        std::u16string text;  // kFail: the request fails
    } cases[] = {
        {"application/json", "{\"a\":\"" + zhUtf8 + "\"}", u"{\"a\":\"" + zh + u"\"}"},
        {"application/json; charset=utf-8", zhUtf8, zh},
        {"application/json; charset=gbk", zhGbk, zh},
        {"application/json; charset=koi8-r", zhUtf8, kFail},
        {"Application/JSON", "[1]", u"[1]"},
        {"application/problem+json", "{}", u"{}"},
        {"application/vnd.api+json; ext=x", zhUtf8, zh},
        {"application/json", "\xEF\xBB\xBF" + zhUtf8, u"\uFEFF" + zh},
        {"application/json", zhUtf16Le, u"\uFEFF" + zh},
        {"application/json", zhUtf16Be, u"\uFEFF" + zh},
        {"application/json", "\xC4\xE3", u"\uFFFD\uFFFD"},  // UTF-8 whatever the bytes
        {"text/plain", "plain ASCII", u"plain ASCII"},
        {"text/plain", zhUtf8, zh},
        {"text/csv", "a,b\n", u"a,b\n"},
        {"text/html", "<!DOCTYPE html><meta charset=\"utf-8\"><p>" + zhUtf8,
         u"<!DOCTYPE html><meta charset=\"utf-8\"><p>" + zh},
        {"text/plain", zhUtf16Le, u"\uFEFF" + zh},
        {"text/plain", zhGbk, kFail},
        {"text/plain; charset=gbk", zhGbk, zh},
        {"text/plain; charset=Utf-8", zhUtf8, kFail},  // a name, but not one of the library's
        {"text/html", "<html><meta content=\"text/html; charset=gbk\">" + zhGbk,
         u"<html><meta content=\"text/html; charset=gbk\">" + zh},
        {"application/xml", "<a/>", kFail},
        {"application/octet-stream", "bytes", kFail},
        {"application/jsonp", "x", kFail},
        {nullptr, "{}", kFail},
    };
    for (const auto& c : cases) {
        const std::string strWhat = std::string(c.type ? c.type : "(none)") + " / " + c.body;
        kztest::Headers headers;
        if (c.type) headers.push_back({"Content-Type", c.type});
        kztest::ScriptedServer server(
            kztest::KeepAliveResponses(kztest::Response(200, "OK", headers, c.body)));
        KZSmartHttp http;
        std::u16string body = u"untouched";
        const int nResult = http.PostHttpRequest(U16(server.url("/t")), &body, GET, 0, 0);
        AsyncReport async = RunAsync(http, server.url("/t"));
        if (c.text == kFail) {
            EXPECT_EQ(0, nResult) << strWhat;
            EXPECT_EQ(215u, http.GetErrorCode().dwResult) << strWhat;
            EXPECT_EQ(u"untouched", body) << strWhat;
            EXPECT_FALSE(async.bCompleted) << strWhat;
            EXPECT_EQ(200, async.nStatus) << strWhat;
            EXPECT_FALSE(async.bHasBody) << strWhat;
        } else {
            EXPECT_EQ(1, nResult) << strWhat;
            EXPECT_TRUE(c.text == body) << strWhat << " -> " << kztest::U8(body);
            EXPECT_TRUE(async.bCompleted) << strWhat;
            EXPECT_TRUE(c.text == async.strBody) << strWhat << " -> " << kztest::U8(async.strBody);
        }
    }
}

}  // namespace
