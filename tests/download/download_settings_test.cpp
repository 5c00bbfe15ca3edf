// KZDownloadHttp's transport settings: the receive time-out of a download
// and of its resume check, the proxy of both, and setters used on one thread
// while downloads run on another (under ThreadSanitizer in CI).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <kzhttp/download_http.h>

#include "tests/download/download_test_util.h"
#include "tests/common/temp_dir.h"
#include "tests/support/scripted_server.h"
#include "tests/common/wine.h"

namespace {

namespace fs = std::filesystem;
using KZ_HTTP::KZDownloadHttp;
using kztest::RecordingCallBack;
using kztest::Ref;
using kztest::Wide;
using Clock = std::chrono::steady_clock;

constexpr KZDownloadHttp::KZE_HTTP_VERB GET = KZDownloadHttp::KZE_HTTP_GET;

class DownloadSettings : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.Ok()); }

    int Download(const std::string& url, const fs::path& path, bool bResume = false) {
        const std::u16string strUrl = Wide(url);
        const std::u16string strPath = Wide(path.string());
        return download->DownLoadFile(strUrl.c_str(), GET, strPath.c_str(), bResume, false, false);
    }

    kztest::TempDir dir;
    Ref<RecordingCallBack> callback{new RecordingCallBack};
    Ref<KZDownloadHttp> download{new KZDownloadHttp(callback.get())};
};

TEST_F(DownloadSettings, ShortReceiveTimeoutFailsWithTheTransportRecord) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineHeaderWaitUnbounded);
    kztest::ScriptedServer server([](kztest::Connection& c) {
        std::string request;
        if (c.ReadRequest(request)) c.Delay(std::chrono::seconds(5));
    });
    EXPECT_EQ(0, download->SetReceiveTimeOut(timeval{0, -1}));
    EXPECT_EQ(0, download->SetSendTimeOut(timeval{-2, 0}));
    ASSERT_EQ(1, download->SetReceiveTimeOut(timeval{0, 300000}));
    ASSERT_EQ(1, download->SetSendTimeOut(timeval{5, 0}));

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(0, Download(server.url("/slow"), dir.Path() / "slow.bin"));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState);
    kztest::ErrorRecord record;
    ASSERT_TRUE(kztest::ParseErrorRecord(finals[0].strPayload, record));
    EXPECT_EQ(1u, record.dwStage);
    EXPECT_EQ(12002u, record.dwCode);
}

// The resume check's HEAD waits no longer than the download would: a slow
// HEAD ends the check as "not complete" within the short bound.
TEST_F(DownloadSettings, ResumeCheckUsesTheReceiveTimeout) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineHeaderWaitUnbounded);
    const std::string body(3000, 'r');
    kztest::ScriptedServer server([body](kztest::Connection& c) {
        std::string request;
        while (c.ReadRequest(request)) {
            if (kztest::RequestLine(request).rfind("HEAD ", 0) == 0) {
                // Would say the file is complete, if anyone waited for it.
                if (!c.Delay(std::chrono::seconds(5))) return;
                c.Write(kztest::Response(200, "OK", {{"Content-Length", "1000"}}, ""));
            } else {
                // The range is ignored: the resume check decides.
                c.Write(kztest::Response(200, "OK", {}, body));
            }
            request.clear();
        }
    });
    const fs::path target = dir.Path() / "part.bin";
    kztest::WriteFile(target, std::string(1000, 'r'));
    ASSERT_EQ(1, download->SetReceiveTimeOut(timeval{0, 300000}));

    const Clock::time_point start = Clock::now();
    EXPECT_EQ(1, Download(server.url("/part"), target, true));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(2u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, finals[0].nState);
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_STOPPED, finals[1].nState);
    EXPECT_EQ(1000u, fs::file_size(target));
}

// A named proxy gets the download (absolute URL) and the resume check's
// HEAD; SetNoProxy goes direct again.
TEST_F(DownloadSettings, NamedProxyCarriesTheDownloadAndItsResumeCheck) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    const std::string body(5000, 'p');
    kztest::ScriptedServer proxy([body](kztest::Connection& c) {
        std::string request;
        while (c.ReadRequest(request)) {
            if (kztest::RequestLine(request).rfind("HEAD ", 0) == 0) {
                c.Write(kztest::Response(200, "OK", {{"Content-Length", "5000"}}, ""));
            } else {
                c.Write(kztest::Response(200, "OK", {}, body));  // no range: a full answer
            }
            request.clear();
        }
    });
    kztest::ScriptedServer origin(
        kztest::KeepAliveResponses(kztest::Response(200, "OK", {}, "direct")));
    const std::string target = "http://127.0.0.1:" + std::to_string(origin.port()) + "/d.bin";
    EXPECT_EQ(0, download->SetProxy(u""));
    ASSERT_EQ(1, download->SetProxy(Wide("127.0.0.1:" + std::to_string(proxy.port()))));

    const fs::path fresh = dir.Path() / "fresh.bin";
    EXPECT_EQ(1, Download(target, fresh));
    EXPECT_EQ(body.size(), fs::file_size(fresh));
    // A complete file resumed: the proxy answers 200, the HEAD (through the
    // proxy too) says the file is whole.
    EXPECT_EQ(1, Download(target, fresh, true));
    ASSERT_TRUE(proxy.WaitForRequests(3));
    EXPECT_EQ("GET " + target + " HTTP/1.1", kztest::RequestLine(proxy.request(0)));
    EXPECT_EQ("GET " + target + " HTTP/1.1", kztest::RequestLine(proxy.request(1)));
    EXPECT_EQ("HEAD " + target + " HTTP/1.1", kztest::RequestLine(proxy.request(2)));
    EXPECT_EQ(0u, origin.request_count());

    download->SetNoProxy();
    EXPECT_EQ(1, Download(target, dir.Path() / "direct.bin"));
    EXPECT_EQ(6u, fs::file_size(dir.Path() / "direct.bin"));
    download->SetDefaultProxy();
    EXPECT_EQ(1, Download(target, dir.Path() / "default.bin"));
    EXPECT_EQ(2u, origin.request_count());
    EXPECT_EQ(3u, proxy.request_count());

    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(5u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, finals[1].nState);  // the resume check's verdict
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_STOPPED, finals[2].nState);
}

// Setters and GetErrorCode from one thread while downloads, one after
// another, run on a second.
TEST_F(DownloadSettings, SettersMayRunOnAnyThreadDuringADownload) {
    const std::string body = kztest::PatternBody(300000);
    kztest::ScriptedServer server(kztest::KeepAliveResponses(
        kztest::Response(200, "OK", {{"Content-Type", "application/octet-stream"}}, body)));
    const fs::path target = dir.Path() / "shared.bin";
    const int kDownloads = 4;
    std::atomic<bool> bDone{false};
    std::thread downloader([&] {
        for (int n = 0; n < kDownloads; ++n) {
            const std::u16string strUrl = Wide(server.url("/s"));
            const std::u16string strPath = Wide(target.string());
            EXPECT_EQ(1, download->DownLoadFile(strUrl.c_str(), GET, strPath.c_str(), false,
                                                n % 2 == 0, false));
        }
        bDone = true;
    });
    int i = 0;
    while (!bDone.load()) {
        download->SetConnectTimeOut(timeval{10 + i % 5, 0});
        download->SetReceiveTimeOut(timeval{10 + i % 7, 0});
        download->SetSendTimeOut(timeval{10, 0});
        if (i % 2)
            download->SetNoProxy();
        else
            download->SetDefaultProxy();
        download->AddRequestHeader(u"X-Round", Wide(std::to_string(i)));
        if (++i % 20 == 0) download->AddRequestHeader(u"X-Reset: 1\r\n");
        download->SetMaxSpeedDownload((uint32_t)i);
        (void)download->GetErrorCode();
        std::this_thread::yield();
    }
    downloader.join();
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ((size_t)kDownloads, finals.size()) << callback->Summary();
    for (const kztest::FinalEvent& e : finals) {
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, e.nState) << callback->Summary();
    }
    EXPECT_EQ(body.size(), fs::file_size(target));
    EXPECT_EQ(0u, download->GetErrorCode().dwResult);
}

}  // namespace
