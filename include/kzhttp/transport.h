// The transport: a client per HTTP exchange, created by the transporter
// factory from a URL record, and the event sink through which asynchronous
// and streamed exchanges report.
#pragma once

#include <map>
#include <string>

#if defined(_WIN32)
#include <kzhttp/kz_types.h>  // struct timeval, from winsock
#else
#include <sys/time.h>  // struct timeval
#endif

#include <kzhttp/export.h>
#include <kzhttp/iobuffer.h>
#include <kzhttp/kz_types.h>

namespace KZ_HTTP {

// {1C01B749-8F05-4830-B17F-C4C2BFCB02AF}
inline constexpr GUID IID_IHttpClient = {
    0x1C01B749, 0x8F05, 0x4830, {0xB1, 0x7F, 0xC4, 0xC2, 0xBF, 0xCB, 0x02, 0xAF}};

// Keys of URL::mapOptions. The switches take effect with the value 1 only;
// the time-outs take milliseconds (0: no bound; a negative value changes
// nothing), the defaults being those of a client made without them.
enum URL_OPTION : int32_t {
    URL_OPTION_ASYNC = 0,            // switch: asynchronous session
    URL_OPTION_STREAM_BODY = 2,      // switch: deliver the body piece by piece to the sink
    URL_OPTION_RECEIVE_TIMEOUT = 4,  // each wait for response data (default 10000 ms)
    URL_OPTION_SEND_TIMEOUT = 5,     // sending the request (default 30000 ms)
    // Switch, for the blocking streamed exchange (Request with a sink): the
    // sink first gets CHANNEL_EVENT_HEAD, then the body decoded (a gzip or
    // deflate body inflated piece by piece, without bound, in constant
    // memory) in whatever framing the response uses, a close-delimited body
    // included. A compressed body that is corrupt or ends before its stream
    // does fails with stage 116. A sink that returns false from OnEvent
    // stops the exchange (CHANNEL_EVENT_STOPPED follows). Implies
    // URL_OPTION_STREAM_BODY and URL_OPTION_STREAM_UNTIL_CLOSE; an
    // asynchronous client streams as with those two alone (no head event,
    // no decoding).
    URL_OPTION_STREAM_DECODED = 6,
    // The largest decoded body, in bytes, that a response gathered in memory
    // (Request, and Send without streaming) may have; a value <= 0 or no
    // entry: KZ_DEFAULT_MAX_BODY_SIZE. A larger body fails with stage 115.
    URL_OPTION_MAX_BODY_SIZE = 7,
    // Switch, streaming: deliver a body that only the connection's close
    // ends (BODY_FRAMING_CLOSE, no Content-Range total either) as well.
    // Without it such a response is abandoned: stage 3, code 660.
    URL_OPTION_STREAM_UNTIL_CLOSE = 8,
    // Switch, asynchronous exchange gathering the body (no streaming): a
    // body the decoder refuses (stage 115 or 116) is reported through
    // CHANNEL_EVENT_ERROR, whose payload then carries the response status as
    // a third little-endian u32 (12 bytes), instead of as a response without
    // a body. So a response without a body then always is one whose body was
    // read to its end and is empty.
    URL_OPTION_REFUSED_BODY_AS_ERROR = 9,
};

// 256 MiB. A response gathered in memory is held about three times at its
// peak on the way to the caller (the serialized response and the UTF-16
// text, two bytes a character), so the default keeps that under 800 MiB: it
// fits the 2 GiB address space of a 32-bit process beside the application,
// while a compressed body that inflates without bound (a decompression
// bomb) fails instead of exhausting memory.
inline constexpr uint32_t KZ_DEFAULT_MAX_BODY_SIZE = 256u * 1024 * 1024;

// The request target and its options, as the public classes describe it.
// Every text is UTF-8. The factory reads the record and does not keep it.
struct URL {
    std::string strScheme;  // without "://", e.g. "http"
    std::string strHost;    // the library's callers put the whole URL here
    int32_t nPort = 0;
    std::string strReserved1;
    std::string strReserved2;
    std::string strPath;                      // appended to strHost
    std::map<int32_t, int32_t> mapOptions;    // URL_OPTION keys
    std::map<int32_t, std::string> mapProxy;  // URL_PROXY key -> proxy name
};

// Keys of URL::mapProxy: the WinHTTP access type. With both, the named proxy
// wins; a record with neither uses the default access type (the system's
// proxy settings on Windows; direct elsewhere).
enum URL_PROXY : int32_t {
    URL_PROXY_NONE = 1,   // direct connections (the value is not needed)
    URL_PROXY_NAMED = 3,  // the value names the proxy: "host:port"
};

enum CHANNEL_EVENT : int32_t {
    CHANNEL_EVENT_RESERVED = 0,  // never raised by the transport
    CHANNEL_EVENT_STOPPED = 1,   // streaming: stopped after a piece; ReadCompleteInfo, length 0
    // 8 bytes: the error record, TRANSPORT_STAGE then code (little-endian u32
    // each); see URL_OPTION_REFUSED_BODY_AS_ERROR above for 12.
    CHANNEL_EVENT_ERROR = 2,
    CHANNEL_EVENT_DATA = 3,  // streaming: one piece; length 0 marks the end of the body
    // URL_OPTION_STREAM_DECODED only, before any piece: the response head as
    // a serialized response without a body (status, raw header block).
    CHANNEL_EVENT_HEAD = 4,
};

// The stage of the transport client's error record: where an exchange
// failed. The record is the stage, then a code: what IHttpClient::
// GetWinHttpError gives and CHANNEL_EVENT_ERROR carries, and what
// KZSmartHttp::GetWinHttpError, IKZHttpRawCallBack::OnFailed and the
// DOWNLOAD_FAILED report of KZDownloadHttp pass on. Stages 1 to 5 are
// WinHTTP's numbers of the call that failed (WINHTTP_ASYNC_RESULT::dwResult),
// from 101 on the transport's own steps. The code is the failed call's error
// (GetLastError) unless the stage says otherwise; 0 and 0: no failure.
// README's table of stages is made from the comments below
// (scripts/codes_table.py).
enum TRANSPORT_STAGE : uint32_t {
    // Receiving the response head (WinHttpReceiveResponse).
    TRANSPORT_STAGE_RECEIVE_RESPONSE = 1,
    // Reading the body (WinHttpReadData), with the read's error: 12030 cut
    // short, 12002 time-out, 660 (TRANSPORT_CODE_REQUEST_CLOSED) a request
    // closed, e.g. a streamed response that only the connection's close
    // would end.
    TRANSPORT_STAGE_READ_DATA = 3,
    // No memory for the body, a piece of it or an event (code 8).
    TRANSPORT_STAGE_OUT_OF_MEMORY = 4,
    // Sending the request (WinHttpSendRequest).
    TRANSPORT_STAGE_SEND_REQUEST = 5,
    // No request target to open (code 0).
    TRANSPORT_STAGE_NO_REQUEST_TARGET = 101,
    // Streaming: a piece of the body, or its end, did not reach the sink.
    TRANSPORT_STAGE_PIECE_NOT_DELIVERED = 102,
    // Streaming: no request buffer (code 0).
    TRANSPORT_STAGE_NO_REQUEST = 103,
    // Streaming: no serializer over the request.
    TRANSPORT_STAGE_UNPACK_REQUEST = 104,
    // Streaming: the request URI did not crack.
    TRANSPORT_STAGE_RETARGET = 105,
    // Opening the request (WinHttpOpenRequest).
    TRANSPORT_STAGE_OPEN_REQUEST = 106,
    // Switching redirects off (WinHttpSetOption, WINHTTP_OPTION_REDIRECT_POLICY).
    TRANSPORT_STAGE_SET_REDIRECT_POLICY = 107,
    // Adding the request headers (WinHttpAddRequestHeaders).
    TRANSPORT_STAGE_ADD_REQUEST_HEADERS = 108,
    // Setting the time-outs (WinHttpSetTimeouts).
    TRANSPORT_STAGE_SET_TIMEOUTS = 109,
    // Reading the response headers (WinHttpQueryHeaders).
    TRANSPORT_STAGE_QUERY_HEADERS = 110,
    // Asynchronous end: the response had no raw headers (code 0).
    TRANSPORT_STAGE_NO_RAW_HEADERS = 111,
    // Asynchronous end: the response had no readable status code (code 0).
    TRANSPORT_STAGE_NO_STATUS_CODE = 112,
    // Asynchronous end: no serializer over the report buffer (code 0).
    TRANSPORT_STAGE_NO_SERIALIZER = 113,
    // Asynchronous end: packing the response failed (code 0).
    TRANSPORT_STAGE_SERIALIZE = 114,
    // The decoded body would pass the maximum (URL_OPTION_MAX_BODY_SIZE;
    // code 0).
    TRANSPORT_STAGE_BODY_TOO_LARGE = 115,
    // A gzip or deflate body is corrupt, or cut off before its end (code 12152).
    TRANSPORT_STAGE_BODY_UNDECODABLE = 116,
    // The sink threw an exception (code 0): the exchange ends there, and the
    // sink is called no more.
    TRANSPORT_STAGE_SINK_THREW = 120,
};

// The code of TRANSPORT_STAGE_READ_DATA when the request was closed under
// the read (WinHTTP says ERROR_INVALID_HANDLE): a stream the transport
// abandoned, told apart from the other failures of a read.
inline constexpr uint32_t TRANSPORT_CODE_REQUEST_CLOSED = 660;

// How the end of a streamed body shows (ReadCompleteInfo::dwFraming).
enum BODY_FRAMING : uint32_t {
    // Only the connection's close ends it: a cut-off body cannot be told from
    // a whole one.
    BODY_FRAMING_CLOSE = 0,
    // Content-Length: a shorter body fails (stage 3, 12030), by the
    // platform's read or else by the transport at the end of the body.
    // (The answer to a HEAD, a 1xx, 204 or 304 has none whatever it says.)
    BODY_FRAMING_LENGTH = 1,
    // Transfer-Encoding ending in chunked: the end marker follows the last
    // chunk; a body cut before it fails the read (stage 3, 12030), as does
    // one whose chunks carry fewer bytes than its Content-Range names.
    BODY_FRAMING_CHUNKED = 2,
    // No Content-Length and not chunked, but a Content-Range naming its bytes:
    // the transport fails a body that ends before them (stage 3, 12030).
    BODY_FRAMING_RANGE = 3,
};

// What the Content-Range of a streamed response says (ReadCompleteInfo::dwRange).
enum CONTENT_RANGE_STATE : uint32_t {
    CONTENT_RANGE_ABSENT = 0,       // no Content-Range
    CONTENT_RANGE_BYTES = 1,        // "bytes F-L/T" or "bytes F-L/*"
    CONTENT_RANGE_UNSATISFIED = 2,  // "bytes */T"
    CONTENT_RANGE_MALFORMED = 3,    // anything else, or F > L, or L >= T
};

// Payload of CHANNEL_EVENT_DATA and CHANNEL_EVENT_STOPPED, copied as a whole
// into the event buffer (Assign) and read back in place through GetData().
// The record is trivially copyable: strData points at the piece's bytes in
// the transport's read buffer, valid only during the OnEvent call.
//
// The fields after strData came later; the ones before keep their places, so
// a sink that copies only those still reads them right. The 32-bit sizes
// saturate: a size of 4 GiB or more reads 0xFFFFFFFF there, and in full in
// the 64-bit fields.
struct ReadCompleteInfo {
    uint32_t dwReadSize;       // size of one read: 8192
    double dElapsed;           // ms the transport spent preparing this event
    uint32_t dwRangeTotal;     // total after "/" in Content-Range, 0 when absent
    uint32_t dwContentLength;  // Content-Length, 0 when absent (or ignored, below)
    uint32_t dwDataLength;     // bytes in this piece
    int32_t nStatusCode;       // response status
    const char* strData;       // dwDataLength bytes, owned by the transport
    // Content-Length in 64 bits; 0 when absent, and when a Transfer-Encoding
    // frames the body instead (the length is then ignored).
    uint64_t ullContentLength;
    // Content-Range: its state, and F, L and T of "bytes F-L/T" (T 0 when
    // "*"; for "bytes */T" only T). Zeros when absent or malformed.
    uint32_t dwRange;    // CONTENT_RANGE_STATE
    uint32_t dwFraming;  // BODY_FRAMING
    uint64_t ullRangeFirst;
    uint64_t ullRangeLast;
    uint64_t ullRangeTotal;
};

// Implemented by whoever waits for an exchange. The transport holds a counted
// reference on its sink from the send until the exchange has ended, and
// calls it on the exchange's thread (a callback thread for asynchronous
// exchanges). A payload buffer belongs to the transport and is released right
// after the call; a sink that keeps it takes its own reference. Results are
// ignored. A sink must not throw: whatever it throws is caught and logged
// (a callback thread runs it below the system's frames), the exchange then
// fails with stage 120 (code 0), and the sink is called no more for it.
class IChannelSink : public IKZUnknown {
public:
    // Once, at the end of a successful non-streaming asynchronous exchange,
    // with the serialized response.
    virtual bool OnReceived(IOBuffer* pBuffer) = 0;
    virtual bool OnEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) = 0;

protected:
    ~IChannelSink() = default;
};

// One client per exchange. Order of use: CreateTransporter, Open, one of
// Send or Request, Stop, Release. The creator's thread makes these calls; an
// asynchronous exchange keeps the client alive on its own reference until
// WinHTTP has closed the request, so the creator may Release right after Send.
class IHttpClient : public IKZUnknown {
public:
    virtual bool IsOpen() = 0;
    // Connect time-out (may be null: keep the current one), then connect once.
    virtual bool Open(const struct timeval* ptvConnectTimeout) = 0;
    // Asks a streaming exchange to stop after the piece in flight. Any thread.
    virtual void Stop() = 0;
    virtual bool Reserved(void* pReserved) = 0;
    // Asynchronous send; the sink (may be null) hears the outcome.
    virtual bool Send(IOBuffer* pRequest, IChannelSink* pSink) = 0;
    virtual bool Send(IOBuffer* pRequest) = 0;
    // Blocking exchange streamed to the sink.
    virtual bool Request(IOBuffer* pRequest, IChannelSink* pSink) = 0;
    // Blocking, buffered exchange: a new serialized response (count 1, owned
    // by the caller), or null.
    virtual IOBuffer* Request(IOBuffer* pRequest) = 0;
    // Stage and code of the last failure.
    virtual void GetWinHttpError(uint32_t* pdwStage, uint32_t* pdwCode) = 0;
    virtual ~IHttpClient() = default;
};

// One static object; its single operation may be called from any thread.
class ITransporterFactory {
public:
    // A new client with count 1, owned by the caller, or null.
    virtual IHttpClient* CreateTransporter(const URL& url, IChannelSink* pSink) = 0;

protected:
    ~ITransporterFactory() = default;
};

}  // namespace KZ_HTTP

// The process-wide transporter factory; never null.
extern "C" KZHTTP_API KZ_HTTP::ITransporterFactory* GetTransporterFactory();
