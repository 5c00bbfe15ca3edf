// httpClient_impl: the transport client, one object per HTTP exchange.
//
// Sources by concern:
//   http_client_lifecycle.cpp  construction, Open/Connect, closing, destruction,
//                              _CrackedUrl and re-targeting
//   http_client_send.cpp       SendRequest and its steps, QueryHeaderInfo
//   http_client_sync.cpp       Request (buffered exchange), header readers,
//                              GetResponse, the steps every exchange shares
//                              (take the sink, unpack the request, send it)
//   http_client_decode.cpp     the compression labels, UnCompressResponseData,
//                              DecodeBody, AppendBufferSize
//   http_client_stream.cpp     _Request, ReadResponseHeaderEx,
//                              HttpReadCompleteEventCallback, _ReadResponseEx
//   http_client_async.cpp      _Send, HttpCallback, ReadResponseBody,
//                              TransferResponseBody, OnCallback
//
// Threads: the creator's thread constructs, opens, sends or requests, stops
// and releases. In an asynchronous session WinHTTP's callback threads run the
// steps after the send on the same object; the send holds one reference on
// the client until its request handle has closed (OnCallback gives it back).
#pragma once

#include <atomic>
#include <map>
#include <string>

#include <kzhttp/serialization.h>
#include <kzhttp/transport.h>

#include "foundation/com_object.h"
#include "foundation/com_ref.h"
#include "platform/wide_text.h"
#include "platform/winhttp.h"
#include "transport/body_framing.h"
#include "transport/cracked_url.h"
#include "transport/response_body.h"

namespace KZ_HTTP {

class HttpSerilazation;

// The length that frames the body of a raw header block (the response's
// own): its Content-Length's leading digits, or 0 when there is none or a
// Transfer-Encoding frames the body instead.
uint64_t FramedLength(const std::u16string& strRawHeaders);

// The answer to a HEAD, and a 1xx, 204 or 304, has no body whatever its
// Content-Length says (RFC 9112 section 6.3).
inline bool AnswerHasNoBody(int32_t nVerb, int32_t nStatus) {
    return nVerb == KZE_HTTP_HEAD || (nStatus >= 100 && nStatus < 200) || nStatus == 204 ||
           nStatus == 304;
}

class httpClient_impl : public ComObject<httpClient_impl, IHttpClient, IID_IHttpClient> {
public:
    // Target text (UTF-8), port (> 0 overrides the URL's), sink (may be null;
    // AddRef'ed when given).
    httpClient_impl(const std::string& strUrl, int32_t nPort, IChannelSink* pSink);
    ~httpClient_impl() override;

    // IHttpClient
    bool IsOpen() override;
    bool Open(const struct timeval* ptvConnectTimeout) override;
    void Stop() override;
    bool Reserved(void* pReserved) override;
    bool Send(IOBuffer* pRequest, IChannelSink* pSink) override;
    bool Send(IOBuffer* pRequest) override;
    bool Request(IOBuffer* pRequest, IChannelSink* pSink) override;
    IOBuffer* Request(IOBuffer* pRequest) override;
    void GetWinHttpError(uint32_t* pdwStage, uint32_t* pdwCode) override;

    // Set by the factory while it reads the URL record.
    void SetOpenFlags(DWORD dwFlags) { m_dwOpenFlags = dwFlags; }
    void SetStreamBody(bool bStream) { m_bStreamBody = bStream; }
    void SetStreamUntilClose(bool bUntilClose) { m_bStreamUntilClose = bUntilClose; }
    // The decoded stream (URL_OPTION_STREAM_DECODED): streaming, until the
    // close if need be, with the head event and inflated pieces.
    void SetStreamDecoded() {
        m_bStreamDecoded = true;
        m_bStreamBody = true;
        m_bStreamUntilClose = true;
    }
    void SetAccessType(DWORD dwAccessType) { m_dwAccessType = dwAccessType; }
    void SetProxy(const std::u16string& strProxy) { m_strProxy = strProxy; }
    // The largest decoded body a buffered response may have (bytes, > 0).
    void SetMaxBodySize(uint32_t dwBytes) { m_dwMaxBodySize = dwBytes; }
    // Milliseconds, 0 for no bound.
    void SetSendTimeout(int32_t nMs) { m_nSendTimeout = nMs; }
    void SetReceiveTimeout(int32_t nMs) { m_nReceiveTimeout = nMs; }
    void SetReserved(const std::u16string& str1, const std::u16string& str2) {
        if (!str1.empty()) m_strReserved1 = str1;
        if (!str2.empty()) m_strReserved2 = str2;
    }

    // Read back by tests and the factory.
    DWORD GetOpenFlags() const { return m_dwOpenFlags; }
    bool GetStreamBody() const { return m_bStreamBody; }
    bool GetStreamUntilClose() const { return m_bStreamUntilClose; }
    bool GetStreamDecoded() const { return m_bStreamDecoded; }
    void SetRefusedBodyAsError(bool bAsError) { m_bRefusedBodyAsError = bAsError; }
    bool GetRefusedBodyAsError() const { return m_bRefusedBodyAsError; }
    // The blocking decoded stream lets its sink stop it by returning false.
    bool SinkMayRefuse() const { return m_bStreamDecoded && m_dwOpenFlags != WINHTTP_FLAG_ASYNC; }
    DWORD GetAccessType() const { return m_dwAccessType; }
    const std::u16string& GetProxy() const { return m_strProxy; }
    int32_t GetConnectTimeout() const { return m_dwConnectTimeout; }
    uint32_t GetMaxBodySize() const { return m_dwMaxBodySize; }
    int32_t GetSendTimeout() const { return m_nSendTimeout; }
    int32_t GetReceiveTimeout() const { return m_nReceiveTimeout; }
    const CrackedUrl& GetCrackedUrl() const { return m_url; }

    // Grows a C-heap block so it holds dwPresentSize + dwAdd bytes; 1 on
    // success, 0 (old block valid and unchanged) on failure.
    static int AppendBufferSize(DWORD dwAdd, unsigned char** ppBlock, DWORD dwPresentSize);

    // Decodes a raw body by the response's Content-Encoding / Content-Type,
    // read on the open request handle. 1 on success; strOut untouched on failure.
    int UnCompressResponseData(const unsigned char* pData, DWORD dwLength, std::string& strOut);
    // The decoding itself, for a kind known already: a copy for none; gzip
    // or deflate inflated, true only for a stream that reached its end and
    // whose output stays within dwMaxBody. strOut untouched on failure.
    static bool DecodeBody(CompressionKind eKind, const unsigned char* pData, DWORD dwLength,
                           std::string& strOut, uint32_t dwMaxBody = KZ_DEFAULT_MAX_BODY_SIZE);
    // The response's compression kind, from the open request handle's
    // headers; bLog false keeps absent headers out of the log.
    CompressionKind _ResponseCompression(bool bLog);

    // lifecycle
    bool Connect();
    void CloseRequest();
    void CloseAll();
    void Disconnect();
    bool _CrackedUrl(int nPort, const char16_t* pszUrl);
    // Re-targets the client at a request URI (same scheme, host and port).
    bool _Retarget(const std::u16string& strURI);
    void _RemoveStatusCallback();
    // The streamed exchanges' 8 KiB read buffer, made on first use (on the
    // thread that reads) and freed by Disconnect. False when memory is short.
    bool EnsureReadBuffer();
    // Host + path + extra information, UTF-8, for trace lines.
    std::string _TraceUrl() const;

    // sending
    bool SendRequest(const char16_t* pszVerb, const char16_t* pszObjectName,
                     INTERNET_SCHEME nScheme, const char* pBody, DWORD dwBodyLength);
    bool _SetAutoRedirect();
    bool AddRequestHeaders(HINTERNET hRequest);
    // m_mapDefaultHeaders as header lines, composed once.
    static const std::u16string& DefaultHeaderBlock();
    bool _SendRequest(HINTERNET hRequest, const char* pBody, DWORD dwBodyLength);
    // bLog false: a look-ahead that keeps failed queries out of the log.
    // Memory short throws std::bad_alloc (to the exchange's boundary): it
    // is never mistaken for an absent header.
    bool QueryHeaderInfo(HINTERNET hRequest, DWORD dwInfoLevel, std::u16string& strOut,
                         bool bLog = true);
    bool QueryHeader(DWORD dwInfoLevel, std::u16string& strOut);

    // The sink's calls; false with no sink. What a sink throws (one an
    // application wrote) is caught and logged: the exchange then fails with
    // TRANSPORT_STAGE_SINK_THREW (code 0), and the sink hears nothing more.
    bool SinkEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer);
    void SinkReceived(IOBuffer* pBuffer);
    // A streamed piece was not delivered: TRANSPORT_STAGE_PIECE_NOT_DELIVERED
    // with the last error, unless the sink threw (its stage is kept).
    void KeepNotDelivered();

    // The steps the three exchanges share, in the order they run.
    // Holds pSink (counted) instead of the sink held before; null keeps none.
    void _TakeSink(IChannelSink* pSink);
    // The request serializer over pRequest (its one reference, for the
    // caller), its header block kept for the send and its verb taken; empty
    // on failure.
    ComRef<HttpSerilazation> _UnpackRequest(IOBuffer* pRequest);
    // Opens and sends the request for the verb taken, to the cracked path.
    bool _SendUnpacked(const std::string& strBody);

    // synchronous exchange
    bool GetRawHeaders(std::u16string& strHeaders);
    // bLog false: a look-ahead that keeps a failed query out of the log.
    int32_t GetStatusCode(bool bLog = true);
    // Content-Length in 64 bits; false (0) when absent or not a number.
    bool GetContentLength(uint64_t& ullLength);
    // Content-Range, parsed; CONTENT_RANGE_ABSENT when there is none.
    ContentRange GetContentRange();
    // The total after "/" in Content-Range; 0 when absent, "*" or malformed.
    uint64_t GetContentRangeTotal();
    // The Transfer-Encoding value; false (empty) when there is none. Not logged.
    bool GetTransferEncoding(std::u16string& strValue);
    // Request's exchange after its checks; may run out of memory.
    IOBuffer* BufferedExchange(IOBuffer* pRequest);
    // Memory ran out: the error record says so (stage 4, 8), and the log.
    void KeepOutOfMemory();
    // Reads the whole body into a begun ResponseBody: true when it was read
    // and decoded; otherwise the error record tells why (stage 3 with the
    // read's error, or the body's own stage).
    bool GetResponse(ResponseBody& body);
    // Begins the body of a buffered response from the open request's labels
    // (bLogLabels: an absent one is logged) and the block's Content-Length.
    bool BeginBody(ResponseBody& body, int32_t nStatusCode, const std::u16string& strRawHeaders,
                   bool bLogLabels);
    // The body's failure into the error record, and its log line.
    void KeepBodyFailure(const ResponseBody& body);
    // A response without a body (count 1), or null when memory is short.
    static IOBuffer* PackBodylessResponse(char cFlag, int32_t nStatusCode,
                                          const std::u16string& strRawHeaders);

    // streamed exchange
    // Appends the CHANNEL_EVENT_ERROR payload: stage then code, little-endian
    // u32 each. False when the buffer could not grow.
    static bool WriteErrorRecord(IOBuffer* pBuffer, DWORD dwStage, DWORD dwCode);
    int ReadResponseHeaderEx();
    // Streaming: the body's sizes and framing, from the response headers.
    void ReadBodyFraming();
    // Streaming, at the end of the body: false when it ended before the size
    // its Content-Length or Content-Range states.
    bool StreamedBodyComplete() const;
    // The read buffer's first dwLength bytes as one event (counted as streamed).
    int HttpReadCompleteEventCallback(DWORD dwLength, CHANNEL_EVENT eEvent);
    // What one streamed read asks of WinHTTP: several sink pieces at once, so
    // a long body takes a fraction of the reads and their callbacks.
    static constexpr DWORD kStreamReadSize = DWORD{64} * 1024;
    // What one asynchronous streamed read asks for. The system's WinHTTP
    // may complete an asynchronous read only once it has filled the size
    // asked for (Wine's does), holding back what a pausing server has sent
    // until more comes or the receive time-out ends it; there each read asks
    // for one piece, as it always did. The Linux layer completes a read with
    // what has arrived.
#if defined(_WIN32)
    static constexpr DWORD kAsyncStreamReadSize = 8192;
#else
    static constexpr DWORD kAsyncStreamReadSize = kStreamReadSize;
#endif
    enum PiecesOutcome { PIECES_DELIVERED, PIECES_STOPPED, PIECES_NOT_DELIVERED };
    // The read buffer's first dwRead bytes as the pieces reads of
    // m_dwReadBufferSize would have given, each counted as streamed. After
    // each piece the stop flag is looked at: once set, CHANNEL_EVENT_STOPPED
    // follows and the rest of the read is dropped. A piece that cannot be
    // delivered ends the read there.
    PiecesOutcome DeliverRead(DWORD dwRead);
    // The size of the next blocking streamed read: what has arrived, at most
    // kStreamReadSize (blocking thread). False, with the system's last error,
    // when the query fails.
    bool QueryArrivedSize(DWORD* pdwSize);
    // One event whose piece is pData (not counted: the caller counts).
    int DeliverPiece(const char* pData, DWORD dwLength, CHANNEL_EVENT eEvent);
    int _ReadResponseEx();
    // The decoded stream: the head event, then the (inflated) pieces.
    bool DeliverHead();
    int ReadDecodedResponse();
    // Its end, once the reads found no more: the body's framing and the
    // inflater (eKind not none) must have reached their ends, then the end
    // marker goes to the sink. 1, or 0 with the error record set.
    int EndDecodedBody(CompressionKind eKind, InflateStream& inflate);
    bool _Request(IChannelSink* pSink, IOBuffer* pRequest);
    // _Request after its checks; may run out of memory.
    bool StreamedExchange(IOBuffer* pRequest);

    // asynchronous exchange
    bool _Send(IChannelSink* pSink, IOBuffer* pRequest);
    // _Send after its checks, up to the send; may run out of memory.
    bool SendExchange(IOBuffer* pRequest);
    static void CALLBACK HttpCallback(HINTERNET hInternet, DWORD_PTR dwContext,
                                      DWORD dwInternetStatus, LPVOID lpvStatusInformation,
                                      DWORD dwStatusInformationLength);
    // At the headers of an asynchronous response: the streamed read buffer,
    // or the gathered body begun. False: the error record says why.
    bool BeginAsyncBody();
    int ReadResponseBody();
    int TransferResponseBody(DWORD dwCount);
    void OnCallback();

    // The client's state: public, for the asynchronous exchange's step
    // functions and for the transport tests.
    HINTERNET m_hSession;
    HINTERNET m_hConnect;
    HINTERNET m_hRequest;
    CrackedUrl m_url;
    std::u16string m_strUserAgent;
    DWORD m_dwAccessType;
    std::u16string m_strProxy;
    std::u16string m_strProxyBypass;
    int32_t m_dwConnectTimeout;  // milliseconds
    std::u16string m_strReserved1;
    std::u16string m_strReserved2;
    int32_t m_nVerb;
    DWORD m_dwOpenFlags;
    bool m_bOpened;
    std::atomic<bool> m_bStop;
    bool m_bAutoRedirect;
    ComRef<IChannelSink> m_pSink;  // given back by Disconnect (or a new _TakeSink)
    bool m_bSinkThrew = false;     // the sink threw: it is called no more
    std::u16string m_strSendHeaders;
    unsigned char* m_pReadBuffer;  // streamed exchanges only: kStreamReadSize bytes
    std::u16string m_strReadHeaders;
    DWORD m_dwReadBufferUsed;  // gathered body: bytes received before decoding
    DWORD m_dwReadBufferSize;  // the most a sink gets in one piece (8192)
    ResponseBody m_body;       // gathered (non-streaming asynchronous) body
    char m_cResult;
    int32_t m_nResponseCode;
    std::string m_strRequestBody;
    DWORD m_dwErrorStage;
    DWORD m_dwErrorCode;
    bool m_bStreamBody;
    // The 32-bit figures of the event record, saturated from the 64-bit ones.
    DWORD m_dwContentLength;
    DWORD m_dwContentRangeTotal;
    // Streaming: deliver a close-delimited body instead of abandoning it.
    bool m_bStreamUntilClose;
    uint64_t m_ullContentLength;
    ContentRange m_contentRange;
    BODY_FRAMING m_eBodyFraming;
    uint64_t m_ullStreamed;  // body bytes (as received) streamed so far
    bool m_bStreamDecoded;
    bool m_bBodiless;            // an answer that has no body (HEAD, 1xx, 204, 304)
    bool m_bRefusedBodyAsError;  // URL_OPTION_REFUSED_BODY_AS_ERROR
    // The process's one map (DefaultHeaders), shared by every client.
    const std::map<std::u16string, std::u16string>& m_mapDefaultHeaders;
    uint32_t m_dwMaxBodySize;
    // Send and receive time-outs of every request (ms; 30000 and 10000
    // unless the URL record's options give others).
    int32_t m_nSendTimeout;
    int32_t m_nReceiveTimeout;
};

}  // namespace KZ_HTTP
