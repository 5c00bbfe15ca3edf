// httpClient_impl: the blocking, buffered exchange (Request), the steps all
// three exchanges share (take the sink, unpack, send), the response-header
// readers and the reader of a whole body.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include <kzhttp/serialization.h>

#include "foundation/log_idiom.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"
#include "serialization/text_convert.h"
#include "transport/gzip_stream.h"
#include "transport/http_client_impl.h"

namespace KZ_HTTP {

namespace {

// Indexed by KZE_HTTP_VERB.
const char16_t* const kVerbs[] = {u"POST", u"GET", u"HEAD", u"PUT", u"LINK", u"DELETE", u"UNLINK"};
const int32_t kVerbCount = (int32_t)(sizeof(kVerbs) / sizeof(kVerbs[0]));

// A plain decimal number that fits 32 bits; anything else (empty, a sign,
// blanks, "0x", "*", an overflow) reads as 0.
DWORD ParseDecimal32(const std::string& strText) {
    if (strText.empty()) return 0;
    uint64_t nValue = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') return 0;
        nValue = nValue * 10 + (uint64_t)(c - '0');
        if (nValue > 0xFFFFFFFFull) return 0;
    }
    return (DWORD)nValue;
}

// Room for dwAdd more bytes after the dwUsed bytes of a block of *pdwCapacity
// bytes. The block grows geometrically (at least doubling, clamped to 32 bits)
// so that a long body costs a few reallocations instead of one per read; a
// sum that does not fit 32 bits fails in AppendBufferSize.
int ReserveForRead(unsigned char** ppBlock, DWORD* pdwCapacity, DWORD dwUsed, DWORD dwAdd) {
    if (dwAdd <= *pdwCapacity - dwUsed) return 1;
    if (dwAdd > 0xFFFFFFFFu - dwUsed) return httpClient_impl::AppendBufferSize(dwAdd, ppBlock, dwUsed);
    uint64_t nTarget = std::max<uint64_t>((uint64_t)dwUsed + dwAdd, 2ull * *pdwCapacity);
    if (nTarget > 0xFFFFFFFFull) nTarget = 0xFFFFFFFFull;
    if (!httpClient_impl::AppendBufferSize((DWORD)nTarget - *pdwCapacity, ppBlock, *pdwCapacity)) {
        return 0;
    }
    *pdwCapacity = (DWORD)nTarget;
    return 1;
}

}  // namespace

void httpClient_impl::_TakeSink(IChannelSink* pSink) {
    // Reference the new sink before letting the old one go: they may be the same.
    if (pSink) pSink->AddRef();
    if (m_pSink) m_pSink->Release();
    m_pSink = pSink;
}

HttpSerilazation* httpClient_impl::_UnpackRequest(IOBuffer* pRequest) {
    // The factory builds HttpSerilazation objects and unpacks a filled buffer at once.
    IHttpSerialization* pSerialization = GetSerializaionFactory()->CreateSerialization(pRequest);
    if (!pSerialization) return nullptr;
    HttpSerilazation* phds = static_cast<HttpSerilazation*>(pSerialization);
    if (!phds->m_strHeaders.empty()) m_strSendHeaders = phds->m_strHeaders;
    m_nVerb = phds->m_nVerb;
    return phds;
}

bool httpClient_impl::_SendUnpacked(const std::string& strBody) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::_SendUnpacked");
    // The verb comes from the serialized request; never index past the table.
    if (KZ_PROCESS_FAILED(m_nVerb >= 0 && m_nVerb < kVerbCount)) return false;
    std::u16string strObjectName = m_url.m_strPath + m_url.m_strExtraInfo;
    return SendRequest(kVerbs[m_nVerb], strObjectName.c_str(), m_url.m_nScheme, strBody.data(),
                       (DWORD)strBody.size());
}

IOBuffer* httpClient_impl::Request(IOBuffer* pRequest) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::Request");
    HttpSerilazation* phds = nullptr;          // request serializer
    HttpSerilazation* pResponseSer = nullptr;  // response serializer
    IOBuffer* lpcdst = nullptr;                // the response, handed to the caller
    bool bResult = false;
    bool bBodyRead = false;
    bool bInflated = false;
    int32_t nStatusCode = 0;
    std::u16string strRawHeaders;
    std::string strResponseBody;
    std::string strTraceUrl;

    if (!pRequest || m_dwOpenFlags != 0) {
        KZ_LOG_MESSAGE(LOG_LEVEL_ERROR, "iobuffer==null");
        return nullptr;
    }

    phds = _UnpackRequest(pRequest);
    if (KZ_PROCESS_FAILED(phds)) goto Exit0;

    if (!phds->m_strURI.empty() && !_Retarget(phds->m_strURI)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }

    strTraceUrl = _TraceUrl();
    KZ_LOG_NUMBER(LOG_LEVEL_RESR3,
                  ("sync Deserializ_GetRequestBody.url=" + strTraceUrl + "; size").c_str(),
                  phds->m_strBody.size());

    if (!_SendUnpacked(phds->m_strBody)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }
    KZ_LOG_MESSAGE(LOG_LEVEL_RESR3, ("sync send succeed.url=" + strTraceUrl).c_str());

    if (!GetRawHeaders(strRawHeaders)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }

    // A gzip body is inflated straight into the response as it arrives, so
    // that no copy of it is left to make after the last byte.
    if (!strRawHeaders.empty() && _ResponseCompression(false) == COMPRESSION_GZIP) {
        _BeginInflatedResponse(strRawHeaders, &lpcdst, &pResponseSer);
    }
    // An unreadable or undecodable body still gives a response: flag '0', no body.
    bBodyRead = GetResponse(strResponseBody, pResponseSer, &bInflated);
    if (bInflated) {
        if (!pResponseSer->EndResponse('1')) {
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            goto Exit0;
        }
        bResult = true;
        goto Exit0;
    }
    // Anything short of a clean inflated end is packed as without it.
    delete pResponseSer;
    pResponseSer = nullptr;
    if (lpcdst) lpcdst->Release();
    lpcdst = nullptr;
    nStatusCode = GetStatusCode();

    lpcdst = CreateIOBuffer(0);
    if (KZ_PROCESS_FAILED(lpcdst)) goto Exit0;
    pResponseSer = static_cast<HttpSerilazation*>(GetSerializaionFactory()->CreateSerialization(lpcdst));
    if (!pResponseSer) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }
    pResponseSer->m_cMessageFlag = bBodyRead ? '1' : '0';
    pResponseSer->m_nStatusCode = nStatusCode;
    if (strRawHeaders.empty()) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }
    pResponseSer->m_strHeaders = strRawHeaders;
    // SetResponseBody's effect (replace the body unless it is empty), without
    // a copy of what may be a large body: it moves into the serializer.
    if (!strResponseBody.empty()) pResponseSer->m_strBody.swap(strResponseBody);
    if (!pResponseSer->ResponseSerialize()) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }
    bResult = true;

Exit0:
    if (!bResult && lpcdst) {
        lpcdst->Release();
        lpcdst = nullptr;
    }
    delete pResponseSer;
    delete phds;
    // Every path after the first check ends here: the client is spent.
    CloseAll();
    return lpcdst;
}

bool httpClient_impl::GetRawHeaders(std::u16string& strHeaders) {
    return QueryHeader(WINHTTP_QUERY_RAW_HEADERS_CRLF, strHeaders);
}

void httpClient_impl::_BeginInflatedResponse(const std::u16string& strRawHeaders,
                                             IOBuffer** ppBuffer, HttpSerilazation** ppSer) {
    // A status that cannot be read yet is left to the usual path, which logs it.
    int32_t nStatusCode = GetStatusCode(false);
    if (nStatusCode == 0) return;
    IOBuffer* pBuffer = CreateIOBuffer(0);
    if (!pBuffer) return;
    HttpSerilazation* pSer =
        static_cast<HttpSerilazation*>(GetSerializaionFactory()->CreateSerialization(pBuffer));
    if (pSer) {
        pSer->m_cMessageFlag = '1';
        pSer->m_nStatusCode = nStatusCode;
        pSer->m_strHeaders = strRawHeaders;
        if (pSer->BeginResponse()) {
            *ppBuffer = pBuffer;
            *ppSer = pSer;
            return;
        }
    }
    delete pSer;
    pBuffer->Release();
}

int32_t httpClient_impl::GetStatusCode(bool bLog) {
    std::u16string strCode;
    if (!QueryHeaderInfo(m_hRequest, WINHTTP_QUERY_STATUS_CODE, strCode, bLog)) return 0;
    return atoi(ToUtf8(strCode).c_str());
}

DWORD httpClient_impl::GetContentLength() {
    std::u16string strValue;
    if (!QueryHeader(WINHTTP_QUERY_CONTENT_LENGTH, strValue)) return 0;
    return ParseDecimal32(ToUtf8(strValue));
}

DWORD httpClient_impl::GetContentRangeTotal() {
    std::u16string strValue;
    if (!QueryHeader(WINHTTP_QUERY_CONTENT_RANGE, strValue)) return 0;
    size_t nSlash = strValue.find(u'/');
    if (nSlash == std::u16string::npos) return 0;
    return ParseDecimal32(ToUtf8(strValue.substr(nSlash + 1)));
}

bool httpClient_impl::GetResponse(std::string& strBody, HttpSerilazation* pInflateTo,
                                  bool* pbInflated) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::GetResponse");
    bool bResult = false;
    unsigned char* pData = nullptr;  // C heap, grown by AppendBufferSize
    DWORD dwDataLength = 0;
    DWORD dwCapacity = 0;
    DWORD dwAvailable = 0;
    DWORD dwRead = 0;
    // A gzip body is inflated while it arrives, so that decoding overlaps
    // the network; the decoder takes that result only from a clean end.
    GzipStream gzip;
    GzipStream::PieceSink sink;
    if (pInflateTo) {
        sink = [pInflateTo](const char* p, uint32_t n) { return pInflateTo->AppendResponseBody(p, n); };
    }
    bool bGzip = _ResponseCompression(false) == COMPRESSION_GZIP && gzip.Begin(std::move(sink));
    if (pbInflated) *pbInflated = false;

    if (!WinHttpQueryDataAvailable(m_hRequest, &dwAvailable)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }
    while (dwAvailable > 0) {
        if (!ReserveForRead(&pData, &dwCapacity, dwDataLength, dwAvailable)) {
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            goto Exit0;
        }
        // A read or a query that fails part-way (reset, cut-off, time-out)
        // leaves an incomplete body, which must not pass for the whole one.
        dwRead = 0;
        if (!WinHttpReadData(m_hRequest, pData + dwDataLength, dwAvailable, &dwRead)) {
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            goto Exit0;
        }
        if (bGzip) gzip.Feed(pData + dwDataLength, dwRead);
        dwDataLength += dwRead;
        if (!WinHttpQueryDataAvailable(m_hRequest, &dwAvailable)) {
            KZ_LOG_PROCESS_ERROR_TEXT("false");
            goto Exit0;
        }
    }
    bResult = _UnCompress(pData, dwDataLength, strBody, bGzip ? &gzip : nullptr) == 1;
    if (pbInflated) *pbInflated = bResult && bGzip && pInflateTo && gzip.Ended();

Exit0:
    free(pData);
    return bResult;
}

}  // namespace KZ_HTTP
