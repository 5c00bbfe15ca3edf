#include "client/raw_response.h"

#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "client/header_text.h"
#include "client/smart_http_internal.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"
#include "serialization/message_layout.h"

namespace KZ_HTTP {

RawResponseSink::RawResponseSink(IKZHttpRawCallBack* pCallBack, std::u16string strUrl,
                                 uint32_t dwRequestID,
                                 std::map<HTTP_RESPONSE_HEADER, std::u16string> mapWanted)
    : m_pCallBack(pCallBack),
      m_strUrl(std::move(strUrl)),
      m_dwRequestID(dwRequestID),
      m_mapHeaders(std::move(mapWanted)) {}

RawResponseSink::~RawResponseSink() = default;

void RawResponseSink::ReportFailed(int32_t nStatus, uint32_t dwStage, uint32_t dwError) {
    if (m_bReported) return;
    m_bReported = true;
    // What the callback throws is caught and logged; nothing else follows.
    TellApplication(m_strUrl, [&] {
        m_pCallBack->OnFailed(m_dwRequestID, m_strUrl.c_str(), nStatus, dwStage, dwError);
    });
}

bool RawResponseSink::OnReceived(IOBuffer* pBuffer) {
    if (m_bReported) return false;
    ComRef<IHttpSerialization> response;  // over the transport's buffer, for this call
    if (ISerializationFactory* pFactory = SmartHttpSerializationFactory())
        response = ComRef<IHttpSerialization>::Adopt(pFactory->CreateSerialization(pBuffer));
    IHttpSerialization* pResponse = response.Get();
    std::string_view body;
    if (!pResponse || !HttpSerilazation::BodyOf(pBuffer, &body)) {
        ReportFailed(0, 0, 0);
        return false;
    }
    // The exchange runs with URL_OPTION_REFUSED_BODY_AS_ERROR: a body the
    // transport could not take comes as an error event, so a response here
    // has its whole body, which may be empty (flag '0').
    const int32_t nStatus = pResponse->GetResponseResult();
    bool bReported = false;
    try {
        std::u16string strBlock;
        pResponse->GetResponseHeader(strBlock);
        const std::u16string strReason = StatusReason(strBlock);
        FillHeaderMap(pResponse, strBlock, m_mapHeaders);
        std::string strBody(body);
        m_bReported = bReported = true;
        // What the callback throws is caught and logged; nothing else follows.
        TellApplication(m_strUrl, [&] {
            m_pCallBack->OnResponse(m_dwRequestID, m_strUrl.c_str(), nStatus, strReason.c_str(),
                                    m_mapHeaders, strBody);
        });
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    response.Reset();
    // No memory for the copies: still one report.
    if (!bReported) ReportFailed(nStatus, 0, ERROR_NOT_ENOUGH_MEMORY);
    return bReported;
}

bool RawResponseSink::OnEvent(CHANNEL_EVENT /*eEvent*/, IOBuffer* pBuffer) {
    // Stage, code and the status of a response whose body was refused.
    uint32_t dwStage = 0;
    uint32_t dwError = 0;
    int32_t nStatus = 0;
    const unsigned char* pData = pBuffer ? pBuffer->GetData() : nullptr;
    if (pData && pBuffer->GetSize() >= 8) {
        dwStage = message_layout::GetUint32(pData);
        dwError = message_layout::GetUint32(pData + 4);
    }
    if (pData && pBuffer->GetSize() >= 12) nStatus = message_layout::GetInt32(pData + 8);
    ReportFailed(nStatus, dwStage, dwError);
    return true;
}

}  // namespace KZ_HTTP
