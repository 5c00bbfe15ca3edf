// GzipStream: inflates a gzip (or zlib) body piece by piece while it arrives,
// so that decoding overlaps the network instead of following it.
//
// Only a stream that reaches its end cleanly counts. A body that is cut off,
// corrupt, or that cannot get memory is left to the whole-body decoder, which
// then runs on the complete raw bytes as usual; so the outcome never depends
// on how the body was cut into pieces. Used on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win_types.h"

struct z_stream_s;

namespace KZ_HTTP {

class GzipStream {
public:
    GzipStream();
    ~GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;

    // Takes each inflated piece instead of Output(); false makes the stream
    // give up. Called on the thread that feeds.
    using PieceSink = std::function<bool(const char* pData, uint32_t dwLength)>;

    // Sets up the inflater (15-bit window, gzip or zlib header recognised).
    // With a sink, Output() stays empty.
    bool Begin(PieceSink sink = nullptr);
    // The next bytes of the body. Bytes after the end of the first stream,
    // and everything once the stream has given up, are ignored.
    void Feed(const unsigned char* pData, DWORD dwLength);
    // True once the first stream has ended and its check has passed.
    bool Ended() const { return m_eState == STATE_ENDED; }
    // The inflated bytes; complete only when Ended().
    std::string& Output() { return m_strOut; }

private:
    enum State { STATE_IDLE, STATE_RUNNING, STATE_ENDED, STATE_GAVE_UP };
    void Finish(State eState);

    std::unique_ptr<z_stream_s> m_pStream;
    std::unique_ptr<unsigned char[]> m_pPiece;  // inflater output, appended to m_strOut
    State m_eState = STATE_IDLE;
    PieceSink m_sink;
    std::string m_strOut;
};

}  // namespace KZ_HTTP
