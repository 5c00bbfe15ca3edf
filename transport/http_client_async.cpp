// httpClient_impl: the asynchronous exchange. _Send runs on the caller's
// thread and returns once WinHTTP has the request; every later step runs in
// HttpCallback on WinHTTP's callback threads, one step at a time per request.
//
// References: SendRequest takes one on the client before sending; OnCallback,
// run when the request handle has closed, gives it back (_SendRequest does,
// when WinHTTP refuses the send at once and no callback will ever come). The sink
// is held from _Send, which takes it first, until OnCallback's Disconnect.
//
// The closing of the request handle may run OnCallback at once, on another
// callback thread, and that may destroy the client. Each callback step
// therefore holds a reference of its own, and no step reads or writes the
// client's state once it has closed the handle.
//
// OnCallback reports a failure of its own as CHANNEL_EVENT_ERROR, with code 0,
// so that the sink always hears the end of a non-streaming exchange: a
// response without raw headers (TRANSPORT_STAGE_NO_RAW_HEADERS), without a
// readable status (TRANSPORT_STAGE_NO_STATUS_CODE), no serializer over the
// report (TRANSPORT_STAGE_NO_SERIALIZER), or its packing failed
// (TRANSPORT_STAGE_SERIALIZE). A gathered body that is refused (beyond the
// maximum, TRANSPORT_STAGE_BODY_TOO_LARGE, or TRANSPORT_STAGE_BODY_UNDECODABLE)
// stops the reads at once and still reaches the sink through OnReceived, as
// a response without a body (flag '0'); the stage stays in the error record.
#include <cstring>

#include "foundation/log_idiom.h"
#include "foundation/no_throw.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"
#include "serialization/message_layout.h"
#include "transport/http_client_impl.h"

namespace KZ_HTTP {

namespace {

// Records a failure and closes the request handle. Last touch of the client
// by the calling step (its own reference keeps the object alive).
void FailAndClose(httpClient_impl* pClient, DWORD dwStage, DWORD dwCode) {
    pClient->m_dwErrorStage = dwStage;
    pClient->m_dwErrorCode = dwCode;
    pClient->CloseRequest();
}

// Starts the next read; a read that WinHTTP refuses at once gets no
// completion, so the exchange ends here with TRANSPORT_STAGE_READ_DATA (or
// the body's own stage, when no room could be made for the read).
void ReadNext(httpClient_impl* pClient) {
    if (pClient->ReadResponseBody()) return;
    if (pClient->m_dwErrorStage != 0) {
        pClient->CloseRequest();
    } else {
        FailAndClose(pClient, TRANSPORT_STAGE_READ_DATA, GetLastError());
    }
}

// Hands the gathered response to the sink: the body's own buffer when the
// body was gathered (handed over, never copied), else a response without a
// body packed afresh. bWithBody false: the body was refused, so the response
// goes without it (flag '0'). Returns 0 on success, else the stage of the
// failure.
DWORD ReportResponse(httpClient_impl* pClient, bool bWithBody) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::OnCallback");
    if (pClient->m_strReadHeaders.empty()) {
        KZ_LOG_PROCESS_ERROR_TEXT("!m_strReadHeaders.empty()");
        return TRANSPORT_STAGE_NO_RAW_HEADERS;
    }
    if (pClient->m_nResponseCode == 0) {
        KZ_LOG_PROCESS_ERROR_TEXT("m_nResponseCode != 0");
        return TRANSPORT_STAGE_NO_STATUS_CODE;
    }

    ComRef<IOBuffer> report;  // the response, released once the sink has seen it
    if (pClient->m_body.Begun()) {
        report = ComRef<IOBuffer>::Adopt(pClient->m_body.TakeResponse(
            bWithBody ? pClient->m_cResult : message_layout::kFlagBodyNotRead, bWithBody));
    } else {
        report = ComRef<IOBuffer>::Adopt(CreateIOBuffer(0));
        if (KZ_PROCESS_FAILED(report.Get())) return TRANSPORT_STAGE_SERIALIZE;
        // The factory makes HttpSerilazation objects.
        const auto serializer = ComRef<HttpSerilazation>::Adopt(static_cast<HttpSerilazation*>(
            GetSerializaionFactory()->CreateSerialization(report.Get())));
        if (KZ_PROCESS_FAILED(serializer.Get())) return TRANSPORT_STAGE_NO_SERIALIZER;
        if (!serializer->PackResponse(bWithBody ? pClient->m_cResult
                                                : message_layout::kFlagBodyNotRead,
                                      pClient->m_nResponseCode, pClient->m_strReadHeaders)) {
            report.Reset();
        }
    }
    IOBuffer* pReport = report.Get();
    if (!pReport) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return TRANSPORT_STAGE_SERIALIZE;
    }

    std::string strUrl;
    if (LogWouldRecord(LOG_LEVEL_RESR3)) strUrl = pClient->_TraceUrl();
    KZ_TRACE_MESSAGE(LOG_LEVEL_RESR3, "OnCallback serialize response succeed.url=" + strUrl);
    pClient->SinkReceived(pReport);
    KZ_TRACE_MESSAGE(LOG_LEVEL_RESR3, "OnCallback OnReceived callback.url=" + strUrl);
    return 0;
}

// The error record to the sink as CHANNEL_EVENT_ERROR.
void ReportError(httpClient_impl* pClient) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::OnCallback");
    const auto event = ComRef<IOBuffer>::Adopt(CreateIOBuffer(0));
    IOBuffer* lpIOBuffer = event.Get();
    if (KZ_PROCESS_FAILED(lpIOBuffer)) return;
    bool bWritten = httpClient_impl::WriteErrorRecord(lpIOBuffer, pClient->m_dwErrorStage,
                                                      pClient->m_dwErrorCode);
    if (bWritten && pClient->m_bRefusedBodyAsError) {
        // The status of the response whose body was refused (0: none came).
        unsigned char abStatus[4];
        message_layout::PutInt32(abStatus, pClient->m_nResponseCode);
        bWritten = lpIOBuffer->Write(abStatus, sizeof(abStatus)) != nullptr;
    }
    if (bWritten) pClient->SinkEvent(CHANNEL_EVENT_ERROR, lpIOBuffer);
}

}  // namespace

bool httpClient_impl::Send(IOBuffer* pRequest, IChannelSink* pSink) {
    return _Send(pSink, pRequest);
}

bool httpClient_impl::Send(IOBuffer* pRequest) { return _Send(nullptr, pRequest); }

bool httpClient_impl::_Send(IChannelSink* pSink, IOBuffer* pRequest) {
    if (!pRequest || m_dwOpenFlags == 0) return false;

    _TakeSink(pSink);
    // Memory short before the send fails it (stage 4); nothing is sent then.
    return NoThrow(
        false, [&] { return SendExchange(pRequest); }, [&] { KeepOutOfMemory(); });
}

bool httpClient_impl::SendExchange(IOBuffer* pRequest) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::_Send");
    std::string strUrl;
    // The request's serializer, given back when the send has been made.
    const ComRef<HttpSerilazation> serializer = _UnpackRequest(pRequest);
    HttpSerilazation* phs = serializer.Get();
    if (KZ_PROCESS_FAILED(phs)) {
        KeepOutOfMemory();  // the factory fails only for memory
        return false;
    }
    if (!phs->m_strURI.empty() && !_Retarget(phs->m_strURI)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }

    if (LogWouldRecord(LOG_LEVEL_RESR3)) strUrl = _TraceUrl();
    KZ_TRACE_NUMBER(LOG_LEVEL_RESR3, "Deserializ_GetRequestBody.url=" + strUrl + "; size",
                    phs->m_strBody.size());

    // From the moment WinHTTP accepts the send, callbacks may run on other
    // threads; the caller's reference keeps the client alive here, and the
    // text logged below was composed before the send (a trace never throws).
    if (!_SendUnpacked(phs->m_strBody)) {
        // A send that WinHTTP refused at once (stage 5) has already given back
        // the reference SendRequest took: no callback will come for it.
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    KZ_TRACE_MESSAGE(LOG_LEVEL_RESR3, "SendRequest succeed.url=" + strUrl);
    return true;
}

namespace {

// A read of the body completed with dwRead bytes (0: the end): they are
// taken or delivered, then the next read is asked for or the request closed.
void OnReadComplete(httpClient_impl* pClient, DWORD dwRead) {
    if (!pClient->m_bStreamBody) {
        if (!pClient->TransferResponseBody(dwRead)) return;  // failed and closed
    } else if (dwRead > 0) {
        // Stopped (CHANNEL_EVENT_STOPPED delivered), or a piece not
        // delivered (out of memory recorded; OnCallback reports it): no more
        // reads.
        if (pClient->DeliverRead(dwRead) != httpClient_impl::PIECES_DELIVERED) dwRead = 0;
    } else if (!pClient->StreamedBodyComplete()) {
        // Cut off before the end its Content-Length or Content-Range
        // names (as in the blocking loop); OnCallback reports it.
        FailAndClose(pClient, TRANSPORT_STAGE_READ_DATA, ERROR_WINHTTP_CONNECTION_ERROR);
        return;
    } else {
        pClient->HttpReadCompleteEventCallback(0, CHANNEL_EVENT_DATA);  // end marker
    }
    if (dwRead > 0) {
        ReadNext(pClient);
    } else {
        pClient->CloseRequest();
    }
}

// One step of the exchange after the send, on WinHTTP's callback thread;
// the caller holds a reference of its own on the client.
void RunStep(httpClient_impl* pClient, DWORD dwInternetStatus, LPVOID lpvStatusInformation,
             DWORD dwStatusInformationLength) {
    switch (dwInternetStatus) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!WinHttpReceiveResponse(pClient->m_hRequest, nullptr)) {
                FailAndClose(pClient, TRANSPORT_STAGE_RECEIVE_RESPONSE, GetLastError());
            }
            break;

        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            if (!pClient->ReadResponseHeaderEx()) {
                pClient->CloseRequest();  // TRANSPORT_STAGE_QUERY_HEADERS; OnCallback reports it
            } else if (pClient->m_hRequest) {
                if (pClient->BeginAsyncBody()) {
                    ReadNext(pClient);
                } else {
                    pClient->CloseRequest();  // the body's stage recorded
                }
            }
            break;

        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            OnReadComplete(pClient, dwStatusInformationLength);
            break;

        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            const WINHTTP_ASYNC_RESULT* pResult = static_cast<const WINHTTP_ASYNC_RESULT*>(
                lpvStatusInformation);
            if (pResult) {
                FailAndClose(pClient, (DWORD)pResult->dwResult, pResult->dwError);
            } else {
                pClient->CloseRequest();
            }
            break;
        }
        default: break;
    }
}

}  // namespace

void CALLBACK httpClient_impl::HttpCallback(HINTERNET /*hInternet*/, DWORD_PTR dwContext,
                                            DWORD dwInternetStatus, LPVOID lpvStatusInformation,
                                            DWORD dwStatusInformationLength) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::HttpCallback");
    httpClient_impl* pClient = reinterpret_cast<httpClient_impl*>(dwContext);
    if (!pClient) return;

    switch (dwInternetStatus) {
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
            // The last callback of the request: OnCallback ends the exchange and
            // gives back the send's reference.
            KZ_TRACE_MESSAGE(LOG_LEVEL_RESR3,
                             "CALLBACK_STATUS_HANDLE_CLOSING.url=" + pClient->_TraceUrl());
            pClient->_RemoveStatusCallback();
            pClient->OnCallback();
            return;
        }
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: break;
        default: return;  // informational notifications
    }

    // This step's own reference: the handle it may close can take the send's
    // reference with it on another thread.
    const ComRef<httpClient_impl> step(pClient);
    NoThrow(
        0,
        [&] {
            RunStep(pClient, dwInternetStatus, lpvStatusInformation, dwStatusInformationLength);
            return 0;
        },
        [&] {
            // Memory short in the middle of a step ends the exchange as
            // failed, unless the step had already closed the handle.
            if (pClient->m_hRequest) {
                FailAndClose(pClient, TRANSPORT_STAGE_OUT_OF_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
            }
        });
}

bool httpClient_impl::BeginAsyncBody() {
    if (m_bStreamBody) {
        // Made here, on the thread that reads and (through Disconnect) frees it.
        if (EnsureReadBuffer()) return true;
        m_dwErrorStage = TRANSPORT_STAGE_OUT_OF_MEMORY;
        m_dwErrorCode = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    // The body is gathered straight into the response it will travel in,
    // sized from Content-Length, on this thread. The labels are logged
    // when absent only at the end of a body, as the decoder always did.
    return BeginBody(m_body, m_nResponseCode, m_strReadHeaders, false);
}

int httpClient_impl::ReadResponseBody() {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::ReadResponseBody");
    // Streaming: every read lands at the start of the read buffer.
    // Otherwise where the body's next bytes belong, as much as fits there.
    unsigned char* pInto = m_pReadBuffer;
    DWORD dwSize = kAsyncStreamReadSize;
    if (!m_bStreamBody) {
        pInto = m_body.ReadRoom(&dwSize);
        if (!pInto) {
            KeepBodyFailure(m_body);
            SetLastError(m_dwErrorCode);
            return 0;
        }
    }
    BOOL bResult = WinHttpReadData(m_hRequest, pInto, dwSize, nullptr);
    if (!bResult) {
        DWORD dwError = GetLastError();
        KZ_LOG_NUMBER(LOG_LEVEL_ERROR, "WinHttpReadData, GetLastError:", dwError);
        SetLastError(dwError);
    }
    return bResult;
}

int httpClient_impl::TransferResponseBody(DWORD dwCount) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::TransferResponseBody");
    if (dwCount > 0) {
        m_dwReadBufferUsed += dwCount;  // bytes received, before decoding
        if (!m_body.Took(dwCount)) {
            // Too large, undecodable or no memory: reading stops here.
            KeepBodyFailure(m_body);
            CloseRequest();
            return 0;
        }
        return 1;
    }

    // End of the body: a compressed one must have reached its end.
    if (m_dwReadBufferUsed > 0) {
        // The labels are looked at again only for the log, as the decoder
        // of a whole body always did.
        _ResponseCompression(true);
        if (m_body.End()) {
            m_cResult = message_layout::kFlagBodyRead;
        } else {
            KeepBodyFailure(m_body);
        }
    } else if (m_body.Begun() && m_body.CutShort()) {
        // Nothing came of a body its length announced: cut off.
        m_body.End();
        KeepBodyFailure(m_body);
    }
    KZ_TRACE_NUMBER(LOG_LEVEL_RESR3, "GetResponseBodyEx body size.url=" + _TraceUrl(),
                    m_dwReadBufferUsed);
    return 1;
}

void httpClient_impl::OnCallback() {
    // A streamed exchange that did not fail has told its sink everything.
    if (!(m_bStreamBody && m_dwErrorStage == 0)) {
        // A body refused (too large, undecodable) goes as a response without
        // a body, as one that could not be decoded always did; its stage
        // stays in the error record.
        const bool bBodyRefused = m_dwErrorStage == TRANSPORT_STAGE_BODY_TOO_LARGE ||
                                  m_dwErrorStage == TRANSPORT_STAGE_BODY_UNDECODABLE;
        DWORD dwStage = m_dwErrorStage;
        if (dwStage == 0 || (bBodyRefused && !m_bRefusedBodyAsError)) {
            // Memory short while packing the report: the sink hears that
            // instead (ReportResponse has not called it when it runs out).
            dwStage = NoThrow<DWORD>(TRANSPORT_STAGE_OUT_OF_MEMORY,
                                     [&] { return ReportResponse(this, dwStage == 0); });
            if (dwStage != 0) {
                m_dwErrorStage = dwStage;
                m_dwErrorCode = dwStage == TRANSPORT_STAGE_OUT_OF_MEMORY ? ERROR_NOT_ENOUGH_MEMORY
                                                                         : 0;
            }
        }
        if (dwStage != 0) ReportError(this);
    }
    // Connection, session, read buffer and sink go; then the send's
    // reference, which may destroy the client.
    Disconnect();
    Release();
}

void httpClient_impl::_RemoveStatusCallback() {
    if (m_dwOpenFlags == WINHTTP_FLAG_ASYNC && m_hSession) {
        WinHttpSetStatusCallback(m_hSession, nullptr, WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS, 0);
    }
}

}  // namespace KZ_HTTP
