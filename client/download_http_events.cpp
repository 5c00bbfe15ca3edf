// KZDownloadHttp::OnEvent: the transport's reports of a streamed exchange,
// turned into file writes and callback calls; the speed figure; the resume
// check. Runs on the download's thread (the caller's, the worker's or a
// transport callback thread); the events of one exchange never overlap.
#include <kzhttp/download_http.h>
#include <kzhttp/smart_http.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "client/object_lock.h"
#include "client/smart_http_internal.h"
#include "foundation/no_throw.h"
#include "platform/decimal.h"
#include "platform/win_kernel.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

// A 64-bit figure in a 32-bit field of the progress record: 0xFFFFFFFF when
// it does not fit.
uint32_t Saturated32(uint64_t ullValue) {
    return ullValue > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)ullValue;
}

}  // namespace

bool KZDownloadHttp::OnEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) {
    // The transport's callback, and so a boundary: memory running short
    // while a piece is handled means it cannot be kept, as a failed write.
    return NoThrow(
        false, [&] { return HandleEvent(eEvent, pBuffer); },
        [&] {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            if (!m_bFailed) _FailWrite();
        });
}

bool KZDownloadHttp::HandleEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) {
    LARGE_INTEGER liFrequency{};
    LARGE_INTEGER liEntry{};
    QueryPerformanceFrequency(&liFrequency);
    QueryPerformanceCounter(&liEntry);
    // The speed is measured from the first event of the download.
    if (m_liStartCounter <= 0) m_liStartCounter = liEntry.QuadPart;

    // The download ended with a DOWNLOAD_FAILED of the object's own (data
    // that could not be written, an answer it does not store); what the
    // transport still reports changes nothing.
    if (m_bFailed) return true;

    switch (eEvent) {
        case CHANNEL_EVENT_DATA: return _OnData(pBuffer, liFrequency.QuadPart, liEntry.QuadPart);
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
        default: return true;
    }
}

bool KZDownloadHttp::_OnData(IOBuffer* pBuffer, int64_t llFrequency, int64_t llEntry) {
    ReadCompleteInfo info;
    if (!pBuffer || pBuffer->GetSize() < sizeof(info)) return false;
    // The record sits 4 bytes into the buffer's block: copy it out aligned.
    std::memcpy(&info, pBuffer->GetData(), sizeof(info));

    if (m_bConcluded) return true;
    if (!m_bJudged) {
        m_bJudged = true;
        switch (JudgeResponse(info)) {
            case VERDICT_WRITE: break;
            case VERDICT_RESUME_CHECK: return ConcludeResume(info.dwDataLength == 0);
            case VERDICT_REFUSED: return false;
        }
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
    return WritePiece(info, llFrequency, llEntry);
}

KZDownloadHttp::Verdict KZDownloadHttp::JudgeResponse(const ReadCompleteInfo& info) {
    const uint32_t dwStatus = (uint32_t)info.nStatusCode;
    if (m_bResume) {
        // A 200 or a 416 means the server did not send the requested range:
        // the resume check decides, and nothing of the answer is written.
        if (dwStatus == 200 || dwStatus == 416) return VERDICT_RESUME_CHECK;
        if (dwStatus != 206) {
            Refuse(STEP_STATUS_NOT_STORED, dwStatus, true);
            return VERDICT_REFUSED;
        }
        const uint32_t dwReason = RangeMismatch(info);
        if (dwReason != 0) {
            Refuse(STEP_RANGE_NOT_CONTINUED, dwReason, true);
            return VERDICT_REFUSED;
        }
        m_ullLeftToWrite = info.ullRangeLast - info.ullRangeFirst + 1;
        return VERDICT_WRITE;  // the file is open for appending already
    }

    if (dwStatus != 200) {
        Refuse(STEP_STATUS_NOT_STORED, dwStatus, true);
        return VERDICT_REFUSED;
    }
    if (info.dwFraming == BODY_FRAMING_CLOSE && !m_bCloseDelimitedAllowed) {
        // Its end could not be told from a cut: the record the transport
        // gives a streamed response it abandons for want of a size.
        Refuse(TRANSPORT_STAGE_READ_DATA, TRANSPORT_CODE_REQUEST_CLOSED, false);
        return VERDICT_REFUSED;
    }
    // The answer is one that is written: only now is the target created or emptied.
    if (!m_File.Open(m_strTargetPath, false)) {
        _FailWrite();
        return VERDICT_REFUSED;
    }
    m_ullLeftToWrite = info.dwFraming == BODY_FRAMING_LENGTH ? info.ullContentLength : UINT64_MAX;
    return VERDICT_WRITE;
}

uint32_t KZDownloadHttp::RangeMismatch(const ReadCompleteInfo& info) const {
    // The request asked for "bytes=<file size>-": the answer must continue
    // the file from its last byte and run to the end of the whole.
    if (info.dwRange == CONTENT_RANGE_ABSENT) return RANGE_NO_CONTENT_RANGE;
    if (info.dwRange != CONTENT_RANGE_BYTES) return RANGE_MALFORMED;
    const uint64_t ullSize = info.ullRangeLast - info.ullRangeFirst + 1;
    if (info.dwFraming == BODY_FRAMING_LENGTH && info.ullContentLength != ullSize) {
        return RANGE_MALFORMED;
    }
    if (info.ullRangeFirst != m_ullResumeOffset) return RANGE_NOT_AT_FILE_SIZE;
    if (info.ullRangeTotal != 0 && info.ullRangeLast + 1 != info.ullRangeTotal) {
        return RANGE_ENDS_BEFORE_FILE_END;
    }
    return 0;
}

void KZDownloadHttp::Refuse(uint32_t dwResult, uint32_t dwError, bool bOwnStep) {
    WINHTTP_ASYNC_RESULT record = {dwResult, dwError};
    if (bOwnStep) {
        ObjectLock lock(m_Lock);  // GetErrorCode may run on another thread
        m_ErrorCode = record;
    }
    m_bFailed = true;
    m_File.Close();  // nothing was written: a resumed file stays as it was
    _StopClient();
    _Report(DOWNLOAD_FAILED, &record, sizeof(record));
}

bool KZDownloadHttp::ConcludeResume(bool bBodyEnded) {
    int bFinished = _IsDownloadFinish();
    m_File.Close();
    _StopClient();
    m_bConcluded = true;
    _Report(bFinished ? DOWNLOAD_FINISHED : DOWNLOAD_FAILED, nullptr, 0);
    // The stop comes from the transport after a piece of the answer; an
    // answer without a body has ended already, so the stop is told here.
    if (bBodyEnded) _Report(DOWNLOAD_STOPPED, nullptr, 0);
    return bFinished != 0;
}

bool KZDownloadHttp::WritePiece(const ReadCompleteInfo& info, int64_t llFrequency,
                                int64_t llEntry) {
    // Never more than the body's stated size in all (the Content-Length, or
    // the range's size).
    uint32_t dwToWrite = info.dwDataLength;
    if (m_ullLeftToWrite < dwToWrite) dwToWrite = (uint32_t)m_ullLeftToWrite;
    m_ullLeftToWrite -= dwToWrite;
    m_ullTotalReceived += info.dwDataLength;

    if (!m_File.Write(info.strData, dwToWrite)) {
        // A download that cannot keep its data ends here, as a failure.
        _FailWrite();
        return false;
    }
    m_ullFileSize += dwToWrite;

    DownloadProgressInfo64& progress64 = m_progress64;
    progress64.ullTotalSize = info.ullRangeTotal != 0 ? info.ullRangeTotal : info.ullContentLength;
    progress64.ullReceived = dwToWrite;
    if (m_bResume && !m_bResumeReported) {
        progress64.ullReceived += m_ullResumeOffset;
        m_bResumeReported = true;
    }
    progress64.ullFileSize = m_ullFileSize;

    if (m_bStop) {
        _StopClient();
        return true;
    }

    progress64.nSpeed = _Speed(info, llFrequency, llEntry);
    DownloadProgressInfo progress;
    progress.dwTotalSize = Saturated32(progress64.ullTotalSize);
    progress.dwReceived = Saturated32(progress64.ullReceived);
    progress.nSpeed = progress64.nSpeed;
    _Report(DOWNLOAD_PROGRESS, &progress, sizeof(progress));
    return true;
}

int32_t KZDownloadHttp::_Speed(const ReadCompleteInfo& info, int64_t llFrequency, int64_t llEntry) {
    LARGE_INTEGER liNow{};
    QueryPerformanceCounter(&liNow);
    if (llFrequency <= 0) return 0;
    const float fFrequency = (float)llFrequency;
    // Time since the first event, without the transport's preparation of
    // this piece and without the time spent here (mostly writing).
    const double dSinceStart = (double)(liNow.QuadPart - m_liStartCounter) * 1000.0 /
                               (double)fFrequency;
    const double dHere = (double)(liNow.QuadPart - llEntry) * 1000.0 / (double)fFrequency;
    const double dMilliseconds = dSinceStart - info.dElapsed - dHere;
    if (!(dMilliseconds > 0)) return 0;
    // Kept within range: a tiny interval must not wrap into a negative speed.
    const double dKiBPerSecond = (double)m_ullTotalReceived / (dMilliseconds / 1000.0) / 1024.0;
    if (!(dKiBPerSecond < (double)std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return (int32_t)dKiBPerSecond;
}

int KZDownloadHttp::_IsDownloadFinish() {
    // Memory short: the size cannot be checked, so not finished.
    return NoThrow(0, [&] { return CheckFileSize(); });
}

int KZDownloadHttp::CheckFileSize() {
    // A blocking HEAD request of its own; on the download's thread. It
    // waits as long as the download would and goes the same way.
    const KZRequestSettings settings = CopySettings();
    KZSmartHttp http;
    http.SetReceiveTimeOut(TimevalOfMilliseconds(settings.nReceiveTimeOutMs));
    http.SetSendTimeOut(TimevalOfMilliseconds(settings.nSendTimeOutMs));
    if (settings.nProxyAccess == URL_PROXY_NAMED) http.SetProxy(settings.strProxy);
    if (settings.nProxyAccess == URL_PROXY_NONE) http.SetNoProxy();
    KZSmartHttp::HeaderMap mapHeaders;
    mapHeaders[HTTP_HEADER_CONTENT_LENGTH] = u"";
    if (!http.PostHttpRequest(m_strUrl, mapHeaders, nullptr, KZSmartHttp::KZE_HTTP_HEAD, 0, 1)) {
        return 0;
    }
    const std::u16string& strLength = mapHeaders[HTTP_HEADER_CONTENT_LENGTH];
    if (strLength.empty()) return 0;
    // The extracted value keeps the blank after the colon; read as the
    // transport reads a length.
    uint64_t ullLength = 0;
    if (!kzplatform::ParseContentLength(strLength, ullLength)) return 0;
    return ullLength == m_ullResumeOffset ? 1 : 0;
}

}  // namespace KZ_HTTP
