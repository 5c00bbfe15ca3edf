// KZDownloadHttp against nginx: the 1 GiB file byte for byte in each mode,
// resuming a large partial file, and resuming a complete one (416).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <kzhttp/download_http.h>

#include "tests/download/download_test_util.h"
#include "tests/common/temp_dir.h"
#include "tests/common/process_stats.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/sha256.h"

namespace {

namespace fs = std::filesystem;
using KZ_HTTP::KZDownloadHttp;
using kztest::RecordingCallBack;
using kztest::Ref;
using kztest::Wide;

constexpr KZDownloadHttp::KZE_HTTP_VERB GET = KZDownloadHttp::KZE_HTTP_GET;
constexpr uint64_t kOneGiB = 1ull << 30;

// Lower-case hex sha256 of a file (constant memory).
std::string Sha256Of(const fs::path& path) { return kztest::Sha256OfFile(path); }

enum class Mode { kBlocking, kAsync, kWorker };

class DownloadNginx : public ::testing::Test {
protected:
    void SetUp() override {
        KZTEST_REQUIRE_NGINX(nginx);
        ASSERT_TRUE(dir.Ok());
        ASSERT_EQ((int64_t)kOneGiB, nginx.FileSize("file_1g.bin"));
    }

    kztest::NginxPeer nginx;
    kztest::TempDir dir;
};

class DownloadNginxModes : public DownloadNginx, public ::testing::WithParamInterface<Mode> {};

TEST_P(DownloadNginxModes, OneGibFileArrivesByteForByte) {
    const Mode mode = GetParam();
    Ref<RecordingCallBack> callback(new RecordingCallBack(false));
    Ref<KZDownloadHttp> download(new KZDownloadHttp(callback.get()));
    const fs::path target = dir.Path() / "file_1g.bin";
    const std::u16string strUrl = Wide(nginx.HttpUrl("file_1g.bin"));
    const std::u16string strPath = Wide(target.string());

    const auto start = std::chrono::steady_clock::now();
    int nResult = mode == Mode::kWorker
                      ? download->DownLoadFileEx(strUrl.c_str(), GET, strPath.c_str(), false, false)
                      : download->DownLoadFile(strUrl.c_str(), GET, strPath.c_str(), false, false,
                                               mode == Mode::kAsync);
    ASSERT_EQ(1, nResult);
    ASSERT_TRUE(callback->WaitForFinals(1, std::chrono::seconds(240))) << callback->Summary();
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (mode == Mode::kWorker) download.reset();

    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, finals[0].nState) << callback->Summary();
    ASSERT_EQ(kOneGiB, fs::file_size(target));
    EXPECT_EQ(nginx.Sha256("file_1g.bin"), Sha256Of(target));

    EXPECT_EQ(kOneGiB, callback->ReceivedSum());
    EXPECT_EQ(kOneGiB, callback->Last().dwTotalSize);
    EXPECT_EQ(0, callback->First().nSpeed);
    EXPECT_EQ(0u, callback->NegativeSpeeds());
    // The figure leaves out time spent writing, so it is at least about the
    // wall rate; far above it would be a broken figure.
    const double dWallKiBps = (double)kOneGiB / dSeconds / 1024.0;
    EXPECT_GE((double)callback->Last().nSpeed, 0.5 * dWallKiBps) << dSeconds << " s";
    EXPECT_LE((double)callback->Last().nSpeed, 1000.0 * dWallKiBps) << dSeconds << " s";

    // The body is never collected in memory. AddressSanitizer keeps freed
    // blocks in quarantine, so the bound means nothing in that build.
#if !defined(__SANITIZE_ADDRESS__)
    const long nPeakKiB = kztest::PeakRssKib();
    EXPECT_GT(nPeakKiB, 0);
    EXPECT_LT(nPeakKiB, 64 * 1024) << "peak RSS in KiB";
#endif
}

INSTANTIATE_TEST_SUITE_P(Modes, DownloadNginxModes,
                         ::testing::Values(Mode::kBlocking, Mode::kAsync, Mode::kWorker),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             switch (info.param) {
                                 case Mode::kBlocking: return std::string("Blocking");
                                 case Mode::kAsync: return std::string("Async");
                                 case Mode::kWorker: return std::string("Worker");
                             }
                             return std::string("Unknown");
                         });

TEST_F(DownloadNginx, ResumeCompletesALargePartialFile) {
    const fs::path target = dir.Path() / "partial.bin";
    fs::copy_file(nginx.FilePath("file_1g.bin"), target);
    const uint64_t nOffset = kOneGiB - (100u << 20) - 123;  // not on a piece boundary
    fs::resize_file(target, nOffset);

    Ref<RecordingCallBack> callback(new RecordingCallBack(false));
    Ref<KZDownloadHttp> download(new KZDownloadHttp(callback.get()));
    ASSERT_EQ(1, download->DownLoadFile(Wide(nginx.HttpUrl("file_1g.bin")).c_str(), GET,
                                        Wide(target.string()).c_str(), true, false, false));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, finals[0].nState);
    ASSERT_EQ(kOneGiB, fs::file_size(target));
    EXPECT_EQ(nginx.Sha256("file_1g.bin"), Sha256Of(target));

    EXPECT_GT(callback->First().dwReceived, nOffset) << "the first report adds the offset";
    EXPECT_LE(callback->First().dwReceived, nOffset + 8192);
    EXPECT_EQ(kOneGiB, callback->ReceivedSum());
    EXPECT_EQ(kOneGiB, callback->First().dwTotalSize) << "the Content-Range total";
}

TEST_F(DownloadNginx, ResumeOfACompleteFileFinishesThenStops) {
    // Only the size matters to the server's 416 and the completeness check.
    const fs::path target = dir.Path() / "complete.bin";
    { std::ofstream create(target, std::ios::binary); }
    fs::resize_file(target, kOneGiB);

    Ref<RecordingCallBack> callback(new RecordingCallBack);
    Ref<KZDownloadHttp> download(new KZDownloadHttp(callback.get()));
    EXPECT_EQ(1, download->DownLoadFile(Wide(nginx.HttpUrl("file_1g.bin")).c_str(), GET,
                                        Wide(target.string()).c_str(), true, false, false));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(2u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, finals[0].nState);
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_STOPPED, finals[1].nState);
    EXPECT_EQ(0u, callback->ProgressCount());
    EXPECT_EQ(kOneGiB, fs::file_size(target));
}

TEST_F(DownloadNginx, ResumeOfASmallFileOnTheWorker) {
    const std::string whole = kztest::ReadFile(nginx.FilePath("small.txt"));
    ASSERT_GT(whole.size(), 10u);
    const fs::path target = dir.Path() / "\xE5\xB0\x8F" / "small.txt";
    fs::create_directories(target.parent_path());
    kztest::WriteFile(target, whole.substr(0, 10));

    Ref<RecordingCallBack> callback(new RecordingCallBack);
    Ref<KZDownloadHttp> download(new KZDownloadHttp(callback.get()));
    ASSERT_EQ(1, download->DownLoadFileEx(Wide(nginx.HttpUrl("small.txt")).c_str(), GET,
                                          Wide(target.string()).c_str(), true, false));
    ASSERT_TRUE(callback->WaitForFinals(1)) << callback->Summary();
    download.reset();
    ASSERT_EQ(1u, callback->Finals().size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, callback->Finals()[0].nState);
    EXPECT_EQ(whole, kztest::ReadFile(target));
    EXPECT_EQ(whole.size(), callback->ReceivedSum());
}

// nginx compresses text for a client that asks for gzip; a streamed body is
// never inflated, so the download must ask for the identity coding and store
// the file as it is.
TEST_F(DownloadNginx, CompressibleTextArrivesAsIsNotGzipped) {
    const fs::path target = dir.Path() / "file_100m.txt";
    Ref<RecordingCallBack> callback(new RecordingCallBack(false));
    Ref<KZDownloadHttp> download(new KZDownloadHttp(callback.get()));
    ASSERT_EQ(1, download->DownLoadFile(Wide(nginx.HttpUrl("file_100m.txt")).c_str(), GET,
                                        Wide(target.string()).c_str(), false, false, false));
    std::vector<kztest::FinalEvent> finals = callback->Finals();
    ASSERT_EQ(1u, finals.size()) << callback->Summary();
    EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, finals[0].nState);
    EXPECT_EQ(nginx.FileSize("file_100m.txt"), (int64_t)fs::file_size(target));
    EXPECT_EQ(nginx.Sha256("file_100m.txt"), Sha256Of(target));
}

}  // namespace
