// Windows: the public classes' wchar_t overloads (header-only templates of
// <kzhttp/wide.h>) reach the same requests, files and downloads as the
// char16_t forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <kzhttp/download_http.h>
#include <kzhttp/smart_http.h>

#include "tests/client/raw_recorder.h"
#include "tests/download/download_test_util.h"
#include "tests/support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using KZ_HTTP::FromWide;
using KZ_HTTP::KZDownloadHttp;
using KZ_HTTP::KZSmartHttp;

std::wstring WideUrl(const std::string& strUrl) {
    return std::wstring(strUrl.begin(), strUrl.end());
}

std::string Page(const std::string& body) {
    return kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=utf-8"}}, body);
}

class WideOverloads : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() /
                (L"kzhttp-wide-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(m_dir);
        ASSERT_TRUE(fs::create_directories(m_dir));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    fs::path m_dir;
};

TEST_F(WideOverloads, RequestsTakeAndGiveWideText) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(Page("\xE4\xB8\xAD text")));
    KZSmartHttp http;
    EXPECT_EQ(1, http.AddRequestHeader(std::wstring(L"X-Wide"), std::wstring(L"\u00E9t\u00E9")));
    std::wstring strBody;
    ASSERT_EQ(1, http.PostHttpRequest(WideUrl(server.url("/a")), &strBody,
                                      KZSmartHttp::KZE_HTTP_GET, 0, 0));
    EXPECT_EQ(L"\u4E2D text", strBody);
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, u""}};
    ASSERT_EQ(1, http.PostHttpRequest(WideUrl(server.url("/b")), "body", headers, &strBody,
                                      KZSmartHttp::KZE_HTTP_POST, 0, 0));
    EXPECT_EQ(u" text/plain; charset=utf-8", headers[KZ_HTTP::HTTP_HEADER_CONTENT_TYPE]);
    ASSERT_TRUE(server.WaitForRequests(2));
    // The header text went out as UTF-8; the body byte for byte.
    EXPECT_EQ("\xC3\xA9t\xC3\xA9", kztest::HeaderValue(server.request(0), "X-Wide").value_or(""));
    EXPECT_EQ("POST /b HTTP/1.1", kztest::RequestLine(server.request(1)));
    EXPECT_EQ("body", kztest::RequestBody(server.request(1)));
}

TEST_F(WideOverloads, DownloadsToAWidePath) {
    kztest::ScriptedServer server(kztest::KeepAliveResponses(Page("saved")));
    const fs::path target = m_dir / L"\u4E2D\u6587" / L"f\u00E9.txt";
    KZSmartHttp http;
    ASSERT_EQ(1, http.DownLoadFile(WideUrl(server.url("/f")).c_str(), KZSmartHttp::KZE_HTTP_GET,
                                   target.c_str()));
    EXPECT_EQ("saved", kztest::ReadFile(target));

    kztest::RecordingCallBack* pCallBack = new kztest::RecordingCallBack;
    kztest::Ref<KZDownloadHttp> download(new KZDownloadHttp(pCallBack));
    const fs::path streamed = m_dir / L"\u00E9" / L"stream.bin";
    EXPECT_EQ(1, download->DownLoadFile(WideUrl(server.url("/s")).c_str(),
                                        KZDownloadHttp::KZE_HTTP_GET, streamed.c_str(), false,
                                        false, false));
    ASSERT_TRUE(pCallBack->WaitForFinals(1)) << pCallBack->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, pCallBack->Finals()[0].nState) << pCallBack->Summary();
    EXPECT_EQ("saved", kztest::ReadFile(streamed));
    download.reset();
    pCallBack->Release();
}

TEST_F(WideOverloads, ProxySettersAndTheWorkersDownloadTakeWideText) {
    kztest::ScriptedServer origin(kztest::KeepAliveResponses(Page("direct")));
    kztest::ScriptedServer proxy(kztest::KeepAliveResponses(Page("via proxy")));
    const std::wstring strProxy = L"127.0.0.1:" + std::to_wstring(proxy.port());
    KZSmartHttp http;
    EXPECT_EQ(0, http.SetProxy(std::wstring(L"127.0.0.1:1\r\nX-Injected: 1")));
    ASSERT_EQ(1, http.SetProxy(strProxy));
    std::wstring strBody;
    ASSERT_EQ(1, http.PostHttpRequest(WideUrl(origin.url("/p")), &strBody,
                                      KZSmartHttp::KZE_HTTP_GET, 0, 0));
    EXPECT_EQ(L"via proxy", strBody);

    kztest::RecordingCallBack* pCallBack = new kztest::RecordingCallBack;
    kztest::Ref<KZDownloadHttp> download(new KZDownloadHttp(pCallBack));
    EXPECT_EQ(0, download->SetProxy(std::wstring()));
    ASSERT_EQ(1, download->SetProxy(strProxy));
    const fs::path target = m_dir / L"\u00E9" / L"worker.txt";
    ASSERT_EQ(1,
              download->DownLoadFileEx(WideUrl(origin.url("/w")).c_str(),
                                       KZDownloadHttp::KZE_HTTP_GET, target.c_str(), false, false));
    ASSERT_TRUE(pCallBack->WaitForFinals(1)) << pCallBack->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, pCallBack->Finals()[0].nState) << pCallBack->Summary();
    EXPECT_EQ("via proxy", kztest::ReadFile(target));
    EXPECT_EQ(0u, origin.connection_count());
    download.reset();
    pCallBack->Release();
}

TEST_F(WideOverloads, RawFormsAndBodyTextTakeWideText) {
    const std::string kGbk = "\xD6\xD0";  // "\u4E2D"
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "text/plain; charset=gbk"}}, kGbk)));
    KZSmartHttp http;
    KZSmartHttp::HeaderMap headers{{KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, u""}};
    std::string strBytes;
    ASSERT_EQ(1, http.PostHttpRequestRaw(WideUrl(server.url("/raw")), "sent", headers, &strBytes,
                                         KZSmartHttp::KZE_HTTP_POST, 0, 0));
    EXPECT_EQ(kGbk, strBytes);
    const std::wstring strType = KZ_HTTP::ToWide(headers[KZ_HTTP::HTTP_HEADER_CONTENT_TYPE]);
    EXPECT_EQ(L" text/plain; charset=gbk", strType);

    // The content type names the charset; without it these bytes are no
    // text, and the text is left as it was.
    std::wstring strText = L"untouched";
    EXPECT_EQ(0, KZSmartHttp::DecodeBodyText(strBytes, std::wstring(L"text/plain"), strText));
    EXPECT_EQ(L"untouched", strText);
    EXPECT_EQ(1, KZSmartHttp::DecodeBodyText(strBytes, strType, strText));
    EXPECT_EQ(L"\u4E2D", strText);

    kztest::RawRecorder recorder;
    const KZSmartHttp::HeaderMap wanted{{KZ_HTTP::HTTP_HEADER_STATUS_CODE, u""}};
    ASSERT_EQ(1, http.PostHttpAsyncRaw(WideUrl(server.url("/async")), "", KZSmartHttp::KZE_HTTP_GET,
                                       wanted, &recorder, 0, 0));
    ASSERT_TRUE(recorder.WaitSettled(1));
    const kztest::RawReport r = recorder.Reports()[0];
    EXPECT_TRUE(r.bResponse);
    EXPECT_EQ(FromWide(WideUrl(server.url("/async"))), r.strUrl);
    EXPECT_EQ(kGbk, r.strBody);
    EXPECT_EQ(u"200", r.mapHeaders.at(KZ_HTTP::HTTP_HEADER_STATUS_CODE));

    ASSERT_TRUE(server.WaitForRequests(2));
    EXPECT_EQ("POST /raw HTTP/1.1", kztest::RequestLine(server.request(0)));
    EXPECT_EQ("sent", kztest::RequestBody(server.request(0)));
    EXPECT_EQ("GET /async HTTP/1.1", kztest::RequestLine(server.request(1)));
}

// The URL each report of the asynchronous callback names.
class UrlRecorder final : public kztest::Recording<KZ_HTTP::IKZHttpCallBack, std::u16string> {
public:
    void OnCompleted(uint32_t, const char16_t* pszUrl, const char16_t*, const char16_t*,
                     const char16_t*) override {
        Add(pszUrl);
    }
    void OnFailed(uint32_t, const char16_t* pszUrl, int32_t, const char16_t*) override {
        Add(pszUrl);
    }
};

TEST_F(WideOverloads, ResponseSinkTakesAWideUrl) {
    UrlRecorder callback;
    auto* pSink = new KZ_HTTP::KZHttpResponse(&callback, std::wstring(L"http://h/\u00E9"), 7);
    EXPECT_TRUE(pSink->OnEvent(KZ_HTTP::CHANNEL_EVENT_ERROR, nullptr));
    EXPECT_EQ(0u, pSink->Release());
    ASSERT_TRUE(callback.WaitSettled(1));
    EXPECT_EQ(u"http://h/\u00E9", callback.Reports()[0]);
}

}  // namespace
