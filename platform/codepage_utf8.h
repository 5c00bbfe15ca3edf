// The platform's one UTF-8 <-> UTF-16 codec, hand-written: code page 65001 in
// the manner of Windows (malformed input never stops the conversion), and the
// WinHTTP layer's texts (winhttp_text.h).
//
// Both functions return the number of output units the whole input needs and
// write at most nCapacity of them to pOut (pOut may be null with nCapacity 0,
// which only measures). Reentrant; no state.
#pragma once

#include <cstddef>

namespace kzplatform {

// What becomes of UTF-8 input that is not well-formed: a stray continuation
// byte, C0/C1/F5-FF, an overlong or surrogate form, a sequence cut short.
enum class Utf8Malformed {
    kReplace,  // each maximal ill-formed subsequence becomes one U+FFFD (code page 65001)
    kLatin1,   // each of its bytes stands for itself, U+0080-U+00FF (no byte is lost)
};

// Well-formed sequences decode to their code points; the others as asked.
// Never more output units than input bytes.
size_t Utf8ToUtf16(const unsigned char* pIn, size_t nIn, char16_t* pOut, size_t nCapacity,
                   Utf8Malformed eMalformed = Utf8Malformed::kReplace);

// A lone surrogate becomes U+FFFD (EF BF BD).
size_t Utf16ToUtf8(const char16_t* pIn, size_t nIn, unsigned char* pOut, size_t nCapacity);

}  // namespace kzplatform
