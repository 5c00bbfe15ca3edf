// What a response's headers say about the size of its body and how its end
// shows: Content-Length (64-bit), Content-Range and Transfer-Encoding, read
// from their narrow header values. Pure functions, for the streamed exchange
// (http_client_stream.cpp) and its tests.
#pragma once

#include <cstdint>
#include <string_view>

#include <kzhttp/transport.h>

#include "platform/decimal.h"

namespace KZ_HTTP {

// Content-Range (RFC 9110 section 14.4), "bytes F-L/T", "bytes F-L/*" or
// "bytes */T".
struct ContentRange {
    CONTENT_RANGE_STATE eState = CONTENT_RANGE_ABSENT;
    uint64_t ullFirst = 0;  // F and L of CONTENT_RANGE_BYTES, else 0
    uint64_t ullLast = 0;
    uint64_t ullTotal = 0;  // T; 0 when "*", absent or malformed
};

// The largest size taken from a header: 2^63 - 1, as the platform's own
// Content-Length check.
constexpr uint64_t kMaxBodySize = kzplatform::kMaxHeaderNumber;

// A plain decimal number of at most kMaxBodySize; false, with ullValue 0,
// otherwise (empty, a sign, blanks inside, other characters, too large).
inline bool ParseSize(std::string_view text, uint64_t& ullValue) {
    return kzplatform::ParseDecimal(text, kMaxBodySize, ullValue);
}

// A Content-Length value: one number, or a list of the same number repeated
// ("42, 42"); false, with 0, otherwise. The rule the platform checks a
// response head with (platform/decimal.h).
using kzplatform::ParseContentLength;

// A Content-Range value (outer blanks ignored, the unit in any case). One
// that does not follow the grammar, names no bytes unit, or whose positions
// contradict each other (F > L, L >= T) is CONTENT_RANGE_MALFORMED.
ContentRange ParseContentRange(std::string_view value);

// True when the last transfer coding of a Transfer-Encoding value is
// "chunked" (any case), the one coding that marks the body's end itself.
bool EndsWithChunked(std::string_view value);

// A 64-bit size in a 32-bit field: values that do not fit read as 0xFFFFFFFF.
inline uint32_t SaturatedSize32(uint64_t ullValue) {
    return ullValue > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)ullValue;
}

}  // namespace KZ_HTTP
