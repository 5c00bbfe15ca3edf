// A time-out given as seconds and microseconds (a timeval's two fields), in
// milliseconds: (seconds * 1000000 + microseconds) / 1000 worked out in 64
// bits and clamped to the 32-bit range, so that a large time-out cannot wrap
// to a negative one. Used where a timeval setting becomes a WinHTTP time-out.
#pragma once

#include <cstdint>

namespace KZ_HTTP {

inline int32_t MillisecondsOf(int64_t nSeconds, int64_t nMicroseconds) {
    // Seconds beyond this bound already leave the 32-bit millisecond range.
    const int64_t kMaxSeconds = (int64_t)INT32_MAX / 1000 + 1;
    if (nSeconds > kMaxSeconds) nSeconds = kMaxSeconds;
    if (nSeconds < -kMaxSeconds) nSeconds = -kMaxSeconds;
    if (nMicroseconds > INT32_MAX) nMicroseconds = INT32_MAX;
    if (nMicroseconds < INT32_MIN) nMicroseconds = INT32_MIN;
    const int64_t nMs = (nSeconds * 1000000 + nMicroseconds) / 1000;
    if (nMs > INT32_MAX) return INT32_MAX;
    if (nMs < INT32_MIN) return INT32_MIN;
    return (int32_t)nMs;
}

}  // namespace KZ_HTTP
