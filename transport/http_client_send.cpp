// httpClient_impl: opening and sending the request (SendRequest and its
// steps) and reading response headers on the request handle.
#include <memory>
#include <new>

#include "foundation/log_idiom.h"
#include "foundation/no_throw.h"
#include "platform/win_kernel.h"
#include "transport/http_client_impl.h"

namespace KZ_HTTP {

namespace {

const int kResolveTimeoutMs = 30000;

}  // namespace

bool httpClient_impl::SendRequest(const char16_t* pszVerb, const char16_t* pszObjectName,
                                  INTERNET_SCHEME nScheme, const char* pBody, DWORD dwBodyLength) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::SendRequest");
    const char* pszMessage = nullptr;
    DWORD dwRequestFlags = (nScheme == INTERNET_SCHEME_HTTPS) ? WINHTTP_FLAG_SECURE : 0;

    if (!pszObjectName) {
        m_dwErrorStage = TRANSPORT_STAGE_NO_REQUEST_TARGET;
        m_dwErrorCode = 0;
        return false;
    }

    // The first body given to a client stays: WinHTTP sends from this copy,
    // which lives as long as the client (an asynchronous send outlives us).
    if (m_strRequestBody.empty() && pBody && dwBodyLength > 0) {
        m_strRequestBody.append(pBody, dwBodyLength);
    }

    SetLastError(0);
    m_hRequest = WinHttpOpenRequest(m_hConnect, KzSysText(pszVerb), KzSysText(pszObjectName),
                                    nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    dwRequestFlags);
    if (!m_hRequest) {
        m_dwErrorStage = TRANSPORT_STAGE_OPEN_REQUEST;
        pszMessage = "OpenRequest error code";
        goto Exit0;
    }
    if (!_SetAutoRedirect()) {
        m_dwErrorStage = TRANSPORT_STAGE_SET_REDIRECT_POLICY;
        pszMessage = "SetAutoRedirect error code";
        goto Exit0;
    }
    if (!AddRequestHeaders(m_hRequest)) {
        m_dwErrorStage = TRANSPORT_STAGE_ADD_REQUEST_HEADERS;
        pszMessage = "AddRequestHeaders error code";
        goto Exit0;
    }
    if (!WinHttpSetTimeouts(m_hRequest, kResolveTimeoutMs, m_dwConnectTimeout, m_nSendTimeout,
                            m_nReceiveTimeout)) {
        m_dwErrorStage = TRANSPORT_STAGE_SET_TIMEOUTS;
        pszMessage = "_SetTimeouts error code";
        goto Exit0;
    }

    // The status callback gives this reference back when the request handle
    // closes (or _SendRequest does, when WinHTTP refuses the send at once).
    if (m_dwOpenFlags == WINHTTP_FLAG_ASYNC) AddRef();

    return _SendRequest(m_hRequest, m_strRequestBody.data(), (DWORD)m_strRequestBody.size());

Exit0:
    // The request handle stays open; the exchange or the destructor closes it.
    m_dwErrorCode = GetLastError();
    KZ_LOG_NUMBER(LOG_LEVEL_ERROR, pszMessage, m_dwErrorCode);
    KZ_LOG_PROCESS_ERROR_TEXT("false");
    return false;
}

bool httpClient_impl::_SetAutoRedirect() {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::_SetAutoRedirect");
    if (m_bAutoRedirect) return true;
    DWORD dwPolicy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(m_hRequest, WINHTTP_OPTION_REDIRECT_POLICY, &dwPolicy,
                          sizeof(dwPolicy))) {
        // The caller records the option's error after this line is written.
        DWORD dwError = GetLastError();
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        SetLastError(dwError);
        return false;
    }
    return true;
}

bool httpClient_impl::AddRequestHeaders(HINTERNET hRequest) {
    // A request with a header block of its own gets none of the defaults.
    if (m_strSendHeaders.empty()) {
        // With room for the closing line: one allocation, not two.
        m_strSendHeaders.reserve(DefaultHeaderBlock().size() + 2);
        m_strSendHeaders = DefaultHeaderBlock();
    }
    m_strSendHeaders += u"\r\n";
    return WinHttpAddRequestHeaders(hRequest, KzSysText(m_strSendHeaders.c_str()),
                                    (DWORD)m_strSendHeaders.size(),
                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE) != FALSE;
}

bool httpClient_impl::_SendRequest(HINTERNET hRequest, const char* pBody, DWORD dwBodyLength) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::_SendRequest");
    BOOL bSent = FALSE;
    DWORD dwError = 0;

    WinHttpSetOption(hRequest, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT,
                     0);

    SetLastError(0);
    // A send that runs out of memory is refused like any other, so that the
    // reference taken for it goes back below.
    // (WinHttpSendRequest only reads the body; its parameter is not const.)
    bSent = NoThrow(
        FALSE,
        [&] {
            return WinHttpSendRequest(hRequest, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      const_cast<char*>(pBody), dwBodyLength, dwBodyLength,
                                      (DWORD_PTR)this);
        },
        [] { SetLastError(ERROR_NOT_ENOUGH_MEMORY); });

    if (m_dwOpenFlags == WINHTTP_FLAG_ASYNC && bSent) return true;
    if (!bSent) {
        dwError = GetLastError();
        m_dwErrorStage = TRANSPORT_STAGE_SEND_REQUEST;
        m_dwErrorCode = dwError;
        KZ_LOG_NUMBER(LOG_LEVEL_ERROR, "HTTPSENDREQUEST error code", dwError);
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        // Refused at once in an asynchronous session: no notification
        // follows, so nothing else would give back the reference SendRequest
        // took. The caller still holds its own, so this cannot destroy.
        if (m_dwOpenFlags == WINHTTP_FLAG_ASYNC) Release();
        return false;
    }
    if (!WinHttpReceiveResponse(hRequest, nullptr)) {
        dwError = GetLastError();
        m_dwErrorStage = TRANSPORT_STAGE_RECEIVE_RESPONSE;
        m_dwErrorCode = dwError;
        KZ_LOG_NUMBER(LOG_LEVEL_ERROR, "EndRequest error code", dwError);
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    return true;
}

bool httpClient_impl::QueryHeaderInfo(HINTERNET hRequest, DWORD dwInfoLevel, std::u16string& strOut,
                                      bool bLog) {
    KZ_FUNCTION("KZ_HTTP::httpClient_impl::QueryHeaderInfo");
    // Most values fit here, so most queries take one call; a longer one is
    // sized by the answer and read again into the heap.
    char16_t szValue[1024];
    DWORD dwSize = sizeof(szValue);
    DWORD dwError = 0;
    std::unique_ptr<char16_t[]> pBuffer;

    if (WinHttpQueryHeaders(hRequest, dwInfoLevel, WINHTTP_HEADER_NAME_BY_INDEX, szValue, &dwSize,
                            WINHTTP_NO_HEADER_INDEX)) {
        strOut = szValue;  // up to its terminator, as the heap path reads it
        return true;
    }
    dwError = GetLastError();
    if (dwError != ERROR_INSUFFICIENT_BUFFER) goto Exit0;

    // dwSize is in bytes, terminator included; one unit more covers an odd count.
    pBuffer.reset(new (std::nothrow) char16_t[dwSize / sizeof(char16_t) + 1]());
    if (!pBuffer) {
        dwError = ERROR_NOT_ENOUGH_MEMORY;
        goto Exit0;
    }
    if (!WinHttpQueryHeaders(hRequest, dwInfoLevel, WINHTTP_HEADER_NAME_BY_INDEX, pBuffer.get(),
                             &dwSize, WINHTTP_NO_HEADER_INDEX)) {
        dwError = GetLastError();
        goto Exit0;
    }
    strOut = pBuffer.get();
    return true;

Exit0:
    if (bLog) {
        KZ_LOG_NUMBER(LOG_LEVEL_ERROR, "WinHttpQueryHeaders GetLastError:", dwError);
        KZ_LOG_PROCESS_ERROR_TEXT("false");
    }
    // A query that ran out of memory is no absent header (an encoding taken
    // for none would pass a compressed body off as the text): it fails the
    // exchange as any allocation does, at the exchange's boundary (stage 4).
    if (dwError == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
    return false;
}

bool httpClient_impl::QueryHeader(DWORD dwInfoLevel, std::u16string& strOut) {
    strOut.clear();
    return QueryHeaderInfo(m_hRequest, dwInfoLevel, strOut);
}

}  // namespace KZ_HTTP
