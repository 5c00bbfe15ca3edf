// HttpSerilazation: the object, packing and unpacking of the serialized
// message (layout in message_layout.h) and the adding operations.
#include "serialization/http_serialization.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "foundation/log_idiom.h"
#include "foundation/log_redact.h"
#include "foundation/no_throw.h"
#include "serialization/message_layout.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

// Bodies from this size on are packed without the intermediate array.
constexpr uint64_t kBodyApartThreshold = uint64_t{64} * 1024;

// "<prefix><URI in UTF-8>; size" for the traces; the body itself never goes
// into the log, and a URI's password is masked.
std::string UriTrace(const char* pszPrefix, const std::u16string& strURI) {
    return pszPrefix + MaskUrlCredentials(ToUtf8(strURI)) + "; size";
}

// The trace of a packed message, the same whichever way it was packed.
void TracePacked(const std::u16string& strURI, uint64_t qwBody) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::Serialize");
    KZ_TRACE_NUMBER(LOG_LEVEL_ERROR, UriTrace("Serialize.URI: ", strURI), qwBody);
}

}  // namespace

HttpSerilazation::HttpSerilazation(IOBuffer* pBuffer)
    : m_nVerb(KZE_HTTP_GET),
      m_nStatusCode(0),
      m_cMessageFlag(message_layout::kFlagRequest),
      m_pIOBuffer(pBuffer) {
    // A failed unpacking has been logged; the caller sees it in the fields.
    if (m_pIOBuffer && m_pIOBuffer->GetSize() > 0 && m_pIOBuffer->GetData() != nullptr) {
        Deserialize();
    }
}

// The buffer belongs to whoever created it: members only.
HttpSerilazation::~HttpSerilazation() = default;

namespace {

// A request step of the serializer: it fails only when memory runs short
// (its strings, or the buffer's growth), and the last error says so.
template <typename Fn>
bool RequestStep(Fn&& fn) {
    if (NoThrow(false, fn)) return true;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

}  // namespace

bool HttpSerilazation::AddRequestLine(KZE_HTTP_VERB eVerb, const std::u16string& strURI) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::AddRequestLine");
    return RequestStep([&] {
        m_nVerb = eVerb;
        m_strURI = strURI;
        return !KZ_PROCESS_FAILED(Serialize());
    });
}

bool HttpSerilazation::AddRequestHeader(const std::u16string& strHeaders) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::AddRequestHeader");
    if (strHeaders.empty()) return false;
    return RequestStep([&] {
        m_strHeaders = strHeaders;
        return !KZ_PROCESS_FAILED(Serialize());
    });
}

bool HttpSerilazation::AddRequestHeader(const std::u16string& strName,
                                        const std::u16string& strValue) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::AddRequestHeader");
    if (strName.empty() || strValue.empty()) return false;
    return RequestStep([&] {
        m_strHeaders += strName;
        m_strHeaders += u": ";
        m_strHeaders += strValue;
        m_strHeaders += u"\r\n";
        return !KZ_PROCESS_FAILED(Serialize());
    });
}

bool HttpSerilazation::AddRequestBody(const char* pData, uint32_t dwLength) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::AddRequestBody");
    if (pData == nullptr || dwLength == 0) return false;
    return RequestStep([&] {
        OwnBody();
        m_strBody.append(pData, dwLength);
        KZ_TRACE_NUMBER(LOG_LEVEL_ERROR, UriTrace("AddRequestBody.URI: ", m_strURI), dwLength);
        return !KZ_PROCESS_FAILED(Serialize());
    });
}

int32_t HttpSerilazation::GetResponseResult() { return m_nStatusCode; }

bool HttpSerilazation::Serialize() {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::Serialize");
    using namespace message_layout;
    bool bResult = false;
    uint64_t qwUri = 0;
    uint64_t qwHeaders = 0;
    uint64_t qwBody = 0;
    uint64_t qwTotal = 0;
    uint64_t qwArray = 0;
    bool bBodyApart = false;
    std::unique_ptr<unsigned char[]> pArray;
    unsigned char* p = nullptr;

    if (KZ_PROCESS_FAILED(m_pIOBuffer)) goto Exit0;
    // Packing rewrites the buffer an unpacked body may still lie in.
    OwnBody();

    qwUri = 2ull * m_strURI.size();
    qwHeaders = 2ull * m_strHeaders.size();
    qwBody = m_strBody.size();
    qwTotal = kFixedSize + qwUri + qwHeaders + qwBody;
    // A large body packed into an empty buffer (every response) is written
    // straight behind the rest instead of through the array: one copy of it
    // less. The buffer is emptied again if that write fails, so a failure
    // still leaves it as it was.
    bBodyApart = qwBody >= kBodyApartThreshold && m_pIOBuffer->GetSize() == 0;
    qwArray = bBodyApart ? qwTotal - qwBody : qwTotal;
    // Lengths the 32-bit fields cannot hold make a message that cannot be
    // placed, exactly like one whose array cannot be allocated.
    if (qwTotal <= UINT32_MAX) pArray.reset(new (std::nothrow) unsigned char[qwArray]);
    if (!pArray) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }

    p = PutFront(pArray.get(), qwBody);
    // (qwBody fits in size_t: qwTotal was at most UINT32_MAX.)
    if (qwBody && !bBodyApart) std::memcpy(p, m_strBody.data(), static_cast<size_t>(qwBody));

    TracePacked(m_strURI, qwBody);

    m_pIOBuffer->Assign(pArray.get(), static_cast<uint32_t>(qwArray));
    if (bBodyApart && !m_pIOBuffer->Write(m_strBody.data(), static_cast<uint32_t>(qwBody)))
        m_pIOBuffer->Assign(nullptr, 0);
    // Assign cannot report a failed growth; a short buffer must not pass as packed.
    if (KZ_PROCESS_FAILED(m_pIOBuffer->GetSize() == qwTotal)) goto Exit0;

    bResult = true;
Exit0:
    return bResult;
}

void HttpSerilazation::PutFixedFields(unsigned char* p, uint64_t qwBody) const {
    using namespace message_layout;
    p[kFlagOffset] = static_cast<unsigned char>(m_cMessageFlag);
    PutInt32(p + kStatusOffset, m_nStatusCode);
    PutInt32(p + kVerbOffset, m_nVerb);
    PutUint32(p + kUriLengthOffset, static_cast<uint32_t>(2ull * m_strURI.size()));
    PutUint32(p + kHeadersLengthOffset, static_cast<uint32_t>(2ull * m_strHeaders.size()));
    PutUint32(p + kBodyLengthOffset, static_cast<uint32_t>(qwBody));
}

unsigned char* HttpSerilazation::PutFront(unsigned char* p, uint64_t qwBody) const {
    using namespace message_layout;
    PutFixedFields(p, qwBody);
    p = PutUtf16(p + kFixedSize, m_strURI);
    return PutUtf16(p, m_strHeaders);
}

bool HttpSerilazation::BeginResponse() {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::BeginResponse");
    using namespace message_layout;
    if (KZ_PROCESS_FAILED(m_pIOBuffer && m_pIOBuffer->GetSize() == 0 && Body().empty())) {
        return false;
    }
    const uint64_t qwFront = FrontSize(m_strURI, m_strHeaders);
    // Logged as the front's own block and its write always were.
    switch (qwFront <= UINT32_MAX ? WriteFront(static_cast<uint32_t>(qwFront)) : FRONT_NOT_MADE) {
        case FRONT_WRITTEN: return true;
        case FRONT_NOT_MADE: KZ_LOG_PROCESS_ERROR_TEXT("pFront"); return false;
        case FRONT_NOT_WRITTEN:
            KZ_LOG_PROCESS_ERROR_TEXT(
                "m_pIOBuffer->Write(pFront.get(), static_cast<uint32_t>(qwFront))");
            return false;
    }
    return false;
}

HttpSerilazation::FrontWrite HttpSerilazation::WriteFront(uint32_t dwFront) {
    using namespace message_layout;
    if constexpr (kHostIsLittleEndian) {
        // The UTF-16LE fields are the strings' own bytes: written from them,
        // behind the fixed fields, without a copy of the whole front. A
        // write that fails empties the buffer again, as it was.
        unsigned char fixed[kFixedSize];
        PutFixedFields(fixed, 0);
        if (m_pIOBuffer->Write(fixed, kFixedSize) &&
            m_pIOBuffer->Write(m_strURI.data(), static_cast<uint32_t>(2 * m_strURI.size())) &&
            m_pIOBuffer->Write(m_strHeaders.data(),
                               static_cast<uint32_t>(2 * m_strHeaders.size()))) {
            return FRONT_WRITTEN;
        }
        m_pIOBuffer->Assign(nullptr, 0);
        return FRONT_NOT_WRITTEN;
    }
    std::unique_ptr<unsigned char[]> pFront(new (std::nothrow) unsigned char[dwFront]);
    if (!pFront) return FRONT_NOT_MADE;
    PutFront(pFront.get(), 0);
    return m_pIOBuffer->Write(pFront.get(), dwFront) ? FRONT_WRITTEN : FRONT_NOT_WRITTEN;
}

bool HttpSerilazation::BeginResponse(int32_t nStatusCode, const std::u16string& strRawHeaders) {
    m_cMessageFlag = message_layout::kFlagBodyRead;
    m_nStatusCode = nStatusCode;
    m_strHeaders = strRawHeaders;
    return BeginResponse();
}

bool HttpSerilazation::AppendResponseBody(const char* pData, uint32_t dwLength) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::AppendResponseBody");
    using namespace message_layout;
    if (KZ_PROCESS_FAILED(m_pIOBuffer && m_pIOBuffer->GetSize() >= kFixedSize)) return false;
    if (dwLength == 0) return true;
    if (KZ_PROCESS_FAILED(pData && m_pIOBuffer->Write(pData, dwLength))) return false;
    // The whole message fits 32 bits (Write checked), so the body length does.
    unsigned char* pBodyLength = m_pIOBuffer->GetData() + kBodyLengthOffset;
    PutUint32(pBodyLength, GetUint32(pBodyLength) + dwLength);
    return true;
}

bool HttpSerilazation::EndResponse(char cFlag) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::EndResponse");
    using namespace message_layout;
    if (KZ_PROCESS_FAILED(m_pIOBuffer && m_pIOBuffer->GetSize() >= kFixedSize)) return false;
    const uint64_t qwFront = FrontSize(m_strURI, m_strHeaders);
    if (KZ_PROCESS_FAILED(m_pIOBuffer->GetSize() >= qwFront)) return false;
    unsigned char* pData = m_pIOBuffer->GetData();
    const uint32_t dwBody = static_cast<uint32_t>(m_pIOBuffer->GetSize() - qwFront);
    PutUint32(pData + kBodyLengthOffset, dwBody);
    m_cMessageFlag = cFlag;
    pData[kFlagOffset] = static_cast<unsigned char>(cFlag);
    TracePacked(m_strURI, dwBody);
    return true;
}

uint64_t HttpSerilazation::FrontSize(const std::u16string& strURI,
                                     const std::u16string& strHeaders) {
    return message_layout::kFixedSize + 2ull * strURI.size() + 2ull * strHeaders.size();
}

bool HttpSerilazation::ResponseSerialize() {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::ResponseSerialize");
    if (KZ_PROCESS_FAILED(Serialize())) return false;
    return true;
}

bool HttpSerilazation::PackResponse(char cFlag, int32_t nStatusCode,
                                    const std::u16string& strRawHeaders) {
    m_cMessageFlag = cFlag;
    m_nStatusCode = nStatusCode;
    m_strHeaders = strRawHeaders;
    return ResponseSerialize();
}

// Checks the whole layout against the data before any field changes, so a
// malformed buffer leaves the defaults and nothing past the data is read.
bool HttpSerilazation::BodyOf(IOBuffer* pBuffer, std::string_view* pBody) {
    using namespace message_layout;
    if (!pBuffer || !pBuffer->GetData() || pBuffer->GetSize() < kFixedSize) return false;
    const unsigned char* pData = pBuffer->GetData();
    const uint32_t dwUri = GetUint32(pData + kUriLengthOffset);
    const uint32_t dwHeaders = GetUint32(pData + kHeadersLengthOffset);
    const uint32_t dwBody = GetUint32(pData + kBodyLengthOffset);
    if (dwUri % 2 != 0 || dwHeaders % 2 != 0) return false;
    // 64-bit sum: three 32-bit lengths cannot wrap it.
    if (kFixedSize + (uint64_t)dwUri + dwHeaders + dwBody > pBuffer->GetSize()) return false;
    *pBody = std::string_view(reinterpret_cast<const char*>(pData) + kFixedSize + dwUri + dwHeaders,
                              dwBody);
    return true;
}

// Checks the whole layout against the data before any field changes, so a
// malformed buffer leaves the defaults and nothing past the data is read.
bool HttpSerilazation::Deserialize() {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::Deserialize");
    using namespace message_layout;
    bool bResult = false;
    const unsigned char* pData = nullptr;
    uint32_t dwUri = 0;
    uint32_t dwHeaders = 0;
    std::string_view body;

    if (KZ_PROCESS_FAILED(m_pIOBuffer)) goto Exit0;
    pData = m_pIOBuffer->GetData();
    if (KZ_PROCESS_FAILED(pData)) goto Exit0;
    if (KZ_PROCESS_FAILED(m_pIOBuffer->GetSize() >= kFixedSize)) goto Exit0;
    if (KZ_PROCESS_FAILED(BodyOf(m_pIOBuffer, &body))) goto Exit0;

    dwUri = GetUint32(pData + kUriLengthOffset);
    dwHeaders = GetUint32(pData + kHeadersLengthOffset);
    m_cMessageFlag = static_cast<char>(pData[kFlagOffset]);
    m_nStatusCode = GetInt32(pData + kStatusOffset);
    m_nVerb = GetInt32(pData + kVerbOffset);
    m_strURI = GetUtf16(pData + kFixedSize, dwUri / 2);
    m_strHeaders = GetUtf16(pData + kFixedSize + dwUri, dwHeaders / 2);
    // A response is only read: its body stays where it is. A request's is
    // copied, for the transport works on m_strBody.
    m_strBody.clear();
    m_pBodyView = nullptr;
    m_nBodyView = 0;
    if (m_cMessageFlag != kFlagRequest) {
        m_pBodyView = body.data();
        m_nBodyView = body.size();
    } else {
        m_strBody.assign(body.data(), body.size());
    }

    KZ_TRACE_NUMBER(LOG_LEVEL_ERROR, UriTrace("Deserialize.URI: ", m_strURI), body.size());

    if (m_cMessageFlag != kFlagRequest) {
        if (KZ_PROCESS_FAILED(CrackedResponseHeaders(m_strHeaders))) goto Exit0;
    }

    bResult = true;
Exit0:
    return bResult;
}

std::string_view HttpSerilazation::Body() const {
    if (m_pBodyView) return std::string_view(m_pBodyView, m_nBodyView);
    return m_strBody;
}

void HttpSerilazation::OwnBody() {
    if (!m_pBodyView) return;
    m_strBody.assign(m_pBodyView, m_nBodyView);
    m_pBodyView = nullptr;
    m_nBodyView = 0;
}

bool HttpSerilazation::SetResponseBody(const std::string& strBody) {
    if (strBody.empty()) return false;
    m_pBodyView = nullptr;
    m_nBodyView = 0;
    m_strBody = strBody;
    return true;
}

}  // namespace KZ_HTTP
