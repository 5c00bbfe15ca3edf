// RawResponseSink: the sink of one PostHttpAsyncRaw request. The transport
// holds it from the send until the exchange has ended and calls it on its
// thread, once: with the serialized response (OnReceived) or with the
// failure (OnEvent); the exchange runs with URL_OPTION_REFUSED_BODY_AS_ERROR,
// so that a refused body is a failure too. It hands the application's IKZHttpRawCallBack the
// status, the headers asked for and the body as it came, and holds one
// reference on that callback until it is destroyed, so that the callback's
// Release is the last call it gets for the request.
#pragma once

#include <map>
#include <string>

#include <kzhttp/ref_counted.h>
#include <kzhttp/smart_http.h>

#include "foundation/com_ref.h"

namespace KZ_HTTP {

class RawResponseSink final : public KZRefCounted<IChannelSink> {
public:
    // AddRefs pCallBack (not null). mapWanted: the headers to report.
    RawResponseSink(IKZHttpRawCallBack* pCallBack, std::u16string strUrl, uint32_t dwRequestID,
                    std::map<HTTP_RESPONSE_HEADER, std::u16string> mapWanted);

    bool OnReceived(IOBuffer* pBuffer) override;
    bool OnEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) override;

protected:
    ~RawResponseSink() override;

private:
    void ReportFailed(int32_t nStatus, uint32_t dwStage, uint32_t dwError);

    ComRef<IKZHttpRawCallBack> m_pCallBack;  // taken in the constructor, given back with the sink
    const std::u16string m_strUrl;
    const uint32_t m_dwRequestID;
    std::map<HTTP_RESPONSE_HEADER, std::u16string> m_mapHeaders;
    bool m_bReported = false;  // one report per request, whatever the transport does
};

}  // namespace KZ_HTTP
