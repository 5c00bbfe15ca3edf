// InflateStream: inflates a gzip or deflate response body piece by piece
// while it arrives, never holding the compressed body and never producing
// more than a given number of bytes.
//
//   gzip     a gzip or a zlib header, recognised by itself (the first stream
//            counts; bytes after its end are ignored)
//   deflate  a zlib-wrapped stream, or a raw deflate stream without the
//            wrapper, told apart by the first two bytes
//
// Only a stream that reaches its end (and passes its check) is a success: a
// body cut off before the end fails in Finish, so the outcome never depends
// on how the body was cut into pieces. Inflated bytes go to a sink (in
// pieces of at most 128 KiB) or straight into the room a Target offers.
// Used on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/win_types.h"

struct z_stream_s;

namespace KZ_HTTP {

class InflateStream {
public:
    enum Format { FORMAT_GZIP, FORMAT_DEFLATE };
    enum State {
        STATE_IDLE,       // Begin not called, or it failed
        STATE_RUNNING,    // taking input
        STATE_ENDED,      // the first stream ended cleanly
        STATE_CORRUPT,    // bad data, a wrong check, a preset dictionary, or cut off
        STATE_TOO_LARGE,  // the output would pass the maximum
        STATE_NO_MEMORY,  // no room for the output, or the sink refused a piece
    };

    // Takes each inflated piece; false makes the stream give up (no memory).
    // Called on the thread that feeds.
    using PieceSink = std::function<bool(const char* pData, uint32_t dwLength)>;

    // Output that is written in place: Room offers at least one byte (up to
    // dwWant) at *pdwRoom, or null when it cannot; Commit books the bytes
    // written there (false: give up, as for no memory).
    class Target {
    public:
        virtual unsigned char* Room(uint32_t dwWant, uint32_t* pdwRoom) = 0;
        virtual bool Commit(uint32_t dwCount) = 0;

    protected:
        ~Target() = default;
    };

    InflateStream();
    ~InflateStream();
    InflateStream(const InflateStream&) = delete;
    InflateStream& operator=(const InflateStream&) = delete;

    // Sets the stream up for one body; qwMaxOut bounds the inflated bytes.
    // pTarget must outlive the stream. False (state IDLE) when memory is short.
    bool Begin(Format eFormat, uint64_t qwMaxOut, Target* pTarget);
    bool Begin(Format eFormat, uint64_t qwMaxOut, PieceSink sink);

    // The next bytes of the body. Ignored once the stream is no longer running.
    void Feed(const unsigned char* pData, DWORD dwLength);
    // The body has ended: true when the stream ended cleanly. A gzip body of
    // no bytes at all is an empty success; a deflate body of none fails.
    bool Finish();

    State GetState() const { return m_eState; }
    bool Running() const { return m_eState == STATE_RUNNING; }
    bool Ended() const { return m_eState == STATE_ENDED; }
    // Inflated bytes so far.
    uint64_t Produced() const { return m_qwProduced; }

private:
    class PieceTarget;

    bool OpenInflater(int nWindowBits);
    void Inflate(const unsigned char* pData, DWORD dwLength);
    // With the output at the maximum: one byte more would be too much.
    bool ProbeBeyondMaximum();
    void EndWith(State eState);

    std::unique_ptr<z_stream_s> m_pStream;
    std::unique_ptr<PieceTarget> m_pPieces;  // sink mode only
    Target* m_pTarget = nullptr;
    Format m_eFormat = FORMAT_GZIP;
    State m_eState = STATE_IDLE;
    bool m_bInflaterOpen = false;
    bool m_bFedAny = false;
    // Deflate: the first byte, kept until the second tells the wrapper apart.
    unsigned char m_cFirst = 0;
    bool m_bHaveFirst = false;
    uint64_t m_qwMaxOut = 0;
    uint64_t m_qwProduced = 0;
};

// The whole body at once through an InflateStream, into strOut (replaced on
// success, untouched on failure). Returns the stream's final state.
InflateStream::State InflateWholeBody(InflateStream::Format eFormat, const unsigned char* pData,
                                      DWORD dwLength, uint64_t qwMaxOut, std::string& strOut);

}  // namespace KZ_HTTP
