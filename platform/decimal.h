// The one strict reader of unsigned decimal numbers, and the Content-Length
// rule built on it: ports, header values and a query's number in the Linux
// layer, and every size the layers above take from a header.
//
// It lives here because every layer includes platform/ and platform/
// includes nothing above itself. Header-only and free of Windows types, so
// the Windows build (where the rest of this folder is the system itself)
// uses the same code. Works on narrow (char) and UTF-16 (char16_t) text.
#pragma once

#include <cstdint>
#include <string_view>

namespace kzplatform {

// The largest size a header may give: 2^63 - 1, what a signed 64-bit file
// offset holds.
inline constexpr uint64_t kMaxHeaderNumber = 0x7FFFFFFFFFFFFFFFull;

// True when text is one or more ASCII digits and their value is at most
// ullMax; false, with ullValue 0, otherwise. No sign, blank, base prefix or
// other character is taken; leading zeros are digits like any other.
template <class Char>
bool ParseDecimal(std::basic_string_view<Char> text, uint64_t ullMax, uint64_t& ullValue) {
    ullValue = 0;
    if (text.empty()) return false;
    uint64_t ullResult = 0;
    for (Char c : text) {
        if (c < Char('0') || c > Char('9')) return false;
        const uint64_t ullDigit = uint64_t(c - Char('0'));
        if (ullResult > (ullMax - ullDigit) / 10) return false;
        ullResult = ullResult * 10 + ullDigit;
    }
    ullValue = ullResult;
    return true;
}
inline bool ParseDecimal(std::string_view text, uint64_t ullMax, uint64_t& ullValue) {
    return ParseDecimal<char>(text, ullMax, ullValue);
}
inline bool ParseDecimal(std::u16string_view text, uint64_t ullMax, uint64_t& ullValue) {
    return ParseDecimal<char16_t>(text, ullMax, ullValue);
}

// A Content-Length value: one number of at most kMaxHeaderNumber, or a list
// of that number repeated ("42, 42", which RFC 9112 lets a recipient take as
// 42), with optional blanks (space, tab) around each. False, with ullLength
// 0, when it is none of these.
template <class Char>
bool ParseContentLength(std::basic_string_view<Char> value, uint64_t& ullLength) {
    ullLength = 0;
    auto blank = [](Char c) { return c == Char(' ') || c == Char('\t'); };
    bool bSeen = false;
    uint64_t ullFirst = 0;
    for (;;) {
        const size_t nComma = value.find(Char(','));
        std::basic_string_view<Char> element = value.substr(0, nComma);
        while (!element.empty() && blank(element.front())) element.remove_prefix(1);
        while (!element.empty() && blank(element.back())) element.remove_suffix(1);
        uint64_t ullValue = 0;
        if (!ParseDecimal(element, kMaxHeaderNumber, ullValue)) return false;
        if (bSeen && ullValue != ullFirst) return false;
        bSeen = true;
        ullFirst = ullValue;
        if (nComma == std::basic_string_view<Char>::npos) break;
        value.remove_prefix(nComma + 1);
    }
    ullLength = ullFirst;
    return true;
}
inline bool ParseContentLength(std::string_view value, uint64_t& ullLength) {
    return ParseContentLength<char>(value, ullLength);
}
inline bool ParseContentLength(std::u16string_view value, uint64_t& ullLength) {
    return ParseContentLength<char16_t>(value, ullLength);
}

}  // namespace kzplatform
