// KZSmartHttp: settings, header lines, the public request forms and the
// helpers shared by its other sources.
#include <kzhttp/smart_http.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <utility>

#include <kzhttp/log.h>

#include "client/header_text.h"
#include "client/object_lock.h"
#include "client/smart_http_internal.h"
#include "foundation/log_redact.h"
#include "foundation/milliseconds.h"
#include "foundation/no_throw.h"
#include "serialization/response_text.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

std::atomic<TransporterFactoryGetter> g_pfnFactoryGetter{nullptr};
std::atomic<SerializationFactoryGetter> g_pfnSerializationGetter{nullptr};

}  // namespace

std::u16string UserAgentLine() {
    return u"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.2; SV1; .NET CLR "
           u"1.1.4322)\r\n";
}

std::string UrlForLog(const std::string& strUtf8Url) { return MaskUrlCredentials(strUtf8Url); }

std::string UrlForLog(const std::u16string& strUrl) { return UrlForLog(ToUtf8(strUrl)); }

void LogApplicationException(const std::u16string& strUrl) noexcept {
    // Without its URL when there is no memory to mask and convert it.
    const std::string strLogUrl = NoThrow(std::string(), [&] { return UrlForLog(strUrl); });
    LogPrintf(LOG_LEVEL_ERROR, "the callback threw an exception, url = \"%s\"", strLogUrl.c_str());
}

bool TimeOutMilliseconds(const struct timeval& tvTimeOut, int32_t* pnMs) {
    if (tvTimeOut.tv_sec < 0 || tvTimeOut.tv_usec < 0) return false;
    *pnMs = MillisecondsOf(tvTimeOut.tv_sec, tvTimeOut.tv_usec);
    return true;
}

bool IsProxyName(const std::u16string& strProxy) {
    if (strProxy.empty()) return false;
    for (char16_t c : strProxy) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

struct timeval TimevalOfMilliseconds(int32_t nMs) {
    struct timeval tv;
    tv.tv_sec = nMs / 1000;
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(nMs % 1000) * 1000;
    return tv;
}

void AddSettingsToRecord(URL& url, const KZRequestSettings& settings) {
    url.mapOptions[URL_OPTION_RECEIVE_TIMEOUT] = settings.nReceiveTimeOutMs;
    url.mapOptions[URL_OPTION_SEND_TIMEOUT] = settings.nSendTimeOutMs;
    if (settings.nProxyAccess == URL_PROXY_NAMED) {
        url.mapProxy[URL_PROXY_NAMED] = ToUtf8(settings.strProxy);
    } else if (settings.nProxyAccess == URL_PROXY_NONE) {
        url.mapProxy[URL_PROXY_NONE] = std::string();
    }
}

void FillHeaderMap(IHttpSerialization* pResponse, const std::u16string& strHeaderBlock,
                   std::map<HTTP_RESPONSE_HEADER, std::u16string>& mapHeaders) {
    for (auto& entry : mapHeaders) {
        if (!LookUpHeader(pResponse, entry.first, entry.second) &&
            !StatusLinePart(strHeaderBlock, entry.first, entry.second)) {
            entry.second.clear();
        }
    }
}

URL RequestRecord(const std::u16string& strUrl) {
    URL url;
    url.strScheme = "http";
    url.strHost = ToUtf8(strUrl);
    return url;
}

std::u16string Utf16FromBytes(const std::string& strBytes) {
    std::u16string str(strBytes.size() / 2, u'\0');
    if (!str.empty()) std::memcpy(&str[0], strBytes.data(), str.size() * 2);  // little-endian host
    return str;
}

std::u16string ShellDirectoryPath(const std::u16string& strDir) {
    std::u16string strFull = strDir;
    if (!strDir.empty()) {
        try {
            std::error_code error;
            std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(strDir),
                                                                   error);
            if (!error) strFull = full.u16string();
        } catch (...) {
            // Not convertible or no memory: the path as given.
        }
    }
    std::replace(strFull.begin(), strFull.end(), u'/', u'\\');
    return strFull;
}

ITransporterFactory* SmartHttpTransporterFactory() {
    TransporterFactoryGetter pfnGetter = g_pfnFactoryGetter.load();
    return pfnGetter ? pfnGetter() : GetTransporterFactory();
}

ISerializationFactory* SmartHttpSerializationFactory() {
    SerializationFactoryGetter pfnGetter = g_pfnSerializationGetter.load();
    return pfnGetter ? pfnGetter() : GetSerializaionFactory();
}

void SetSmartHttpTransporterFactoryForTest(TransporterFactoryGetter pfnGetter) {
    g_pfnFactoryGetter.store(pfnGetter);
}

void SetSmartHttpSerializationFactoryForTest(SerializationFactoryGetter pfnGetter) {
    g_pfnSerializationGetter.store(pfnGetter);
}

volatile uint32_t KZSmartHttp::m_dwAsyncRequestID = 0;

KZSmartHttp::KZSmartHttp()
    : m_tvConnectTimeOut{32, 0},
      m_bAllowOkStatusOnly(true),
      m_ErrorCode{0, 0},
      m_dwWinHttpResult(0),
      m_dwWinHttpError(0),
      m_nResponseStatus(0),
      m_nReceiveTimeOutMs(kDefaultReceiveTimeOutMs),
      m_nSendTimeOutMs(kDefaultSendTimeOutMs),
      m_nProxyAccess(0),
      m_dwMaxBodySize(KZ_DEFAULT_MAX_BODY_SIZE),
      m_Lock() {}

KZSmartHttp::KZSmartHttp(const KZSmartHttp& other) : KZSmartHttp() { *this = other; }

KZSmartHttp& KZSmartHttp::operator=(const KZSmartHttp& other) {
    if (this == &other) return *this;
    // Copied under the other's lock, stored under this one's: never both at
    // once, so two objects assigned to each other cannot wait for each other.
    // (copy is this call's own: its lock is taken only to say so.) Memory
    // short: this object stays as it was (a copy made by the copy
    // constructor keeps the defaults).
    NoThrow(0, [&] {
        KZSmartHttp copy;
        ObjectLock copyLock(copy.m_Lock);
        {
            ObjectLock lock(other.m_Lock);
            copy.CopyMembers(other);
        }
        ObjectLock lock(m_Lock);
        SwapMembers(copy);
        return 0;
    });
    return *this;
}

KZSmartHttp::~KZSmartHttp() = default;

void KZSmartHttp::CopyMembers(const KZSmartHttp& other) {
    m_strRequestHeaders = other.m_strRequestHeaders;
    m_strResponseCookie = other.m_strResponseCookie;
    m_strResponseUserAgent = other.m_strResponseUserAgent;
    m_tvConnectTimeOut = other.m_tvConnectTimeOut;
    m_bAllowOkStatusOnly = other.m_bAllowOkStatusOnly;
    m_ErrorCode = other.m_ErrorCode;
    m_dwWinHttpResult = other.m_dwWinHttpResult;
    m_dwWinHttpError = other.m_dwWinHttpError;
    m_nResponseStatus = other.m_nResponseStatus;
    m_strResponseReason = other.m_strResponseReason;
    m_nReceiveTimeOutMs = other.m_nReceiveTimeOutMs;
    m_nSendTimeOutMs = other.m_nSendTimeOutMs;
    m_nProxyAccess = other.m_nProxyAccess;
    m_strProxy = other.m_strProxy;
    m_dwMaxBodySize = other.m_dwMaxBodySize;
}

void KZSmartHttp::SwapMembers(KZSmartHttp& other) {
    m_strRequestHeaders.swap(other.m_strRequestHeaders);
    m_strResponseCookie.swap(other.m_strResponseCookie);
    m_strResponseUserAgent.swap(other.m_strResponseUserAgent);
    std::swap(m_tvConnectTimeOut, other.m_tvConnectTimeOut);
    std::swap(m_bAllowOkStatusOnly, other.m_bAllowOkStatusOnly);
    std::swap(m_ErrorCode, other.m_ErrorCode);
    std::swap(m_dwWinHttpResult, other.m_dwWinHttpResult);
    std::swap(m_dwWinHttpError, other.m_dwWinHttpError);
    std::swap(m_nResponseStatus, other.m_nResponseStatus);
    m_strResponseReason.swap(other.m_strResponseReason);
    std::swap(m_nReceiveTimeOutMs, other.m_nReceiveTimeOutMs);
    std::swap(m_nSendTimeOutMs, other.m_nSendTimeOutMs);
    std::swap(m_nProxyAccess, other.m_nProxyAccess);
    m_strProxy.swap(other.m_strProxy);
    std::swap(m_dwMaxBodySize, other.m_dwMaxBodySize);
}

int KZSmartHttp::AddRequestHeader(const std::u16string& strHeaders) {
    if (strHeaders.empty()) return 0;
    // Memory short: 0, the text unchanged.
    return NoThrow(0, [&] {
        std::u16string strCopy = strHeaders;  // allocated outside the lock
        ObjectLock lock(m_Lock);
        m_strRequestHeaders.swap(strCopy);
        return 1;
    });
}

int KZSmartHttp::AddRequestHeader(std::u16string strName, std::u16string strValue) {
    if (strName.empty() || strValue.empty()) return 0;
    // Memory short: 0, nothing appended.
    return NoThrow(0, [&] {
        std::u16string strLine = strName + u": " + strValue + u"\r\n";
        ObjectLock lock(m_Lock);
        m_strRequestHeaders += strLine;
        return 1;
    });
}

void KZSmartHttp::SetConnectTimeOut(struct timeval tvTimeOut) {
    ObjectLock lock(m_Lock);
    m_tvConnectTimeOut.tv_sec = tvTimeOut.tv_sec;
    m_tvConnectTimeOut.tv_usec = tvTimeOut.tv_usec;
}

int KZSmartHttp::SetReceiveTimeOut(struct timeval tvTimeOut) {
    int32_t nMs = 0;
    if (!TimeOutMilliseconds(tvTimeOut, &nMs)) return 0;
    ObjectLock lock(m_Lock);
    m_nReceiveTimeOutMs = nMs;
    return 1;
}

int KZSmartHttp::SetSendTimeOut(struct timeval tvTimeOut) {
    int32_t nMs = 0;
    if (!TimeOutMilliseconds(tvTimeOut, &nMs)) return 0;
    ObjectLock lock(m_Lock);
    m_nSendTimeOutMs = nMs;
    return 1;
}

int KZSmartHttp::SetProxy(const std::u16string& strProxy) {
    if (!IsProxyName(strProxy)) return 0;
    // Allocated outside the lock; memory short: 0, nothing changed.
    std::u16string strCopy;
    if (!NoThrow(false, [&] { return strCopy = strProxy, true; })) return 0;
    ObjectLock lock(m_Lock);
    m_nProxyAccess = URL_PROXY_NAMED;
    m_strProxy.swap(strCopy);
    return 1;
}

void KZSmartHttp::SetNoProxy() {
    ObjectLock lock(m_Lock);
    m_nProxyAccess = URL_PROXY_NONE;
}

void KZSmartHttp::SetDefaultProxy() {
    ObjectLock lock(m_Lock);
    m_nProxyAccess = 0;
}

void KZSmartHttp::AllowOkStatusOnly(bool bAllow) {
    ObjectLock lock(m_Lock);
    m_bAllowOkStatusOnly = bAllow;
}

void KZSmartHttp::SetMaxBodySize(uint32_t dwBytes) {
    // The transport's option is a signed 32-bit value.
    const uint32_t kLargest = 0x7FFFFFFFu;
    if (dwBytes == 0) dwBytes = KZ_DEFAULT_MAX_BODY_SIZE;
    if (dwBytes > kLargest) dwBytes = kLargest;
    ObjectLock lock(m_Lock);
    m_dwMaxBodySize = dwBytes;
}

uint32_t KZSmartHttp::GetMaxBodySize() {
    ObjectLock lock(m_Lock);
    return m_dwMaxBodySize;
}

// A copy that cannot be allocated comes back empty.
std::u16string KZSmartHttp::GetResponseCookie() {
    return NoThrow(std::u16string(), [&] {
        ObjectLock lock(m_Lock);
        return m_strResponseCookie;
    });
}

std::u16string KZSmartHttp::GetResponseUserAgent() {
    return NoThrow(std::u16string(), [&] {
        ObjectLock lock(m_Lock);
        return m_strResponseUserAgent;
    });
}

int32_t KZSmartHttp::GetResponseStatus() {
    ObjectLock lock(m_Lock);
    return m_nResponseStatus;
}

std::u16string KZSmartHttp::GetResponseReason() {
    return NoThrow(std::u16string(), [&] {
        ObjectLock lock(m_Lock);
        return m_strResponseReason;
    });
}

KZSmartHttp::WINHTTP_ASYNC_RESULT KZSmartHttp::GetErrorCode() {
    ObjectLock lock(m_Lock);
    return m_ErrorCode;
}

void KZSmartHttp::GetWinHttpError(uint32_t& dwResult, uint32_t& dwError) {
    ObjectLock lock(m_Lock);
    dwResult = m_dwWinHttpResult;
    dwError = m_dwWinHttpError;
}

// The standard lines: Accept-Language, Content-Type, Accept-Encoding.
std::u16string KZSmartHttp::MakeRequestHeader() {
    return u"Accept-Language: zh-CN\r\n"
           u"Content-Type: application/x-www-form-urlencoded\r\n"
           u"Accept-Encoding: gzip, deflate\r\n";
}

// Called with the object's lock held (from BeginRequest).
int KZSmartHttp::_AddCookies() {
    AppendHeaderLines(m_strRequestHeaders, UserAgentLine());
    return 1;
}

KZSmartHttp::RequestSettings KZSmartHttp::BeginRequest(int bAddCookies, int bMakeRequestHeader,
                                                       bool bBlocking) {
    ObjectLock lock(m_Lock);
    if (bMakeRequestHeader) AppendHeaderLines(m_strRequestHeaders, MakeRequestHeader());
    if (bAddCookies) _AddCookies();
    if (bBlocking) {
        m_nResponseStatus = 0;
        m_strResponseReason.clear();
    }
    RequestSettings settings;
    settings.strHeaders = m_strRequestHeaders;
    settings.tvConnectTimeOut = m_tvConnectTimeOut;
    settings.nReceiveTimeOutMs = m_nReceiveTimeOutMs;
    settings.nSendTimeOutMs = m_nSendTimeOutMs;
    settings.nProxyAccess = m_nProxyAccess;
    settings.strProxy = m_strProxy;
    settings.bAllowOkStatusOnly = m_bAllowOkStatusOnly;
    settings.dwMaxBodySize = m_dwMaxBodySize;
    return settings;
}

int KZSmartHttp::_PostHttpRequest(const std::u16string& strUrl, const std::string& strBody,
                                  HeaderMap& mapHeaders, std::u16string* pstrResponse,
                                  KZE_HTTP_VERB eVerb, int bAddCookies, int bMakeRequestHeader,
                                  const char* pszUrlWord) {
    return GuardedForm([&](uint32_t& dwStep) {
        const RequestSettings settings = BeginRequest(bAddCookies, bMakeRequestHeader, true);
        dwStep = STEP_NO_TRANSPORT_CLIENT;
        URL url = RequestRecord(strUrl);
        const int nResult = SendHTTPRequest(settings, url, eVerb, strBody, mapHeaders, pstrResponse,
                                            false, nullptr, HTTP_ENCODING_UNICODE, nullptr);
        dwStep = 0;  // recorded by the engine
        if (!nResult) {
            LogPrintf(LOG_LEVEL_ERROR, "PostHttp error, %s = \"%s\"", pszUrlWord,
                      UrlForLog(url.strHost).c_str());
        }
        return nResult;
    });
}

int KZSmartHttp::PostHttpRequest(const std::u16string& strUrl, const std::string& strBody,
                                 HeaderMap& mapHeaders, std::u16string* pstrResponse,
                                 KZE_HTTP_VERB eVerb, int bAddCookies, int bMakeRequestHeader) {
    return _PostHttpRequest(strUrl, strBody, mapHeaders, pstrResponse, eVerb, bAddCookies,
                            bMakeRequestHeader, "Url");
}

int KZSmartHttp::PostHttpRequest(const std::u16string& strUrl, const std::string& strBody,
                                 std::u16string* pstrResponse, KZE_HTTP_VERB eVerb, int bAddCookies,
                                 int bMakeRequestHeader) {
    HeaderMap mapNone;
    return _PostHttpRequest(strUrl, strBody, mapNone, pstrResponse, eVerb, bAddCookies,
                            bMakeRequestHeader, "Url");
}

int KZSmartHttp::PostHttpRequest(const std::u16string& strUrl, HeaderMap& mapHeaders,
                                 std::u16string* pstrResponse, KZE_HTTP_VERB eVerb, int bAddCookies,
                                 int bMakeRequestHeader) {
    return _PostHttpRequest(strUrl, std::string(), mapHeaders, pstrResponse, eVerb, bAddCookies,
                            bMakeRequestHeader, "url");
}

int KZSmartHttp::PostHttpRequest(const std::u16string& strUrl, std::u16string* pstrResponse,
                                 KZE_HTTP_VERB eVerb, int bAddCookies, int bMakeRequestHeader) {
    HeaderMap mapNone;
    return _PostHttpRequest(strUrl, std::string(), mapNone, pstrResponse, eVerb, bAddCookies,
                            bMakeRequestHeader, "url");
}

int KZSmartHttp::PostHttpRequestRaw(const std::u16string& strUrl, const std::string& strBody,
                                    HeaderMap& mapHeaders, std::string* pstrBody,
                                    KZE_HTTP_VERB eVerb, int bAddCookies, int bMakeRequestHeader) {
    return GuardedForm([&](uint32_t& dwStep) {
        const RequestSettings settings = BeginRequest(bAddCookies, bMakeRequestHeader, true);
        dwStep = STEP_NO_TRANSPORT_CLIENT;
        URL url = RequestRecord(strUrl);
        // The body goes to the caller's string only once the request has succeeded.
        std::string strRaw;
        const int nResult = SendHTTPRequest(settings, url, eVerb, strBody, mapHeaders, nullptr,
                                            false, nullptr, HTTP_ENCODING_RAW,
                                            pstrBody ? &strRaw : nullptr);
        dwStep = 0;  // recorded by the engine
        if (nResult && pstrBody) {
            pstrBody->swap(strRaw);
        } else if (!nResult) {
            LogPrintf(LOG_LEVEL_ERROR, "PostHttpRaw error, url = \"%s\"",
                      UrlForLog(url.strHost).c_str());
        }
        return nResult;
    });
}

int KZSmartHttp::PostHttpAsyncRaw(const std::u16string& strUrl, const std::string& strBody,
                                  KZE_HTTP_VERB eVerb, const HeaderMap& mapHeaders,
                                  IKZHttpRawCallBack* pCallBack, int bAddCookies,
                                  int bMakeRequestHeader) {
    return GuardedForm([&](uint32_t& dwStep) {
        const RequestSettings settings = BeginRequest(bAddCookies, bMakeRequestHeader, false);
        dwStep = STEP_NO_TRANSPORT_CLIENT;
        URL url = RequestRecord(strUrl);
        url.mapOptions[URL_OPTION_ASYNC] = 1;
        // So that a response without a body is an empty body, never a refused one.
        url.mapOptions[URL_OPTION_REFUSED_BODY_AS_ERROR] = 1;
        // The names the callback is to get; the sink fills its own copy.
        HeaderMap mapWanted;
        for (const auto& entry : mapHeaders) mapWanted[entry.first];
        const int nResult = SendHTTPRequest(settings, url, eVerb, strBody, mapWanted, nullptr, true,
                                            nullptr, HTTP_ENCODING_RAW, nullptr, nullptr,
                                            pCallBack);
        dwStep = 0;  // recorded by the engine
        if (!nResult) {
            LogPrintf(LOG_LEVEL_ERROR, "PostHttpAsyncRaw error, url = \"%s\"",
                      UrlForLog(url.strHost).c_str());
        }
        return nResult;
    });
}

int KZSmartHttp::DecodeBodyText(const std::string& strBody, const std::u16string& strContentType,
                                std::u16string& strText) {
    return NoThrow(0, [&] {
        std::u16string strCharset;
        const int nCodePage = ResolveCharset(ToUtf8(strContentType), strBody, true, strCharset);
        if (nCodePage == -1 || strBody.empty()) return 0;
        std::u16string strDecoded;
        if (!BodyToUtf16(strBody, nCodePage, strDecoded)) return 0;
        strText.swap(strDecoded);
        return 1;
    });
}

int KZSmartHttp::PostHttpAsync(const std::u16string& strUrl, const std::string& strBody,
                               KZE_HTTP_VERB eVerb, IKZHttpCallBack* pCallBack, int bAddCookies,
                               int bMakeRequestHeader) {
    return GuardedForm([&](uint32_t& dwStep) {
        const RequestSettings settings = BeginRequest(bAddCookies, bMakeRequestHeader, false);
        dwStep = STEP_NO_TRANSPORT_CLIENT;
        URL url = RequestRecord(strUrl);
        url.mapOptions[URL_OPTION_ASYNC] = 1;
        HeaderMap mapNone;
        const int nResult = SendHTTPRequest(settings, url, eVerb, strBody, mapNone, nullptr, true,
                                            pCallBack, HTTP_ENCODING_UNICODE, nullptr);
        dwStep = 0;  // recorded by the engine
        if (!nResult) {
            LogPrintf(LOG_LEVEL_ERROR, "PostHttpAsync error, url = \"%s\"",
                      UrlForLog(url.strHost).c_str());
        }
        return nResult;
    });
}

int KZSmartHttp::PostHttpAsync(const std::u16string& strUrl, KZE_HTTP_VERB eVerb,
                               IKZHttpCallBack* pCallBack, int bAddCookies,
                               int bMakeRequestHeader) {
    return PostHttpAsync(strUrl, std::string(), eVerb, pCallBack, bAddCookies, bMakeRequestHeader);
}

}  // namespace KZ_HTTP
