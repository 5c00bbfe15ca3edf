// HttpSerilazation: the one class that writes and reads the serialized
// message layout (see <kzhttp/serialization.h>), cracks response headers and
// converts response bodies.
//
// The transport reads an unpacked request's fields from the data members,
// and packs a response through PackResponse or BeginResponse(status,
// headers); it never writes the members itself.
#pragma once

#include <string>
#include <string_view>

#include <kzhttp/serialization.h>

#include "foundation/com_object.h"
#include "serialization/response_header_index.h"

namespace KZ_HTTP {

class HttpSerilazation final
    : public ComObject<HttpSerilazation, IHttpSerialization, IID_IHttpSerialization> {
public:
    // Does not take a reference on pBuffer; unpacks it at once when it holds data.
    explicit HttpSerilazation(IOBuffer* pBuffer);
    ~HttpSerilazation() override;

    // IHttpSerialization
    bool AddRequestLine(KZE_HTTP_VERB eVerb, const std::u16string& strURI) override;
    bool AddRequestHeader(const std::u16string& strHeaders) override;
    bool AddRequestHeader(const std::u16string& strName, const std::u16string& strValue) override;
    bool AddRequestBody(const char* pData, uint32_t dwLength) override;
    int32_t GetResponseResult() override;
    bool GetResponseBody(HTTP_ENCODING eEncoding, std::string& strBody,
                         std::u16string& strCharset) override;
    bool GetResponseHeader(const std::u16string& strName, std::u16string& strValue) override;
    bool GetResponseHeader(HTTP_RESPONSE_HEADER eHeader, std::u16string& strValue) override;
    bool GetResponseHeader(std::u16string& strHeaders) override;

    bool Serialize();
    bool ResponseSerialize();
    // Packs a response without a body into the serializer's empty buffer:
    // the message flag, the status and the raw header block as given (the
    // members take them), then ResponseSerialize, with its bytes and log
    // lines. Assigning the header block may throw std::bad_alloc.
    bool PackResponse(char cFlag, int32_t nStatusCode, const std::u16string& strRawHeaders);
    // A response whose body arrives in pieces, packed into the empty buffer
    // without holding the body in m_strBody (which stays empty): the fields
    // as they are now with an empty body, then each piece appended (through
    // AppendResponseBody, or written behind the data by the buffer's owner),
    // then the flag and the body's length, which is whatever follows the
    // headers. The result is what ResponseSerialize makes of the same body.
    bool BeginResponse();
    // The same for the status and raw header block given, with the flag '1'
    // until EndResponse sets the final one. Assigning the header block may
    // throw std::bad_alloc.
    bool BeginResponse(int32_t nStatusCode, const std::u16string& strRawHeaders);
    bool AppendResponseBody(const char* pData, uint32_t dwLength);
    bool EndResponse(char cFlag);
    // Bytes of a message before its body.
    static uint64_t FrontSize(const std::u16string& strURI, const std::u16string& strHeaders);
    bool Deserialize();
    bool SetResponseBody(const std::string& strBody);
    // The body: m_strBody, or for an unpacked response the bytes in the
    // buffer itself (not copied; valid while the buffer's data stays as it
    // is, which the creator guarantees for the serializer's life).
    std::string_view Body() const;
    // The body of the serialized message in pBuffer, in place; false (and
    // nothing read beyond the data) when the message is malformed.
    static bool BodyOf(IOBuffer* pBuffer, std::string_view* pBody);
    bool CrackedResponseHeaders(const std::u16string& strHeaders);
    static bool ToLower(std::u16string& str);
    // The upper-case name an identifier looks up ("CONTENT-TYPE"); null
    // outside 0 to 70.
    static const char16_t* HeaderName(HTTP_RESPONSE_HEADER eHeader);
    // Charset name found (may be empty) and its code page, or -1.
    int DetectCharset(std::string& strCharset);

    std::u16string m_strHeaders;
    std::string m_strBody;
    int32_t m_nVerb;
    std::u16string m_strURI;
    int32_t m_nStatusCode;
    char m_cMessageFlag;
    // Response headers by lower-case name, indexed once by Deserialize
    // (CrackedResponseHeaders) and never cleared.
    ResponseHeaderIndex m_mapHeaders;
    IOBuffer* m_pIOBuffer;

private:
    bool ExtractResponseBody(HTTP_ENCODING eEncoding, std::string& strBody,
                             std::u16string& strCharset);
    // An unpacked response's body where it lies in m_pIOBuffer (m_strBody
    // stays empty); any change of the body first copies it into m_strBody.
    void OwnBody();
    const char* m_pBodyView = nullptr;
    size_t m_nBodyView = 0;

    // Writes the fixed fields, URI and headers (body length qwBody) at p;
    // returns the end of what was written.
    unsigned char* PutFront(unsigned char* p, uint64_t qwBody) const;
    // The fixed fields alone (message_layout::kFixedSize bytes) at p.
    void PutFixedFields(unsigned char* p, uint64_t qwBody) const;
    // Appends the front (dwFront bytes: fixed fields, URI, headers; body
    // length 0) to the empty buffer. On failure the buffer stays empty.
    enum FrontWrite { FRONT_WRITTEN, FRONT_NOT_MADE, FRONT_NOT_WRITTEN };
    FrontWrite WriteFront(uint32_t dwFront);
};

}  // namespace KZ_HTTP
