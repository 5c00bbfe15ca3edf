// httpClient_impl: the streamed exchange. The body goes to the sink piece by
// piece as CHANNEL_EVENT_DATA events; an empty piece marks its end. The
// decoded stream (URL_OPTION_STREAM_DECODED) first reports the head and
// inflates a compressed body on the way.
//
// _Request and _ReadResponseEx run on the caller's thread. ReadResponseHeaderEx
// and HttpReadCompleteEventCallback also serve the asynchronous exchange
// (http_client_async.cpp), where they run on WinHTTP's callback threads.
#include <algorithm>
#include <cstring>

#include "foundation/log_idiom.h"
#include "foundation/no_throw.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"
#include "serialization/message_layout.h"
#include "serialization/text_convert.h"
#include "transport/http_client_impl.h"
#include "transport/inflate_stream.h"

namespace KZ_HTTP {

bool httpClient_impl::WriteErrorRecord(IOBuffer* pBuffer, DWORD dwStage, DWORD dwCode) {
    unsigned char abRecord[8];
    for (int b = 0; b < 4; ++b) {
        abRecord[b] = (unsigned char)(dwStage >> (8 * b));
        abRecord[4 + b] = (unsigned char)(dwCode >> (8 * b));
    }
    return pBuffer->Write(abRecord, sizeof(abRecord)) != nullptr;
}

bool httpClient_impl::Request(IOBuffer* pRequest, IChannelSink* pSink) {
    return _Request(pSink, pRequest);
}

int httpClient_impl::ReadResponseHeaderEx() {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::ReadResponseHeaderEx");
    m_strReadHeaders.clear();
    if (!GetRawHeaders(m_strReadHeaders)) {
        DWORD dwError = GetLastError();
        KZ_LOG_PROCESS_ERROR_TEXT("bResult");
        m_dwErrorStage = TRANSPORT_STAGE_QUERY_HEADERS;
        m_dwErrorCode = dwError;
        return 0;
    }
    if (KZ_PROCESS_FAILED(!m_strReadHeaders.empty())) return 1;

    m_nResponseCode = GetStatusCode();
    if (!m_bStreamBody) return 1;

    ReadBodyFraming();
    if (m_eBodyFraming != BODY_FRAMING_CLOSE || m_contentRange.ullTotal != 0 ||
        m_bStreamUntilClose) {
        return 1;
    }

    // A streamed body that only the connection's close would end, with no
    // size stated at all, is abandoned unless the creator asked for it
    // (URL_OPTION_STREAM_UNTIL_CLOSE): its end cannot be told from a cut. The
    // blocking loop then fails its next read on the closed handle (stage 3,
    // 660); nothing reads on in the asynchronous exchange, so the same record
    // is set here for OnCallback to report.
    if (m_dwOpenFlags == WINHTTP_FLAG_ASYNC) {
        m_dwErrorStage = TRANSPORT_STAGE_READ_DATA;
        m_dwErrorCode = TRANSPORT_CODE_REQUEST_CLOSED;
    }
    CloseRequest();
    return 1;
}

void httpClient_impl::ReadBodyFraming() {
    // RFC 9112 section 6.3: a Transfer-Encoding frames the body whatever the
    // Content-Length says (the platform ignores the length then); a last
    // coding other than chunked leaves the close as the only end.
    std::u16string strCoding;
    const bool bCoded = GetTransferEncoding(strCoding);
    uint64_t ullLength = 0;
    const bool bLength = GetContentLength(ullLength) && !bCoded;
    m_contentRange = GetContentRange();
    m_ullContentLength = bLength ? ullLength : 0;
    if (bCoded) {
        m_eBodyFraming = EndsWithChunked(ToUtf8(strCoding)) ? BODY_FRAMING_CHUNKED
                                                            : BODY_FRAMING_CLOSE;
    } else if (bLength) {
        m_eBodyFraming = BODY_FRAMING_LENGTH;
    } else if (m_contentRange.eState == CONTENT_RANGE_BYTES) {
        m_eBodyFraming = BODY_FRAMING_RANGE;
    } else {
        m_eBodyFraming = BODY_FRAMING_CLOSE;
    }
    m_dwContentLength = SaturatedSize32(m_ullContentLength);
    m_dwContentRangeTotal = SaturatedSize32(m_contentRange.ullTotal);
    m_bBodiless = AnswerHasNoBody(m_nVerb, m_nResponseCode);
    m_ullStreamed = 0;
}

bool httpClient_impl::StreamedBodyComplete() const {
    // Longer is left to the sink, which takes the stated size only. A
    // shorter length-framed body is the platform's to fail; it is checked
    // here too, for a WinHTTP that ends such a body as if it were whole
    // (Wine's reads a length past 2 GiB as 2^31 - 1).
    switch (m_eBodyFraming) {
        case BODY_FRAMING_LENGTH: return m_bBodiless || m_ullStreamed >= m_ullContentLength;
        case BODY_FRAMING_RANGE:
            return m_bBodiless || m_ullStreamed > m_contentRange.ullLast - m_contentRange.ullFirst;
        case BODY_FRAMING_CHUNKED:
            // Whole chunks, but a Content-Range names how many bytes they carry.
            return m_bBodiless || m_contentRange.eState != CONTENT_RANGE_BYTES ||
                   m_ullStreamed > m_contentRange.ullLast - m_contentRange.ullFirst;
        default: return true;
    }
}

int httpClient_impl::HttpReadCompleteEventCallback(DWORD dwLength, CHANNEL_EVENT eEvent) {
    m_ullStreamed += dwLength;
    return DeliverPiece(reinterpret_cast<const char*>(m_pReadBuffer), dwLength, eEvent);
}

httpClient_impl::PiecesOutcome httpClient_impl::DeliverRead(DWORD dwRead) {
    for (DWORD dwDone = 0; dwDone < dwRead;) {
        const DWORD dwPiece = std::min(dwRead - dwDone, m_dwReadBufferSize);
        m_ullStreamed += dwPiece;
        const int nDelivered = DeliverPiece(reinterpret_cast<const char*>(m_pReadBuffer) + dwDone,
                                            dwPiece, CHANNEL_EVENT_DATA);
        dwDone += dwPiece;
        if (m_bStop.load()) {
            HttpReadCompleteEventCallback(0, CHANNEL_EVENT_STOPPED);
            return PIECES_STOPPED;
        }
        if (!nDelivered) return PIECES_NOT_DELIVERED;
    }
    return PIECES_DELIVERED;
}

int httpClient_impl::DeliverPiece(const char* pData, DWORD dwLength, CHANNEL_EVENT eEvent) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::HttpReadCompleteEventCallback");
    LARGE_INTEGER liFrequency{};
    LARGE_INTEGER liStart{};
    LARGE_INTEGER liEnd{};
    QueryPerformanceFrequency(&liFrequency);
    QueryPerformanceCounter(&liStart);

    const auto event = ComRef<IOBuffer>::Adopt(CreateIOBuffer(0));  // the sink borrows it
    IOBuffer* pIOBuffer = event.Get();
    if (KZ_PROCESS_FAILED(pIOBuffer)) {
        m_dwErrorStage = TRANSPORT_STAGE_OUT_OF_MEMORY;
        m_dwErrorCode = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }

    ReadCompleteInfo info;
    std::memset(&info, 0, sizeof(info));
    info.dwReadSize = m_dwReadBufferSize;
    info.nStatusCode = m_nResponseCode;
    info.dwContentLength = m_dwContentLength;
    info.dwRangeTotal = m_dwContentRangeTotal;
    info.dwDataLength = dwLength;
    info.strData = pData;
    info.ullContentLength = m_ullContentLength;
    info.dwRange = m_contentRange.eState;
    info.dwFraming = m_eBodyFraming;
    info.ullRangeFirst = m_contentRange.ullFirst;
    info.ullRangeLast = m_contentRange.ullLast;
    info.ullRangeTotal = m_contentRange.ullTotal;

    QueryPerformanceCounter(&liEnd);
    info.dElapsed = liFrequency.QuadPart > 0 ? (double)(liEnd.QuadPart - liStart.QuadPart) *
                                                   1000.0 / (double)liFrequency.QuadPart
                                             : 0.0;

    // The record goes whole into the buffer; a short buffer (growth failed)
    // would make the sink read past its data, so it counts as no buffer.
    pIOBuffer->Assign(&info, sizeof(info));
    if (pIOBuffer->GetSize() != sizeof(info)) {
        KZ_LOG_PROCESS_ERROR_TEXT("pIOBuffer");
        m_dwErrorStage = TRANSPORT_STAGE_OUT_OF_MEMORY;
        m_dwErrorCode = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    // A decoded stream's sink stops the exchange by refusing an event.
    if (!SinkEvent(eEvent, pIOBuffer) && m_pSink && SinkMayRefuse()) m_bStop = true;
    return m_bSinkThrew ? 0 : 1;
}

bool httpClient_impl::QueryArrivedSize(DWORD* pdwSize) {
    // A blocking WinHttpReadData may wait until it has filled the whole size
    // asked for (Wine's does), so a server that sends a little and pauses
    // would hold back what has arrived until the receive time-out. Asking
    // for no more than is there keeps every piece moving as it comes. The
    // query waits for the first byte; at the end of the body it finds
    // nothing and the read that follows reports the end.
    DWORD dwAvailable = 0;
    if (!WinHttpQueryDataAvailable(m_hRequest, &dwAvailable)) return false;
    *pdwSize = dwAvailable == 0 || dwAvailable > kStreamReadSize ? kStreamReadSize : dwAvailable;
    return true;
}

int httpClient_impl::_ReadResponseEx() {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::_ReadResponseEx");
    for (;;) {
        // Every read lands at the start of the one read buffer.
        DWORD dwSize = 0;
        DWORD dwRead = 0;
        if (!QueryArrivedSize(&dwSize) ||
            !WinHttpReadData(m_hRequest, m_pReadBuffer, dwSize, &dwRead)) {
            DWORD dwError = GetLastError();
            m_dwErrorStage = TRANSPORT_STAGE_READ_DATA;
            m_dwErrorCode = dwError == ERROR_INVALID_HANDLE ? TRANSPORT_CODE_REQUEST_CLOSED
                                                            : dwError;
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            return 0;
        }

        if (dwRead == 0) {
            if (!StreamedBodyComplete()) {
                // Cut off before the end its Content-Length or Content-Range
                // names.
                m_dwErrorStage = TRANSPORT_STAGE_READ_DATA;
                m_dwErrorCode = ERROR_WINHTTP_CONNECTION_ERROR;
                KZ_LOG_PROCESS_ERROR_TEXT("false");
                return 0;
            }
            // The end marker is the sink's only sign that the body is complete:
            // losing it is a failed delivery like any other piece.
            if (HttpReadCompleteEventCallback(0, CHANNEL_EVENT_DATA)) return 1;
            KeepNotDelivered();
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            return 0;
        }

        const PiecesOutcome eOutcome = DeliverRead(dwRead);
        if (eOutcome == PIECES_STOPPED) return 1;
        if (eOutcome == PIECES_NOT_DELIVERED) {
            KeepNotDelivered();
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            return 0;
        }
    }
}

bool httpClient_impl::DeliverHead() {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::DeliverHead");
    const auto head = ComRef<IOBuffer>::Adopt(
        PackBodylessResponse(message_layout::kFlagBodyNotRead, m_nResponseCode, m_strReadHeaders));
    if (!head) {
        m_dwErrorStage = TRANSPORT_STAGE_OUT_OF_MEMORY;
        m_dwErrorCode = ERROR_NOT_ENOUGH_MEMORY;
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    if (m_pSink && !SinkEvent(CHANNEL_EVENT_HEAD, head.Get())) m_bStop = true;
    return !m_bSinkThrew;
}

int httpClient_impl::ReadDecodedResponse() {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::ReadDecodedResponse");
    if (!DeliverHead()) return 0;
    // The sink may have stopped at the head (a status it does not take).
    if (m_bStop.load()) {
        HttpReadCompleteEventCallback(0, CHANNEL_EVENT_STOPPED);
        return 1;
    }

    // A compressed body is inflated piece by piece and without bound: the
    // pieces go on as they come, so memory stays what it is.
    const CompressionKind eKind = _ResponseCompression(false);
    InflateStream inflate;
    bool bDelivered = true;
    if (eKind != COMPRESSION_NONE) {
        const InflateStream::Format eFormat = InflateFormatOf(eKind);
        if (!inflate.Begin(eFormat, UINT64_MAX, [this, &bDelivered](const char* p, uint32_t n) {
                bDelivered = DeliverPiece(p, n, CHANNEL_EVENT_DATA) != 0;
                return bDelivered && !m_bStop.load();
            })) {
            m_dwErrorStage = TRANSPORT_STAGE_OUT_OF_MEMORY;
            m_dwErrorCode = ERROR_NOT_ENOUGH_MEMORY;
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            return 0;
        }
    }

    for (;;) {
        DWORD dwSize = 0;
        DWORD dwRead = 0;
        if (!QueryArrivedSize(&dwSize) ||
            !WinHttpReadData(m_hRequest, m_pReadBuffer, dwSize, &dwRead)) {
            m_dwErrorStage = TRANSPORT_STAGE_READ_DATA;
            m_dwErrorCode = GetLastError();
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            return 0;
        }
        if (dwRead == 0) break;
        if (eKind == COMPRESSION_NONE) {
            const PiecesOutcome eOutcome = DeliverRead(dwRead);
            if (eOutcome == PIECES_STOPPED) return 1;
            bDelivered = eOutcome == PIECES_DELIVERED;
        } else {
            m_ullStreamed += dwRead;
            inflate.Feed(m_pReadBuffer, dwRead);
        }
        if (m_bStop.load()) {
            HttpReadCompleteEventCallback(0, CHANNEL_EVENT_STOPPED);
            return 1;
        }
        if (!bDelivered) {
            KeepNotDelivered();
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            return 0;
        }
        if (eKind != COMPRESSION_NONE && !inflate.Running() && !inflate.Ended()) break;
    }
    return EndDecodedBody(eKind, inflate);
}

int httpClient_impl::EndDecodedBody(CompressionKind eKind, InflateStream& inflate) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::ReadDecodedResponse");
    const bool bInflateFailed = eKind != COMPRESSION_NONE && !inflate.Running() && !inflate.Ended();
    if (!bInflateFailed && !StreamedBodyComplete()) {
        m_dwErrorStage = TRANSPORT_STAGE_READ_DATA;
        m_dwErrorCode = ERROR_WINHTTP_CONNECTION_ERROR;
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return 0;
    }
    if (eKind != COMPRESSION_NONE && !inflate.Finish()) {
        // Corrupt, or cut off before the end of its stream: as a buffered
        // response's body would fail.
        const bool bNoMemory = inflate.GetState() == InflateStream::STATE_NO_MEMORY;
        m_dwErrorStage = bNoMemory ? TRANSPORT_STAGE_OUT_OF_MEMORY
                                   : TRANSPORT_STAGE_BODY_UNDECODABLE;
        m_dwErrorCode = bNoMemory ? ERROR_NOT_ENOUGH_MEMORY : ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
        KZ_LOG_PROCESS_ERROR_TEXT("inflate.Finish()");
        return 0;
    }
    if (HttpReadCompleteEventCallback(0, CHANNEL_EVENT_DATA)) return 1;
    KeepNotDelivered();
    KZ_LOG_PROCESS_ERROR_TEXT("false");
    return 0;
}

bool httpClient_impl::StreamedExchange(IOBuffer* pRequest) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::_Request");
    if (!EnsureReadBuffer()) {
        m_dwErrorStage = TRANSPORT_STAGE_OUT_OF_MEMORY;
        m_dwErrorCode = ERROR_NOT_ENOUGH_MEMORY;
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    const ComRef<HttpSerilazation> serializer = _UnpackRequest(pRequest);  // the request's
    HttpSerilazation* phds = serializer.Get();
    if (!phds) {
        m_dwErrorStage = TRANSPORT_STAGE_UNPACK_REQUEST;
        m_dwErrorCode = GetLastError();
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    if (!phds->m_strURI.empty() && !_Retarget(phds->m_strURI)) {
        m_dwErrorStage = TRANSPORT_STAGE_RETARGET;
        m_dwErrorCode = GetLastError();
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    // SendRequest records its own stage.
    if (!_SendUnpacked(phds->m_strBody)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    if (!ReadResponseHeaderEx()) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    if (!(m_bStreamDecoded ? ReadDecodedResponse() : _ReadResponseEx())) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    return true;
}

bool httpClient_impl::_Request(IChannelSink* pSink, IOBuffer* pRequest) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::_Request");
    bool bResult = false;

    if (!pRequest) {
        // The sink is not taken: a failure event goes to the one held before.
        m_dwErrorStage = TRANSPORT_STAGE_NO_REQUEST;
        m_dwErrorCode = 0;
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }

    _TakeSink(pSink);
    // Memory short anywhere in the exchange fails it like any step (stage 4).
    bResult = NoThrow(
        false, [&] { return StreamedExchange(pRequest); }, [&] { KeepOutOfMemory(); });

Exit0:
    CloseAll();
    if (!bResult) {
        const auto event = ComRef<IOBuffer>::Adopt(CreateIOBuffer(0));
        if (event && WriteErrorRecord(event.Get(), m_dwErrorStage, m_dwErrorCode)) {
            SinkEvent(CHANNEL_EVENT_ERROR, event.Get());
        }
    }
    return bResult;
}

}  // namespace KZ_HTTP
