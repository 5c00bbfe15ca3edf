// Charset names, the search for them in a Content-Type value or at the start
// of a document, and the defaults for a body that names none; used by
// HttpSerilazation::DetectCharset and GetResponseBody, and by the public
// classes through serialization/response_text.h.
#pragma once

#include <string>
#include <string_view>

namespace KZ_HTTP {

// Code pages beyond the named charsets: a body that a byte-order mark
// declares UTF-16 (converted here, not by the platform).
constexpr int kCodePageUtf16Le = 1200;
constexpr int kCodePageUtf16Be = 1201;

// The code page of an exactly spelled, case-sensitive charset name ("GBK",
// "utf-8", "Big5", "GB18030", ...), or -1 when the name is not one of them.
int CodePageOfCharset(const std::string& strName);
int CodePageOfCharset(const std::u16string& strName);

// The name after the first strMarker in strText: at most 11 characters,
// ending before cStop, a double quote or a single quote. Returns its code
// page when recognised, 0 for another non-empty name, -1 for none.
int ExtractCharset(std::string_view strMarker, std::string_view strText, char cStop,
                   std::string& strName);

// True when strText begins with strPrefix byte for byte; false for an empty prefix.
bool StartsWith(std::string_view strText, std::string_view strPrefix);

// The charset that the Content-Type value (UTF-8) or the document names:
// its name (possibly empty) and code page, -1 when unrecognised or none.
// The document is searched up to its first NUL, in place.
int FindCharset(std::string_view strContentType, std::string_view strBody, std::string& strName);

// For a body whose labels and document name no charset: by the media type
// of the Content-Type value, a JSON body (application/json, */*+json) is
// UTF-8 and a text/* body is UTF-8 when it is plain ASCII or valid UTF-8;
// for both a byte-order mark (UTF-8, UTF-16LE, UTF-16BE) decides first.
// Returns the code page and its name ("utf-8", "UTF-16LE", "UTF-16BE"), or
// -1 and an empty name.
int DefaultCharset(std::string_view strContentType, std::string_view strBody, std::string& strName);

// True for well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF); plain ASCII is.
bool IsValidUtf8(std::string_view strText);

}  // namespace KZ_HTTP
