#include "transport/inflate_stream.h"

#include <cstring>
#include <new>
#include <utility>

#include <zlib.h>

namespace KZ_HTTP {

namespace {

// 15-bit window plus 32: a gzip or a zlib header, recognised by itself.
const int kGzipWindowBits = 15 + 32;
const int kZlibWindowBits = 15;
const int kRawDeflateWindowBits = -15;
// Sink mode: inflated bytes go through a piece small enough to stay in cache.
const uInt kPieceSize = 128 * 1024;
// A growing string starts here, then doubles.
const size_t kFirstStringRoom = size_t{64} * 1024;

// RFC 1950: compression method 8, a window of at most 32 KiB, and the check
// bits that make the first two bytes a multiple of 31. A raw deflate stream
// practically never starts that way (its first block type bits would have to
// be those of a stored block with padding bits set).
bool LooksLikeZlibHeader(unsigned char b0, unsigned char b1) {
    return (b0 & 0x0F) == 8 && (b0 >> 4) <= 7 && ((unsigned)b0 * 256 + b1) % 31 == 0;
}

uint32_t Clamp32(uint64_t qw) { return qw > UINT32_MAX ? UINT32_MAX : (uint32_t)qw; }

// A string that grows geometrically, never beyond what the stream allows.
class StringTarget final : public InflateStream::Target {
public:
    unsigned char* Room(uint32_t dwWant, uint32_t* pdwRoom) override {
        if (m_str.size() == m_nUsed) {
            size_t nGrown = m_nUsed < kFirstStringRoom / 2 ? kFirstStringRoom : 2 * m_nUsed;
            if (nGrown - m_nUsed > dwWant) nGrown = m_nUsed + dwWant;
            try {
                m_str.resize(nGrown);
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        }
        *pdwRoom = Clamp32(m_str.size() - m_nUsed);
        return reinterpret_cast<unsigned char*>(&m_str[m_nUsed]);
    }
    bool Commit(uint32_t dwCount) override {
        m_nUsed += dwCount;
        return true;
    }
    // The inflated bytes, exactly.
    void TakeInto(std::string& strOut) {
        m_str.resize(m_nUsed);
        strOut.swap(m_str);
    }

private:
    std::string m_str;
    size_t m_nUsed = 0;
};

}  // namespace

// Sink mode: every inflate call writes into the piece, which then goes to
// the sink whole.
class InflateStream::PieceTarget final : public InflateStream::Target {
public:
    explicit PieceTarget(PieceSink sink) : m_sink(std::move(sink)) {}
    bool Allocate() {
        m_pPiece.reset(new (std::nothrow) unsigned char[kPieceSize]);
        return (bool)m_pPiece;
    }
    unsigned char* Room(uint32_t /*dwWant*/, uint32_t* pdwRoom) override {
        *pdwRoom = kPieceSize;
        return m_pPiece.get();
    }
    bool Commit(uint32_t dwCount) override {
        return dwCount == 0 || m_sink((const char*)m_pPiece.get(), dwCount);
    }

private:
    PieceSink m_sink;
    std::unique_ptr<unsigned char[]> m_pPiece;
};

InflateStream::InflateStream() = default;

InflateStream::~InflateStream() {
    if (m_bInflaterOpen) inflateEnd(m_pStream.get());
}

bool InflateStream::Begin(Format eFormat, uint64_t qwMaxOut, Target* pTarget) {
    if (m_eState != STATE_IDLE || m_pStream || !pTarget) return false;
    m_pStream.reset(new (std::nothrow) z_stream);
    if (!m_pStream) return false;
    std::memset(m_pStream.get(), 0, sizeof(z_stream));
    m_pTarget = pTarget;
    m_eFormat = eFormat;
    m_qwMaxOut = qwMaxOut;
    // A deflate body waits for its first two bytes to choose the wrapper.
    if (eFormat == FORMAT_GZIP && !OpenInflater(kGzipWindowBits)) {
        m_pStream.reset();
        return false;
    }
    m_eState = STATE_RUNNING;
    return true;
}

bool InflateStream::Begin(Format eFormat, uint64_t qwMaxOut, PieceSink sink) {
    if (m_eState != STATE_IDLE || m_pStream) return false;
    try {
        m_pPieces.reset(new (std::nothrow) PieceTarget(std::move(sink)));
    } catch (const std::bad_alloc&) {
        m_pPieces.reset();
    }
    if (!m_pPieces || !m_pPieces->Allocate()) {
        m_pPieces.reset();
        return false;
    }
    if (!Begin(eFormat, qwMaxOut, m_pPieces.get())) {
        m_pPieces.reset();
        return false;
    }
    return true;
}

bool InflateStream::OpenInflater(int nWindowBits) {
    if (inflateInit2(m_pStream.get(), nWindowBits) != Z_OK) return false;
    m_bInflaterOpen = true;
    return true;
}

void InflateStream::Feed(const unsigned char* pData, DWORD dwLength) {
    if (!Running() || dwLength == 0) return;
    m_bFedAny = true;
    if (!m_bInflaterOpen) {
        // Deflate: the wrapper is told apart by the first two bytes.
        if (!m_bHaveFirst) {
            m_cFirst = pData[0];
            m_bHaveFirst = true;
            ++pData;
            if (--dwLength == 0) return;
        }
        const bool bZlib = LooksLikeZlibHeader(m_cFirst, pData[0]);
        if (!OpenInflater(bZlib ? kZlibWindowBits : kRawDeflateWindowBits)) {
            EndWith(STATE_NO_MEMORY);
            return;
        }
        Inflate(&m_cFirst, 1);
        if (!Running()) return;
    }
    Inflate(pData, dwLength);
}

void InflateStream::Inflate(const unsigned char* pData, DWORD dwLength) {
    z_stream& stream = *m_pStream;
    stream.next_in = const_cast<Bytef*>(pData);
    stream.avail_in = dwLength;
    for (;;) {
        const uint64_t qwLeft = m_qwMaxOut - m_qwProduced;
        if (qwLeft == 0) {
            if (ProbeBeyondMaximum()) EndWith(STATE_TOO_LARGE);
            return;
        }
        // Each call inflates at most what the target offers and the maximum
        // still allows, so memory follows the output, bounded by the maximum.
        uint32_t dwRoom = 0;
        unsigned char* pOut = m_pTarget->Room(Clamp32(qwLeft), &dwRoom);
        if (!pOut || dwRoom == 0) {
            EndWith(STATE_NO_MEMORY);
            return;
        }
        if (dwRoom > qwLeft) dwRoom = (uint32_t)qwLeft;
        stream.next_out = pOut;
        stream.avail_out = dwRoom;
        const int nStatus = inflate(&stream, Z_NO_FLUSH);
        const uint32_t dwMade = dwRoom - stream.avail_out;
        m_qwProduced += dwMade;
        if (!m_pTarget->Commit(dwMade)) {
            EndWith(STATE_NO_MEMORY);
            return;
        }
        if (nStatus == Z_STREAM_END) {
            EndWith(STATE_ENDED);
            return;
        }
        // No progress possible: all input is taken and nothing is pending.
        if (nStatus == Z_BUF_ERROR) return;
        if (nStatus != Z_OK) {
            EndWith(nStatus == Z_MEM_ERROR ? STATE_NO_MEMORY : STATE_CORRUPT);
            return;
        }
        // Room left over means everything this input yields has been written.
        if (stream.avail_in == 0 && stream.avail_out > 0) return;
    }
}

bool InflateStream::ProbeBeyondMaximum() {
    z_stream& stream = *m_pStream;
    unsigned char cProbe = 0;
    stream.next_out = &cProbe;
    stream.avail_out = 1;
    const int nStatus = inflate(&stream, Z_NO_FLUSH);
    if (stream.avail_out == 0) return true;
    if (nStatus == Z_STREAM_END) {
        EndWith(STATE_ENDED);
    } else if (nStatus != Z_OK && nStatus != Z_BUF_ERROR) {
        EndWith(nStatus == Z_MEM_ERROR ? STATE_NO_MEMORY : STATE_CORRUPT);
    }
    return false;  // still running: the input is used up, more may end the stream
}

bool InflateStream::Finish() {
    if (Running()) {
        // A gzip body of no bytes (a HEAD, a 204) is empty, not cut off.
        EndWith(!m_bFedAny && m_eFormat == FORMAT_GZIP ? STATE_ENDED : STATE_CORRUPT);
    }
    return Ended();
}

void InflateStream::EndWith(State eState) {
    if (m_bInflaterOpen) {
        m_bInflaterOpen = false;
        // inflateEnd fails only on a damaged stream record: not a clean end.
        if (inflateEnd(m_pStream.get()) != Z_OK && eState == STATE_ENDED) eState = STATE_CORRUPT;
    }
    m_eState = eState;
    m_pPieces.reset();
    m_pTarget = nullptr;
}

InflateStream::State InflateWholeBody(InflateStream::Format eFormat, const unsigned char* pData,
                                      DWORD dwLength, uint64_t qwMaxOut, std::string& strOut) {
    StringTarget target;
    InflateStream stream;
    if (!stream.Begin(eFormat, qwMaxOut, &target)) return InflateStream::STATE_NO_MEMORY;
    stream.Feed(pData, dwLength);
    if (stream.Finish()) target.TakeInto(strOut);
    return stream.GetState();
}

}  // namespace KZ_HTTP
