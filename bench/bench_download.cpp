// api_download: one blocking KZDownloadHttp download of a URL into a file,
// the application's way (a callback that only counts), timed on the wall
// clock, with the process's peak resident set.
//
//   bench_download URL PATH [--runs N] [--resume]
//   bench_download URL PATH --parallel K
//       K asynchronous downloads of URL at once, into PATH.1 ... PATH.K (the
//       transport's own threads carry them); waits for every final state,
//       checks every file's size and prints
//       api_parallel_download downloads=K bytes=B seconds=S mib_per_s=R ok=1
//
// Prints one line per run and a summary line:
//   api_download run=1 bytes=1073741824 seconds=1.234 mib_per_s=829.9 result=FINISHED
//   api_download best_seconds=1.234 median_seconds=1.250 peak_rss_kib=9876
// Exit status 0 when every run finished with the whole file, 1 otherwise.
#include <kzhttp/download_http.h>
#include <kzhttp/log.h>

#include "examples/utf8.h"
#include "tests/common/process_stats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Counts bytes and keeps the last final state; called on the caller's thread.
class CountingCallBack : public KZ_HTTP::KZHttpDownloadCallBackBase {
public:
    void OnDownloadStatus(int32_t nState, const char16_t* /*pszUrl*/, const void* pData,
                          uint32_t dwSize) override {
        if (nState == KZ_HTTP::DOWNLOAD_PROGRESS) {
            KZ_HTTP::DownloadProgressInfo info;
            if (dwSize == sizeof(info)) {
                std::memcpy(&info, pData, sizeof(info));
                m_ullReceived += info.dwReceived;
            }
            return;
        }
        m_nFinal = nState;
    }
    uint64_t m_ullReceived = 0;
    int32_t m_nFinal = -1;
};

// Final states of several asynchronous downloads; each download's callback
// runs on a transport thread and holds a reference on this object.
class ParallelCallBack : public KZ_HTTP::KZHttpDownloadCallBackBase {
public:
    void OnDownloadStatus(int32_t nState, const char16_t*, const void*, uint32_t) override {
        if (nState == KZ_HTTP::DOWNLOAD_PROGRESS) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_nFinal;
        if (nState == KZ_HTTP::DOWNLOAD_FINISHED) ++m_nFinished;
        m_cv.notify_all();
    }
    // Until n final states have come; false after the bound.
    bool Wait(int n, std::chrono::seconds bound) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, bound, [&] { return m_nFinal >= n; });
    }
    int Finished() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nFinished;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_nFinal = 0;
    int m_nFinished = 0;
};

int RunParallel(const std::u16string& strUrl, const std::string& strPath, int nDownloads) {
    ParallelCallBack* pCallBack = new ParallelCallBack;  // count 1, ours
    const auto start = std::chrono::steady_clock::now();
    int nStarted = 0;
    for (int i = 1; i <= nDownloads; ++i) {
        const std::string strFile = strPath + "." + std::to_string(i);
        std::error_code ec;
        std::filesystem::remove(strFile, ec);
        KZ_HTTP::KZDownloadHttp* pDownload = new KZ_HTTP::KZDownloadHttp(pCallBack);
        nStarted += pDownload->DownLoadFile(strUrl.c_str(), KZ_HTTP::KZDownloadHttp::KZE_HTTP_GET,
                                            ToUtf16(strFile).c_str(), false, false, true);
        pDownload->Release();  // the transport holds the download until it has ended
    }
    const bool bEnded = pCallBack->Wait(nStarted, std::chrono::seconds(600));
    const double dSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!bEnded) {
        std::fprintf(stderr, "bench_download: downloads still running after 600 s\n");
        std::_Exit(2);  // the callback must outlive every download
    }
    uint64_t ullBytes = 0;
    uint64_t ullFirst = 0;
    bool bSizes = true;
    for (int i = 1; i <= nDownloads; ++i) {
        std::error_code ec;
        const uint64_t ullSize = std::filesystem::file_size(strPath + "." + std::to_string(i), ec);
        if (i == 1) ullFirst = ullSize;
        bSizes = bSizes && !ec && ullSize == ullFirst && ullSize > 0;
        ullBytes += ec ? 0 : ullSize;
    }
    const bool bOk = nStarted == nDownloads && pCallBack->Finished() == nDownloads && bSizes;
    pCallBack->Release();
    std::printf("api_parallel_download downloads=%d bytes=%llu seconds=%.3f mib_per_s=%.1f ok=%d\n",
                nDownloads, (unsigned long long)ullBytes, dSeconds,
                (double)ullBytes / (1024.0 * 1024.0) / dSeconds, bOk ? 1 : 0);
    return bOk ? 0 : 1;
}


const char* StateName(int32_t nState) {
    switch (nState) {
        case KZ_HTTP::DOWNLOAD_FINISHED: return "FINISHED";
        case KZ_HTTP::DOWNLOAD_FAILED: return "FAILED";
        case KZ_HTTP::DOWNLOAD_STOPPED: return "STOPPED";
        default: return "NONE";
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s URL PATH [--runs N] [--resume] | URL PATH --parallel K\n",
                     argv[0]);
        return 2;
    }
    const std::u16string strUrl = ToUtf16(argv[1]);
    const std::string strPath = argv[2];
    int nRuns = 1;
    int nParallel = 0;
    bool bResume = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            nRuns = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--parallel") == 0 && i + 1 < argc) {
            nParallel = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--resume") == 0) {
            bResume = true;
        } else {
            std::fprintf(stderr, "bench_download: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    // Errors to stderr, so that stdout holds only the result lines.
    LOG_CONFIG config{};
    config.nFlags = LOG_TO_STDERR;
    LogInit(&config);
    LogSetPriorityMask(LOG_LEVEL_ERROR);
    if (nParallel > 0) return RunParallel(strUrl, strPath, nParallel);

    std::vector<double> seconds;
    bool bAllOk = true;
    for (int nRun = 1; nRun <= nRuns; ++nRun) {
        if (!bResume) {
            std::error_code ec;
            std::filesystem::remove(strPath, ec);
        }
        CountingCallBack* pCallBack = new CountingCallBack;
        KZ_HTTP::KZDownloadHttp* pDownload = new KZ_HTTP::KZDownloadHttp(pCallBack);
        const auto start = std::chrono::steady_clock::now();
        int nResult = pDownload->DownLoadFile(strUrl.c_str(), KZ_HTTP::KZDownloadHttp::KZE_HTTP_GET,
                                              ToUtf16(strPath).c_str(), bResume, false, false);
        const double dSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        pDownload->Release();

        std::error_code ec;
        const uint64_t ullSize = std::filesystem::file_size(strPath, ec);
        const bool bOk = nResult == 1 && pCallBack->m_nFinal == KZ_HTTP::DOWNLOAD_FINISHED && !ec &&
                         ullSize == pCallBack->m_ullReceived;
        bAllOk = bAllOk && bOk;
        std::printf("api_download run=%d bytes=%llu seconds=%.3f mib_per_s=%.1f result=%s\n", nRun,
                    (unsigned long long)ullSize, dSeconds,
                    (double)ullSize / (1024.0 * 1024.0) / dSeconds, StateName(pCallBack->m_nFinal));
        pCallBack->Release();
        seconds.push_back(dSeconds);
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("api_download best_seconds=%.3f median_seconds=%.3f peak_rss_kib=%ld\n", seconds[0],
                seconds[seconds.size() / 2], kztest::PeakRssKib());
    return bAllOk ? 0 : 1;
}
