#include "tests/hostile/hostile_bodies.h"

#include <zlib.h>

#include <cstdlib>
#include <vector>

namespace kzhostile {

namespace {

constexpr uint64_t kSegment = 1024 * 1024;

int WindowBitsOf(Coding coding) {
    switch (coding) {
        case Coding::kGzip: return 15 + 16;
        case Coding::kZlib: return 15;
        case Coding::kRawDeflate: return -15;
    }
    return 15;
}

// Runs deflate over `data` with `flush` until it has taken all input.
void DeflateAll(z_stream& zs, const std::string& data, int flush, std::string& out) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    unsigned char piece[16384];
    do {
        zs.next_out = piece;
        zs.avail_out = sizeof piece;
        if (deflate(&zs, flush) == Z_STREAM_ERROR) std::abort();
        out.append(reinterpret_cast<char*>(piece), sizeof piece - zs.avail_out);
    } while (zs.avail_out == 0 || zs.avail_in != 0);
}

void AppendLittleEndian32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void AppendBigEndian32(std::string& out, uint32_t value) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::string Compress(const std::string& data, Coding coding) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, WindowBitsOf(coding), 8,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        std::abort();
    }
    std::string out;
    DeflateAll(zs, data, Z_FINISH, out);
    deflateEnd(&zs);
    return out;
}

std::string Bomb(uint64_t inflated, Coding coding) {
    // One segment: 1 MiB of zeros as raw deflate blocks, ended by a full
    // flush, so it refers to nothing before it and ends on a byte boundary.
    const std::string zeros(kSegment, '\0');
    z_stream zs{};
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        std::abort();
    }
    std::string segment;
    DeflateAll(zs, zeros, Z_FULL_FLUSH, segment);
    deflateEnd(&zs);

    const uint64_t nSegments = inflated / kSegment;
    const uLong segmentCrc = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), kSegment);
    const uLong segmentAdler = adler32(1L, reinterpret_cast<const Bytef*>(zeros.data()), kSegment);
    uLong crc = crc32(0L, Z_NULL, 0);
    uLong adler = adler32(0L, Z_NULL, 0);
    for (uint64_t i = 0; i < nSegments; ++i) {
        crc = crc32_combine(crc, segmentCrc, static_cast<z_off_t>(kSegment));
        adler = adler32_combine(adler, segmentAdler, static_cast<z_off_t>(kSegment));
    }

    std::string out;
    if (coding == Coding::kGzip) out.assign("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
    if (coding == Coding::kZlib) out.assign("\x78\xda", 2);
    out.reserve(out.size() + segment.size() * nSegments + 16);
    for (uint64_t i = 0; i < nSegments; ++i) out += segment;
    // The final block: fixed Huffman codes, nothing but the end-of-block code.
    out.append("\x03\x00", 2);
    if (coding == Coding::kGzip) {
        AppendLittleEndian32(out, static_cast<uint32_t>(crc));
        AppendLittleEndian32(out, static_cast<uint32_t>(inflated & 0xFFFFFFFFu));
    }
    if (coding == Coding::kZlib) AppendBigEndian32(out, static_cast<uint32_t>(adler));
    return out;
}

}  // namespace kzhostile
