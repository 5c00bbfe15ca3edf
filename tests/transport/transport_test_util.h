// Helpers shared by the transport tests: counted references, request
// buffers, unpacked responses and clients made by the factory.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <kzhttp/iobuffer.h>
#include <kzhttp/serialization.h>
#include <kzhttp/transport.h>

#include "serialization/http_serialization.h"
#include "tests/common/ref.h"
#include "serialization/text_convert.h"
#include "transport/http_client_impl.h"

namespace kztest {

// A serialized request (count 1, caller's).
inline KZ_HTTP::IOBuffer* MakeRequest(int32_t nVerb, const std::string& strURI = "",
                                      const std::string& strHeaders = "",
                                      const std::string& strBody = "") {
    KZ_HTTP::IOBuffer* pBuffer = CreateIOBuffer(0);
    if (!pBuffer) return nullptr;
    KZ_HTTP::IHttpSerialization* pSer = GetSerializaionFactory()->CreateSerialization(pBuffer);
    pSer->AddRequestLine((KZ_HTTP::KZE_HTTP_VERB)nVerb, KZ_HTTP::FromUtf8(strURI));
    if (!strHeaders.empty()) pSer->AddRequestHeader(KZ_HTTP::FromUtf8(strHeaders));
    if (!strBody.empty()) pSer->AddRequestBody(strBody.data(), (uint32_t)strBody.size());
    delete pSer;
    return pBuffer;
}

struct UnpackedResponse {
    char cFlag = 0;
    int32_t nStatus = 0;
    std::string strHeaders;  // UTF-8
    std::string strBody;
};

inline UnpackedResponse Unpack(KZ_HTTP::IOBuffer* pResponse) {
    UnpackedResponse r;
    auto* pSer = static_cast<KZ_HTTP::HttpSerilazation*>(
        GetSerializaionFactory()->CreateSerialization(pResponse));
    r.cFlag = pSer->m_cMessageFlag;
    r.nStatus = pSer->m_nStatusCode;
    r.strHeaders = KZ_HTTP::ToUtf8(pSer->m_strHeaders);
    r.strBody = std::string(pSer->Body());
    delete pSer;
    return r;
}

// A client from the factory for a whole URL, as the public classes build it.
inline KZ_HTTP::httpClient_impl* MakeClient(const std::string& strUrl,
                                            std::map<int32_t, int32_t> mapOptions = {}) {
    KZ_HTTP::URL url;
    url.strScheme = "http";
    url.strHost = strUrl;
    url.mapOptions = std::move(mapOptions);
    return static_cast<KZ_HTTP::httpClient_impl*>(
        GetTransporterFactory()->CreateTransporter(url, nullptr));
}

}  // namespace kztest
