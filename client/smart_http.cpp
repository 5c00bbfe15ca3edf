// KZSmartHttp: settings, header lines, the public request forms and the
// helpers shared by its other sources.
#include <kzhttp/smart_http.h>

#include <atomic>
#include <cstring>

#include <kzhttp/log.h>

#include "client/smart_http_internal.h"
#include "foundation/log_redact.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

std::atomic<TransporterFactoryGetter> g_pfnFactoryGetter{nullptr};
std::atomic<SerializationFactoryGetter> g_pfnSerializationGetter{nullptr};

}  // namespace

std::u16string StandardHeaderLines() {
    return u"Accept-Language: zh-CN\r\n"
           u"Content-Type: application/x-www-form-urlencoded\r\n"
           u"Accept-Encoding: gzip, deflate\r\n";
}

std::u16string UserAgentLine() {
    return u"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.2; SV1; .NET CLR "
           u"1.1.4322)\r\n";
}

std::string UrlForLog(const std::string& strUtf8Url) { return MaskUrlCredentials(strUtf8Url); }

std::string UrlForLog(const std::u16string& strUrl) { return UrlForLog(ToUtf8(strUrl)); }

std::u16string Utf16FromBytes(const std::string& strBytes) {
    std::u16string str(strBytes.size() / 2, u'\0');
    if (!str.empty()) std::memcpy(&str[0], strBytes.data(), str.size() * 2);  // little-endian host
    return str;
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
      m_dwWinHttpError(0) {}

KZSmartHttp::KZSmartHttp(const KZSmartHttp& other) = default;
KZSmartHttp& KZSmartHttp::operator=(const KZSmartHttp& other) = default;
KZSmartHttp::~KZSmartHttp() = default;

int KZSmartHttp::AddRequestHeader(const std::u16string& strHeaders) {
    if (strHeaders.empty()) return 0;
    m_strRequestHeaders = strHeaders;
    return 1;
}

int KZSmartHttp::AddRequestHeader(std::u16string strName, std::u16string strValue) {
    if (strName.empty() || strValue.empty()) return 0;
    m_strRequestHeaders += strName;
    m_strRequestHeaders += u": ";
    m_strRequestHeaders += strValue;
    m_strRequestHeaders += u"\r\n";
    return 1;
}

void KZSmartHttp::SetConnectTimeOut(struct timeval tvTimeOut) {
    m_tvConnectTimeOut.tv_sec = tvTimeOut.tv_sec;
    m_tvConnectTimeOut.tv_usec = tvTimeOut.tv_usec;
}

void KZSmartHttp::AllowOkStatusOnly(bool bAllow) { m_bAllowOkStatusOnly = bAllow; }

std::u16string KZSmartHttp::GetResponseCookie() { return m_strResponseCookie; }

std::u16string KZSmartHttp::GetResponseUserAgent() { return m_strResponseUserAgent; }

KZSmartHttp::WINHTTP_ASYNC_RESULT KZSmartHttp::GetErrorCode() { return m_ErrorCode; }

void KZSmartHttp::GetWinHttpError(uint32_t& dwResult, uint32_t& dwError) {
    dwResult = m_dwWinHttpResult;
    dwError = m_dwWinHttpError;
}

std::u16string KZSmartHttp::MakeRequestHeader() { return StandardHeaderLines(); }

int KZSmartHttp::_AddCookies() {
    m_strRequestHeaders += UserAgentLine();
    return 1;
}

int KZSmartHttp::_PostHttpRequest(const std::u16string& strUrl, const std::string& strBody,
                                  HeaderMap& mapHeaders, std::u16string* pstrResponse,
                                  KZE_HTTP_VERB eVerb, int bAddCookies, int bMakeRequestHeader,
                                  const char* pszUrlWord) {
    if (bMakeRequestHeader) m_strRequestHeaders += MakeRequestHeader();
    if (bAddCookies) _AddCookies();

    URL url;
    url.strScheme = "http";
    url.strHost = ToUtf8(strUrl);

    int nResult = SendHTTPRequest(url, eVerb, strBody, mapHeaders, pstrResponse, false, nullptr,
                                  HTTP_ENCODING_UNICODE, nullptr);
    if (!nResult) {
        LogPrintf(LOG_LEVEL_ERROR, "PostHttp error, %s = \"%s\"", pszUrlWord,
                  UrlForLog(url.strHost).c_str());
    }
    return nResult;
}

int KZSmartHttp::PostHttpRequest(const std::u16string& strUrl, const std::string& strBody,
                                 HeaderMap& mapHeaders, std::u16string* pstrResponse,
                                 KZE_HTTP_VERB eVerb, int bAddCookies, int bMakeRequestHeader) {
    return _PostHttpRequest(strUrl, strBody, mapHeaders, pstrResponse, eVerb, bAddCookies,
                            bMakeRequestHeader, "Url");
}

int KZSmartHttp::PostHttpRequest(const std::u16string& strUrl, const std::string& strBody,
                                 std::u16string* pstrResponse, KZE_HTTP_VERB eVerb,
                                 int bAddCookies, int bMakeRequestHeader) {
    HeaderMap mapNone;
    return _PostHttpRequest(strUrl, strBody, mapNone, pstrResponse, eVerb, bAddCookies,
                            bMakeRequestHeader, "Url");
}

int KZSmartHttp::PostHttpRequest(const std::u16string& strUrl, HeaderMap& mapHeaders,
                                 std::u16string* pstrResponse, KZE_HTTP_VERB eVerb,
                                 int bAddCookies, int bMakeRequestHeader) {
    return _PostHttpRequest(strUrl, std::string(), mapHeaders, pstrResponse, eVerb, bAddCookies,
                            bMakeRequestHeader, "url");
}

int KZSmartHttp::PostHttpRequest(const std::u16string& strUrl, std::u16string* pstrResponse,
                                 KZE_HTTP_VERB eVerb, int bAddCookies, int bMakeRequestHeader) {
    HeaderMap mapNone;
    return _PostHttpRequest(strUrl, std::string(), mapNone, pstrResponse, eVerb, bAddCookies,
                            bMakeRequestHeader, "url");
}

int KZSmartHttp::PostHttpAsync(const std::u16string& strUrl, const std::string& strBody,
                               KZE_HTTP_VERB eVerb, IKZHttpCallBack* pCallBack, int bAddCookies,
                               int bMakeRequestHeader) {
    if (bMakeRequestHeader) m_strRequestHeaders += MakeRequestHeader();
    if (bAddCookies) _AddCookies();

    URL url;
    url.strScheme = "http";
    url.strHost = ToUtf8(strUrl);
    url.mapOptions[URL_OPTION_ASYNC] = 1;

    HeaderMap mapNone;
    int nResult = SendHTTPRequest(url, eVerb, strBody, mapNone, nullptr, true, pCallBack,
                                  HTTP_ENCODING_UNICODE, nullptr);
    if (!nResult) {
        LogPrintf(LOG_LEVEL_ERROR, "PostHttpAsync error, url = \"%s\"",
                  UrlForLog(url.strHost).c_str());
    }
    return nResult;
}

int KZSmartHttp::PostHttpAsync(const std::u16string& strUrl, KZE_HTTP_VERB eVerb,
                               IKZHttpCallBack* pCallBack, int bAddCookies,
                               int bMakeRequestHeader) {
    return PostHttpAsync(strUrl, std::string(), eVerb, pCallBack, bAddCookies,
                         bMakeRequestHeader);
}

}  // namespace KZ_HTTP
