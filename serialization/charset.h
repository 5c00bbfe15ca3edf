// Charset names and the search for them in a Content-Type value or at the
// start of a document; used by HttpSerilazation::DetectCharset.
#pragma once

#include <string>

namespace KZ_HTTP {

// The code page of an exactly spelled, case-sensitive charset name ("GBK",
// "utf-8", "Big5", "GB18030", ...), or -1 when the name is not one of them.
int CodePageOfCharset(const std::string& strName);
int CodePageOfCharset(const std::u16string& strName);

// The name after the first strMarker in strText: at most 11 characters,
// ending before cStop, a double quote or a single quote. Returns its code
// page when recognised, 0 for another non-empty name, -1 for none.
int ExtractCharset(const std::string& strMarker, const std::string& strText, char cStop,
                   std::string& strName);

// True when strText begins with strPrefix byte for byte; false for an empty prefix.
bool StartsWith(const std::string& strText, const std::string& strPrefix);

}  // namespace KZ_HTTP
