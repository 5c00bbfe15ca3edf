// Hand-written UTF-8 <-> UTF-16 conversion for code page 65001, in the manner
// of Windows: malformed input never stops the conversion.
//
// Both functions return the number of output units the whole input needs and
// write at most nCapacity of them to pOut (pOut may be null with nCapacity 0,
// which only measures). Reentrant; no state.
#pragma once

#include <cstddef>

namespace kzplatform {

// Each maximal ill-formed subsequence (stray continuation byte, C0/C1/F5-FF,
// overlong or surrogate form, sequence cut short) becomes one U+FFFD.
size_t Utf8ToUtf16(const unsigned char* pIn, size_t nIn, char16_t* pOut, size_t nCapacity);

// A lone surrogate becomes U+FFFD (EF BF BD).
size_t Utf16ToUtf8(const char16_t* pIn, size_t nIn, unsigned char* pOut, size_t nCapacity);

}  // namespace kzplatform
