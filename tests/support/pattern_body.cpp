#include "tests/support/pattern_body.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace kztest {

namespace {

constexpr size_t kPieceSize = 256 * 1024;

// One 64-bit word of the pattern per 8 bytes: a mix of the word's index.
uint64_t PatternWord(uint64_t ullWord) {
    uint64_t x = (ullWord + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return x;
}

char PatternByte(uint64_t ullOffset) {
    return (char)(PatternWord(ullOffset / 8) >> (8 * (ullOffset % 8)));
}

// Writes [ullFrom, ullTotal) of the pattern; false once the peer is gone.
bool WritePattern(Connection& conn, uint64_t ullFrom, uint64_t ullTotal) {
    std::unique_ptr<char[]> pPiece(new char[kPieceSize]);
    for (uint64_t ullAt = ullFrom; ullAt < ullTotal;) {
        const size_t nLength = (size_t)std::min<uint64_t>(kPieceSize, ullTotal - ullAt);
        FillPattern(ullAt, pPiece.get(), nLength);
        if (!conn.Write(std::string_view(pPiece.get(), nLength))) return false;
        ullAt += nLength;
    }
    return true;
}

}  // namespace

void FillPattern(uint64_t ullOffset, char* pOut, size_t nLength) {
    while (nLength > 0 && ullOffset % 8 != 0) {
        *pOut++ = PatternByte(ullOffset++);
        --nLength;
    }
    for (; nLength >= 8; nLength -= 8, pOut += 8, ullOffset += 8) {
        const uint64_t ullWord = PatternWord(ullOffset / 8);
        for (int b = 0; b < 8; ++b) pOut[b] = (char)(ullWord >> (8 * b));
    }
    while (nLength > 0) {
        *pOut++ = PatternByte(ullOffset++);
        --nLength;
    }
}

size_t PatternMismatch(uint64_t ullOffset, const char* pData, size_t nLength) {
    char expected[4096];
    for (size_t nDone = 0; nDone < nLength;) {
        const size_t n = std::min(sizeof(expected), nLength - nDone);
        FillPattern(ullOffset + nDone, expected, n);
        if (std::memcmp(pData + nDone, expected, n) == 0) {
            nDone += n;
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            if (pData[nDone + i] != expected[i]) return nDone + i;
        }
        nDone += n;
    }
    return nLength;
}

Handler ServePattern(uint64_t ullTotal) {
    return [ullTotal](Connection& conn) {
        std::string request;
        while (conn.ReadRequest(request)) {
            const std::string strTotal = std::to_string(ullTotal);
            if (RequestLine(request).rfind("HEAD ", 0) == 0) {
                if (!conn.Write(RawResponse(200, "OK", {{"Content-Length", strTotal}}, ""))) return;
                request.clear();
                continue;
            }
            uint64_t ullFrom = 0;
            std::optional<std::string> range = HeaderValue(request, "Range");
            if (range && range->rfind("bytes=", 0) == 0) ullFrom = std::stoull(range->substr(6));
            request.clear();
            if (!range) {
                if (!conn.Write(RawResponse(200, "OK", {{"Content-Length", strTotal}}, ""))) return;
            } else if (ullFrom >= ullTotal) {
                if (!conn.Write(RawResponse(
                        416, "Range Not Satisfiable",
                        {{"Content-Range", "bytes */" + strTotal}, {"Content-Length", "0"}}, "")))
                    return;
                continue;
            } else {
                const std::string strRange = "bytes " + std::to_string(ullFrom) + "-" +
                                             std::to_string(ullTotal - 1) + "/" + strTotal;
                if (!conn.Write(
                        RawResponse(206, "Partial Content",
                                    {{"Content-Range", strRange},
                                     {"Content-Length", std::to_string(ullTotal - ullFrom)}},
                                    "")))
                    return;
            }
            if (!WritePattern(conn, ullFrom, ullTotal)) return;
        }
    };
}

}  // namespace kztest
