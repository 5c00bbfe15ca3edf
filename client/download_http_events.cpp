// KZDownloadHttp::OnEvent: the transport's reports of a streamed exchange,
// turned into file writes and callback calls; the speed figure; the resume
// check. Runs on the download's thread (the caller's, the worker's or a
// transport callback thread); the events of one exchange never overlap.
#include <kzhttp/download_http.h>
#include <kzhttp/smart_http.h>

#include <cstring>
#include <limits>

#include "platform/win_kernel.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

bool KZDownloadHttp::OnEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) {
    LARGE_INTEGER liFrequency{};
    LARGE_INTEGER liEntry{};
    QueryPerformanceFrequency(&liFrequency);
    QueryPerformanceCounter(&liEntry);
    // The speed is measured from the first event of the download.
    if (m_liStartCounter <= 0) m_liStartCounter = liEntry.QuadPart;

    // The download ended with DOWNLOAD_FAILED when its data could not be
    // written; what the transport still reports changes nothing.
    if (m_bWriteFailed) return true;

    switch (eEvent) {
        case CHANNEL_EVENT_DATA:
            return _OnData(pBuffer, liFrequency.QuadPart, liEntry.QuadPart);
        case CHANNEL_EVENT_ERROR:
        case CHANNEL_EVENT_RESERVED:
            // Passes the transport's 8-byte error record on.
            m_File.Close();
            if (pBuffer) {
                _Report(DOWNLOAD_FAILED, pBuffer->GetData(), pBuffer->GetSize());
            } else {
                _Report(DOWNLOAD_FAILED, nullptr, 0);
            }
            return true;
        case CHANNEL_EVENT_STOPPED:
            if (!m_File.Close()) {
                _FailWrite();
                return false;
            }
            _Report(DOWNLOAD_STOPPED, nullptr, 0);
            return true;
        default:
            return true;
    }
}

bool KZDownloadHttp::_OnData(IOBuffer* pBuffer, int64_t llFrequency, int64_t llEntry) {
    ReadCompleteInfo info;
    if (!pBuffer || pBuffer->GetSize() < sizeof(info)) return false;
    // The record sits 4 bytes into the buffer's block: copy it out aligned.
    std::memcpy(&info, pBuffer->GetData(), sizeof(info));

    if (m_bConcluded) return true;

    // A resumed download needs a partial answer; anything else means the
    // server did not send the range, and nothing of it may be written.
    if (m_bResume && (info.nStatusCode != 206 || info.dwRangeTotal == 0)) {
        int bFinished = _IsDownloadFinish();
        m_File.Close();
        _StopClient();
        m_bConcluded = true;
        _Report(bFinished ? DOWNLOAD_FINISHED : DOWNLOAD_FAILED, nullptr, 0);
        return bFinished != 0;
    }

    if (info.dwDataLength == 0) {
        // The last gathered bytes reach the file here; only then is it finished.
        if (!m_File.Close()) {
            _FailWrite();
            return false;
        }
        _Report(DOWNLOAD_FINISHED, nullptr, 0);
        return true;
    }

    // Never more than the Content-Length in all, when the response states one.
    uint32_t dwToWrite = info.dwDataLength;
    if (info.dwContentLength != 0) {
        uint32_t dwLeft = info.dwContentLength > m_dwTotalReceived
                              ? info.dwContentLength - m_dwTotalReceived
                              : 0;
        if (dwToWrite > dwLeft) dwToWrite = dwLeft;
    }
    m_dwTotalReceived += info.dwDataLength;

    if (!m_File.Write(info.strData, dwToWrite)) {
        // A download that cannot keep its data ends here, as a failure.
        _FailWrite();
        return false;
    }

    DownloadProgressInfo progress;
    progress.dwTotalSize = info.dwRangeTotal != 0 ? info.dwRangeTotal : info.dwContentLength;
    progress.dwReceived = dwToWrite;
    if (m_bResume && !m_bResumeReported) {
        progress.dwReceived += m_dwResumeOffset;
        m_bResumeReported = true;
    }

    if (m_bStop) {
        _StopClient();
        return true;
    }

    progress.nSpeed = _Speed(info, llFrequency, llEntry);
    _Report(DOWNLOAD_PROGRESS, &progress, sizeof(progress));
    return true;
}

int32_t KZDownloadHttp::_Speed(const ReadCompleteInfo& info, int64_t llFrequency,
                               int64_t llEntry) {
    LARGE_INTEGER liNow{};
    QueryPerformanceCounter(&liNow);
    if (llFrequency <= 0) return 0;
    const float fFrequency = (float)llFrequency;
    // Time since the first event, without the transport's preparation of
    // this piece and without the time spent here (mostly writing).
    const double dSinceStart = (double)(liNow.QuadPart - m_liStartCounter) * 1000.0 / fFrequency;
    const double dHere = (double)(liNow.QuadPart - llEntry) * 1000.0 / fFrequency;
    const double dMilliseconds = dSinceStart - info.dElapsed - dHere;
    if (!(dMilliseconds > 0)) return 0;
    // Kept within range: a tiny interval must not wrap into a negative speed.
    const double dKiBPerSecond = (double)m_dwTotalReceived / (dMilliseconds / 1000.0) / 1024.0;
    if (!(dKiBPerSecond < (double)std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return (int32_t)dKiBPerSecond;
}

int KZDownloadHttp::_IsDownloadFinish() {
    // A blocking HEAD request of its own; on the download's thread.
    KZSmartHttp http;
    KZSmartHttp::HeaderMap mapHeaders;
    mapHeaders[HTTP_HEADER_CONTENT_LENGTH] = u"";
    if (!http.PostHttpRequest(m_strUrl, mapHeaders, nullptr, KZSmartHttp::KZE_HTTP_HEAD, 0, 1)) {
        return 0;
    }
    const std::u16string& strLength = mapHeaders[HTTP_HEADER_CONTENT_LENGTH];
    if (strLength.empty()) return 0;
    // Decimal, after any blanks (the extracted value may keep the one after the colon).
    uint64_t ullLength = 0;
    size_t i = 0;
    while (i < strLength.size() && (strLength[i] == u' ' || strLength[i] == u'\t')) ++i;
    for (; i < strLength.size() && strLength[i] >= u'0' && strLength[i] <= u'9'; ++i) {
        ullLength = ullLength * 10 + (uint64_t)(strLength[i] - u'0');
    }
    return (uint32_t)(ullLength & 0xFFFFFFFF) == m_dwResumeOffset ? 1 : 0;
}

}  // namespace KZ_HTTP
