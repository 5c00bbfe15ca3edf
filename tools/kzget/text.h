// Text helpers of kzget: the library speaks UTF-16, the terminal UTF-8.
#pragma once

#include <string>

namespace kzget {

// A lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const std::u16string& s);
// A malformed sequence becomes U+FFFD, one per bad byte.
std::u16string Utf8ToUtf16(const std::string& s);
// Bytes as UTF-16LE code units (two bytes each; an odd last byte is dropped).
std::u16string Utf16FromBytes(const std::string& bytes);

// "12.3 MiB", "512 B"
std::string HumanBytes(double bytes);
// "1:02:03" or "02:03"; "--:--" when unknown
std::string HumanDuration(double seconds);

}  // namespace kzget
