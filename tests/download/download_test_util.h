// Helpers of the KZDownloadHttp tests: a recording callback and file helpers.
#pragma once

#include <kzhttp/download_http.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "serialization/text_convert.h"
#include "tests/common/files.h"
#include "tests/common/ref.h"

namespace kztest {

inline const char* StateName(int32_t nState) {
    switch (nState) {
        case KZ_HTTP::DOWNLOAD_FINISHED: return "FINISHED";
        case KZ_HTTP::DOWNLOAD_FAILED: return "FAILED";
        case KZ_HTTP::DOWNLOAD_STOPPED: return "STOPPED";
        case KZ_HTTP::DOWNLOAD_PROGRESS: return "PROGRESS";
        default: return "?";
    }
}

// One OnDownloadStatus call other than a progress report.
struct FinalEvent {
    int32_t nState;
    std::u16string strUrl;
    std::string strPayload;  // the bytes pData pointed at
    std::thread::id thread;
    size_t nProgressBefore;  // progress reports received before this event
};

// Records every call. Progress reports are kept (or only summed, for big
// downloads) apart from the other states. Any thread may call it.
class RecordingCallBack : public KZ_HTTP::KZHttpDownloadCallBackBase {
public:
    explicit RecordingCallBack(bool bKeepProgress = true) : m_bKeepProgress(bKeepProgress) {}

    // Runs inside OnDownloadStatus for each progress report (index from 0),
    // before it is recorded as seen by waiters.
    std::function<void(size_t, const KZ_HTTP::DownloadProgressInfo&)> onProgress;
    // Runs inside OnDownloadStatus for every other state, after it is recorded.
    std::function<void(int32_t)> onFinal;

    void OnDownloadStatus(int32_t nState, const char16_t* pszUrl, const void* pData,
                          uint32_t dwSize) override {
        if (nState == KZ_HTTP::DOWNLOAD_PROGRESS) {
            KZ_HTTP::DownloadProgressInfo info{};
            if (pData && dwSize == sizeof(info)) std::memcpy(&info, pData, sizeof(info));
            size_t nIndex;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                nIndex = m_nProgress++;
                if (dwSize != sizeof(info)) ++m_nBadProgress;
                m_ullReceived += info.dwReceived;
                if (nIndex == 0) m_first = info;
                m_last = info;
                if (info.nSpeed < 0) ++m_nNegativeSpeed;
                if (m_bKeepProgress) m_progress.push_back(info);
                m_progressThread = std::this_thread::get_id();
            }
            m_changed.notify_all();
            if (onProgress) onProgress(nIndex, info);
            return;
        }
        FinalEvent event;
        event.nState = nState;
        event.strUrl = pszUrl ? pszUrl : u"(null)";
        if (pData && dwSize) event.strPayload.assign(static_cast<const char*>(pData), dwSize);
        event.thread = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            event.nProgressBefore = m_nProgress;
            m_finals.push_back(event);
        }
        m_changed.notify_all();
        if (onFinal) onFinal(nState);
    }

    // Bounded waits.
    bool WaitForFinals(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_finals.size() >= n; });
    }
    bool WaitForProgress(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_nProgress >= n; });
    }

    std::vector<FinalEvent> Finals() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_finals;
    }
    std::vector<KZ_HTTP::DownloadProgressInfo> Progress() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progress;
    }
    size_t ProgressCount() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nProgress;
    }
    uint64_t ReceivedSum() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ullReceived;
    }
    KZ_HTTP::DownloadProgressInfo First() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_first;
    }
    KZ_HTTP::DownloadProgressInfo Last() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_last;
    }
    size_t NegativeSpeeds() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nNegativeSpeed;
    }
    size_t BadProgressSizes() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nBadProgress;
    }
    std::thread::id ProgressThread() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progressThread;
    }

    // "PROGRESS*n FINISHED ..." for failure messages.
    std::string Summary() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string s = "progress=" + std::to_string(m_nProgress) + " finals:";
        for (const FinalEvent& e : m_finals) {
            s += std::string(" ") + StateName(e.nState) + "(" +
                 std::to_string(e.strPayload.size()) + " bytes, after " +
                 std::to_string(e.nProgressBefore) + ")";
        }
        return s;
    }

private:
    const bool m_bKeepProgress;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<FinalEvent> m_finals;
    std::vector<KZ_HTTP::DownloadProgressInfo> m_progress;
    KZ_HTTP::DownloadProgressInfo m_first{};
    KZ_HTTP::DownloadProgressInfo m_last{};
    size_t m_nProgress = 0;
    size_t m_nNegativeSpeed = 0;
    size_t m_nBadProgress = 0;
    uint64_t m_ullReceived = 0;
    std::thread::id m_progressThread;
};

// The error record of a DOWNLOAD_FAILED payload.
struct ErrorRecord {
    uint32_t dwStage = 0;
    uint32_t dwCode = 0;
};
inline bool ParseErrorRecord(const std::string& strPayload, ErrorRecord& record) {
    if (strPayload.size() != 8) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strPayload.data());
    record.dwStage = p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
    record.dwCode = p[4] | (p[5] << 8) | (p[6] << 16) | ((uint32_t)p[7] << 24);
    return true;
}

inline std::u16string Wide(const std::string& strUtf8) { return KZ_HTTP::FromUtf8(strUtf8); }

// The size of a file, past 4 GiB too (mingw's std::filesystem::file_size
// stops at 2 GiB - 1 in a 32-bit process); -1 when it cannot be read.
inline int64_t FileSize64(const std::filesystem::path& path) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (int64_t)(((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow);
#else
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(path, error);
    return error ? -1 : (int64_t)size;
#endif
}

// Bytes that differ from one position to the next, so a shifted or
// repeated piece shows.
inline std::string PatternBody(size_t nSize) {
    std::string s(nSize, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < nSize; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = (char)(x & 0xFF);
    }
    return s;
}

// The three ways a download runs.
enum class Mode { kBlocking, kAsync, kWorker };

inline const char* ModeName(Mode mode) {
    switch (mode) {
        case Mode::kBlocking: return "blocking";
        case Mode::kAsync: return "async";
        case Mode::kWorker: return "worker";
    }
    return "?";
}

// Starts a GET download in the given mode; the result of the starting call.
inline int Start(KZ_HTTP::KZDownloadHttp* pDownload, Mode mode, const std::string& url,
                 const std::filesystem::path& path, bool bResume = false) {
    constexpr KZ_HTTP::KZDownloadHttp::KZE_HTTP_VERB GET = KZ_HTTP::KZDownloadHttp::KZE_HTTP_GET;
    const std::u16string strUrl = Wide(url);
    const std::u16string strPath = Wide(path.u8string());
    switch (mode) {
        case Mode::kBlocking:
            return pDownload->DownLoadFile(strUrl.c_str(), GET, strPath.c_str(), bResume, false,
                                           false);
        case Mode::kAsync:
            return pDownload->DownLoadFile(strUrl.c_str(), GET, strPath.c_str(), bResume, false,
                                           true);
        case Mode::kWorker:
            return pDownload->DownLoadFileEx(strUrl.c_str(), GET, strPath.c_str(), bResume, false);
    }
    return -1;
}

}  // namespace kztest
