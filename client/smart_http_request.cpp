// KZSmartHttp::SendHTTPRequest: the one engine behind the synchronous and
// asynchronous requests and DownLoadFile.
//
// Each call assembles its own transport client, request buffer and
// serializers and releases all of them before it returns. On the
// asynchronous path the client keeps itself and the KZHttpResponse sink alive
// until WinHTTP has finished the exchange, so nothing here outlives the call.
#include <kzhttp/smart_http.h>

#include <new>
#include <stdexcept>
#include <string_view>

#include "client/header_text.h"
#include "client/object_lock.h"
#include "client/raw_response.h"
#include "client/smart_http_internal.h"
#include "foundation/com_ref.h"
#include "foundation/log_idiom.h"
#include "foundation/log_redact.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"
#include "serialization/message_layout.h"
#include "serialization/response_text.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

bool IsKnownVerb(int32_t nVerb) { return nVerb >= KZE_HTTP_POST && nVerb <= KZE_HTTP_UNLINK; }

// True when the client refused the body as larger than the maximum.
// A raw body from the serialized response, into strOut (replaced); false,
// strOut untouched, when the transport did not read it whole (flag '0') or
// memory is short.
bool RawResponseBody(IOBuffer* pResponse, std::string& strOut, uint32_t* pdwSize) {
    std::string_view body;
    *pdwSize = 0;
    if (!HttpSerilazation::BodyOf(pResponse, &body)) return false;
    *pdwSize = (uint32_t)body.size();
    if (pResponse->GetData()[message_layout::kFlagOffset] != message_layout::kFlagBodyRead) {
        return false;
    }
    try {
        strOut.assign(body.data(), body.size());
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

// The parts of a response the caller keeps besides its body: read before the
// body goes into the caller's string, so that memory running short fails
// the request with every output of the caller untouched; stored after it.
struct KeptHeaders {
    std::u16string strCookie;
    std::u16string strUserAgent;
    KZSmartHttp::HeaderMap mapFilled;  // the caller's map, filled
};

void ReadKeptHeaders(IHttpSerialization* pResponse, const KZSmartHttp::HeaderMap& mapWanted,
                     KeptHeaders& kept) {
    if (!LookUpHeader(pResponse, HTTP_HEADER_SET_COOKIE, kept.strCookie)) kept.strCookie.clear();
    if (!LookUpHeader(pResponse, HTTP_HEADER_USER_AGENT, kept.strUserAgent)) {
        kept.strUserAgent.clear();
    }
    std::u16string strBlock;
    SetLastError(ERROR_SUCCESS);
    if (!pResponse->GetResponseHeader(strBlock) && GetLastError() == ERROR_NOT_ENOUGH_MEMORY) {
        throw std::bad_alloc();
    }
    kept.mapFilled = mapWanted;
    FillHeaderMap(pResponse, strBlock, kept.mapFilled);
}

bool BodyTooLarge(IHttpClient* pHttpClient) {
    uint32_t dwStage = 0;
    uint32_t dwCode = 0;
    pHttpClient->GetWinHttpError(&dwStage, &dwCode);
    return dwStage == TRANSPORT_STAGE_BODY_TOO_LARGE;
}

}  // namespace

void KZSmartHttp::_RecordFailure(uint32_t dwStep, IHttpClient* pHttpClient) {
    uint32_t dwError = GetLastError();
    uint32_t dwStage = 0;
    uint32_t dwCode = 0;
    if (pHttpClient) pHttpClient->GetWinHttpError(&dwStage, &dwCode);
    // A transport that ran short of memory says so in its record, whatever
    // the calls since then left as the last error: the step's error says so too.
    if (dwCode == ERROR_NOT_ENOUGH_MEMORY) dwError = ERROR_NOT_ENOUGH_MEMORY;
    ObjectLock lock(m_Lock);
    m_ErrorCode.dwResult = dwStep;
    m_ErrorCode.dwError = dwError;
    if (pHttpClient) {
        m_dwWinHttpResult = dwStage;
        m_dwWinHttpError = dwCode;
    }
}

void KZSmartHttp::RecordFailureCodes(uint32_t dwStep, uint32_t dwError, uint32_t dwStage,
                                     uint32_t dwCode) {
    ObjectLock lock(m_Lock);
    m_ErrorCode.dwResult = dwStep;
    m_ErrorCode.dwError = dwError;
    m_dwWinHttpResult = dwStage;
    m_dwWinHttpError = dwCode;
}

void KZSmartHttp::RecordStatus(IHttpSerialization* pResponse) {
    const int32_t nStatus = pResponse->GetResponseResult();
    std::u16string strBlock;
    pResponse->GetResponseHeader(strBlock);
    std::u16string strReason = StatusReason(strBlock);
    ObjectLock lock(m_Lock);
    m_nResponseStatus = nStatus;
    m_strResponseReason.swap(strReason);
}

void KZSmartHttp::RecordHeaders(std::u16string& strCookie, std::u16string& strUserAgent) {
    ObjectLock lock(m_Lock);
    m_strResponseCookie.swap(strCookie);
    m_strResponseUserAgent.swap(strUserAgent);
}

void KZSmartHttp::RecordOutOfMemory(uint32_t dwStep, IHttpClient* pHttpClient) {
    KZ_FUNCTION("KZ_HTTP::KZSmartHttp::SendHTTPRequest");
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    _RecordFailure(dwStep, pHttpClient);
    LogPrintf(LOG_LEVEL_ERROR, "out of memory,step=%u, at line %d in %s\n", dwStep, __LINE__,
              kzFunctionName_);
}

void KZSmartHttp::RecordPreparationOutOfMemory(uint32_t dwStep) {
    // 0: the engine ran and recorded its own outcome; only a log line failed.
    if (dwStep) RecordOutOfMemory(dwStep, nullptr);
}

// What one SendHTTPRequest works with. The references are given back in the
// order the function always released them: the serializers, the buffers,
// then the client, stopped first.
struct KZSmartHttp::RequestCall {
    const RequestSettings& settings;
    URL& url;
    KZE_HTTP_VERB eVerb;
    const std::string& strBody;
    HeaderMap& mapHeaders;
    std::u16string* pstrResponse;
    bool bAsync;
    IKZHttpCallBack* pCallBack;
    HTTP_ENCODING eEncoding;
    std::string* pstrRawResponse;
    IChannelSink* pStreamSink;
    IKZHttpRawCallBack* pRawCallBack;

    RequestCall(const RequestSettings& settings_, URL& url_, KZE_HTTP_VERB eVerb_,
                const std::string& strBody_, HeaderMap& mapHeaders_, std::u16string* pstrResponse_,
                bool bAsync_, IKZHttpCallBack* pCallBack_, HTTP_ENCODING eEncoding_,
                std::string* pstrRawResponse_, IChannelSink* pStreamSink_,
                IKZHttpRawCallBack* pRawCallBack_)
        : settings(settings_),
          url(url_),
          eVerb(eVerb_),
          strBody(strBody_),
          mapHeaders(mapHeaders_),
          pstrResponse(pstrResponse_),
          bAsync(bAsync_),
          pCallBack(pCallBack_),
          eEncoding(eEncoding_),
          pstrRawResponse(pstrRawResponse_),
          pStreamSink(pStreamSink_),
          pRawCallBack(pRawCallBack_) {}
    RequestCall(const RequestCall&) = delete;
    RequestCall& operator=(const RequestCall&) = delete;

    // The step under way: running out of memory fails it as its own
    // failure would (an allocation failure is that step's failure).
    uint32_t dwStep = STEP_NO_TRANSPORTER_FACTORY;
    ISerializationFactory* pSerializationFactory = nullptr;
    ComRef<IHttpClient> client;
    ComRef<IOBuffer> requestBuffer;
    ComRef<IHttpSerialization> request;   // over requestBuffer
    ComRef<IOBuffer> responseBuffer;      // from Request
    ComRef<IHttpSerialization> response;  // over responseBuffer

    ~RequestCall() {
        request.Reset();
        response.Reset();
        responseBuffer.Reset();
        requestBuffer.Reset();
        if (client) client->Stop();
    }
    // Composed only for a failure's log line.
    std::string LogUrl() const { return UrlForLog(url.strHost); }
};

int KZSmartHttp::SendHTTPRequest(const RequestSettings& settings, URL& url, KZE_HTTP_VERB eVerb,
                                 const std::string& strBody, HeaderMap& mapHeaders,
                                 std::u16string* pstrResponse, bool bAsync,
                                 IKZHttpCallBack* pCallBack, HTTP_ENCODING eEncoding,
                                 std::string* pstrRawResponse, IChannelSink* pStreamSink,
                                 IKZHttpRawCallBack* pRawCallBack) {
    KZ_FUNCTION("KZ_HTTP::KZSmartHttp::SendHTTPRequest");
    RequestCall call(settings, url, eVerb, strBody, mapHeaders, pstrResponse, bAsync, pCallBack,
                     eEncoding, pstrRawResponse, pStreamSink, pRawCallBack);

    // Every failure is recorded before its log line, so that the stored
    // last-error value is the failing step's, not the logger's.
    SetLastError(0);

    // The transport has no verb text beyond these seven: refuse before any work.
    if (!IsKnownVerb(eVerb)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        _RecordFailure(STEP_REQUEST_LINE, nullptr);
        LogPrintf(LOG_LEVEL_ERROR, "invalid verb,verb=%d, at line %d in %s\n", (int)eVerb, __LINE__,
                  kzFunctionName_);
        return 0;
    }

    try {
        if (!OpenClient(call) || !PackRequest(call)) return 0;
        if (pStreamSink) {
            // The sink hears the whole outcome, failures of the exchange included.
            call.dwStep = STEP_NO_RESPONSE;
            call.client->Request(call.requestBuffer.Get(), pStreamSink);
            return 1;
        }
        if (bAsync) return SendAsync(call) ? 1 : 0;
        return ReadResponse(call) ? 1 : 0;
    } catch (const std::bad_alloc&) {
        RecordOutOfMemory(call.dwStep, call.client.Get());
    } catch (const std::length_error&) {
        RecordOutOfMemory(call.dwStep, call.client.Get());
    }
    return 0;
}

bool KZSmartHttp::OpenClient(RequestCall& call) {
    KZ_FUNCTION("KZ_HTTP::KZSmartHttp::SendHTTPRequest");
    call.dwStep = STEP_NO_TRANSPORTER_FACTORY;
    ITransporterFactory* pTransporter = SmartHttpTransporterFactory();
    if (pTransporter == nullptr) {
        _RecordFailure(STEP_NO_TRANSPORTER_FACTORY, nullptr);
        LogPrintf(LOG_LEVEL_ERROR, "NULL == pTransporter at line %d in %s\n", __LINE__,
                  kzFunctionName_);
        return false;
    }

    call.dwStep = STEP_NO_TRANSPORT_CLIENT;
    AddSettingsToRecord(call.url, call.settings);
    // A response taken into memory is bounded (STEP_BODY_TOO_LARGE below).
    call.url.mapOptions[URL_OPTION_MAX_BODY_SIZE] = (int32_t)call.settings.dwMaxBodySize;
    call.client = ComRef<IHttpClient>::Adopt(pTransporter->CreateTransporter(call.url, nullptr));
    if (!call.client) {
        _RecordFailure(STEP_NO_TRANSPORT_CLIENT, nullptr);
        LogPrintf(LOG_LEVEL_ERROR, "NULL == pHttpClient,url=%s, at line %d in %s\n",
                  call.LogUrl().c_str(), __LINE__, kzFunctionName_);
        return false;
    }

    call.dwStep = STEP_OPEN_CLIENT;
    if (!call.client->Open(&call.settings.tvConnectTimeOut)) {
        _RecordFailure(STEP_OPEN_CLIENT, call.client.Get());
        LogPrintf(LOG_LEVEL_ERROR, "HttpClient open failed,url=%s, at line %d in %s\n",
                  call.LogUrl().c_str(), __LINE__, kzFunctionName_);
        return false;
    }
    return true;
}

bool KZSmartHttp::PackRequest(RequestCall& call) {
    KZ_FUNCTION("KZ_HTTP::KZSmartHttp::SendHTTPRequest");
    IHttpClient* pHttpClient = call.client.Get();
    call.dwStep = STEP_NO_REQUEST_BUFFER;
    call.requestBuffer = ComRef<IOBuffer>::Adopt(CreateIOBuffer(0));
    if (!call.requestBuffer) {
        _RecordFailure(STEP_NO_REQUEST_BUFFER, pHttpClient);
        LogPrintf(LOG_LEVEL_ERROR, "CreateIOBuffer failed at line %d in %s\n", __LINE__,
                  kzFunctionName_);
        return false;
    }

    call.dwStep = STEP_NO_SERIALIZER;
    call.pSerializationFactory = SmartHttpSerializationFactory();
    if (call.pSerializationFactory) {
        call.request = ComRef<IHttpSerialization>::Adopt(
            call.pSerializationFactory->CreateSerialization(call.requestBuffer.Get()));
    }
    IHttpSerialization* pHttpSerialization = call.request.Get();
    if (pHttpSerialization == nullptr) {
        _RecordFailure(STEP_NO_SERIALIZER, pHttpClient);
        LogPrintf(LOG_LEVEL_ERROR, "NULL == pHttpSerialization,url=%s, at line %d in %s\n",
                  call.LogUrl().c_str(), __LINE__, kzFunctionName_);
        return false;
    }

    // The URI stays empty: the client sends to the target it cracked itself.
    call.dwStep = STEP_REQUEST_LINE;
    if (!pHttpSerialization->AddRequestLine(static_cast<::KZ_HTTP::KZE_HTTP_VERB>(call.eVerb),
                                            std::u16string())) {
        _RecordFailure(STEP_REQUEST_LINE, pHttpClient);
        LogPrintf(LOG_LEVEL_ERROR, "AddRequestLine failed,verb=%d, at line %d in %s\n",
                  (int)call.eVerb, __LINE__, kzFunctionName_);
        return false;
    }

    call.dwStep = STEP_REQUEST_HEADERS;
    const std::u16string& strHeaders = call.settings.strHeaders;
    if (!strHeaders.empty() && !pHttpSerialization->AddRequestHeader(strHeaders)) {
        _RecordFailure(STEP_REQUEST_HEADERS, pHttpClient);
        // Credentials in the header text never reach the log.
        LogPrintf(LOG_LEVEL_ERROR, "AddRequestHeader failed,head str= %s,at line %d in %s\n",
                  MaskHeaderSecrets(ToUtf8(strHeaders)).c_str(), __LINE__, kzFunctionName_);
        return false;
    }

    call.dwStep = STEP_REQUEST_BODY;
    const std::string& strBody = call.strBody;
    if (!strBody.empty() &&
        !pHttpSerialization->AddRequestBody(strBody.data(), (uint32_t)strBody.size())) {
        _RecordFailure(STEP_REQUEST_BODY, pHttpClient);
        LogPrintf(LOG_LEVEL_ERROR, "AddRequestBody failed, body size=%d, at line %d in %s\n",
                  (int)strBody.size(), __LINE__, kzFunctionName_);
        return false;
    }
    return true;
}

bool KZSmartHttp::SendAsync(RequestCall& call) {
    call.dwStep = STEP_ASYNC_SEND;
    // Used up whatever follows, so concurrent requests never share a number.
    uint32_t dwRequestID = (uint32_t)InterlockedIncrement((volatile LONG*)&m_dwAsyncRequestID);
    // The creator's reference, given back below; the client's Send takes its own.
    ComRef<IChannelSink> response;
    try {
        if (call.pCallBack) {
            response = ComRef<IChannelSink>::Adopt(
                new KZHttpResponse(call.pCallBack, FromUtf8(call.url.strHost), dwRequestID));
        } else if (call.pRawCallBack) {
            response = ComRef<IChannelSink>::Adopt(new RawResponseSink(
                call.pRawCallBack, FromUtf8(call.url.strHost), dwRequestID, call.mapHeaders));
        }
    } catch (const std::bad_alloc&) {
    }
    // A callback that could not get its receiver would never hear the
    // outcome: the send fails instead of going on without one.
    if ((call.pCallBack || call.pRawCallBack) && !response) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        _RecordFailure(STEP_ASYNC_SEND, call.client.Get());
        return false;
    }
    const bool bSent = call.client->Send(call.requestBuffer.Get(), response.Get());
    // Recorded first: without a send this Release ends the sink, which
    // releases the application's callback, and that may change the last error.
    if (!bSent) _RecordFailure(STEP_ASYNC_SEND, call.client.Get());
    response.Reset();
    return bSent;
}

bool KZSmartHttp::ReadResponse(RequestCall& call) {
    KZ_FUNCTION("KZ_HTTP::KZSmartHttp::SendHTTPRequest");
    IHttpClient* pHttpClient = call.client.Get();
    call.dwStep = STEP_NO_RESPONSE;
    call.responseBuffer = ComRef<IOBuffer>::Adopt(pHttpClient->Request(call.requestBuffer.Get()));
    if (!call.responseBuffer) {
        _RecordFailure(STEP_NO_RESPONSE, pHttpClient);
        LogPrintf(LOG_LEVEL_ERROR, "Request failed at line %d in %s\n", __LINE__, kzFunctionName_);
        return false;
    }

    call.dwStep = STEP_NO_SERIALIZER;
    call.response = ComRef<IHttpSerialization>::Adopt(
        call.pSerializationFactory->CreateSerialization(call.responseBuffer.Get()));
    IHttpSerialization* pHttpDeserialization = call.response.Get();
    if (pHttpDeserialization == nullptr) {
        _RecordFailure(STEP_NO_SERIALIZER, pHttpClient);
        LogPrintf(LOG_LEVEL_ERROR, "NULL == pHttpDeserialization,url=%s, at line %d in %s\n",
                  call.LogUrl().c_str(), __LINE__, kzFunctionName_);
        return false;
    }
    // Reading the response, status and headers included, is extracting it.
    call.dwStep = STEP_EXTRACT_BODY;
    RecordStatus(pHttpDeserialization);

    KeptHeaders kept;
    ReadKeptHeaders(pHttpDeserialization, call.mapHeaders, kept);
    // A caller that wants no body (a HEAD for its headers) accepts any status.
    if ((call.pstrResponse || call.pstrRawResponse) && !ExtractBody(call)) return false;

    RecordHeaders(kept.strCookie, kept.strUserAgent);
    call.mapHeaders.swap(kept.mapFilled);
    return true;
}

bool KZSmartHttp::ExtractBody(RequestCall& call) {
    KZ_FUNCTION("KZ_HTTP::KZSmartHttp::SendHTTPRequest");
    IHttpClient* pHttpClient = call.client.Get();
    IHttpSerialization* pHttpDeserialization = call.response.Get();
    IOBuffer* pResponseBuffer = call.responseBuffer.Get();
    int32_t nStatus = pHttpDeserialization->GetResponseResult();
    if (call.settings.bAllowOkStatusOnly && nStatus != 200) {
        _RecordFailure(STEP_STATUS_NOT_OK, pHttpClient);
        LogPrintf(LOG_LEVEL_ERROR, "GetResponseResult != 200,ret=%d, at line %d in %s\n",
                  (int)nStatus, __LINE__, kzFunctionName_);
        return false;
    }
    uint32_t dwBodySize = 0;
    bool bBody = false;
    std::u16string strCharset;
    if (call.pstrResponse && call.eEncoding == HTTP_ENCODING_UNICODE) {
        // Decoded once, from where the body lies in the response
        // straight into the caller's string (untouched on failure).
        bBody = GetResponseText(pHttpDeserialization, pResponseBuffer, *call.pstrResponse,
                                strCharset, &dwBodySize);
    } else if (call.eEncoding == HTTP_ENCODING_RAW && call.pstrRawResponse) {
        // PostHttpRequestRaw: the bytes as they came, an empty body
        // included, unless the transport could not read them (flag '0').
        bBody = RawResponseBody(pResponseBuffer, *call.pstrRawResponse, &dwBodySize);
    } else {
        std::string strNarrowBody;
        bBody = pHttpDeserialization->GetResponseBody(call.eEncoding, strNarrowBody, strCharset) &&
                !strNarrowBody.empty();
        dwBodySize = (uint32_t)strNarrowBody.size();
        if (bBody && call.pstrRawResponse) call.pstrRawResponse->swap(strNarrowBody);
    }
    if (bBody) return true;
    if (BodyTooLarge(pHttpClient)) {
        _RecordFailure(STEP_BODY_TOO_LARGE, pHttpClient);
        LogPrintf(LOG_LEVEL_ERROR,
                  "response body larger than the maximum,max=%u,url=%s, at line %d in %s\n",
                  call.settings.dwMaxBodySize, call.LogUrl().c_str(), __LINE__, kzFunctionName_);
        return false;
    }
    _RecordFailure(STEP_EXTRACT_BODY, pHttpClient);
    LogPrintf(LOG_LEVEL_ERROR, "GetResponseBody size=%d at line %d in %s\n", (int)dwBodySize,
              __LINE__, kzFunctionName_);
    return false;
}

}  // namespace KZ_HTTP
