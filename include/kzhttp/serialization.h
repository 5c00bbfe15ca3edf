// The serialized message: one HTTP message packed into an IOBuffer, and the
// serializer that packs and unpacks it.
//
// Layout of the buffer's data (little-endian, nothing between the fields):
//   0      1  message flag: 0 in a request; '1' / '0' in a response (body
//             read and decoded / not)
//   1      4  status code (signed; 0 in a request)
//   5      4  verb (signed; a response carries 1)
//   9      4  U: URI length in bytes (UTF-16 code units x 2)
//   13     4  H: header block length in bytes (code units x 2)
//   17     4  B: body length in bytes
//   21     U  URI, UTF-16LE
//   21+U   H  header block, UTF-16LE
//   21+U+H B  body, raw bytes
#pragma once

#include <string>

#include <kzhttp/export.h>
#include <kzhttp/iobuffer.h>
#include <kzhttp/kz_types.h>

namespace KZ_HTTP {

// {4FE9239F-09F1-4A31-B4DF-F0DBF47E72F8}
inline constexpr GUID IID_IHttpSerialization = {
    0x4FE9239F, 0x09F1, 0x4A31, {0xB4, 0xDF, 0xF0, 0xDB, 0xF4, 0x7E, 0x72, 0xF8}};

// The verb of a request; the value travels unchanged in the serialized form.
enum KZE_HTTP_VERB : int32_t {
    KZE_HTTP_POST = 0,
    KZE_HTTP_GET = 1,
    KZE_HTTP_HEAD = 2,
    KZE_HTTP_PUT = 3,
    KZE_HTTP_LINK = 4,
    KZE_HTTP_DELETE = 5,
    KZE_HTTP_UNLINK = 6,
};

// Response header identifiers, numbered like WinHTTP's header query levels.
enum HTTP_RESPONSE_HEADER : int32_t {
    HTTP_HEADER_MIME_VERSION = 0,
    HTTP_HEADER_CONTENT_TYPE = 1,
    HTTP_HEADER_CONTENT_TRANSFER_ENCODING = 2,
    HTTP_HEADER_CONTENT_ID = 3,
    HTTP_HEADER_CONTENT_DESCRIPTION = 4,
    HTTP_HEADER_CONTENT_LENGTH = 5,
    HTTP_HEADER_CONTENT_LANGUAGE = 6,
    HTTP_HEADER_ALLOW = 7,
    HTTP_HEADER_PUBLIC = 8,
    HTTP_HEADER_DATE = 9,
    HTTP_HEADER_EXPIRES = 10,
    HTTP_HEADER_LAST_MODIFIED = 11,
    HTTP_HEADER_MESSAGE_ID = 12,
    HTTP_HEADER_URI = 13,
    HTTP_HEADER_DERIVED_FROM = 14,
    HTTP_HEADER_COST = 15,
    HTTP_HEADER_LINK = 16,
    HTTP_HEADER_PRAGMA = 17,
    HTTP_HEADER_VERSION = 18,
    HTTP_HEADER_STATUS_CODE = 19,
    HTTP_HEADER_STATUS_TEXT = 20,
    HTTP_HEADER_RAW_HEADERS = 21,
    HTTP_HEADER_RAW_HEADERS_CRLF = 22,
    HTTP_HEADER_CONNECTION = 23,
    HTTP_HEADER_ACCEPT = 24,
    HTTP_HEADER_ACCEPT_CHARSET = 25,
    HTTP_HEADER_ACCEPT_ENCODING = 26,
    HTTP_HEADER_ACCEPT_LANGUAGE = 27,
    HTTP_HEADER_AUTHORIZATION = 28,
    HTTP_HEADER_CONTENT_ENCODING = 29,
    HTTP_HEADER_FORWARDED = 30,
    HTTP_HEADER_FROM = 31,
    HTTP_HEADER_IF_MODIFIED_SINCE = 32,
    HTTP_HEADER_LOCATION = 33,
    HTTP_HEADER_ORIG_URI = 34,
    HTTP_HEADER_REFERER = 35,
    HTTP_HEADER_RETRY_AFTER = 36,
    HTTP_HEADER_SERVER = 37,
    HTTP_HEADER_TITLE = 38,
    HTTP_HEADER_USER_AGENT = 39,
    HTTP_HEADER_WWW_AUTHENTICATE = 40,
    HTTP_HEADER_PROXY_AUTHENTICATE = 41,
    HTTP_HEADER_ACCEPT_RANGES = 42,
    HTTP_HEADER_SET_COOKIE = 43,
    HTTP_HEADER_COOKIE = 44,
    HTTP_HEADER_REQUEST_METHOD = 45,
    HTTP_HEADER_REFRESH = 46,
    HTTP_HEADER_CONTENT_DISPOSITION = 47,
    HTTP_HEADER_AGE = 48,
    HTTP_HEADER_CACHE_CONTROL = 49,
    HTTP_HEADER_CONTENT_BASE = 50,
    HTTP_HEADER_CONTENT_LOCATION = 51,
    HTTP_HEADER_CONTENT_MD5 = 52,
    HTTP_HEADER_CONTENT_RANGE = 53,
    HTTP_HEADER_ETAG = 54,
    HTTP_HEADER_HOST = 55,
    HTTP_HEADER_IF_MATCH = 56,
    HTTP_HEADER_IF_NONE_MATCH = 57,
    HTTP_HEADER_IF_RANGE = 58,
    HTTP_HEADER_IF_UNMODIFIED_SINCE = 59,
    HTTP_HEADER_MAX_FORWARDS = 60,
    HTTP_HEADER_PROXY_AUTHORIZATION = 61,
    HTTP_HEADER_RANGE = 62,
    HTTP_HEADER_TRANSFER_ENCODING = 63,
    HTTP_HEADER_UPGRADE = 64,
    HTTP_HEADER_VARY = 65,
    HTTP_HEADER_VIA = 66,
    HTTP_HEADER_WARNING = 67,
    HTTP_HEADER_EXPECT = 68,
    HTTP_HEADER_PROXY_CONNECTION = 69,
    HTTP_HEADER_UNLESS_MODIFIED_SINCE = 70,
};

// The form in which a caller wants a response body.
enum HTTP_ENCODING : int32_t {
    HTTP_ENCODING_RAW = -1,     // bytes as received
    HTTP_ENCODING_ANSI = 0,     // the system's ANSI code page
    HTTP_ENCODING_UNICODE = 1,  // UTF-16LE, two bytes per code unit
    HTTP_ENCODING_UTF8 = 2,     // UTF-8
};

// A serializer works on one buffer that it does not own: the buffer's creator
// keeps it alive for the serializer's whole life and releases it afterwards.
// Built over an empty buffer it packs a request after every addition; built
// over a filled buffer it unpacks the message at once. One thread at a time.
class IHttpSerialization : public IKZUnknown {
public:
    virtual bool AddRequestLine(KZE_HTTP_VERB eVerb, const std::u16string& strURI) = 0;
    // Replaces the header block (complete lines ending in CR LF).
    virtual bool AddRequestHeader(const std::u16string& strHeaders) = 0;
    // Appends "name: value\r\n".
    virtual bool AddRequestHeader(const std::u16string& strName,
                                  const std::u16string& strValue) = 0;
    // Appends to the body.
    virtual bool AddRequestBody(const char* pData, uint32_t dwLength) = 0;
    virtual int32_t GetResponseResult() = 0;
    // The body in the requested form; strCharset receives the charset found.
    // False when the charset is not recognised (the body's bytes as received
    // then) or its conversion fails (e.g. a code page the system lacks; an
    // empty output then).
    virtual bool GetResponseBody(HTTP_ENCODING eEncoding, std::string& strBody,
                                 std::u16string& strCharset) = 0;
    // By name, case-insensitive; strValue untouched when absent.
    virtual bool GetResponseHeader(const std::u16string& strName, std::u16string& strValue) = 0;
    // By identifier.
    virtual bool GetResponseHeader(HTTP_RESPONSE_HEADER eHeader, std::u16string& strValue) = 0;
    // The whole header block.
    virtual bool GetResponseHeader(std::u16string& strHeaders) = 0;
    // The creator may end a serializer with delete, whatever its count.
    virtual ~IHttpSerialization() = default;
};

// One static object; its single operation may be called from any thread.
class ISerializationFactory {
public:
    // A new serializer with count 1 over pBuffer, or null (null buffer).
    virtual IHttpSerialization* CreateSerialization(IOBuffer* pBuffer) = 0;

protected:
    ~ISerializationFactory() = default;
};

}  // namespace KZ_HTTP

// The process-wide serialization factory; never null.
extern "C" KZHTTP_API KZ_HTTP::ISerializationFactory* GetSerializaionFactory();
