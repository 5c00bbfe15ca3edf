// gzip and deflate decoding: the whole-body decoder and the incremental one.
//
// - Fed whole or in any pieces, into a sink or into a target offering any
//   room, the decoder reaches the same state with the same bytes, and the
//   transport's DecodeBody agrees (a failure leaves its output alone).
// - What zlib compresses (gzip, zlib and raw deflate, any level, strategy
//   and flushing, any ratio) comes back exactly; bytes after the end of the
//   stream change nothing.
// - A truncated stream is never a success (a gzip body of no bytes at all
//   is the empty body), and neither is one that inflates past the maximum:
//   the exact output size passes, one byte less is too large.
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "tests/fuzz/fuzz_support.h"
#include "transport/http_client_impl.h"
#include "transport/inflate_stream.h"

namespace {

using KZ_HTTP::InflateStream;

// Bound of the reference runs: far above what a fuzz input inflates to
// (deflate's best ratio is about 1032:1), small enough for the fuzzer's memory.
constexpr uint64_t kReferenceMax = 256u << 20;

struct Outcome {
    InflateStream::State eState = InflateStream::STATE_IDLE;
    std::string strOut;
    bool operator==(const Outcome& o) const { return eState == o.eState && strOut == o.strOut; }
};

// Piece and room sizes from a small generator the input seeds.
class Sizes {
public:
    explicit Sizes(uint32_t nSeed, uint32_t nMax) : m_nState(nSeed | 1), m_nMax(nMax ? nMax : 1) {}
    uint32_t Next() {
        m_nState = m_nState * 1103515245u + 12345u;
        return 1 + (m_nState >> 8) % m_nMax;
    }

private:
    uint32_t m_nState;
    uint32_t m_nMax;
};

Outcome Whole(InflateStream::Format eFormat, const std::string& strIn, uint64_t qwMax) {
    std::string strOut = "untouched";
    Outcome o;
    o.eState = KZ_HTTP::InflateWholeBody(eFormat, (const unsigned char*)strIn.data(),
                                         (DWORD)strIn.size(), qwMax, strOut);
    if (o.eState == InflateStream::STATE_ENDED) {
        FUZZ_CHECK(strOut.size() <= qwMax);
        o.strOut = strOut;
    } else {
        FUZZ_CHECK(strOut == "untouched");
    }
    return o;
}

// A target that offers room in the sizes the input chooses.
class ChoppyTarget final : public InflateStream::Target {
public:
    explicit ChoppyTarget(Sizes sizes) : m_sizes(sizes) {}
    unsigned char* Room(uint32_t dwWant, uint32_t* pdwRoom) override {
        FUZZ_CHECK(dwWant > 0);
        // Any sizes at first; whole pieces once the output is large, so a
        // big body does not take a call per byte.
        m_dwOffered = m_strOut.size() < 8192 ? m_sizes.Next() : sizeof(m_room);
        if (m_dwOffered > sizeof(m_room)) m_dwOffered = sizeof(m_room);
        *pdwRoom = m_dwOffered;
        return m_room;
    }
    bool Commit(uint32_t dwCount) override {
        FUZZ_CHECK(dwCount <= m_dwOffered);
        m_strOut.append((const char*)m_room, dwCount);
        m_dwOffered = 0;
        return true;
    }
    std::string m_strOut;

private:
    Sizes m_sizes;
    uint32_t m_dwOffered = 0;
    unsigned char m_room[4096];
};

Outcome InPieces(InflateStream::Format eFormat, const std::string& strIn, uint64_t qwMax,
                 bool bSink, uint32_t nSeed) {
    InflateStream stream;
    std::string strSunk;
    ChoppyTarget target(Sizes(nSeed ^ 0x5bd1e995u, 1 + nSeed % 4096));
    bool bBegun = false;
    if (bSink) {
        bBegun = stream.Begin(eFormat, qwMax, [&](const char* p, uint32_t n) {
            FUZZ_CHECK(n > 0);
            strSunk.append(p, n);
            return true;
        });
    } else {
        bBegun = stream.Begin(eFormat, qwMax, &target);
    }
    FUZZ_CHECK(bBegun);
    Sizes pieces(nSeed, 1 + (nSeed >> 12) % 600);
    for (size_t nPos = 0; nPos < strIn.size();) {
        const size_t n = std::min<size_t>(pieces.Next(), strIn.size() - nPos);
        stream.Feed((const unsigned char*)strIn.data() + nPos, (DWORD)n);
        nPos += n;
        FUZZ_CHECK(stream.Produced() <= qwMax);
    }
    Outcome o;
    const bool bEnded = stream.Finish();
    o.eState = stream.GetState();
    FUZZ_CHECK(bEnded == (o.eState == InflateStream::STATE_ENDED));
    if (bEnded) {
        o.strOut = bSink ? strSunk : target.m_strOut;
        FUZZ_CHECK(stream.Produced() == o.strOut.size());
    }
    return o;
}

// The transport's whole-body decoder agrees with the stream.
void CheckDecodeBody(InflateStream::Format eFormat, const std::string& strIn, const Outcome& whole,
                     uint32_t dwMax) {
    const KZ_HTTP::CompressionKind eKind = eFormat == InflateStream::FORMAT_GZIP
                                               ? KZ_HTTP::COMPRESSION_GZIP
                                               : KZ_HTTP::COMPRESSION_DEFLATE;
    std::string strOut = "untouched";
    const bool bDecoded = KZ_HTTP::httpClient_impl::DecodeBody(eKind,
                                                               (const unsigned char*)strIn.data(),
                                                               (DWORD)strIn.size(), strOut, dwMax);
    FUZZ_CHECK(bDecoded == (whole.eState == InflateStream::STATE_ENDED));
    FUZZ_CHECK(strOut == (bDecoded ? whole.strOut : "untouched"));
    // No compression: the bytes themselves, within the maximum.
    strOut = "untouched";
    const bool bCopied = KZ_HTTP::httpClient_impl::DecodeBody(KZ_HTTP::COMPRESSION_NONE,
                                                              (const unsigned char*)strIn.data(),
                                                              (DWORD)strIn.size(), strOut, dwMax);
    FUZZ_CHECK(bCopied == (strIn.size() <= dwMax));
    FUZZ_CHECK(strOut == (bCopied ? strIn : "untouched"));
}

// Every way of decoding gives the same outcome; the maximum is exact.
Outcome CheckAgreement(InflateStream::Format eFormat, const std::string& strIn, uint32_t nSeed) {
    const Outcome whole = Whole(eFormat, strIn, kReferenceMax);
    FUZZ_CHECK(whole.eState != InflateStream::STATE_IDLE &&
               whole.eState != InflateStream::STATE_RUNNING);
    FUZZ_CHECK(InPieces(eFormat, strIn, kReferenceMax, true, nSeed) == whole);
    FUZZ_CHECK(InPieces(eFormat, strIn, kReferenceMax, false, nSeed) == whole);
    CheckDecodeBody(eFormat, strIn, whole, (uint32_t)kReferenceMax);
    if (whole.eState != InflateStream::STATE_ENDED) return whole;

    const uint64_t qwSize = whole.strOut.size();
    FUZZ_CHECK(Whole(eFormat, strIn, qwSize) == whole);
    if (qwSize > 0) {
        FUZZ_CHECK(Whole(eFormat, strIn, qwSize - 1).eState == InflateStream::STATE_TOO_LARGE);
        FUZZ_CHECK(InPieces(eFormat, strIn, qwSize - 1, nSeed & 1, nSeed).eState ==
                   InflateStream::STATE_TOO_LARGE);
        CheckDecodeBody(eFormat, strIn, Outcome{InflateStream::STATE_TOO_LARGE, ""},
                        (uint32_t)qwSize - 1);
    }
    return whole;
}

// Any bytes as a compressed body.
void AnyBody(InflateStream::Format eFormat, const std::string& strIn, uint32_t nSeed) {
    const Outcome whole = CheckAgreement(eFormat, strIn, nSeed);
    if (whole.eState != InflateStream::STATE_ENDED || strIn.empty()) return;
    // A shorter body that still succeeds held the whole stream already (what
    // followed was after its end): never a part passing for the whole.
    const size_t nCut = nSeed % strIn.size();
    const Outcome cut = Whole(eFormat, strIn.substr(0, nCut), kReferenceMax);
    if (cut.eState == InflateStream::STATE_ENDED && nCut > 0)
        FUZZ_CHECK(cut.strOut == whole.strOut);
}

// zlib's own output: windowBits 31 gzip, 15 zlib, -15 raw deflate.
std::string Compress(const std::string& strPlain, int nWindowBits, int nLevel, int nStrategy,
                     int nMemLevel, Sizes& flushes, bool bFlushes) {
    z_stream s = {};
    FUZZ_CHECK(deflateInit2(&s, nLevel, Z_DEFLATED, nWindowBits, nMemLevel, nStrategy) == Z_OK);
    std::string strOut;
    unsigned char chunk[16384];
    size_t nPos = 0;
    int nStatus = Z_OK;
    do {
        const size_t n = bFlushes ? std::min<size_t>(flushes.Next(), strPlain.size() - nPos)
                                  : strPlain.size() - nPos;
        s.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(strPlain.data())) +
                    nPos;  // zlib only reads it
        s.avail_in = (uInt)n;
        nPos += n;
        const int nFlush = nPos < strPlain.size() ? ((n & 1) ? Z_SYNC_FLUSH : Z_FULL_FLUSH)
                                                  : Z_FINISH;
        do {
            s.next_out = chunk;
            s.avail_out = sizeof(chunk);
            nStatus = deflate(&s, nFlush);
            FUZZ_CHECK(nStatus != Z_STREAM_ERROR);
            strOut.append((const char*)chunk, sizeof(chunk) - s.avail_out);
        } while (s.avail_out == 0);
    } while (nPos < strPlain.size());
    FUZZ_CHECK(nStatus == Z_STREAM_END);
    deflateEnd(&s);
    return strOut;
}

void RoundTrip(kzfuzz::ByteReader& in, uint32_t nSeed) {
    const uint8_t nWrapper = in.Byte() % 3;  // gzip, zlib, raw
    const int nLevel = in.Byte() % 10;
    const int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    const int nStrategy = kStrategies[in.Byte() % 5];
    const int nMemLevel = 1 + in.Byte() % 9;
    const bool bFlushes = in.Bool();
    // Repeated, a short text compresses far better than 6:1.
    const uint32_t nRepeat = 1 + in.U16() % 2048;
    const std::string strGarbage = in.ShortBytes();
    const std::string strPiece = in.Rest();
    std::string strPlain;
    for (uint32_t i = 0; i < nRepeat && strPlain.size() < (64u << 10); ++i) strPlain += strPiece;

    static const int kWindowBits[] = {31, 15, -15};
    Sizes flushes(nSeed, 1 + nSeed % 8192);
    const std::string strPacked = Compress(strPlain, kWindowBits[nWrapper], nLevel, nStrategy,
                                           nMemLevel, flushes, bFlushes);

    // gzip bodies may carry a zlib header too; deflate bodies come wrapped or raw.
    std::vector<InflateStream::Format> formats;
    if (nWrapper != 2) formats.push_back(InflateStream::FORMAT_GZIP);
    if (nWrapper != 0) formats.push_back(InflateStream::FORMAT_DEFLATE);
    for (InflateStream::Format eFormat : formats) {
        const Outcome whole = CheckAgreement(eFormat, strPacked, nSeed);
        FUZZ_CHECK(whole.eState == InflateStream::STATE_ENDED);
        FUZZ_CHECK(whole.strOut == strPlain);
        // Cut anywhere before its end: never a success (no bytes at all is
        // an empty gzip body).
        const size_t nCut = nSeed % strPacked.size();
        const Outcome cut = Whole(eFormat, strPacked.substr(0, nCut), kReferenceMax);
        if (nCut == 0 && eFormat == InflateStream::FORMAT_GZIP) {
            FUZZ_CHECK(cut.eState == InflateStream::STATE_ENDED && cut.strOut.empty());
        } else {
            FUZZ_CHECK(cut.eState == InflateStream::STATE_CORRUPT);
        }
        FUZZ_CHECK(InPieces(eFormat, strPacked.substr(0, nCut), kReferenceMax, nSeed & 2, nSeed) ==
                   cut);
        // Bytes after the end change nothing.
        FUZZ_CHECK(Whole(eFormat, strPacked + strGarbage, kReferenceMax) == whole);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    kzfuzz::ByteReader in(pData, nSize);
    const uint8_t nMode = in.Byte();
    const uint32_t nSeed = in.U32();
    switch (nMode % 3) {
        case 0: AnyBody(InflateStream::FORMAT_GZIP, in.Rest(), nSeed); break;
        case 1: AnyBody(InflateStream::FORMAT_DEFLATE, in.Rest(), nSeed); break;
        case 2: RoundTrip(in, nSeed); break;
    }
    return 0;
}
