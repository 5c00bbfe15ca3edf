// httpClient_impl: the blocking, buffered exchange (Request), the steps all
// three exchanges share (take the sink, unpack, send), the response-header
// readers and the reader of a whole body.
#include <cstdlib>
#include <new>
#include <string_view>

#include <kzhttp/serialization.h>

#include "foundation/log_idiom.h"
#include "foundation/no_throw.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"
#include "serialization/message_layout.h"
#include "serialization/text_convert.h"
#include "transport/response_body.h"
#include "transport/http_client_impl.h"

namespace KZ_HTTP {

namespace {

// Indexed by KZE_HTTP_VERB.
const char16_t* const kVerbs[] = {u"POST", u"GET", u"HEAD", u"PUT", u"LINK", u"DELETE", u"UNLINK"};
const int32_t kVerbCount = (int32_t)(sizeof(kVerbs) / sizeof(kVerbs[0]));

}  // namespace

namespace {

// True when the line [nLine, nEnd) of the block starts with that
// (lower-case) name, colon included, and has something after it.
bool LineHasName(const std::u16string& strBlock, size_t nLine, size_t nEnd,
                 std::u16string_view strName) {
    if (nEnd - nLine <= strName.size()) return false;
    for (size_t i = 0; i < strName.size(); ++i) {
        char16_t c = strBlock[nLine + i];
        if (c >= u'A' && c <= u'Z') c = (char16_t)(c - u'A' + u'a');
        if (c != strName[i]) return false;
    }
    return true;
}

// The end of the line that starts at nLine: its CR LF, or the block's end.
size_t LineEnd(const std::u16string& strBlock, size_t nLine) {
    const char16_t* const p = strBlock.data();
    for (size_t i = nLine; i + 1 < strBlock.size(); ++i) {
        if (p[i] == u'\r' && p[i + 1] == u'\n') return i;
    }
    return strBlock.size();
}

}  // namespace

uint64_t FramedLength(const std::u16string& strRawHeaders) {
    constexpr std::u16string_view kTransferEncoding = u"transfer-encoding:";
    constexpr std::u16string_view kContentLength = u"content-length:";
    // One pass over the lines: the first Content-Length is kept, and a
    // Transfer-Encoding anywhere frames the body itself, whatever
    // Content-Length says (RFC 9112 section 6.3); the platform has made sure
    // that a Content-Length is the only one.
    size_t nValue = std::u16string::npos;
    size_t nValueEnd = 0;
    for (size_t nLine = 0; nLine < strRawHeaders.size();) {
        const size_t nEnd = LineEnd(strRawHeaders, nLine);
        if (LineHasName(strRawHeaders, nLine, nEnd, kTransferEncoding)) return 0;
        if (nValue == std::u16string::npos &&
            LineHasName(strRawHeaders, nLine, nEnd, kContentLength)) {
            nValue = nLine + kContentLength.size();
            nValueEnd = nEnd;
        }
        nLine = nEnd + 2;
    }
    if (nValue == std::u16string::npos) return 0;
    while (nValue < nValueEnd &&
           (strRawHeaders[nValue] == u' ' || strRawHeaders[nValue] == u'\t')) {
        ++nValue;
    }
    // Read as the streamed exchange reads it (GetContentLength): a value
    // that is no length frames nothing.
    uint64_t qwValue = 0;
    ParseContentLength(std::u16string_view(strRawHeaders).substr(nValue, nValueEnd - nValue),
                       qwValue);
    return qwValue;
}

void httpClient_impl::_TakeSink(IChannelSink* pSink) {
    // The new sink is referenced before the old one goes: they may be the same.
    m_pSink = ComRef<IChannelSink>(pSink);
    m_bSinkThrew = false;
}

namespace {

// What to do when the sink threw: it is the application's own (the
// library's sinks never throw), and the exchange fails with it.
void LogSinkThrew() {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::SinkEvent");
    KZ_LOG_MESSAGE(LOG_LEVEL_ERROR, "the sink threw an exception; the exchange ends");
}

}  // namespace

bool httpClient_impl::SinkEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) {
    if (!m_pSink || m_bSinkThrew) return false;
    bool bResult = false;
    if (ApplicationCallReturned([&] { bResult = m_pSink->OnEvent(eEvent, pBuffer); })) {
        return bResult;
    }
    m_bSinkThrew = true;
    m_dwErrorStage = TRANSPORT_STAGE_SINK_THREW;
    m_dwErrorCode = 0;
    LogSinkThrew();
    return false;
}

void httpClient_impl::SinkReceived(IOBuffer* pBuffer) {
    if (!m_pSink || m_bSinkThrew) return;
    if (ApplicationCallReturned([&] { m_pSink->OnReceived(pBuffer); })) return;
    m_bSinkThrew = true;
    LogSinkThrew();
}

void httpClient_impl::KeepNotDelivered() {
    if (m_bSinkThrew) return;
    m_dwErrorStage = TRANSPORT_STAGE_PIECE_NOT_DELIVERED;
    m_dwErrorCode = GetLastError();
}

ComRef<HttpSerilazation> httpClient_impl::_UnpackRequest(IOBuffer* pRequest) {
    // The factory builds HttpSerilazation objects and unpacks a filled buffer at once.
    auto serializer = ComRef<HttpSerilazation>::Adopt(
        static_cast<HttpSerilazation*>(GetSerializaionFactory()->CreateSerialization(pRequest)));
    if (!serializer) return serializer;
    if (!serializer->m_strHeaders.empty()) m_strSendHeaders = serializer->m_strHeaders;
    m_nVerb = serializer->m_nVerb;
    return serializer;
}

bool httpClient_impl::_SendUnpacked(const std::string& strBody) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::_SendUnpacked");
    // The verb comes from the serialized request; never index past the table.
    if (KZ_PROCESS_FAILED(m_nVerb >= 0 && m_nVerb < kVerbCount)) return false;
    // The path alone needs no joined copy (most requests have no query).
    std::u16string strJoined;
    const std::u16string* pObjectName = &m_url.m_strPath;
    if (!m_url.m_strExtraInfo.empty()) {
        strJoined = m_url.m_strPath + m_url.m_strExtraInfo;
        pObjectName = &strJoined;
    }
    return SendRequest(kVerbs[m_nVerb], pObjectName->c_str(), m_url.m_nScheme, strBody.data(),
                       (DWORD)strBody.size());
}

IOBuffer* httpClient_impl::Request(IOBuffer* pRequest) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::Request");
    if (!pRequest || m_dwOpenFlags != 0) {
        KZ_LOG_MESSAGE(LOG_LEVEL_ERROR, "iobuffer==null");
        return nullptr;
    }
    // Memory short anywhere in the exchange fails it like any step (stage 4).
    IOBuffer* lpcdst = NoThrow<IOBuffer*>(
        nullptr, [&] { return BufferedExchange(pRequest); }, [&] { KeepOutOfMemory(); });
    // Every path after the first check ends here: the client is spent.
    // Closing sets the last error; a failed exchange keeps its cause's.
    const DWORD dwError = GetLastError();
    CloseAll();
    if (!lpcdst) SetLastError(dwError);
    return lpcdst;
}

IOBuffer* httpClient_impl::BufferedExchange(IOBuffer* pRequest) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::Request");
    IOBuffer* lpcdst = nullptr;  // the response, handed to the caller
    bool bBodyRead = false;
    int32_t nStatusCode = 0;
    std::u16string strRawHeaders;
    std::string strTraceUrl;
    ResponseBody body;  // the response as it is gathered
    const ComRef<HttpSerilazation> serializer = _UnpackRequest(pRequest);  // the request's
    HttpSerilazation* phds = serializer.Get();
    if (KZ_PROCESS_FAILED(phds)) {
        KeepOutOfMemory();  // the factory fails only for memory
        return nullptr;
    }

    if (!phds->m_strURI.empty() && !_Retarget(phds->m_strURI)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return nullptr;
    }

    if (LogWouldRecord(LOG_LEVEL_RESR3)) strTraceUrl = _TraceUrl();
    KZ_TRACE_NUMBER(LOG_LEVEL_RESR3, "sync Deserializ_GetRequestBody.url=" + strTraceUrl + "; size",
                    phds->m_strBody.size());

    if (!_SendUnpacked(phds->m_strBody)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return nullptr;
    }
    KZ_TRACE_MESSAGE(LOG_LEVEL_RESR3, "sync send succeed.url=" + strTraceUrl);

    if (!GetRawHeaders(strRawHeaders)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return nullptr;
    }

    // The body goes straight into the response that carries it. An
    // unreadable, undecodable or too large body still gives a response
    // (flag '0', no body); its cause stays in the error record.
    nStatusCode = GetStatusCode(false);
    // The labels are read once, logged when absent (the decoder's look).
    bBodyRead = BeginBody(body, nStatusCode, strRawHeaders, true) && GetResponse(body);
    // A status that cannot be read is queried again where it was always
    // read, so that the failure is logged there.
    if (nStatusCode == 0) nStatusCode = GetStatusCode();
    if (strRawHeaders.empty()) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return nullptr;
    }
    using namespace message_layout;
    lpcdst = body.Begun()
                 ? body.TakeResponse(bBodyRead ? kFlagBodyRead : kFlagBodyNotRead, bBodyRead)
                 : PackBodylessResponse(kFlagBodyNotRead, nStatusCode, strRawHeaders);
    if (!lpcdst) KZ_LOG_PROCESS_ERROR_TEXT("false");
    return lpcdst;
}

void httpClient_impl::KeepOutOfMemory() {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl");
    m_dwErrorStage = TRANSPORT_STAGE_OUT_OF_MEMORY;
    m_dwErrorCode = ERROR_NOT_ENOUGH_MEMORY;
    KZ_LOG_PROCESS_ERROR_TEXT("out of memory");
    // The caller of a call that failed so reads the cause as the last error.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
}

bool httpClient_impl::BeginBody(ResponseBody& body, int32_t nStatusCode,
                                const std::u16string& strRawHeaders, bool bLogLabels) {
    const CompressionKind eKind = _ResponseCompression(bLogLabels);
    // The Content-Length of an answer that has no body sizes nothing.
    const uint64_t qwStated = AnswerHasNoBody(m_nVerb, nStatusCode) ? 0
                                                                    : FramedLength(strRawHeaders);
    if (body.Begin(nStatusCode, strRawHeaders, eKind, qwStated, m_dwMaxBodySize)) {
        return true;
    }
    KeepBodyFailure(body);
    return false;
}

void httpClient_impl::KeepBodyFailure(const ResponseBody& body) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::GetResponse");
    m_dwErrorStage = body.Stage();
    m_dwErrorCode = body.Code();
    if (body.Stage() == TRANSPORT_STAGE_BODY_TOO_LARGE) {
        KZ_LOG_NUMBER(LOG_LEVEL_ERROR, "response body larger than the maximum", m_dwMaxBodySize);
    } else if (body.Stage() == TRANSPORT_STAGE_BODY_UNDECODABLE) {
        // Named as the decoder always was, whichever exchange ran it.
        KZ_FUNCTION("KZ_HTTP::httpClient_impl::UnCompressResponseData");
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return;
    }
    KZ_LOG_PROCESS_ERROR_TEXT("false");
}

IOBuffer* httpClient_impl::PackBodylessResponse(char cFlag, int32_t nStatusCode,
                                                const std::u16string& strRawHeaders) {
    auto buffer = ComRef<IOBuffer>::Adopt(CreateIOBuffer(0));
    if (!buffer) return nullptr;
    const auto serializer = ComRef<HttpSerilazation>::Adopt(static_cast<HttpSerilazation*>(
        GetSerializaionFactory()->CreateSerialization(buffer.Get())));
    bool bPacked = false;
    if (serializer) {
        try {
            bPacked = serializer->PackResponse(cFlag, nStatusCode, strRawHeaders);
        } catch (const std::bad_alloc&) {
        }
    }
    return bPacked ? buffer.Detach() : nullptr;  // the caller's reference
}

bool httpClient_impl::GetRawHeaders(std::u16string& strHeaders) {
    return QueryHeader(WINHTTP_QUERY_RAW_HEADERS_CRLF, strHeaders);
}

int32_t httpClient_impl::GetStatusCode(bool bLog) {
    std::u16string strCode;
    if (!QueryHeaderInfo(m_hRequest, WINHTTP_QUERY_STATUS_CODE, strCode, bLog)) return 0;
    uint64_t qwCode = 0;
    kzplatform::ParseDecimal(strCode, INT32_MAX, qwCode);
    return (int32_t)qwCode;
}

bool httpClient_impl::GetContentLength(uint64_t& ullLength) {
    ullLength = 0;
    std::u16string strValue;
    if (!QueryHeader(WINHTTP_QUERY_CONTENT_LENGTH, strValue)) return false;
    return ParseContentLength(ToUtf8(strValue), ullLength);
}

ContentRange httpClient_impl::GetContentRange() {
    std::u16string strValue;
    if (!QueryHeader(WINHTTP_QUERY_CONTENT_RANGE, strValue)) return ContentRange();
    return ParseContentRange(ToUtf8(strValue));
}

uint64_t httpClient_impl::GetContentRangeTotal() { return GetContentRange().ullTotal; }

bool httpClient_impl::GetTransferEncoding(std::u16string& strValue) {
    // Most responses have none: its absence is not worth a log line.
    strValue.clear();
    return QueryHeaderInfo(m_hRequest, WINHTTP_QUERY_TRANSFER_ENCODING, strValue, false);
}

bool httpClient_impl::GetResponse(ResponseBody& body) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::GetResponse");
    // Each read lands where the body belongs: behind the response's headers
    // (plain) or in the inflater's scratch block (gzip, deflate). A read of 0
    // is the end of the body.
    for (;;) {
        DWORD dwRoom = 0;
        unsigned char* pRoom = body.ReadRoom(&dwRoom);
        if (!pRoom) break;
        DWORD dwRead = 0;
        if (!WinHttpReadData(m_hRequest, pRoom, dwRoom, &dwRead)) {
            // A read that fails part-way (reset, cut off, time-out) leaves an
            // incomplete body, which must not pass for the whole one; the
            // cause stays in the error record for the caller.
            m_dwErrorStage = TRANSPORT_STAGE_READ_DATA;
            m_dwErrorCode = GetLastError();
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            return false;
        }
        if (dwRead == 0 || !body.Took(dwRead)) break;
    }
    if (body.End()) return true;
    KeepBodyFailure(body);
    return false;
}

}  // namespace KZ_HTTP
