// bench_soak: long runs of the public API, sampling what a leak would grow.
//
//   bench_soak BASE_URL PAGE FILE DIR BLOCKING ASYNC DOWNLOADS EVERY DOWNLOAD_EVERY
//
// Three phases against BASE_URL (nginx): BLOCKING PostHttpRequest GETs of
// PAGE on one reused KZSmartHttp (standard header lines added every call,
// as the quick start does); ASYNC PostHttpAsync GETs of PAGE, 64 in flight;
// DOWNLOADS stop-and-resume downloads of FILE into DIR (KZDownloadHttp
// stopped past half way, then resumed by a new object; the result must
// equal FILE's bytes, which DIR/../ holds as the server's copy: pass its
// path as FILE_PATH in the environment). Every EVERY requests (every
// DOWNLOAD_EVERY downloads) with nothing in flight, the process's resident
// memory, open descriptors and threads are sampled and printed:
//
//   sample phase=blocking done=10000 rss_kib=... fds=... threads=...
//
// A phase is flat when its last sample is within 8 MiB (or 10 %) of its
// first in memory and within 2 of it in descriptors and threads. The last
// lines say so per phase; the exit status is 0 when every request
// succeeded and every phase stayed flat.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <kzhttp/download_http.h>
#include <kzhttp/smart_http.h>

#include "tests/common/process_stats.h"
#include "tests/common/recording_callback.h"

namespace {

using KZ_HTTP::KZDownloadHttp;
using KZ_HTTP::KZSmartHttp;

std::u16string Widen(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// ---- Samples -------------------------------------------------------------

struct Sample {
    long done = 0;
    long rssKib = 0;
    long fds = 0;
    long threads = 0;
};

class Phase {
public:
    explicit Phase(const char* pszName) : m_pszName(pszName) {}
    void Take(long done) {
        Sample s;
        s.done = done;
        s.rssKib = kztest::StatusField("VmRSS:");
        s.fds = (long)kztest::FdCount();
        s.threads = kztest::StatusField("Threads:");
        m_samples.push_back(s);
        std::printf("sample phase=%s done=%ld rss_kib=%ld fds=%ld threads=%ld\n", m_pszName, s.done,
                    s.rssKib, s.fds, s.threads);
        std::fflush(stdout);
    }
    void Fail() { ++m_nFailed; }
    // Prints the verdict line; true when flat and nothing failed.
    bool Verdict() const {
        if (m_samples.empty()) return m_nFailed == 0;
        const Sample& first = m_samples.front();
        const Sample& last = m_samples.back();
        const long rssSlack = std::max(8L * 1024, first.rssKib / 10);
        const bool bFlat = last.rssKib <= first.rssKib + rssSlack && last.fds <= first.fds + 2 &&
                           last.threads <= first.threads + 2;
        std::printf(
            "verdict phase=%s failed=%ld rss_kib=%ld->%ld fds=%ld->%ld threads=%ld->%ld %s\n",
            m_pszName, m_nFailed, first.rssKib, last.rssKib, first.fds, last.fds, first.threads,
            last.threads, bFlat ? "flat" : "GROWING");
        return bFlat && m_nFailed == 0;
    }

private:
    const char* m_pszName;
    std::vector<Sample> m_samples;
    long m_nFailed = 0;
};

// ---- Asynchronous requests -------------------------------------------------

// Counts failed outcomes and the requests that hold it (every request takes
// one reference and gives it back last), so the run can bound what is in
// flight and sample with nothing in flight.
class CountingCallBack final : public kztest::Watched<KZ_HTTP::IKZHttpCallBack> {
public:
    void OnCompleted(uint32_t, const char16_t*, const char16_t* pszBody, const char16_t*,
                     const char16_t*) override {
        if (!pszBody || !*pszBody) ++m_nFailed;
    }
    void OnFailed(uint32_t, const char16_t*, int32_t, const char16_t*) override { ++m_nFailed; }
    // Until fewer than n requests hold a reference.
    bool WaitInFlightBelow(int n, std::chrono::seconds bound) { return WaitHeldBelow(n, bound); }
    long TakeFailures() { return m_nFailed.exchange(0); }

private:
    std::atomic<long> m_nFailed{0};
};

constexpr int kInFlight = 64;
constexpr auto kBound = std::chrono::seconds(120);

void RunBlocking(const std::u16string& strUrl, long nCount, long nEvery, Phase& phase) {
    KZSmartHttp http;
    std::u16string strBody;
    for (long i = 1; i <= nCount; ++i) {
        strBody.clear();
        if (!http.PostHttpRequest(strUrl, &strBody, KZSmartHttp::KZE_HTTP_GET, 0, 1) ||
            strBody.empty())
            phase.Fail();
        if (i % nEvery == 0) phase.Take(i);
    }
}

bool RunAsync(const std::u16string& strUrl, long nCount, long nEvery, Phase& phase) {
    // The run's own; a run that gives up with requests in flight leaves it to them.
    std::unique_ptr<CountingCallBack> callback(new CountingCallBack);
    auto settle = [&](int n) {
        if (callback->WaitInFlightBelow(n, kBound)) return true;
        callback.release();
        return false;
    };
    for (long i = 1; i <= nCount; ++i) {
        if (!settle(kInFlight)) return false;
        KZSmartHttp http;
        if (!http.PostHttpAsync(strUrl, KZSmartHttp::KZE_HTTP_GET, callback.get(), 0, 0))
            phase.Fail();
        if (i % nEvery == 0) {
            // Sampled with nothing in flight.
            if (!settle(1)) return false;
            for (long n = callback->TakeFailures(); n > 0; --n) phase.Fail();
            phase.Take(i);
        }
    }
    if (!settle(1)) return false;
    for (long n = callback->TakeFailures(); n > 0; --n) phase.Fail();
    return true;
}

// ---- Stop-and-resume downloads -------------------------------------------

// Stops its download once more than `stopAfter` bytes are in the file.
class StoppingCallBack : public KZ_HTTP::KZHttpDownloadCallBackBase {
public:
    explicit StoppingCallBack(uint64_t stopAfter) : m_stopAfter(stopAfter) {}
    void OnDownloadStatus(int32_t nState, const char16_t*, const void* pData,
                          uint32_t dwSize) override {
        if (nState == KZ_HTTP::DOWNLOAD_PROGRESS &&
            dwSize == sizeof(KZ_HTTP::DownloadProgressInfo)) {
            KZ_HTTP::DownloadProgressInfo info;
            std::memcpy(&info, pData, sizeof info);
            m_received += info.dwReceived;
            if (m_pDownload && m_received > m_stopAfter) m_pDownload->Stop();
            return;
        }
        m_last = nState;
    }
    KZDownloadHttp* m_pDownload = nullptr;  // the download being run; set by the run
    int32_t m_last = -1;                    // the last state other than progress

private:
    const uint64_t m_stopAfter;
    uint64_t m_received = 0;
};

// One download of strUrl into strPath; the last state reported.
int32_t DownloadOnce(const std::u16string& strUrl, const std::u16string& strPath, bool bResume,
                     uint64_t stopAfter) {
    auto* callback = new StoppingCallBack(stopAfter);
    auto* download = new KZDownloadHttp(callback);
    callback->m_pDownload = download;
    download->DownLoadFile(strUrl.c_str(), KZDownloadHttp::KZE_HTTP_GET, strPath.c_str(), bResume,
                           false, false);
    callback->m_pDownload = nullptr;
    const int32_t last = callback->m_last;
    download->Release();
    callback->Release();
    return last;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void RunDownloads(const std::u16string& strUrl, const std::string& expected, const std::string& dir,
                  long nCount, long nEvery, Phase& phase) {
    const std::string path = dir + "/soak_download.bin";
    const std::u16string strPath = Widen(path);
    for (long i = 1; i <= nCount; ++i) {
        std::remove(path.c_str());
        const int32_t first = DownloadOnce(strUrl, strPath, false, expected.size() / 2);
        const int32_t second = DownloadOnce(strUrl, strPath, true, UINT64_MAX);
        if (first != KZ_HTTP::DOWNLOAD_STOPPED || second != KZ_HTTP::DOWNLOAD_FINISHED ||
            ReadAll(path) != expected) {
            std::fprintf(stderr, "bench_soak: download %ld: states %d then %d\n", i, first, second);
            phase.Fail();
        }
        if (i % nEvery == 0) phase.Take(i);
    }
    std::remove(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) {
        std::fprintf(
            stderr,
            "usage: %s BASE_URL PAGE FILE DIR BLOCKING ASYNC DOWNLOADS EVERY DOWNLOAD_EVERY\n",
            argv[0]);
        return 2;
    }
    const std::string base = argv[1];
    const long nBlocking = std::atol(argv[5]), nAsync = std::atol(argv[6]);
    const long nDownloads = std::atol(argv[7]), nEvery = std::max(1L, std::atol(argv[8]));
    const long nDownloadEvery = std::max(1L, std::atol(argv[9]));
    const char* pszFilePath = std::getenv("FILE_PATH");
    const std::string expected = pszFilePath ? ReadAll(pszFilePath) : std::string();
    if (nDownloads > 0 && expected.empty()) {
        std::fprintf(stderr, "bench_soak: FILE_PATH must name the served file's local copy\n");
        return 2;
    }
    const std::u16string strPage = Widen(base + "/" + argv[2]);
    const std::u16string strFile = Widen(base + "/" + argv[3]);

    Phase blocking("blocking"), async("async"), downloads("downloads");
    RunBlocking(strPage, nBlocking, nEvery, blocking);
    if (!RunAsync(strPage, nAsync, nEvery, async)) {
        std::fprintf(stderr, "bench_soak: asynchronous requests still in flight after %lld s\n",
                     (long long)kBound.count());
        return 1;
    }
    RunDownloads(strFile, expected, argv[4], nDownloads, nDownloadEvery, downloads);

    bool bOk = blocking.Verdict();
    bOk = async.Verdict() && bOk;
    bOk = downloads.Verdict() && bOk;
    std::printf("soak %s\n", bOk ? "flat" : "NOT FLAT");
    return bOk ? 0 : 1;
}
