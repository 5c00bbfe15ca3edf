// Text helpers of the WinHTTP layer: the wide (UTF-16) texts of the API and
// the narrow bytes libcurl works with (through the platform's one UTF-8
// codec, codepage_utf8.h), and ASCII case-insensitive matching.
#pragma once

#include <string>
#include <string_view>

#include "platform/win_types.h"

namespace kzwinhttp {

// Number of UTF-16 units before the terminator; 0 for null.
size_t WideLength(LPCWSTR text);

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string WideToUtf8(std::u16string_view text);
inline std::string WideToUtf8(LPCWSTR text) {
    return text ? WideToUtf8(std::u16string_view(text, WideLength(text))) : std::string();
}

// Response bytes to UTF-16: valid UTF-8 sequences are decoded, any other
// byte stands for itself (ISO-8859-1), so no byte is ever lost.
std::u16string BytesToWide(std::string_view bytes);
// The same into `out`, at most `capacity` units (none with a null `out`);
// returns the number of units the whole text takes, so a first call with
// no room measures it.
size_t BytesToWideInto(std::string_view bytes, char16_t* out, size_t capacity);

bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
std::string_view TrimSpaces(std::string_view text);

}  // namespace kzwinhttp
