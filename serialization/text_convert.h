// Conversions between narrow byte strings and UTF-16 strings, over the
// platform's code pages (0 = the system's ANSI code page, 936, 950, 54936,
// 65001). Malformed input never fails the whole text: bad sequences become
// U+FFFD going to UTF-16, unmappable characters '?' going the other way.
#pragma once

#include <cstdint>
#include <string>

namespace KZ_HTTP {

// nLength -1: NUL-terminated (the terminator is not part of the result).
// A null pointer, a length below -1, or a conversion yielding nothing gives "".
std::u16string MultiByteToWString(const char* pszText, int32_t nLength, uint32_t uCodePage);
std::string WStringToMultiByte(const char16_t* pszText, int32_t nLength, uint32_t uCodePage);

// Shorthands for whole strings.
inline std::string ToUtf8(const std::u16string& str) {
    return WStringToMultiByte(str.data(), (int32_t)str.size(), 65001);
}
inline std::u16string FromUtf8(const std::string& str) {
    return MultiByteToWString(str.data(), (int32_t)str.size(), 65001);
}

}  // namespace KZ_HTTP
