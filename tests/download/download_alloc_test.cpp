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
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include <kzhttp/download_http.h>

#include "tests/common/alloc_failure.h"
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

// Counts what it hears and when the download lets it go, without allocating.
class CountingCallBack final : public KZ_HTTP::IKZHttpDownloadCallBack {
public:
    HRESULT QueryInterface(const GUID&, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = this;
        AddRef();
        return S_OK;
    }
    uint32_t AddRef() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return (uint32_t)++m_nRef;
    }
    uint32_t Release() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int n = --m_nRef;
        m_changed.notify_all();
        return (uint32_t)n;
    }
    void OnDownloadStatus(int32_t nState, const char16_t*, const void* pData,
                          uint32_t dwSize) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (nState == KZ_HTTP::DOWNLOAD_PROGRESS) return;
        ++m_nFinals;
        m_nState = nState;
        if (pData && dwSize == 8) {
            std::memcpy(&m_dwFirst, pData, 4);
            std::memcpy(&m_dwSecond, static_cast<const char*>(pData) + 4, 4);
        }
        m_changed.notify_all();
    }
    // Until the download has let go (only the test's reference is left).
    bool WaitLetGo() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_nRef == 1; });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_nRef = 1;
    int m_nFinals = 0;
    int32_t m_nState = -1;
    uint32_t m_dwFirst = 0;
    uint32_t m_dwSecond = 0;
};

std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    {
        // Started: the outcome comes (the release waits for a worker).
        std::unique_lock<std::mutex> lock(callback.m_mutex);
        if (nResult == 1 || mode == Mode::kBlocking) {
            callback.m_changed.wait_for(lock, std::chrono::seconds(30),
                                        [&] { return callback.m_nFinals > 0; });
        }
    }
    const KZDownloadHttp::WINHTTP_ASYNC_RESULT record = pDownload->GetErrorCode();
    pDownload->Release();
    const bool bLetGo = callback.WaitLetGo();
    const long nCount = kztest::alloc::Disarm();

    EXPECT_TRUE(bLetGo) << "allocation " << n;
    std::lock_guard<std::mutex> lock(callback.m_mutex);
    if (n == 0) {
        EXPECT_EQ(1, nResult);
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FINISHED, callback.m_nState);
    }
    if (nResult == 0 && mode != Mode::kBlocking) {
        // Refused at once: nothing is reported. An asynchronous download
        // records the step that ran short (a worker that did not start has
        // no step of its own).
        EXPECT_EQ(0, callback.m_nFinals) << "allocation " << n;
        if (mode == Mode::kAsync) {
            EXPECT_EQ(kNoMemory, record.dwError)
                << "allocation " << n << ", step " << record.dwResult;
        }
        return nCount;
    }
    EXPECT_EQ(1, callback.m_nFinals) << "allocation " << n;
    if (callback.m_nState == KZ_HTTP::DOWNLOAD_FINISHED) {
        EXPECT_TRUE(mode != Mode::kBlocking || nResult == 1) << "allocation " << n;
        EXPECT_TRUE(FileText(target) == expected) << "allocation " << n;
    } else {
        EXPECT_EQ(KZ_HTTP::DOWNLOAD_FAILED, callback.m_nState) << "allocation " << n;
        EXPECT_EQ(kNoMemory, callback.m_dwSecond)
            << "allocation " << n << ", step or stage " << callback.m_dwFirst;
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
                       dir.Path() / "small.txt", FileText(nginx.FilePath("small.txt")));
}

INSTANTIATE_TEST_SUITE_P(Mode, DownloadAllocNginx, ::testing::Values(Mode::kAsync, Mode::kWorker),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(kztest::ModeName(info.param));
                         });

}  // namespace
