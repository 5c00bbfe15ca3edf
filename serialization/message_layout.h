// The serialized message inside an IOBuffer's data, written once here:
//
//   offset     size  field
//   0          1     message flag: 0 request; '1' / '0' response (body read / not)
//   1          4     status code, signed
//   5          4     verb, signed
//   9          4     U: URI length in bytes (UTF-16 code units x 2)
//   13         4     H: header block length in bytes (code units x 2)
//   17         4     B: body length in bytes
//   21         U     URI, UTF-16LE
//   21+U       H     header block, UTF-16LE
//   21+U+H     B     body, raw bytes
//
// All integers little-endian, nothing between the fields, nothing after the
// body. The helpers below never depend on the host's byte order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace KZ_HTTP {
namespace message_layout {

constexpr size_t kFlagOffset = 0;
constexpr size_t kStatusOffset = 1;
constexpr size_t kVerbOffset = 5;
constexpr size_t kUriLengthOffset = 9;
constexpr size_t kHeadersLengthOffset = 13;
constexpr size_t kBodyLengthOffset = 17;
constexpr size_t kFixedSize = 21;  // where the URI begins

// The message flag: a request's, and a response's whose body was read (and
// decoded) whole or was not (the body is then empty).
constexpr char kFlagRequest = 0;
constexpr char kFlagBodyRead = '1';
constexpr char kFlagBodyNotRead = '0';

// On a little-endian host the UTF-16LE fields are the code units' own bytes,
// copied at once; elsewhere (or where the compiler does not say) byte by byte.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr bool kHostIsLittleEndian = true;
#else
constexpr bool kHostIsLittleEndian = false;
#endif

inline void PutUint32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t GetUint32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void PutInt32(unsigned char* p, int32_t v) { PutUint32(p, static_cast<uint32_t>(v)); }
inline int32_t GetInt32(const unsigned char* p) { return static_cast<int32_t>(GetUint32(p)); }

// Writes the code units low byte first; returns the end of what was written.
inline unsigned char* PutUtf16(unsigned char* p, const std::u16string& str) {
    if constexpr (kHostIsLittleEndian) {
        // The layout's fields carry their length and no terminator.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        if (!str.empty()) std::memcpy(p, str.data(), 2 * str.size());
        return p + 2 * str.size();
    }
    for (char16_t c : str) {
        *p++ = static_cast<unsigned char>(c);
        *p++ = static_cast<unsigned char>(c >> 8);
    }
    return p;
}

// nUnits code units, low byte first.
inline std::u16string GetUtf16(const unsigned char* p, size_t nUnits) {
    std::u16string str(nUnits, u'\0');
    if constexpr (kHostIsLittleEndian) {
        if (nUnits) std::memcpy(&str[0], p, 2 * nUnits);
        return str;
    }
    for (size_t i = 0; i < nUnits; ++i) {
        str[i] = static_cast<char16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    }
    return str;
}

}  // namespace message_layout
}  // namespace KZ_HTTP
