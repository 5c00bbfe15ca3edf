// Compressed bodies for the tests: zlib's deflate with the window bits that
// choose the wrapper (15 + 16 gzip, 15 zlib, -15 raw deflate), at a level of
// zlib's (the default unless given). Empty when zlib refuses.
#pragma once

#include <zlib.h>

#include <string>

namespace kztest {

inline std::string Deflated(const std::string& data, int nWindowBits,
                            int nLevel = Z_DEFAULT_COMPRESSION) {
    z_stream zs{};
    if (deflateInit2(&zs, nLevel, Z_DEFLATED, nWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::string();
    }
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = const_cast<Bytef*>(
        reinterpret_cast<const Bytef*>(data.data()));  // zlib only reads it
    zs.avail_in = (uInt)data.size();
    zs.next_out = (Bytef*)&out[0];
    zs.avail_out = (uInt)out.size();
    const int nStatus = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return nStatus == Z_STREAM_END ? out : std::string();
}

// The gzip stream of data.
inline std::string Gzip(const std::string& data) { return Deflated(data, 15 + 16); }

}  // namespace kztest
