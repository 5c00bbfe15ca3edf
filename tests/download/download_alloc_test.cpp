// Running out of memory at any allocation of a download, in each of its
// three modes: nothing is thrown, the download ends with exactly one
// outcome (DOWNLOAD_FINISHED with the whole file, or one DOWNLOAD_FAILED whose
// record carries ERROR_NOT_ENOUGH_MEMORY), or the call says at once that it
// did not start (0, no report). This binary replaces the global operator
// new (tests/common/alloc_failure.h): a blocking download fails the n-th
// allocation of the test's thread (its exchange runs there), an
// asynchronous or worker download the n-th of any thread, against nginx,
// for every n in turn. The callback allocates nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include <kzhttp/download_http.h>

#include "tests/common/alloc_failure.h"
#include "tests/common/files.h"
#include "tests/common/recording_callback.h"
#include "tests/download/download_test_util.h"
#include "tests/common/temp_dir.h"
#include "tests/support/nginx_peer.h"
#include "tests/support/scripted_server.h"

namespace {

namespace fs = std::filesystem;
using KZ_HTTP::KZDownloadHttp;
using kztest::Mode;

constexpr KZDownloadHttp::KZE_HTTP_VERB GET = KZDownloadHttp::KZE_HTTP_GET;
constexpr uint32_t kNoMemory = 8;  // ERROR_NOT_ENOUGH_MEMORY

// What a download's callback heard besides its progress.
struct Heard {
    int nFinals = 0;
    int32_t nState = -1;
    uint32_t dwFirst = 0;
    uint32_t dwSecond = 0;
};

// Counts what it hears and when the download lets it go, without allocating.
class CountingCallBack final : public kztest::Watched<KZ_HTTP::IKZHttpDownloadCallBack> {
public:
    void OnDownloadStatus(int32_t nState, const char16_t*, const void* pData,
                          uint32_t dwSize) override {
        if (nState == KZ_HTTP::DOWNLOAD_PROGRESS) return;
        Change([&] {
            ++m_heard.nFinals;
            m_heard.nState = nState;
            if (pData && dwSize == 8) {
                std::memcpy(&m_heard.dwFirst, pData, 4);
                std::memcpy(&m_heard.dwSecond, static_cast<const char*>(pData) + 4, 4);
            }
        });
    }
    // Until the outcome has come.
    void WaitOutcome() {
        WaitUntil([this] { return m_heard.nFinals > 0; }, std::chrono::seconds(30));
    }
    // Until the download has let go (only the test's reference is left).
    bool WaitLetGo() { return WaitHeldBelow(1, std::chrono::seconds(30)); }
    Heard Snapshot() const {
        Heard heard;
        Read([&] { heard = m_heard; });
        return heard;
    }

private:
    Heard m_heard;
};

// One download of url into target with the n-th allocation failing; every
// outcome is one of the sound ones. Returns the allocations counted.
long DownloadWithFailure(Mode mode, long n, const std::u16string& url, const fs::path& target,
                         const std::string& expected) {
    std::error_code ec;
    fs::remove(target, ec);
    const std::u16string path = target.u16string();
    CountingCallBack callback;
    KZDownloadHttp* pDownload = new KZDownloadHttp(&callback);
    int nResult = 0;
    if (mode == Mode::kBlocking) {
        kztest::alloc::ArmThisThread(n);
        nResult = pDownload->DownLoadFile(url.c_str(), GET, path.c_str(), false, true, false);
    } else {
        kztest::alloc::ArmAllThreads(n);
        nResult = mode == Mode::kAsync
                      ? pDownload->DownLoadFile(url.c_str(), GET, path.c_str(), false, true, true)
                      : pDownload->DownLoadFileEx(url.c_str(), GET, path.c_str(), false, true);
    }
    // Started: the outcome comes (the release waits for a worker).
    if (nResult == 1 || mode == Mode::kBlocking) callback.WaitOutcome();
    const KZDownloadHttp::WINHTTP_ASYNC_RESULT record = pDownload->GetErrorCode();
    pDownload->Release();
    const bool bLetGo = callback.WaitLetGo();
    const long nCount = kztest::alloc::Disarm();

    EXPECT_TRUE(bLetGo) << "allocation " << n;
    const Heard heard = callback.Snapshot();
    if (n == 0) {
        EXPECT_EQ(1, nResult);
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, heard.nState);
    }
    if (nResult == 0 && mode != Mode::kBlocking) {
        // Refused at once: nothing is reported. An asynchronous download
        // records the step that ran short (a worker that did not start has
        // no step of its own).
        EXPECT_EQ(0, heard.nFinals) << "allocation " << n;
        if (mode == Mode::kAsync) {
            EXPECT_EQ(kNoMemory, record.dwError)
                << "allocation " << n << ", step " << record.dwResult;
        }
        return nCount;
    }
    EXPECT_EQ(1, heard.nFinals) << "allocation " << n;
    if (heard.nState == KZ_HTTP::DOWNLOAD_FINISHED) {
        EXPECT_TRUE(mode != Mode::kBlocking || nResult == 1) << "allocation " << n;
        EXPECT_TRUE(kztest::ReadFile(target) == expected) << "allocation " << n;
    } else {
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, heard.nState) << "allocation " << n;
        EXPECT_EQ(kNoMemory, heard.dwSecond)
            << "allocation " << n << ", step or stage " << heard.dwFirst;
        if (mode == Mode::kBlocking) {
            EXPECT_EQ(0, nResult) << "allocation " << n;
        }
    }
    return nCount;
}

void FailEachAllocation(Mode mode, const std::u16string& url, const fs::path& target,
                        const std::string& expected) {
    const long nAllocations = DownloadWithFailure(mode, 0, url, target, expected);
    ASSERT_GT(nAllocations, 10);
    for (long n = 1; n <= nAllocations && !::testing::Test::HasFailure(); ++n) {
        DownloadWithFailure(mode, n, url, target, expected);
    }
}

TEST(DownloadAlloc, EveryAllocationOfABlockingDownloadMayFail) {
    kztest::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    const std::string body = kztest::PatternBody(50000);
    kztest::ScriptedServer server(
        kztest::KeepAliveResponses(kztest::Response(200, "OK", {}, body)));
    FailEachAllocation(Mode::kBlocking, kztest::Wide(server.url("/f.bin")), dir.Path() / "f.bin",
                       body);
}

class DownloadAllocNginx : public ::testing::TestWithParam<Mode> {};

TEST_P(DownloadAllocNginx, EveryAllocationOfTheDownloadMayFail) {
    kztest::NginxPeer nginx;
    KZTEST_REQUIRE_NGINX(nginx);
    kztest::TempDir dir;
    ASSERT_TRUE(dir.Ok());
    FailEachAllocation(GetParam(), kztest::Wide(nginx.HttpUrl("small.txt")),
                       dir.Path() / "small.txt", kztest::ReadFile(nginx.FilePath("small.txt")));
}

INSTANTIATE_TEST_SUITE_P(Mode, DownloadAllocNginx, ::testing::Values(Mode::kAsync, Mode::kWorker),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(kztest::ModeName(info.param));
                         });

}  // namespace
