// KZHttpResponse: the sink of one asynchronous request.
//
// Created on the caller's thread by SendHTTPRequest (count 1), referenced by
// the transport client from Send until the exchange has ended; OnReceived /
// OnEvent and the last Release run on the transport's thread. The destructor
// gives back the one reference held on the application's callback, so that
// Release is the last call the callback sees for the request.
#include <kzhttp/smart_http.h>

#include "client/smart_http_internal.h"
#include "foundation/com_object.h"
#include "foundation/com_ref.h"
#include "foundation/no_throw.h"
#include "platform/win_kernel.h"
#include "serialization/response_text.h"

namespace KZ_HTTP {

namespace {

// The callback's failure report. What the callback throws is caught and
// logged (TellApplication): it has heard the request's outcome, and nothing
// else follows for the request.
void ReportFailed(IKZHttpCallBack* pCallBack, uint32_t dwRequestID, const std::u16string& strUrl,
                  int32_t nStatus, const char16_t* pszBody) {
    if (!pCallBack) return;
    TellApplication(strUrl,
                    [&] { pCallBack->OnFailed(dwRequestID, strUrl.c_str(), nStatus, pszBody); });
}

}  // namespace

KZHttpResponse::KZHttpResponse(IKZHttpCallBack* pCallBack, std::u16string strUrl,
                               uint32_t dwRequestID)
    : m_lRefCount(1),
      m_pCallBack(pCallBack),
      m_strUrl(std::move(strUrl)),
      m_dwRequestID(dwRequestID) {
    if (m_pCallBack) m_pCallBack->AddRef();
}

KZHttpResponse::KZHttpResponse(const KZHttpResponse& other)
    : m_lRefCount(other.m_lRefCount),
      m_pCallBack(other.m_pCallBack),
      m_dwRequestID(other.m_dwRequestID) {
    if (m_pCallBack) m_pCallBack->AddRef();
    // Memory short: the copy reports with an empty URL.
    NoThrow(0, [&] { return m_strUrl = other.m_strUrl, 0; });
}

KZHttpResponse& KZHttpResponse::operator=(const KZHttpResponse& other) {
    if (this == &other) return *this;
    // The URL first, the only part that allocates: memory short, nothing changes.
    if (!NoThrow(false, [&] { return m_strUrl = other.m_strUrl, true; })) return *this;
    // Take the new reference first: both may name the same callback.
    if (other.m_pCallBack) other.m_pCallBack->AddRef();
    if (m_pCallBack) m_pCallBack->Release();
    m_pCallBack = other.m_pCallBack;
    m_dwRequestID = other.m_dwRequestID;
    m_lRefCount = other.m_lRefCount;
    return *this;
}

KZHttpResponse::~KZHttpResponse() {
    if (m_pCallBack) {
        m_pCallBack->Release();
        m_pCallBack = nullptr;
    }
}

HRESULT KZHttpResponse::QueryInterface(const GUID& /*riid*/, void** ppvObject) {
    return QueryAnyIdentifier(this, static_cast<IChannelSink*>(this), ppvObject);
}

uint32_t KZHttpResponse::AddRef() { return CountAddRef(&m_lRefCount); }

uint32_t KZHttpResponse::Release() {
    const LONG lCount = CountRelease(&m_lRefCount);
    if (lCount == 0) delete this;
    return (uint32_t)lCount;
}

bool KZHttpResponse::OnReceived(IOBuffer* pBuffer) {
    // The callback hears every outcome once, running out of memory included:
    // as a response whose body could not be had (its status, no body).
    bool bCalled = false;
    int32_t nStatus = 0;
    return NoThrow(
        false, [&] { return _Report(pBuffer, &nStatus, &bCalled); },
        [&] {
            if (!bCalled) ReportFailed(m_pCallBack, m_dwRequestID, m_strUrl, nStatus, nullptr);
        });
}

bool KZHttpResponse::_Report(IOBuffer* pBuffer, int32_t* pnStatus, bool* pbCalled) {
    bool bResult = false;
    IHttpSerialization* pSerialization = nullptr;  // owned, over pBuffer
    int32_t nStatus = 0;
    uint32_t dwBodySize = 0;
    std::u16string strCharset;
    std::u16string strBody;

    if (pBuffer == nullptr) {
        *pbCalled = true;  // nothing to report on
        return false;
    }
    if (pBuffer->GetData() == nullptr || pBuffer->GetSize() == 0) {
        *pbCalled = true;
        ReportFailed(m_pCallBack, m_dwRequestID, m_strUrl, 0, nullptr);
        return false;
    }

    // The buffer is the transport's and stays as it is for the whole call:
    // the response is read in place, never copied.
    if (ISerializationFactory* pFactory = SmartHttpSerializationFactory())
        pSerialization = pFactory->CreateSerialization(pBuffer);
    if (pSerialization == nullptr) {
        *pbCalled = true;
        ReportFailed(m_pCallBack, m_dwRequestID, m_strUrl, 0, nullptr);
        return false;
    }

    // Released on every way out, an exception's included.
    const auto serialization = ComRef<IHttpSerialization>::Adopt(pSerialization);

    nStatus = *pnStatus = pSerialization->GetResponseResult();
    // Decoded once, straight into the text handed to the callback.
    if (!GetResponseText(pSerialization, pBuffer, strBody, strCharset, &dwBodySize)) {
        *pbCalled = true;
        ReportFailed(m_pCallBack, m_dwRequestID, m_strUrl, nStatus, nullptr);
        return false;
    }

    if (nStatus != 200) {
        *pbCalled = true;
        ReportFailed(m_pCallBack, m_dwRequestID, m_strUrl, nStatus, strBody.c_str());
        return true;
    }

    std::u16string strCookie;
    std::u16string strUserAgent;
    if (!LookUpHeader(pSerialization, HTTP_HEADER_SET_COOKIE, strCookie)) strCookie.clear();
    if (!LookUpHeader(pSerialization, HTTP_HEADER_USER_AGENT, strUserAgent)) strUserAgent.clear();
    *pbCalled = true;
    if (m_pCallBack) {
        TellApplication(m_strUrl, [&] {
            m_pCallBack->OnCompleted(m_dwRequestID, m_strUrl.c_str(), strBody.c_str(),
                                     strCookie.c_str(), strUserAgent.c_str());
        });
    }
    bResult = true;
    return bResult;
}

bool KZHttpResponse::OnEvent(CHANNEL_EVENT /*eEvent*/, IOBuffer* /*pBuffer*/) {
    // The transport's error record is not passed on: the callback hears status 0.
    ReportFailed(m_pCallBack, m_dwRequestID, m_strUrl, 0, nullptr);
    return true;
}

}  // namespace KZ_HTTP
