// httpClient_impl: construction, the reference count, Open/Connect, closing
// the handles, destruction, URL cracking and re-targeting.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "foundation/log_idiom.h"
#include "foundation/milliseconds.h"
#include "foundation/log_redact.h"
#include "foundation/no_throw.h"
#include "platform/win_kernel.h"
#include "serialization/message_layout.h"
#include "serialization/text_convert.h"
#include "transport/http_client_impl.h"

namespace KZ_HTTP {

namespace {

const DWORD kReadBufferSize = 8192;
const int32_t kDefaultConnectTimeoutMs = 30000;
const int32_t kDefaultSendTimeoutMs = 30000;
const int32_t kDefaultReceiveTimeoutMs = 10000;

// The request headers of a request that brings none of its own, made once
// for the process (every client reads the same map).
// Never destroyed: a client may still run on a callback thread while the
// process exits.
const std::map<std::u16string, std::u16string>& DefaultHeaders() {
    static const auto* s_pMap = new std::map<std::u16string, std::u16string>{
        {u"Accept-Charset", u"utf-8,gb2312"},
        {u"Accept-Encoding", u"gzip,deflate"},
        {u"Accept-Language", u"zh-CN"},
        {u"Connection", u"Keep-Alive"},
    };
    return *s_pMap;
}

void CloseAndClear(HINTERNET& hHandle) {
    if (hHandle) {
        WinHttpCloseHandle(hHandle);
        hHandle = nullptr;
    }
}

}  // namespace

const std::u16string& httpClient_impl::DefaultHeaderBlock() {
    // The lines of the map in its order, as AddRequestHeaders sends them.
    // Never destroyed, as the map.
    static const std::u16string* s_pBlock = [] {
        auto* pBlock = new std::u16string;
        for (const auto& header : DefaultHeaders()) {
            *pBlock += header.first + u": " + header.second + u"\r\n";
        }
        return pBlock;
    }();
    return *s_pBlock;
}

httpClient_impl::httpClient_impl(const std::string& strUrl, int32_t nPort, IChannelSink* pSink)
    : m_hSession(nullptr),
      m_hConnect(nullptr),
      m_hRequest(nullptr),
      m_url(),
      m_strUserAgent(u"Mozilla/4.0"),
      m_dwAccessType(WINHTTP_ACCESS_TYPE_DEFAULT_PROXY),
      m_strProxy(),
      m_strProxyBypass(),
      m_dwConnectTimeout(kDefaultConnectTimeoutMs),
      m_strReserved1(),
      m_strReserved2(),
      m_nVerb(1),  // GET
      m_dwOpenFlags(0),
      m_bOpened(false),
      m_bStop(false),
      m_bAutoRedirect(false),
      m_pSink(pSink),
      m_strSendHeaders(),
      m_pReadBuffer(nullptr),
      m_strReadHeaders(),
      m_dwReadBufferUsed(0),
      m_dwReadBufferSize(kReadBufferSize),
      m_body(),
      m_cResult(message_layout::kFlagBodyNotRead),
      m_nResponseCode(0),
      m_strRequestBody(),
      m_dwErrorStage(0),
      m_dwErrorCode(0),
      m_bStreamBody(false),
      m_dwContentLength(0),
      m_dwContentRangeTotal(0),
      m_bStreamUntilClose(false),
      m_ullContentLength(0),
      m_contentRange(),
      m_eBodyFraming(BODY_FRAMING_CLOSE),
      m_ullStreamed(0),
      m_bStreamDecoded(false),
      m_bBodiless(false),
      m_bRefusedBodyAsError(false),
      m_mapDefaultHeaders(DefaultHeaders()),
      m_dwMaxBodySize(KZ_DEFAULT_MAX_BODY_SIZE),
      m_nSendTimeout(kDefaultSendTimeoutMs),
      m_nReceiveTimeout(kDefaultReceiveTimeoutMs) {

    // A text that does not crack leaves an empty host and port 0, which Open
    // hands to WinHttpConnect as they are.
    std::u16string strWideUrl = MultiByteToWString(strUrl.c_str(), -1, 65001);
    _CrackedUrl(nPort, strWideUrl.c_str());
}

httpClient_impl::~httpClient_impl() {
    // Detach first, so that closing the handles calls back into nothing.
    _RemoveStatusCallback();
    CloseRequest();
    Disconnect();
}

bool httpClient_impl::IsOpen() { return m_bOpened; }

bool httpClient_impl::Open(const struct timeval* ptvConnectTimeout) {
    // The time-out applies to the next request, even on an open client.
    if (ptvConnectTimeout) {
        m_dwConnectTimeout = MillisecondsOf(ptvConnectTimeout->tv_sec, ptvConnectTimeout->tv_usec);
    }
    if (m_bOpened) return true;
    if (!NoThrow(
            false, [&] { return Connect(); }, [&] { KeepOutOfMemory(); }))
        return false;
    m_bOpened = true;
    return true;
}

void httpClient_impl::Stop() { m_bStop = true; }

bool httpClient_impl::Reserved(void* /*pReserved*/) { return false; }

void httpClient_impl::GetWinHttpError(uint32_t* pdwStage, uint32_t* pdwCode) {
    *pdwStage = m_dwErrorStage;
    *pdwCode = m_dwErrorCode;
}

bool httpClient_impl::Connect() {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::Connect");
    bool bResult = false;

    SetLastError(0);
    m_hSession = WinHttpOpen(KzSysText(m_strUserAgent.c_str()), m_dwAccessType,
                             KzSysText(m_strProxy.c_str()), KzSysText(m_strProxyBypass.c_str()),
                             m_dwOpenFlags);
    if (!m_hSession) {
        KZ_LOG_NUMBER(LOG_LEVEL_ERROR, "OpenSession error code", GetLastError());
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }

    if (m_dwOpenFlags == WINHTTP_FLAG_ASYNC &&
        WinHttpSetStatusCallback(m_hSession, &httpClient_impl::HttpCallback,
                                 WINHTTP_CALLBACK_FLAG_ALL_NOTIFICATIONS,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        KZ_LOG_NUMBER(LOG_LEVEL_ERROR, "HTTPSETSTATUSCALLBACK error code", GetLastError());
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }

    SetLastError(0);
    m_hConnect = WinHttpConnect(m_hSession, KzSysText(m_url.m_strHost.c_str()),
                                (INTERNET_PORT)m_url.m_nPort, 0);
    if (!m_hConnect) {
        KZ_LOG_NUMBER(LOG_LEVEL_ERROR, "_Connect error code", GetLastError());
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }

    bResult = true;
Exit0:
    if (!bResult) {
        // Closing the handles made so far sets the last error: keep the cause's.
        const DWORD dwError = GetLastError();
        Disconnect();
        SetLastError(dwError);
    }
    return bResult;
}

void httpClient_impl::CloseRequest() { CloseAndClear(m_hRequest); }

void httpClient_impl::CloseAll() {
    CloseRequest();
    CloseAndClear(m_hConnect);
    CloseAndClear(m_hSession);
}

void httpClient_impl::Disconnect() {
    // The request handle is left alone: its closing ends an asynchronous
    // exchange, which is the exchange's business.
    CloseAndClear(m_hConnect);
    CloseAndClear(m_hSession);
    free(m_pReadBuffer);
    m_pReadBuffer = nullptr;
    m_body.Discard();
    m_pSink.Reset();
    m_bOpened = false;
    m_bStop = false;
    m_cResult = message_layout::kFlagBodyNotRead;
}

bool httpClient_impl::EnsureReadBuffer() {
    // Once per client, so the reading loops never allocate per read.
    if (!m_pReadBuffer) m_pReadBuffer = (unsigned char*)malloc(kStreamReadSize);
    return m_pReadBuffer != nullptr;
}

bool httpClient_impl::_CrackedUrl(int nPort, const char16_t* pszUrl) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::_CrackedUrl");
    bool bResult = false;

    if (!pszUrl || nPort < 0) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }
    if (!m_url.crack(pszUrl)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }
    // A positive port wins over the one the text names (or its default).
    if (nPort > 0) m_url.m_nPort = (uint32_t)nPort;
    bResult = true;
Exit0:
    return bResult;
}

bool httpClient_impl::_Retarget(const std::u16string& strURI) {
    std::u16string strUrl = (m_url.m_nScheme == INTERNET_SCHEME_HTTPS) ? u"https://" : u"http://";
    strUrl += m_url.m_strHost;
    if (strURI.empty() || strURI.front() != u'/') strUrl += u"/";
    strUrl += strURI;
    // The current port goes along, so a non-default port survives a text
    // that does not name it.
    return _CrackedUrl((int)m_url.m_nPort, strUrl.c_str());
}

std::string httpClient_impl::_TraceUrl() const {
    // The cracked parts carry no user information; the mask guards the rule.
    return MaskUrlCredentials(ToUtf8(m_url.m_strHost + m_url.m_strPath + m_url.m_strExtraInfo));
}

}  // namespace KZ_HTTP
