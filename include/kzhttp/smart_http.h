// KZSmartHttp: synchronous and asynchronous HTTP requests and the simple
// download of a response body into a file; IKZHttpCallBack, the application's
// receiver of asynchronous outcomes; KZHttpResponse, the library's sink that
// turns a transport report into a callback.
//
// Threads: one KZSmartHttp object may be used from several threads at once.
// Its settings and records (header text, time-outs, proxy, status policy,
// the last response's status, cookie and agent, the last failure's codes)
// sit behind a small lock of the object, taken only while values are copied:
// a request takes a copy of the settings when it starts and stores its
// records when it ends, so a setter called meanwhile applies to requests
// that start after it, and the "last ..." getters report whichever blocking
// request ended last. For per-request results, use one object per thread or
// the values a call returns. PostHttpRequest and DownLoadFile block on the
// caller's thread. PostHttpAsync returns once the request has been sent; its
// outcome reaches the callback later on a transport thread, possibly before
// PostHttpAsync has returned. Copying or assigning an object that another
// thread is using is safe; destroying it is not (as for any C++ object).
// KZHttpResponse and IKZHttpCallBack objects are shared between the caller
// and the transport as described below.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <kzhttp/export.h>
#include <kzhttp/iobuffer.h>
#include <kzhttp/kz_types.h>
#include <kzhttp/ref_counted.h>
#include <kzhttp/request_settings.h>
#include <kzhttp/serialization.h>
#include <kzhttp/transport.h>
#include <kzhttp/wide.h>

namespace KZ_HTTP {

// {6B1C2F0E-3D4A-4E8B-9F21-7A5C0D9E4B13}
inline constexpr GUID IID_IKZHttpCallBack = {
    0x6B1C2F0E, 0x3D4A, 0x4E8B, {0x9F, 0x21, 0x7A, 0x5C, 0x0D, 0x9E, 0x4B, 0x13}};

// Implemented by the application to hear the outcome of PostHttpAsync.
//
// References: every request that reaches the send takes one reference
// (AddRef) and gives it back with exactly one Release, which is the last call
// the library makes on the object for that request. The object must stay
// valid until then. QueryInterface is never called by the library.
//
// Threads: OnCompleted and OnFailed run on a transport thread, at most one of
// them once per request. One object given to several requests may be called
// for them on different threads at the same time.
//
// Pointers: every text is a zero-terminated UTF-16 string owned by the
// library and valid only until the call returns; copy what you keep.
//
// Exceptions: the library throws none, and lets none of the callback's
// through (a transport thread runs it, below the system's or libcurl's
// frames): whatever OnCompleted or OnFailed throws is caught and logged
// (LOG_LEVEL_ERROR, "the callback threw an exception"). The call that threw
// was the request's report; nothing else follows but the Release.
class IKZHttpCallBack : public IKZUnknown {
public:
    // Status 200 with a non-empty body. pszCookie / pszUserAgent are the
    // response's Set-Cookie / User-Agent values, "" (never null) when absent.
    virtual void OnCompleted(uint32_t dwRequestID, const char16_t* pszUrl, const char16_t* pszBody,
                             const char16_t* pszCookie, const char16_t* pszUserAgent) = 0;
    // Any other outcome. nStatus is 0 when no response status is known;
    // pszBody is null unless a body was extracted.
    virtual void OnFailed(uint32_t dwRequestID, const char16_t* pszUrl, int32_t nStatus,
                          const char16_t* pszBody) = 0;

protected:
    ~IKZHttpCallBack() = default;
};

// Optional helper: derive from it and write only the callback's own
// operations; see <kzhttp/ref_counted.h> for the reference count.
class KZHttpCallBackBase : public KZRefCounted<IKZHttpCallBack> {
protected:
    KZHttpCallBackBase() = default;
};

// {3D7E91A4-52C8-4B6F-A1E0-8C4F2B9D6E75}
inline constexpr GUID IID_IKZHttpRawCallBack = {
    0x3D7E91A4, 0x52C8, 0x4B6F, {0xA1, 0xE0, 0x8C, 0x4F, 0x2B, 0x9D, 0x6E, 0x75}};

// Implemented by the application to hear the outcome of PostHttpAsyncRaw:
// the response as it came, whatever its status and content type.
// References, threads, pointers and exceptions as for IKZHttpCallBack: one
// reference per request that reaches the send, exactly one of the two calls
// below on a transport thread (what it throws is caught and logged), then
// the one Release.
class IKZHttpRawCallBack : public IKZUnknown {
public:
    // A response arrived, with any status. pszReason: the reason phrase of
    // its status line ("" when it has none). mapHeaders: the headers asked
    // for, filled as PostHttpRequest fills its map ("" for those absent).
    // strBody: the body's bytes as received, inflated when gzip or deflate
    // coded, possibly empty (a 204, a HEAD); the callee may take them
    // (swap or move) instead of copying.
    virtual void OnResponse(uint32_t dwRequestID, const char16_t* pszUrl, int32_t nStatus,
                            const char16_t* pszReason,
                            const std::map<HTTP_RESPONSE_HEADER, std::u16string>& mapHeaders,
                            std::string& strBody) = 0;
    // No usable response. nStatus: 0 when none arrived (no connection, a
    // time-out, a malformed head), else the status of a response whose body
    // could not be read or decoded (cut off, corrupt, beyond the maximum).
    // dwStage / dwError: the transport's error record (as GetWinHttpError
    // gives it for a blocking request), 0 and 0 when it is not known.
    virtual void OnFailed(uint32_t dwRequestID, const char16_t* pszUrl, int32_t nStatus,
                          uint32_t dwStage, uint32_t dwError) = 0;

protected:
    ~IKZHttpRawCallBack() = default;
};

// Optional helper, as KZHttpCallBackBase.
class KZHttpRawCallBackBase : public KZRefCounted<IKZHttpRawCallBack> {
protected:
    KZHttpRawCallBackBase() = default;
};

// The sink of one asynchronous request: unpacks the serialized response and
// calls the application's callback. Created by PostHttpAsync; the transport
// holds it until the exchange has ended. Its count is changed on two threads
// (the caller's and the transport's), always with interlocked operations.
class KZHTTP_API KZHttpResponse : public IChannelSink {
public:
    // Count 1; AddRef on pCallBack when it is not null.
    KZHttpResponse(IKZHttpCallBack* pCallBack, std::u16string strUrl, uint32_t dwRequestID);
    // Copies take their own reference on the callback; the count is copied.
    // Memory short: a copy reports with an empty URL, an assignment changes
    // nothing.
    KZHttpResponse(const KZHttpResponse& other);
    KZHttpResponse& operator=(const KZHttpResponse& other);
    // Releases the callback.
    virtual ~KZHttpResponse();

    // Whatever the identifier: stores this, AddRef, S_OK (E_POINTER for null).
    HRESULT QueryInterface(const GUID& riid, void** ppvObject) override;
    uint32_t AddRef() override;
    // Deletes the object when its own decrement reaches 0.
    uint32_t Release() override;

#if defined(_WIN32)
    // The constructor with a wchar_t URL (see <kzhttp/wide.h>).
    template <class W = wchar_t>
    KZHttpResponse(IKZHttpCallBack* pCallBack, const KZWideString<W>& strUrl, uint32_t dwRequestID)
        : KZHttpResponse(pCallBack, FromWide(strUrl), dwRequestID) {}
#endif

    // On the transport thread, once, with the serialized response.
    bool OnReceived(IOBuffer* pBuffer) override;
    // On the transport thread, when the exchange failed: OnFailed, status 0.
    bool OnEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) override;

private:
    // OnReceived's report; *pnStatus the status once read, *pbCalled set
    // before the callback is called (OnReceived calls it on a failure
    // otherwise).
    bool _Report(IOBuffer* pBuffer, int32_t* pnStatus, bool* pbCalled);

    volatile LONG m_lRefCount;
    IKZHttpCallBack* m_pCallBack;  // one counted reference while set
    std::u16string m_strUrl;
    uint32_t m_dwRequestID;
};

class KZHTTP_API KZSmartHttp {
public:
    // Same values as KZ_HTTP::KZE_HTTP_VERB; values outside 0..6 are rejected
    // before any request is made.
    enum KZE_HTTP_VERB : int32_t {
        KZE_HTTP_POST = ::KZ_HTTP::KZE_HTTP_POST,
        KZE_HTTP_GET = ::KZ_HTTP::KZE_HTTP_GET,
        KZE_HTTP_HEAD = ::KZ_HTTP::KZE_HTTP_HEAD,
        KZE_HTTP_PUT = ::KZ_HTTP::KZE_HTTP_PUT,
        KZE_HTTP_LINK = ::KZ_HTTP::KZE_HTTP_LINK,
        KZE_HTTP_DELETE = ::KZ_HTTP::KZE_HTTP_DELETE,
        KZE_HTTP_UNLINK = ::KZ_HTTP::KZE_HTTP_UNLINK,
    };

    // The step codes of a failure (GetErrorCode().dwResult): the step that
    // failed. KZDownloadHttp has steps of its own; 203 and 205 to 210 mean
    // the same there. README's table is made from the comments below
    // (scripts/codes_table.py).
    enum KZE_STEP : uint32_t {
        // The target file of DownLoadFile cannot be created, written or put
        // in place.
        STEP_TARGET_FILE = 203,
        // No transporter factory.
        STEP_NO_TRANSPORTER_FACTORY = 205,
        // No transport client for the URL.
        STEP_NO_TRANSPORT_CLIENT = 206,
        // Opening the transport client failed.
        STEP_OPEN_CLIENT = 207,
        // No request buffer.
        STEP_NO_REQUEST_BUFFER = 208,
        // The request line (or a verb outside 0..6).
        STEP_REQUEST_LINE = 209,
        // The request header text.
        STEP_REQUEST_HEADERS = 210,
        // The request body.
        STEP_REQUEST_BODY = 211,
        // The asynchronous send.
        STEP_ASYNC_SEND = 212,
        // The exchange returned no response.
        STEP_NO_RESPONSE = 213,
        // The status is not 200, and only 200 is allowed (AllowOkStatusOnly).
        STEP_STATUS_NOT_OK = 214,
        // No body, or it could not be extracted: empty, in a charset that
        // cannot be decoded (also when its code page is missing on the
        // system), or not read or decoded whole by the transport (its cause
        // in GetWinHttpError).
        STEP_EXTRACT_BODY = 215,
        // No serializer.
        STEP_NO_SERIALIZER = 216,
        // The body is larger than the allowed maximum (SetMaxBodySize;
        // GetWinHttpError gives TRANSPORT_STAGE_BODY_TOO_LARGE).
        STEP_BODY_TOO_LARGE = 217,
    };

    // The codes of the last failure: dwResult the failing step (KZE_STEP),
    // dwError the Win32 last-error value read then.
    struct WINHTTP_ASYNC_RESULT {
        uint32_t dwResult;
        uint32_t dwError;
    };

    typedef std::map<HTTP_RESPONSE_HEADER, std::u16string> HeaderMap;

    KZSmartHttp();
    // Copies every setting and record. Memory short: the copy keeps the
    // defaults, an assignment leaves the object as it was.
    KZSmartHttp(const KZSmartHttp& other);
    KZSmartHttp& operator=(const KZSmartHttp& other);
    ~KZSmartHttp();

    // Replaces the request header text (CR LF terminated lines); an empty
    // text returns 0 and keeps the old one.
    int AddRequestHeader(const std::u16string& strHeaders);
    // Appends "name: value\r\n"; 0 (nothing appended) when either is empty.
    int AddRequestHeader(std::u16string strName, std::u16string strValue);
    void SetConnectTimeOut(struct timeval tvTimeOut);
    // The receive time-out of later requests of every kind (PostHttpRequest,
    // PostHttpAsync, DownLoadFile): the longest wait for response data, the
    // head or the next bytes of the body (the wait restarts whenever bytes
    // arrive). Default 10 s; 0 s and 0 us: no bound. 1 when stored; 0, with
    // nothing changed, when a field is negative. A request that runs out of
    // it fails with transport error 12002 (GetWinHttpError).
    int SetReceiveTimeOut(struct timeval tvTimeOut);
    // The send time-out of later requests: the longest time between the
    // connection and the whole request (body included) being sent. Default
    // 30 s; the rules of SetReceiveTimeOut.
    int SetSendTimeOut(struct timeval tvTimeOut);
    // A named proxy for later requests of every kind: "host:port" (also
    // WinHTTP's per-scheme form "http=host:port;https=host:port"). http
    // requests go to it with the absolute URL; https ones through a CONNECT
    // tunnel, the origin server's certificate still checked. 1 when stored;
    // 0, with nothing changed, for an empty name or one holding control
    // characters. A proxy that cannot be reached fails the request as an
    // unreachable server does (213, 12029); a proxy's own refusal is a
    // response like any other (e.g. 403 or 407 from the proxy).
    int SetProxy(const std::u16string& strProxy);
    // No proxy for later requests: direct connections, whatever the system's
    // proxy settings say.
    void SetNoProxy();
    // Back to the default of a new object: the system's proxy settings on
    // Windows (WinHTTP's default access type), direct connections on Linux
    // (the library reads no proxy environment variables).
    void SetDefaultProxy();
    // true (default): a synchronous request whose status is not 200 fails.
    void AllowOkStatusOnly(bool bAllow);
    // The largest decoded (inflated) response body, in bytes, that
    // PostHttpRequest and PostHttpAsync take into memory; a larger one fails
    // as soon as it passes the bound (step 217; an asynchronous request hears
    // OnFailed with the status and no body), so a compressed body that
    // inflates without end cannot exhaust memory. 0 restores the default,
    // KZ_DEFAULT_MAX_BODY_SIZE (256 MiB: about three times that is held at
    // the peak, which fits a 32-bit process); values above 2^31 - 1 count as
    // 2^31 - 1. Applies to requests that start after the call.
    void SetMaxBodySize(uint32_t dwBytes);
    uint32_t GetMaxBodySize();
    // Set-Cookie / User-Agent of the last synchronous response that got that far.
    std::u16string GetResponseCookie();
    std::u16string GetResponseUserAgent();
    // The status code and reason phrase ("Not Found") of the last blocking
    // request (PostHttpRequest or DownLoadFile) whose response head arrived,
    // also when the request then failed (214 after a 404, 215, ...). Each
    // blocking request clears them when it starts, so a request that got no
    // response leaves 0 and "". Asynchronous requests do not touch them.
    int32_t GetResponseStatus();
    std::u16string GetResponseReason();
    // Never cleared by a later success.
    WINHTTP_ASYNC_RESULT GetErrorCode();
    // The transport client's error stage and code at the last failure.
    void GetWinHttpError(uint32_t& dwResult, uint32_t& dwError);

    // Blocking request. strUrl: absolute URL ("http://" is assumed without a
    // scheme). strBody: sent byte for byte. mapHeaders: the keys choose the
    // response headers wanted; their values are overwritten ("" if absent).
    // pstrResponse: receives the body as UTF-16; when null, neither status nor
    // body is checked. bAddCookies appends a User-Agent line and
    // bMakeRequestHeader the standard lines to this object's header text,
    // where they stay for later requests; a line whose name's last line in
    // the text is that very line already is not appended again, so the text
    // keeps its size however many calls set the flags (the wire carries what
    // appending them every time would give). 1 on success, 0 on failure.
    int PostHttpRequest(const std::u16string& strUrl, const std::string& strBody,
                        HeaderMap& mapHeaders, std::u16string* pstrResponse, KZE_HTTP_VERB eVerb,
                        int bAddCookies, int bMakeRequestHeader);
    int PostHttpRequest(const std::u16string& strUrl, const std::string& strBody,
                        std::u16string* pstrResponse, KZE_HTTP_VERB eVerb, int bAddCookies,
                        int bMakeRequestHeader);
    int PostHttpRequest(const std::u16string& strUrl, HeaderMap& mapHeaders,
                        std::u16string* pstrResponse, KZE_HTTP_VERB eVerb, int bAddCookies,
                        int bMakeRequestHeader);
    int PostHttpRequest(const std::u16string& strUrl, std::u16string* pstrResponse,
                        KZE_HTTP_VERB eVerb, int bAddCookies, int bMakeRequestHeader);

    // Blocking request that hands back the body's bytes as they came, for a
    // response of any content type (binary, JSON, text in any charset): a
    // gzip or deflate body is inflated, nothing else is changed. The other
    // arguments, the status policy (AllowOkStatusOnly), the flags and the
    // step codes are PostHttpRequest's; an empty body is a success here.
    // pstrBody (replaced on success) may be null, and then, as with a null
    // pstrResponse, neither status nor body is checked. The status is
    // GetResponseStatus / GetResponseReason; mapHeaders may also ask for the
    // status line's parts (see below). 215: the body could not be read or
    // decoded (the transport's cause in GetWinHttpError); 217: it is larger
    // than SetMaxBodySize allows.
    //
    // In the header maps of every form, keys 18 to 22 give what WinHTTP's
    // query levels of the same numbers give, when the response has no
    // header of that name: HTTP_HEADER_VERSION "HTTP/1.1",
    // HTTP_HEADER_STATUS_CODE "404", HTTP_HEADER_STATUS_TEXT "Not Found",
    // HTTP_HEADER_RAW_HEADERS (the lines, each ending in a NUL, and one more
    // NUL) and HTTP_HEADER_RAW_HEADERS_CRLF (the whole header block).
    int PostHttpRequestRaw(const std::u16string& strUrl, const std::string& strBody,
                           HeaderMap& mapHeaders, std::string* pstrBody, KZE_HTTP_VERB eVerb,
                           int bAddCookies, int bMakeRequestHeader);
    // The asynchronous form: returns 1 once the request is under way, and
    // the response (any status) or the failure goes to pCallBack (may be
    // null: nothing is reported). mapHeaders names the headers the callback
    // gets (the values given are ignored). This object may be destroyed as
    // soon as the call returns.
    int PostHttpAsyncRaw(const std::u16string& strUrl, const std::string& strBody,
                         KZE_HTTP_VERB eVerb, const HeaderMap& mapHeaders,
                         IKZHttpRawCallBack* pCallBack, int bAddCookies, int bMakeRequestHeader);
    // A raw body as text, as PostHttpRequest would have read it: in the
    // charset its Content-Type value (a HeaderMap value, leading blank and
    // all) or its document names, else the default for its media type (UTF-8
    // for JSON; for text/* a body that is plain ASCII or UTF-8), converted to
    // UTF-16. 1 with strText replaced; 0, strText untouched, when the body is
    // empty or in no charset the library can read. Any thread.
    static int DecodeBodyText(const std::string& strBody, const std::u16string& strContentType,
                              std::u16string& strText);

    // Sends the request and returns 1 once it is under way; the outcome goes
    // to pCallBack (may be null: nothing is reported). Only status 200 with a
    // body is a success there, whatever AllowOkStatusOnly says. This object
    // may be destroyed as soon as the call returns.
    int PostHttpAsync(const std::u16string& strUrl, const std::string& strBody, KZE_HTTP_VERB eVerb,
                      IKZHttpCallBack* pCallBack, int bAddCookies, int bMakeRequestHeader);
    int PostHttpAsync(const std::u16string& strUrl, KZE_HTTP_VERB eVerb, IKZHttpCallBack* pCallBack,
                      int bAddCookies, int bMakeRequestHeader);

    // Fetches pszUrl (blocking) and stores the body, unconverted (a gzip or
    // deflate body inflated), in pszFilePath, creating its directories. 1
    // when the whole body is in the file. The body goes as it arrives into a
    // temporary file beside the target ("<target>.~kz<hex>.tmp"), which
    // replaces the target in one step once the body is complete, so memory
    // stays the same whatever the size, and an existing target is left
    // untouched by any failure (no temporary file is left behind either). A
    // target that is a device or a symbolic link is written through once
    // the body is complete instead. Step codes: those of PostHttpRequest
    // (214 a refused status, 215 an empty or broken body) and 203 for the
    // file (created, written or put in place).
    int DownLoadFile(const char16_t* pszUrl, KZE_HTTP_VERB eVerb, const char16_t* pszFilePath);

#if defined(_WIN32)
    // The same calls with wchar_t text (see <kzhttp/wide.h>); pstrResponse
    // gets the body once the call has returned.
    template <class W = wchar_t>
    int AddRequestHeader(const KZWideString<W>& strHeaders) {
        return AddRequestHeader(FromWide(strHeaders));
    }
    template <class W = wchar_t>
    int AddRequestHeader(const KZWideString<W>& strName, const KZWideString<W>& strValue) {
        return AddRequestHeader(FromWide(strName), FromWide(strValue));
    }
    template <class W = wchar_t>
    int SetProxy(const KZWideString<W>& strProxy) {
        return SetProxy(FromWide(strProxy));
    }
    template <class W = wchar_t>
    int PostHttpRequest(const KZWideString<W>& strUrl, const std::string& strBody,
                        HeaderMap& mapHeaders, KZWideString<W>* pstrResponse, KZE_HTTP_VERB eVerb,
                        int bAddCookies, int bMakeRequestHeader) {
        std::u16string strResponse;
        int nResult = PostHttpRequest(FromWide(strUrl), strBody, mapHeaders,
                                      pstrResponse ? &strResponse : nullptr, eVerb, bAddCookies,
                                      bMakeRequestHeader);
        if (pstrResponse) *pstrResponse = ToWide(strResponse);
        return nResult;
    }
    template <class W = wchar_t>
    int PostHttpRequest(const KZWideString<W>& strUrl, const std::string& strBody,
                        KZWideString<W>* pstrResponse, KZE_HTTP_VERB eVerb, int bAddCookies,
                        int bMakeRequestHeader) {
        HeaderMap mapNone;
        return PostHttpRequest<W>(strUrl, strBody, mapNone, pstrResponse, eVerb, bAddCookies,
                                  bMakeRequestHeader);
    }
    template <class W = wchar_t>
    int PostHttpRequest(const KZWideString<W>& strUrl, HeaderMap& mapHeaders,
                        KZWideString<W>* pstrResponse, KZE_HTTP_VERB eVerb, int bAddCookies,
                        int bMakeRequestHeader) {
        return PostHttpRequest<W>(strUrl, std::string(), mapHeaders, pstrResponse, eVerb,
                                  bAddCookies, bMakeRequestHeader);
    }
    template <class W = wchar_t>
    int PostHttpRequest(const KZWideString<W>& strUrl, KZWideString<W>* pstrResponse,
                        KZE_HTTP_VERB eVerb, int bAddCookies, int bMakeRequestHeader) {
        HeaderMap mapNone;
        return PostHttpRequest<W>(strUrl, std::string(), mapNone, pstrResponse, eVerb, bAddCookies,
                                  bMakeRequestHeader);
    }
    template <class W = wchar_t>
    int PostHttpAsync(const KZWideString<W>& strUrl, const std::string& strBody,
                      KZE_HTTP_VERB eVerb, IKZHttpCallBack* pCallBack, int bAddCookies,
                      int bMakeRequestHeader) {
        return PostHttpAsync(FromWide(strUrl), strBody, eVerb, pCallBack, bAddCookies,
                             bMakeRequestHeader);
    }
    template <class W = wchar_t>
    int PostHttpAsync(const KZWideString<W>& strUrl, KZE_HTTP_VERB eVerb,
                      IKZHttpCallBack* pCallBack, int bAddCookies, int bMakeRequestHeader) {
        return PostHttpAsync(FromWide(strUrl), eVerb, pCallBack, bAddCookies, bMakeRequestHeader);
    }
    template <class W = wchar_t>
    int PostHttpRequestRaw(const KZWideString<W>& strUrl, const std::string& strBody,
                           HeaderMap& mapHeaders, std::string* pstrBody, KZE_HTTP_VERB eVerb,
                           int bAddCookies, int bMakeRequestHeader) {
        return PostHttpRequestRaw(FromWide(strUrl), strBody, mapHeaders, pstrBody, eVerb,
                                  bAddCookies, bMakeRequestHeader);
    }
    template <class W = wchar_t>
    int PostHttpAsyncRaw(const KZWideString<W>& strUrl, const std::string& strBody,
                         KZE_HTTP_VERB eVerb, const HeaderMap& mapHeaders,
                         IKZHttpRawCallBack* pCallBack, int bAddCookies, int bMakeRequestHeader) {
        return PostHttpAsyncRaw(FromWide(strUrl), strBody, eVerb, mapHeaders, pCallBack,
                                bAddCookies, bMakeRequestHeader);
    }
    // strText is replaced only on success, as for the char16_t form.
    template <class W = wchar_t>
    static int DecodeBodyText(const std::string& strBody, const KZWideString<W>& strContentType,
                              KZWideString<W>& strText) {
        std::u16string strDecoded;
        if (!DecodeBodyText(strBody, FromWide(strContentType), strDecoded)) return 0;
        strText = ToWide(strDecoded);
        return 1;
    }
    template <class W = wchar_t>
    int DownLoadFile(const KZWideChar<W>* pszUrl, KZE_HTTP_VERB eVerb,
                     const KZWideChar<W>* pszFilePath) {
        return DownLoadFile(AsChar16(pszUrl), eVerb, AsChar16(pszFilePath));
    }
    // Text that comes back (GetResponseCookie, GetResponseUserAgent,
    // GetResponseReason, the header maps' values) is char16_t text: ToWide.
#endif

private:
    // What one request takes from the object when it starts.
    struct RequestSettings : KZRequestSettings {
        bool bAllowOkStatusOnly;
        uint32_t dwMaxBodySize;
    };

    // The full form of PostHttpRequest; pszUrlWord ("Url" or "url") is the
    // form's spelling in its failure line.
    int _PostHttpRequest(const std::u16string& strUrl, const std::string& strBody,
                         HeaderMap& mapHeaders, std::u16string* pstrResponse, KZE_HTTP_VERB eVerb,
                         int bAddCookies, int bMakeRequestHeader, const char* pszUrlWord);
    std::u16string MakeRequestHeader();
    // Appends the User-Agent line; the caller holds the object's lock.
    int _AddCookies() KZHTTP_REQUIRES(m_Lock);
    // With pStreamSink, a blocking streamed exchange whose outcome goes to
    // that sink alone (DownLoadFile): 1 once it has run, 0 when building the
    // request failed (recorded as usual).
    int SendHTTPRequest(const RequestSettings& settings, URL& url, KZE_HTTP_VERB eVerb,
                        const std::string& strBody, HeaderMap& mapHeaders,
                        std::u16string* pstrResponse, bool bAsync, IKZHttpCallBack* pCallBack,
                        HTTP_ENCODING eEncoding, std::string* pstrRawResponse,
                        IChannelSink* pStreamSink = nullptr,
                        IKZHttpRawCallBack* pRawCallBack = nullptr);
    // SendHTTPRequest's arguments, the step under way and the references it
    // holds (client/smart_http_request.cpp), and its steps, in the order
    // they run. Each records its own failure and returns false then.
    struct RequestCall;
    bool OpenClient(RequestCall& call);
    bool PackRequest(RequestCall& call);
    bool SendAsync(RequestCall& call);
    bool ReadResponse(RequestCall& call);
    // The body the caller asked for, from the response (false: recorded).
    bool ExtractBody(RequestCall& call);
    // DownLoadFile's sink: the body into a temporary file beside the target.
    class FileSink;
    // Member-wise copy and swap of everything but the lock; the caller holds
    // both objects' locks.
    void CopyMembers(const KZSmartHttp& other) KZHTTP_REQUIRES(m_Lock, other.m_Lock);
    void SwapMembers(KZSmartHttp& other) KZHTTP_REQUIRES(m_Lock, other.m_Lock);
    // Under the object's lock: the flags' lines appended to the header text
    // (each only when the text does not end with it in force already), then
    // a copy of the settings; a blocking request also clears the status.
    RequestSettings BeginRequest(int bAddCookies, int bMakeRequestHeader, bool bBlocking);
    // Stores the codes of a failure of SendHTTPRequest (client may be null).
    void _RecordFailure(uint32_t dwStep, IHttpClient* pHttpClient);
    // The same for a step that ran out of memory (ERROR_NOT_ENOUGH_MEMORY).
    void RecordOutOfMemory(uint32_t dwStep, IHttpClient* pHttpClient);
    // Before the engine: dwStep the step under way, 0 once the engine ran.
    void RecordPreparationOutOfMemory(uint32_t dwStep);
    // A public request form as one boundary: fn(dwStep) runs its steps,
    // moving dwStep along (STEP_REQUEST_HEADERS, then STEP_NO_TRANSPORT_CLIENT
    // for the request record; 0 once the engine has recorded its own
    // outcome), and returns the form's result; memory running short fails
    // the step under way (client/smart_http_internal.h).
    template <typename Fn>
    int GuardedForm(Fn&& fn);
    // The same with the last error and the transport's record given.
    void RecordFailureCodes(uint32_t dwStep, uint32_t dwError, uint32_t dwStage, uint32_t dwCode);
    // Stores the status and reason of a response head.
    void RecordStatus(IHttpSerialization* pResponse);
    // Stores the cookie and agent of a response that got that far (taken).
    void RecordHeaders(std::u16string& strCookie, std::u16string& strUserAgent);
    std::u16string _GetFileDirFromPath(const char16_t* pszFilePath);

    std::u16string m_strRequestHeaders KZHTTP_GUARDED_BY(m_Lock);
    std::u16string m_strResponseCookie KZHTTP_GUARDED_BY(m_Lock);
    std::u16string m_strResponseUserAgent KZHTTP_GUARDED_BY(m_Lock);
    struct timeval m_tvConnectTimeOut KZHTTP_GUARDED_BY(m_Lock);
    bool m_bAllowOkStatusOnly KZHTTP_GUARDED_BY(m_Lock);
    WINHTTP_ASYNC_RESULT m_ErrorCode KZHTTP_GUARDED_BY(m_Lock);
    uint32_t m_dwWinHttpResult KZHTTP_GUARDED_BY(m_Lock);
    uint32_t m_dwWinHttpError KZHTTP_GUARDED_BY(m_Lock);
    int32_t m_nResponseStatus KZHTTP_GUARDED_BY(m_Lock);
    std::u16string m_strResponseReason KZHTTP_GUARDED_BY(m_Lock);
    int32_t m_nReceiveTimeOutMs KZHTTP_GUARDED_BY(m_Lock);
    int32_t m_nSendTimeOutMs KZHTTP_GUARDED_BY(m_Lock);
    int32_t m_nProxyAccess KZHTTP_GUARDED_BY(m_Lock);  // 0 default, or a URL_PROXY key
    std::u16string m_strProxy KZHTTP_GUARDED_BY(m_Lock);
    uint32_t m_dwMaxBodySize KZHTTP_GUARDED_BY(m_Lock);
    // The object's lock over every member above: held only while they are
    // read or written, never across an exchange or a callback.
    mutable KZLockWord m_Lock;

    // Process-wide number of the asynchronous requests; interlocked only.
    static volatile uint32_t m_dwAsyncRequestID;
};

}  // namespace KZ_HTTP
