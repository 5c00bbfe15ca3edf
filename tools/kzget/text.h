// Text helpers of kzget: the library speaks UTF-16, the terminal UTF-8
// (ToUtf8 and ToUtf16, shared with the examples: examples/utf8.h).
#pragma once

#include <string>

#include "utf8.h"

namespace kzget {

// Bytes as UTF-16LE code units (two bytes each; an odd last byte is dropped).
std::u16string Utf16FromBytes(const std::string& bytes);

// "12.3 MiB", "512 B"
std::string HumanBytes(double bytes);
// "1:02:03" or "02:03"; "--:--" when unknown
std::string HumanDuration(double seconds);

}  // namespace kzget
