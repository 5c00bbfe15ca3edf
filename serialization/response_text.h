// A response body as text: the charset it is read in (named by its labels or
// document, else the caller's, else a default for its media type) and its
// conversion to UTF-16, measured first and written once, straight into the
// caller's string. Used by GetResponseBody and by the public classes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace KZ_HTTP {

class IHttpSerialization;
class IOBuffer;

bool IsUtf16CodePage(int nCodePage);

// The code page to read the body in: the charset the Content-Type value
// (UTF-8) or the document names (its name replaces strCharset); else the
// caller's strCharset when it is not empty; else, with bDefaults,
// DefaultCharset's choice (its name goes to strCharset). -1: no charset the
// library can read.
int ResolveCharset(std::string_view strContentType, std::string_view strBody, bool bDefaults,
                   std::u16string& strCharset);

// The body, in the given code page, as UTF-16 in strOut (replaced). False,
// strOut untouched, when the conversion yields nothing or memory is short.
// A UTF-16 body with an odd last byte ends in U+FFFD.
bool BodyToUtf16(std::string_view strBody, int nCodePage, std::u16string& strOut);

// One header of a response: true with its value, false when absent. A
// lookup that runs out of memory is no absent header (a charset or a cookie
// taken for none would give a wrong result): it throws std::bad_alloc, for
// the caller's boundary to fail the step with.
bool LookUpHeader(IHttpSerialization* pSer, int eHeader, std::u16string& strValue);

// The body of a serialized response as UTF-16 text, read in place in
// pResponse and converted once into strText; pSer is a serializer over the
// same buffer (the Content-Type comes through it). False, strText untouched,
// when the body is empty, malformed or in no charset the library can read.
// *pdwBodySize receives the body's length in bytes (0 when unreadable).
// Memory short in the Content-Type's lookup throws std::bad_alloc.
bool GetResponseText(IHttpSerialization* pSer, IOBuffer* pResponse, std::u16string& strText,
                     std::u16string& strCharset, uint32_t* pdwBodySize);

}  // namespace KZ_HTTP
