// KZDownloadHttp through a real forward proxy (the tinyproxy fixture) to the
// nginx fixture: http and https (CONNECT) downloads in each mode, and a
// resume whose range request and HEAD both go through the proxy.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <kzhttp/download_http.h>

#include "tests/download/download_test_util.h"
#include "tests/common/temp_dir.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/proxy_peer.h"
#include "tests/support/sha256.h"
#include "tests/common/wine.h"

namespace {

namespace fs = std::filesystem;
using KZ_HTTP::KZDownloadHttp;
using kztest::RecordingCallBack;
using kztest::Ref;
using kztest::Wide;

constexpr KZDownloadHttp::KZE_HTTP_VERB GET = KZDownloadHttp::KZE_HTTP_GET;

class DownloadThroughProxy : public ::testing::Test {
protected:
    void SetUp() override {
        KZTEST_REQUIRE_PROXY_AND_NGINX(proxy, nginx);
        ASSERT_TRUE(dir.Ok());
    }
    KZDownloadHttp* NewDownload() {
        download.reset(new KZDownloadHttp(callback.get()));
        EXPECT_EQ(1, download->SetProxy(Wide(proxy.Address())));
        return download.get();
    }
    kztest::NginxPeer nginx;
    kztest::ProxyPeer proxy;
    kztest::TempDir dir;
    Ref<RecordingCallBack> callback{new RecordingCallBack(false)};
    Ref<KZDownloadHttp> download;
};

TEST_F(DownloadThroughProxy, HttpAndHttpsDownloadsInEachMode) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    const std::string name = "file_100m.txt";
    for (const std::string& url : {nginx.HttpUrl(name), nginx.HttpsUrl(name)}) {
        for (int mode = 0; mode < 3; ++mode) {
            SCOPED_TRACE(url + " mode " + std::to_string(mode));
            callback.reset(new RecordingCallBack(false));
            const fs::path target = dir.Path() / ("m" + std::to_string(mode) + ".txt");
            const std::u16string strUrl = Wide(url);
            const std::u16string strPath = Wide(target.string());
            KZDownloadHttp* pDownload = NewDownload();
            if (mode == 2) {
                ASSERT_EQ(1, pDownload->DownLoadFileEx(strUrl.c_str(), GET, strPath.c_str(), false,
                                                       false));
            } else {
                ASSERT_EQ(1, pDownload->DownLoadFile(strUrl.c_str(), GET, strPath.c_str(), false,
                                                     false, mode == 1));
            }
            ASSERT_TRUE(callback->WaitForFinals(1, std::chrono::seconds(120)))
                << callback->Summary();
            download.reset();  // joins a worker
            ASSERT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, callback->Finals()[0].nState)
                << callback->Summary();
            EXPECT_EQ(nginx.Sha256(name), kztest::Sha256Hex(kztest::ReadFile(target)));
        }
    }
    EXPECT_NE(std::string::npos,
              proxy.LogText().find("CONNECT 127.0.0.1:" + std::to_string(nginx.https_port())));
}

TEST_F(DownloadThroughProxy, ResumeGoesThroughTheProxy) {
    KZTEST_SKIP_UNDER_WINE(kztest::kWineNamedProxy);
    const std::string name = "gbk.html";
    const std::string whole = kztest::ReadFile(nginx.FilePath(name));
    ASSERT_GT(whole.size(), 20u);
    const fs::path target = dir.Path() / name;
    kztest::WriteFile(target, whole.substr(0, 20));
    const std::u16string strUrl = Wide(nginx.HttpUrl(name));
    const std::u16string strPath = Wide(target.string());
    ASSERT_EQ(1, NewDownload()->DownLoadFile(strUrl.c_str(), GET, strPath.c_str(), true, false,
                                             false));
    ASSERT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, callback->Finals()[0].nState) << callback->Summary();
    EXPECT_TRUE(kztest::ReadFile(target) == whole);
    // Complete now: resumed again, nginx answers 416 and the HEAD decides.
    callback.reset(new RecordingCallBack(false));
    ASSERT_EQ(1, NewDownload()->DownLoadFile(strUrl.c_str(), GET, strPath.c_str(), true, false,
                                             false));
    ASSERT_FALSE(callback->Finals().empty());
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, callback->Finals()[0].nState) << callback->Summary();
    EXPECT_NE(std::string::npos, proxy.LogText().find("HEAD " + nginx.HttpUrl(name)))
        << proxy.LogText();
}

}  // namespace
