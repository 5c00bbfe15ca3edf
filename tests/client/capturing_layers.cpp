#include "capturing_layers.h"

#include <cstring>

#include <kzhttp/ref_counted.h>

#include "client/smart_http_internal.h"
#include "foundation/com_ref.h"
#include "transport/http_client_impl.h"

namespace kztest {

namespace {

CapturingLayers* g_pLayers = nullptr;  // the installed one

uint32_t ReadU32(const std::string& s, size_t nOffset) {
    if (s.size() < nOffset + 4) return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data()) + nOffset;
    return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Forwards to a real client (whose reference it adopts), recording what goes by.
class CapturingClient final : public KZ_HTTP::KZRefCounted<KZ_HTTP::IHttpClient> {
public:
    explicit CapturingClient(KZ_HTTP::IHttpClient* pInner)
        : m_pInner(KZ_HTTP::ComRef<KZ_HTTP::IHttpClient>::Adopt(pInner)) {}

    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return m_pInner->QueryInterface(riid, ppv);
    }
    bool IsOpen() override { return m_pInner->IsOpen(); }
    bool Open(const struct timeval* ptv) override {
        bool bOpen = m_pInner->Open(ptv);
        if (auto* pImpl = dynamic_cast<KZ_HTTP::httpClient_impl*>(m_pInner.Get()))
            g_pLayers->RecordTimeouts(pImpl->GetConnectTimeout(), pImpl->GetSendTimeout(),
                                      pImpl->GetReceiveTimeout());
        return bOpen && !g_pLayers->fail_open;
    }
    void Stop() override { m_pInner->Stop(); }
    bool Reserved(void* p) override { return m_pInner->Reserved(p); }
    bool Send(KZ_HTTP::IOBuffer* pRequest, KZ_HTTP::IChannelSink* pSink) override {
        g_pLayers->RecordRequest(pRequest);
        if (g_pLayers->fail_send) return false;
        return m_pInner->Send(pRequest, pSink);
    }
    bool Send(KZ_HTTP::IOBuffer* pRequest) override { return m_pInner->Send(pRequest); }
    bool Request(KZ_HTTP::IOBuffer* pRequest, KZ_HTTP::IChannelSink* pSink) override {
        return m_pInner->Request(pRequest, pSink);
    }
    KZ_HTTP::IOBuffer* Request(KZ_HTTP::IOBuffer* pRequest) override {
        g_pLayers->RecordRequest(pRequest);
        return m_pInner->Request(pRequest);
    }
    void GetWinHttpError(uint32_t* pdwStage, uint32_t* pdwCode) override {
        m_pInner->GetWinHttpError(pdwStage, pdwCode);
    }

private:
    ~CapturingClient() override = default;
    KZ_HTTP::ComRef<KZ_HTTP::IHttpClient> m_pInner;
};

class CapturingFactory final : public KZ_HTTP::ITransporterFactory {
public:
    KZ_HTTP::IHttpClient* CreateTransporter(const KZ_HTTP::URL& url,
                                            KZ_HTTP::IChannelSink* pSink) override {
        g_pLayers->RecordHost(url);
        if (g_pLayers->null_client) return nullptr;
        KZ_HTTP::IHttpClient* pInner = GetTransporterFactory()->CreateTransporter(url, pSink);
        return pInner ? new CapturingClient(pInner) : nullptr;
    }
};

// Forwards to a real serializer; adding the header text or the body can be
// made to fail.
class FaultySerialization final : public KZ_HTTP::KZRefCounted<KZ_HTTP::IHttpSerialization> {
public:
    // Adopts pInner's reference.
    explicit FaultySerialization(KZ_HTTP::IHttpSerialization* pInner)
        : m_pInner(KZ_HTTP::ComRef<KZ_HTTP::IHttpSerialization>::Adopt(pInner)) {}
    HRESULT QueryInterface(const GUID& riid, void** ppv) override {
        return m_pInner->QueryInterface(riid, ppv);
    }
    bool AddRequestLine(KZ_HTTP::KZE_HTTP_VERB eVerb, const std::u16string& strURI) override {
        return m_pInner->AddRequestLine(eVerb, strURI);
    }
    bool AddRequestHeader(const std::u16string& strHeaders) override {
        if (g_pLayers->fail_add_header) return false;
        return m_pInner->AddRequestHeader(strHeaders);
    }
    bool AddRequestHeader(const std::u16string& strName, const std::u16string& strValue) override {
        if (g_pLayers->fail_add_header) return false;
        return m_pInner->AddRequestHeader(strName, strValue);
    }
    bool AddRequestBody(const char* pData, uint32_t dwLength) override {
        if (g_pLayers->fail_add_body) return false;
        return m_pInner->AddRequestBody(pData, dwLength);
    }
    int32_t GetResponseResult() override { return m_pInner->GetResponseResult(); }
    bool GetResponseBody(KZ_HTTP::HTTP_ENCODING eEncoding, std::string& strBody,
                         std::u16string& strCharset) override {
        return m_pInner->GetResponseBody(eEncoding, strBody, strCharset);
    }
    bool GetResponseHeader(const std::u16string& strName, std::u16string& strValue) override {
        return m_pInner->GetResponseHeader(strName, strValue);
    }
    bool GetResponseHeader(KZ_HTTP::HTTP_RESPONSE_HEADER eHeader,
                           std::u16string& strValue) override {
        return m_pInner->GetResponseHeader(eHeader, strValue);
    }
    bool GetResponseHeader(std::u16string& strHeaders) override {
        return m_pInner->GetResponseHeader(strHeaders);
    }

private:
    ~FaultySerialization() override = default;
    KZ_HTTP::ComRef<KZ_HTTP::IHttpSerialization> m_pInner;
};

class FaultySerializationFactory final : public KZ_HTTP::ISerializationFactory {
public:
    KZ_HTTP::IHttpSerialization* CreateSerialization(KZ_HTTP::IOBuffer* pBuffer) override {
        // A request buffer starts empty; a response buffer never is.
        const bool bResponse = pBuffer && pBuffer->GetSize() > 0;
        if (bResponse ? g_pLayers->null_deserializer : g_pLayers->null_serializer) return nullptr;
        KZ_HTTP::IHttpSerialization* pInner = GetSerializaionFactory()->CreateSerialization(
            pBuffer);
        return pInner ? new FaultySerialization(pInner) : nullptr;
    }
};

CapturingFactory g_factory;
FaultySerializationFactory g_serializationFactory;

KZ_HTTP::ITransporterFactory* GetCapturingFactory() {
    return g_pLayers->null_factory ? nullptr : &g_factory;
}
KZ_HTTP::ISerializationFactory* GetFaultySerializationFactory() { return &g_serializationFactory; }

}  // namespace

CapturingLayers::CapturingLayers() {
    g_pLayers = this;
    KZ_HTTP::SetSmartHttpTransporterFactoryForTest(&GetCapturingFactory);
    KZ_HTTP::SetSmartHttpSerializationFactoryForTest(&GetFaultySerializationFactory);
}

CapturingLayers::~CapturingLayers() {
    KZ_HTTP::SetSmartHttpTransporterFactoryForTest(nullptr);
    KZ_HTTP::SetSmartHttpSerializationFactoryForTest(nullptr);
    g_pLayers = nullptr;
}

std::vector<std::string> CapturingLayers::Hosts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hosts;
}

std::vector<int32_t> CapturingLayers::Options(size_t i) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return i < m_options.size() ? m_options[i] : std::vector<int32_t>();
}

std::vector<int32_t> CapturingLayers::ConnectTimeouts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timeouts;
}

std::vector<std::string> CapturingLayers::Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void CapturingLayers::RecordHost(const KZ_HTTP::URL& url) {
    std::vector<int32_t> options;
    for (const auto& entry : url.mapOptions) {
        if (entry.second == 1) options.push_back(entry.first);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hosts.push_back(url.strHost);
    m_options.push_back(options);
}

std::vector<int32_t> CapturingLayers::SendTimeouts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sendTimeouts;
}

std::vector<int32_t> CapturingLayers::ReceiveTimeouts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_receiveTimeouts;
}

void CapturingLayers::RecordTimeouts(int32_t nConnectMs, int32_t nSendMs, int32_t nReceiveMs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_timeouts.push_back(nConnectMs);
    m_sendTimeouts.push_back(nSendMs);
    m_receiveTimeouts.push_back(nReceiveMs);
}

void CapturingLayers::RecordRequest(KZ_HTTP::IOBuffer* pBuffer) {
    std::string bytes;
    if (pBuffer && pBuffer->GetData())
        bytes.assign(reinterpret_cast<const char*>(pBuffer->GetData()), pBuffer->GetSize());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(bytes);
}

int32_t CapturingLayers::VerbOf(const std::string& strMessage) {
    return (int32_t)ReadU32(strMessage, 5);
}

std::u16string CapturingLayers::HeaderTextOf(const std::string& strMessage) {
    uint32_t nUri = ReadU32(strMessage, 9);
    uint32_t nHeaders = ReadU32(strMessage, 13);
    size_t nOffset = 21 + (size_t)nUri;
    if (strMessage.size() < nOffset + nHeaders) return u"<malformed>";
    std::u16string str(nHeaders / 2, u'\0');
    if (!str.empty()) std::memcpy(&str[0], strMessage.data() + nOffset, str.size() * 2);
    return str;
}

}  // namespace kztest
