// ResponseBody: gathers the body of one buffered response (the blocking
// Request and the non-streaming asynchronous exchange) straight into the
// serialized response that carries it to the caller.
//
// The message's fixed fields and headers are packed first; a plain body is
// then read straight behind them, and a gzip or deflate body is read into a
// small scratch block and inflated behind them piece by piece. So the body
// exists once, in the buffer handed over, and never takes more than the
// maximum decoded size (plus the scratch block): the buffer is sized once
// from Content-Length (capped by the maximum) and otherwise grows
// geometrically, never beyond the maximum.
//
// Used by one exchange, on one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <kzhttp/transport.h>

#include "foundation/com_ref.h"
#include "platform/win_types.h"
#include "transport/inflate_stream.h"

namespace KZ_HTTP {

class HttpSerilazation;
class IOBuffer;
class IOBuffer_impl;

enum CompressionKind { COMPRESSION_NONE, COMPRESSION_GZIP, COMPRESSION_DEFLATE };

// The inflater's format for a compressed body (not COMPRESSION_NONE).
inline InflateStream::Format InflateFormatOf(CompressionKind eKind) {
    return eKind == COMPRESSION_GZIP ? InflateStream::FORMAT_GZIP : InflateStream::FORMAT_DEFLATE;
}

class ResponseBody final : private InflateStream::Target {
public:
    ResponseBody();
    ~ResponseBody();
    ResponseBody(const ResponseBody&) = delete;
    ResponseBody& operator=(const ResponseBody&) = delete;

    // Packs status and raw headers into a new response buffer and prepares
    // for the body; qwContentLength is the length that frames it (0: not
    // framed by length). False when the body cannot be gathered: a stated
    // plain length beyond the maximum, or no memory; Stage() and Code() then
    // tell why.
    bool Begin(int32_t nStatus, const std::u16string& strRawHeaders, CompressionKind eKind,
               uint64_t qwContentLength, uint32_t dwMaxBody);
    // Where the next read goes and how much it may take; null when no room
    // can be made (the body has failed).
    unsigned char* ReadRoom(DWORD* pdwRoom);
    // dwRead bytes have landed at ReadRoom's place. False once the body has
    // failed (too large, undecodable, no memory): reading should stop.
    // Stage() then is TRANSPORT_STAGE_BODY_TOO_LARGE,
    // TRANSPORT_STAGE_BODY_UNDECODABLE or TRANSPORT_STAGE_OUT_OF_MEMORY.
    bool Took(DWORD dwRead);
    // The body ended (a read of 0). False when it ended short of its
    // framing length (stage 3, 12030, as a cut-off body), when a compressed
    // body did not reach its end, or when the body has failed before.
    bool End();

    bool Failed() const { return m_dwStage != 0; }
    // Fewer bytes taken than the body's framing length.
    bool CutShort() const { return m_qwReceived < m_qwFramed; }
    DWORD Stage() const { return m_dwStage; }
    DWORD Code() const { return m_dwCode; }
    // Body bytes gathered (decoded) so far.
    uint32_t Length() const { return m_dwLength; }

    bool Begun() const { return static_cast<bool>(m_pSer); }
    // Drops the response and its memory; the object is spent.
    void Discard() { FreeResponse(); }

    // The finished response with the message flag, count 1 for the caller:
    // with the body as gathered (after End succeeded), or without any body.
    // Null when it was never begun or cannot be finished. The object is
    // spent afterwards.
    IOBuffer* TakeResponse(char cFlag, bool bWithBody);

private:
    unsigned char* Room(uint32_t dwWant, uint32_t* pdwRoom) override;
    bool Commit(uint32_t dwCount) override;
    // Room for at least one more body byte, at most dwAllowed; 0 when none.
    uint32_t Grow(uint32_t dwAllowed);
    // Large room (of dwRoom bytes at the write position) mapped ahead of
    // its bytes, a window at a time; the room to offer, at most dwRoom.
    uint32_t Prefault(uint32_t dwRoom);
    void Fail(DWORD dwStage, DWORD dwCode);
    void FreeResponse();

    // m_pSer packs into m_pBuffer without a reference of its own: it is
    // declared after it, so that it goes first.
    ComRef<IOBuffer_impl> m_pBuffer;  // handed to the caller by TakeResponse
    ComRef<HttpSerilazation> m_pSer;
    CompressionKind m_eKind = COMPRESSION_NONE;
    InflateStream m_inflate;
    std::unique_ptr<unsigned char[]> m_pScratch;  // compressed bytes on their way in
    uint32_t m_dwMaxBody = 0;
    uint32_t m_dwLength = 0;
    uint64_t m_qwFramed = 0;    // the body's length as framed, 0 when not by length
    uint64_t m_qwReceived = 0;  // bytes taken, before decoding
    DWORD m_dwStage = 0;
    DWORD m_dwCode = 0;
    // The block last mapped ahead (compared, never used) and the offset of
    // its data up to which it is mapped.
    const unsigned char* m_pPrefaulted = nullptr;
    uint32_t m_dwPrefaultedEnd = 0;
};

}  // namespace KZ_HTTP
