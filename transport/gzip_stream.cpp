#include "transport/gzip_stream.h"

#include <cstring>
#include <new>
#include <utility>

#include <zlib.h>

namespace KZ_HTTP {

namespace {

// 15-bit window plus 32: recognise a gzip or a zlib header by itself, as the
// whole-body decoder does.
const int kWindowBits = 15 + 32;
// Inflated bytes go through a piece small enough to stay in cache, then go
// to the sink or are appended to the output, whose capacity grows geometrically.
const uInt kPieceSize = 128 * 1024;

}  // namespace

GzipStream::GzipStream() = default;

GzipStream::~GzipStream() {
    if (m_eState == STATE_RUNNING) inflateEnd(m_pStream.get());
}

bool GzipStream::Begin(PieceSink sink) {
    if (m_eState != STATE_IDLE) return false;
    m_sink = std::move(sink);
    m_pStream.reset(new (std::nothrow) z_stream);
    m_pPiece.reset(new (std::nothrow) unsigned char[kPieceSize]);
    if (!m_pStream || !m_pPiece) return false;
    memset(m_pStream.get(), 0, sizeof(z_stream));
    if (inflateInit2(m_pStream.get(), kWindowBits) != Z_OK) {
        m_eState = STATE_GAVE_UP;
        return false;
    }
    m_eState = STATE_RUNNING;
    return true;
}

void GzipStream::Finish(State eState) {
    // inflateEnd fails only on a damaged stream record: not a clean end.
    if (inflateEnd(m_pStream.get()) != Z_OK) eState = STATE_GAVE_UP;
    m_eState = eState;
    m_pPiece.reset();
    // The whole-body decoder takes over and needs the memory more.
    if (eState != STATE_ENDED) std::string().swap(m_strOut);
}

void GzipStream::Feed(const unsigned char* pData, DWORD dwLength) {
    if (m_eState != STATE_RUNNING || dwLength == 0) return;
    z_stream& stream = *m_pStream;
    stream.next_in = (Bytef*)pData;
    stream.avail_in = dwLength;
    while (stream.avail_in > 0) {
        stream.next_out = m_pPiece.get();
        stream.avail_out = kPieceSize;
        int nStatus = inflate(&stream, Z_SYNC_FLUSH);
        const uInt uProduced = kPieceSize - stream.avail_out;
        if (m_sink) {
            if (uProduced > 0 && !m_sink((const char*)m_pPiece.get(), uProduced)) {
                Finish(STATE_GAVE_UP);
                return;
            }
        } else {
            try {
                m_strOut.append((const char*)m_pPiece.get(), uProduced);
            } catch (const std::bad_alloc&) {
                Finish(STATE_GAVE_UP);
                return;
            }
        }
        if (nStatus == Z_STREAM_END) {
            Finish(STATE_ENDED);
            return;
        }
        if (nStatus != Z_OK) {
            Finish(STATE_GAVE_UP);
            return;
        }
    }
}

}  // namespace KZ_HTTP
