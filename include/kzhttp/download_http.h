// KZDownloadHttp: the streaming, resumable download of one URL into one
// file, and IKZHttpDownloadCallBack, the application's receiver of its
// progress and outcome.
//
// The body is never collected in memory: every piece the transport reads is
// written to the file at once. A partial file can be continued with a byte
// range ("Range: bytes=N-"). A download runs in one of three ways:
//
//   DownLoadFile(..., bAsync = false)  blocking, on the calling thread;
//   DownLoadFile(..., bAsync = true)   returns once the request is sent, the
//                                      transfer goes on on a transport thread;
//   DownLoadFileEx(...)                blocking, on the object's own worker
//                                      thread; returns once that has started.
//
// Typical use:
//
//   class MyCallBack : public KZ_HTTP::KZHttpDownloadCallBackBase {
//       void OnDownloadStatus(int32_t nState, const char16_t* pszUrl,
//                             const void* pData, uint32_t dwSize) override {...}
//   };
//   MyCallBack* pCallBack = new MyCallBack;
//   KZ_HTTP::KZDownloadHttp* pDownload = new KZ_HTTP::KZDownloadHttp(pCallBack);
//   pCallBack->Release();                       // the download holds its own
//   pDownload->DownLoadFile(u"http://host/f.bin", KZ_HTTP::KZDownloadHttp::KZE_HTTP_GET,
//                           u"/tmp/dl/f.bin", true, false, false);
//   pDownload->Release();                       // never delete
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <kzhttp/export.h>
#include <kzhttp/iobuffer.h>
#include <kzhttp/kz_types.h>
#include <kzhttp/ref_counted.h>
#include <kzhttp/request_settings.h>
#include <kzhttp/serialization.h>
#include <kzhttp/thread.h>
#include <kzhttp/transport.h>
#include <kzhttp/wide.h>

namespace KZ_HTTP {

// {9A3E4C21-7B5D-4F60-8C1A-2E9D0B6F3A57}
inline constexpr GUID IID_IKZHttpDownloadCallBack = {
    0x9A3E4C21, 0x7B5D, 0x4F60, {0x8C, 0x1A, 0x2E, 0x9D, 0x0B, 0x6F, 0x3A, 0x57}};

// The nState of IKZHttpDownloadCallBack::OnDownloadStatus.
enum KZE_DOWNLOAD_STATE : int32_t {
    DOWNLOAD_FINISHED = 0,  // the whole body is in the file; no payload
    DOWNLOAD_FAILED = 1,    // payload: 8-byte error record (two little-endian
                            // u32: step or stage code, then error code), or none
    DOWNLOAD_STOPPED = 2,   // after Stop (or the resume check); no payload
    DOWNLOAD_PROGRESS = 3,  // payload: DownloadProgressInfo (12 bytes)
};

// Payload of DOWNLOAD_PROGRESS, one per piece written. The sizes are 32-bit
// and saturate: a figure of 4 GiB or more reads 0xFFFFFFFF (so the first
// report of a file resumed past 4 GiB does too, and the sum of the reports
// then falls short of the file's size). KZDownloadHttp::GetProgressInfo64
// gives the same report in full.
struct DownloadProgressInfo {
    uint32_t dwTotalSize;  // the whole file: Content-Range total, else Content-Length
    uint32_t dwReceived;   // bytes written for this piece; the first report of a
                           // resumed download adds the size the file had, so the
                           // sum of all reports is the file's size
    int32_t nSpeed;        // KiB per second since the first piece; 0 when not known yet
};
static_assert(sizeof(DownloadProgressInfo) == 12, "DownloadProgressInfo is 12 bytes");

// A DOWNLOAD_PROGRESS report in 64 bits (KZDownloadHttp::GetProgressInfo64).
struct DownloadProgressInfo64 {
    uint64_t ullTotalSize;  // dwTotalSize in full; 0 when the response states no size
    uint64_t ullReceived;   // dwReceived in full (the resumed size added to the first report)
    uint64_t ullFileSize;   // bytes in the file now: the resumed part and every piece written
    int32_t nSpeed;         // as nSpeed
    uint32_t dwReserved;    // 0
};

// Implemented by the application.
//
// References: KZDownloadHttp AddRefs the callback in its constructor and
// releases it in its destructor, after the last OnDownloadStatus.
// QueryInterface is never called by the library.
//
// Threads, by mode:
//   blocking DownLoadFile   the thread that called DownLoadFile, before it returns;
//   asynchronous            a transport callback thread, possibly before
//                           DownLoadFile has returned; never two at a time for
//                           one download;
//   DownLoadFileEx          the object's worker thread.
// OnDownloadStatus may release the last reference to the KZDownloadHttp
// object, in every mode: the transfer then stops (DOWNLOAD_STOPPED is still
// reported, unless the download had ended already) and the object ends on
// that thread once the download has unwound (see KZDownloadHttp, Lifetime).
//
// Pointers: pszUrl (the download's URL, zero-terminated UTF-16) and pData are
// owned by the library and valid only until OnDownloadStatus returns; copy
// what you keep. pData may be unaligned for its type: copy it out (memcpy).
//
// A download ends with exactly one of DOWNLOAD_FINISHED, DOWNLOAD_FAILED or
// DOWNLOAD_STOPPED, except when resuming a file whose server does not send
// the range: the resume check reports DOWNLOAD_FINISHED (the file is complete)
// or DOWNLOAD_FAILED, and then DOWNLOAD_STOPPED follows.
//
// Exceptions: the library throws none, and lets none of the callback's
// through (in asynchronous mode a transport thread runs it, below the
// system's or libcurl's frames). An exception OnDownloadStatus throws is the
// application's fault and ends the download: it is caught and logged
// (LOG_LEVEL_ERROR, "the callback threw an exception"), the transfer stops,
// the file keeps what was written, the object records step 230 (unless the
// download had failed already) and a blocking DownLoadFile returns 0. When
// the call that threw was a DOWNLOAD_PROGRESS report, one DOWNLOAD_FAILED
// with the record (230, 0) still ends the download; after any other, the
// callback hears nothing more of it.
class IKZHttpDownloadCallBack : public IKZUnknown {
public:
    virtual void OnDownloadStatus(int32_t nState, const char16_t* pszUrl, const void* pData,
                                  uint32_t dwSize) = 0;

protected:
    ~IKZHttpDownloadCallBack() = default;
};

// Optional helper: derive from it and write only the callback's own
// operations; see <kzhttp/ref_counted.h> for the reference count.
class KZHttpDownloadCallBackBase : public KZRefCounted<IKZHttpDownloadCallBack> {
protected:
    KZHttpDownloadCallBackBase() = default;
};

// One object carries one download at a time.
//
// Lifetime: create with new (count 1, owned by the creator) and end with
// Release(); the destructor is not public. The last Release may run on any
// thread. On the owner's thread (or any other one but the download's) the
// destructor stops a running transfer, waits for the worker to end, then
// closes the file and releases the client and the callback; a transfer
// stopped that way still reports DOWNLOAD_STOPPED (on the worker thread)
// before Release returns. On the thread that runs a blocking download (the
// worker of DownLoadFileEx, or the caller of a blocking DownLoadFile, i.e.
// inside OnDownloadStatus) Release stops the transfer and returns; the object
// ends on that thread once the download has unwound (DownLoadFile returns
// first), and the worker is never waited for from itself. During an
// asynchronous download the transport holds a reference on the object until
// the exchange has ended, so the creator may Release at once.
//
// Threads: one download at a time runs per object: DownLoadFile and
// DownLoadFileEx belong to the owner's thread and must not overlap on one
// object. Stop may be called on any thread, the callback's included. The
// setters and GetErrorCode may be called on any thread at any time: the
// settings and the error record sit behind a small lock of the object, and
// a download takes a copy of the settings when it starts (a setter called
// meanwhile applies to the next download).
//
// What is written: only a 200 to a fresh download, or to a resumed one a
// 206 whose Content-Range continues the file. The target is created (or
// emptied) only once such an answer has arrived; any other answer, and any
// failure before it, leaves an existing file exactly as it was and creates
// none. A resumed download answered 200 or 416 goes through the resume check
// (DOWNLOAD_FINISHED or DOWNLOAD_FAILED with no payload, then
// DOWNLOAD_STOPPED); every other status fails with step 218.
//
// A body is written when it is known to be whole at its end: a Content-Length,
// a chunked body that ended with its last chunk, or a 206 that sent every
// byte of its Content-Range (a shorter one fails with the transport's record,
// stage 3, 12030). A body that only the connection's close ends cannot be
// told from a cut one: it fails (DOWNLOAD_FAILED, record 3/660, nothing
// written), unless AllowCloseDelimitedBody(true).
//
// Step codes: KZE_STEP below (GetErrorCode().dwResult; dwError is the Win32
// last error, but for 212, 218, 219 and 230 the value named). 218 and 219
// reach the callback as DOWNLOAD_FAILED with that record; nothing is
// written. In blocking mode DownLoadFile then returns 0.
//
// Memory running short never throws: it fails the step under way with
// dwError ERROR_NOT_ENOUGH_MEMORY (8), as that step's other failures are
// reported (a blocking download: DOWNLOAD_FAILED with the record, once).
// While the answer is being written, a piece that cannot be handled for
// lack of memory ends the download as a failed write (203, 8); a resume
// check that runs short decides "not finished". The setters return 0 and
// change nothing.
class KZHTTP_API KZDownloadHttp : public IChannelSink {
public:
    // The step codes of a failure: the step that failed. 203 and 205 to 210
    // mean what they mean for KZSmartHttp; 211 here is the serializer.
    // README's table is made from the comments below (scripts/codes_table.py).
    enum KZE_STEP : uint32_t {
        // No callback, or an empty URL.
        STEP_NO_CALLBACK_OR_URL = 201,
        // The target file cannot be opened or written.
        STEP_TARGET_FILE = 203,
        // The target file's directory cannot be created.
        STEP_TARGET_DIRECTORY = 204,
        // No transporter factory.
        STEP_NO_TRANSPORTER_FACTORY = 205,
        // No transport client for the URL.
        STEP_NO_TRANSPORT_CLIENT = 206,
        // Opening the transport client failed.
        STEP_OPEN_CLIENT = 207,
        // No request buffer.
        STEP_NO_REQUEST_BUFFER = 208,
        // The request line.
        STEP_REQUEST_LINE = 209,
        // The request header text.
        STEP_REQUEST_HEADERS = 210,
        // No serializer.
        STEP_NO_SERIALIZER = 211,
        // The asynchronous send was refused at once (no event follows);
        // dwError is the transport's error.
        STEP_ASYNC_SEND = 212,
        // A status that is not stored; dwError is the status (e.g. 404; a
        // 206 to a download that asked for no range).
        STEP_STATUS_NOT_STORED = 218,
        // A 206 to a resumed download that does not continue the file;
        // dwError says why (KZE_RANGE_REFUSAL).
        STEP_RANGE_NOT_CONTINUED = 219,
        // The callback threw an exception (dwError 0): the application's
        // fault, which ends the download (see IKZHttpDownloadCallBack).
        STEP_CALLBACK_THREW = 230,
    };

    // Why a 206 does not continue the resumed file: dwError of step 219.
    enum KZE_RANGE_REFUSAL : uint32_t {
        // The answer has no Content-Range.
        RANGE_NO_CONTENT_RANGE = 1,
        // Its Content-Range is malformed, or contradicts the Content-Length.
        RANGE_MALFORMED = 2,
        // The range does not start at the file's size.
        RANGE_NOT_AT_FILE_SIZE = 3,
        // The range stops before the end of the file.
        RANGE_ENDS_BEFORE_FILE_END = 4,
    };

    // Same values as KZ_HTTP::KZE_HTTP_VERB.
    enum KZE_HTTP_VERB : int32_t {
        KZE_HTTP_POST = ::KZ_HTTP::KZE_HTTP_POST,
        KZE_HTTP_GET = ::KZ_HTTP::KZE_HTTP_GET,
        KZE_HTTP_HEAD = ::KZ_HTTP::KZE_HTTP_HEAD,
        KZE_HTTP_PUT = ::KZ_HTTP::KZE_HTTP_PUT,
        KZE_HTTP_LINK = ::KZ_HTTP::KZE_HTTP_LINK,
        KZE_HTTP_DELETE = ::KZ_HTTP::KZE_HTTP_DELETE,
        KZE_HTTP_UNLINK = ::KZ_HTTP::KZE_HTTP_UNLINK,
    };

    // dwResult the failing step, dwError the Win32 last-error value then.
    struct WINHTTP_ASYNC_RESULT {
        uint32_t dwResult;
        uint32_t dwError;
    };

    // Count 1; AddRefs pCallBack when it is not null. Without a callback
    // every download fails with step 201.
    explicit KZDownloadHttp(IKZHttpDownloadCallBack* pCallBack);
    KZDownloadHttp(const KZDownloadHttp&) = delete;
    KZDownloadHttp& operator=(const KZDownloadHttp&) = delete;

    // Any identifier: stores the sink, AddRef, S_OK (E_POINTER for null).
    HRESULT QueryInterface(const GUID& riid, void** ppvObject) override;
    uint32_t AddRef() override;
    // Destroys the object when its own decrement reaches 0 (on the thread of
    // a running blocking download: once that download has unwound).
    uint32_t Release() override;

    // Never called for a streamed exchange; does nothing, false.
    bool OnReceived(IOBuffer* pBuffer) override;
    // The transport's report of one piece, the end, a stop or a failure.
    bool OnEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) override;

    // Downloads pszUrl into pszPath (zero-terminated UTF-16; '/' and '\'
    // both separate directories, which are created when missing). bResume
    // continues an existing file from its size; otherwise an existing file
    // is emptied. bAddCookies appends a User-Agent line to the header text.
    // Blocking: 1 when the transfer ended without a failure (finished,
    // stopped, or decided by the resume check), 0 otherwise. Asynchronous: 1
    // once the request is sent. A bare file name without a directory that
    // does not exist yet returns 0 at once, with no callback.
    int DownLoadFile(const char16_t* pszUrl, KZE_HTTP_VERB eVerb, const char16_t* pszPath,
                     bool bResume, bool bAddCookies, bool bAsync);
    // The same download, blocking, on the object's worker thread. 1 when the
    // worker started; 0 when it did not, or when this object has started one
    // before (one worker per object).
    int DownLoadFileEx(const char16_t* pszUrl, KZE_HTTP_VERB eVerb, const char16_t* pszPath,
                       bool bResume, bool bAddCookies);
    // Stops the running download after the piece in flight; it then ends
    // with DOWNLOAD_STOPPED, with no DOWNLOAD_PROGRESS reported after a Stop
    // made on the download's own thread (from the callback). A report
    // already under way on another thread may still arrive. Returns 1.
    int Stop();
    // Stored only; nothing throttles the transfer. Returns 1.
    int SetMaxSpeedDownload(uint32_t dwMaxSpeed);
    // Connect time-out of later downloads (default 30 s).
    void SetConnectTimeOut(struct timeval tvTimeOut);
    // Receive time-out of later downloads: the longest wait for the response
    // head or the next bytes of the body (it restarts whenever bytes
    // arrive). Default 10 s; 0 s and 0 us: no bound. 1 when stored; 0, with
    // nothing changed, when a field is negative. A download that runs out of
    // it ends with DOWNLOAD_FAILED and the transport's record (12002). The
    // resume check's HEAD request uses it too.
    int SetReceiveTimeOut(struct timeval tvTimeOut);
    // Send time-out of later downloads (default 30 s); the same rules.
    int SetSendTimeOut(struct timeval tvTimeOut);
    // Proxy of later downloads and of their resume check, as
    // KZSmartHttp::SetProxy / SetNoProxy / SetDefaultProxy: a named proxy
    // ("host:port"; https through a CONNECT tunnel; 0 for an empty name or
    // control characters), direct connections, or the default (the system's
    // settings on Windows, direct on Linux).
    int SetProxy(const std::u16string& strProxy);
    void SetNoProxy();
    void SetDefaultProxy();
    // Appends "name: value\r\n" to the header text sent with every download;
    // 0 (nothing appended) when either is empty.
    int AddRequestHeader(std::u16string strName, std::u16string strValue);
    // Replaces the header text (CR LF terminated lines); an empty text
    // returns 0 and keeps the old one.
    int AddRequestHeader(const std::u16string& strHeaders);
#if defined(_WIN32)
    // The same calls with wchar_t text (see <kzhttp/wide.h>).
    template <class W = wchar_t>
    int DownLoadFile(const KZWideChar<W>* pszUrl, KZE_HTTP_VERB eVerb, const KZWideChar<W>* pszPath,
                     bool bResume, bool bAddCookies, bool bAsync) {
        return DownLoadFile(AsChar16(pszUrl), eVerb, AsChar16(pszPath), bResume, bAddCookies,
                            bAsync);
    }
    template <class W = wchar_t>
    int DownLoadFileEx(const KZWideChar<W>* pszUrl, KZE_HTTP_VERB eVerb,
                       const KZWideChar<W>* pszPath, bool bResume, bool bAddCookies) {
        return DownLoadFileEx(AsChar16(pszUrl), eVerb, AsChar16(pszPath), bResume, bAddCookies);
    }
    template <class W = wchar_t>
    int SetProxy(const KZWideString<W>& strProxy) {
        return SetProxy(FromWide(strProxy));
    }
    template <class W = wchar_t>
    int AddRequestHeader(const KZWideString<W>& strName, const KZWideString<W>& strValue) {
        return AddRequestHeader(FromWide(strName), FromWide(strValue));
    }
    template <class W = wchar_t>
    int AddRequestHeader(const KZWideString<W>& strHeaders) {
        return AddRequestHeader(FromWide(strHeaders));
    }
#endif
    // The last failure of the object's own steps (zeros if none); a later
    // success does not clear it. Any thread; while a download runs it may
    // change right after the call.
    WINHTTP_ASYNC_RESULT GetErrorCode();
    // With true, a 200 whose body only the connection's close ends (neither
    // a Content-Length nor chunked) is written, and DOWNLOAD_FINISHED comes
    // when the connection closes: a body cut short by a broken connection
    // then passes for a whole one. Default false: such a download fails (see
    // above). For later downloads.
    void AllowCloseDelimitedBody(bool bAllow);
    // The progress of the download in 64 bits, as of its last piece written
    // (zeros before the first). Inside OnDownloadStatus(DOWNLOAD_PROGRESS) it
    // is the report being made, in full. Call it on the download's thread
    // (inside OnDownloadStatus) or when no download is running.
    DownloadProgressInfo64 GetProgressInfo64();

protected:
    // Only Release ends the object.
    virtual ~KZDownloadHttp();

private:
    // The target file: a Win32 file handle, so that a failed write leaves the
    // Win32 error in GetLastError (112 for a full disk). Like a file stream
    // it gathers pieces in a fixed buffer (kBufferSize) and hands them to the
    // system in larger writes; Close writes what is left.
    class FileHolder {
    public:
        static constexpr uint32_t kBufferSize = 64 * 1024;

        FileHolder() = default;
        ~FileHolder();
        FileHolder(const FileHolder&) = delete;
        FileHolder& operator=(const FileHolder&) = delete;
        // bAppend: an existing file, written at its end; otherwise created or emptied.
        bool Open(const std::u16string& strPath, bool bAppend);
        bool IsOpen() const { return m_hFile != nullptr; }
        // False when bytes could not be written (GetLastError tells why);
        // what was gathered then is dropped.
        bool Write(const char* pData, uint32_t dwLength);
        // Writes what is gathered and closes; false (file closed all the
        // same, GetLastError telling why) when that write failed.
        bool Close();

    private:
        bool _WriteThrough(const char* pData, uint32_t dwLength);
        bool _Flush();

        void* m_hFile = nullptr;            // HANDLE; null when closed
        std::unique_ptr<char[]> m_pBuffer;  // kBufferSize bytes once opened
        uint32_t m_dwBuffered = 0;
    };

    struct ThreadParams {
        bool bResume = false;
        bool bAddCookies = false;
        KZE_HTTP_VERB eVerb = KZE_HTTP_GET;
        std::u16string strPath;
        std::u16string strUrl;
    };

    enum TargetResult { TARGET_OPEN, TARGET_FAILED, TARGET_BARE_NAME };
    // What the first piece of an answer decides.
    enum Verdict { VERDICT_WRITE, VERDICT_RESUME_CHECK, VERDICT_REFUSED };

    // The download's steps as one boundary: memory running short fails the
    // step under way (m_dwStepUnderWay) with ERROR_NOT_ENOUGH_MEMORY, reported
    // as any failure of that step.
    int _DownLoadFile(const char16_t* pszUrl, KZE_HTTP_VERB eVerb, const char16_t* pszPath,
                      bool bResume, bool bAddCookies, bool bAsync);
    int DownLoadSteps(const char16_t* pszUrl, KZE_HTTP_VERB eVerb, const char16_t* pszPath,
                      bool bResume, bool bAddCookies, bool bAsync);
    // The end of a download that failed before its exchange: the file
    // closed, DOWNLOAD_FAILED with the record (blocking only), the log line.
    int FailBeforeExchange(bool bAsync, uint32_t dwStep);
    // A blocking download on the calling thread; ends the object afterwards
    // when its last reference went during the download (on this thread).
    int RunBlocking(const char16_t* pszUrl, KZE_HTTP_VERB eVerb, const char16_t* pszPath,
                    bool bResume, bool bAddCookies);
    // The last reference is gone: destroy now, or after the blocking
    // download that runs on this thread.
    void OnLastRelease();
    // Readies the target: a resumed file is opened for appending (strRange
    // filled), any other is checked and left to JudgeResponse to create.
    TargetResult _OpenTargetFile(const std::u16string& strPath, bool bResume,
                                 std::u16string& strRange, uint32_t& dwStep);
    int _SendHTTPRequest(URL& url, KZE_HTTP_VERB eVerb, const std::u16string& strRange, bool bAsync,
                         uint32_t& dwStep);
    // The resume check: 1 when the server's size of the file is its size
    // here (a HEAD request); 0 otherwise, memory running short included.
    int _IsDownloadFinish();
    int CheckFileSize();
    int _AddCookies();
    static void ThreadFunction(void* pArgument);
    void _WorkThreadFunction();

    // What one download takes from the object's settings when it starts.
    KZRequestSettings CopySettings();

    // The per-download values, set before each download starts.
    void _ResetDownloadState();
    // Stores the step code and the last error; returns the record stored.
    WINHTTP_ASYNC_RESULT _SetError(uint32_t dwStep);
    bool _OnData(IOBuffer* pBuffer, int64_t llFrequency, int64_t llEntry);
    // The first piece: whether the answer is written, checked or refused.
    Verdict JudgeResponse(const ReadCompleteInfo& info);
    // 0 when a 206 continues the resumed file, else the KZE_RANGE_REFUSAL.
    uint32_t RangeMismatch(const ReadCompleteInfo& info) const;
    // The answer is not written: DOWNLOAD_FAILED with the record, stop.
    void Refuse(uint32_t dwResult, uint32_t dwError, bool bOwnStep);
    // The resume check's verdict on an answer without the range (then the
    // stop; bBodyEnded: the answer had no body, the transport reports none).
    bool ConcludeResume(bool bBodyEnded);
    bool WritePiece(const ReadCompleteInfo& info, int64_t llFrequency, int64_t llEntry);
    int32_t _Speed(const ReadCompleteInfo& info, int64_t llFrequency, int64_t llEntry);
    // Calls the callback. What it throws (the application's fault) is caught
    // and logged, and ends the download (OnCallbackThrew).
    void _Report(int32_t nState, const void* pData, uint32_t dwSize);
    void OnCallbackThrew(int32_t nState);
    // OnEvent's steps; OnEvent is their boundary.
    bool HandleEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer);
    // The data cannot reach the file: STEP_TARGET_FILE, stop, DOWNLOAD_FAILED.
    void _FailWrite();
    // The client's Stop, safe against a concurrent _ReplaceClient.
    void _StopClient();
    // Installs a new client (may be null) and releases the previous one.
    void _ReplaceClient(IHttpClient* pHttpClient);

    volatile LONG m_lRefCount;
    std::atomic<IHttpClient*> m_pHttpClient;  // one counted reference while set
    IKZHttpDownloadCallBack* m_pCallBack;     // one counted reference while set
    std::u16string m_strRequestHeaders KZHTTP_GUARDED_BY(m_Lock);
    struct timeval m_tvConnectTimeOut KZHTTP_GUARDED_BY(m_Lock);
    std::u16string m_strUrl;
    uint32_t m_dwMaxSpeed KZHTTP_GUARDED_BY(m_Lock);
    std::atomic<bool> m_bStop;
    FileHolder m_File;
    // The target, created or emptied once the answer is known to be written.
    std::u16string m_strTargetPath;
    uint64_t m_ullResumeOffset;  // the size of the resumed file
    bool m_bResume;
    int64_t m_liStartCounter;
    uint64_t m_ullTotalReceived;  // body bytes received (the resumed part not counted)
    bool m_bResumeReported;
    // The first piece has been judged (JudgeResponse).
    bool m_bJudged;
    // Bytes of the body still to write: the Content-Length or the range's
    // size; all when the response states neither.
    uint64_t m_ullLeftToWrite;
    uint64_t m_ullFileSize;  // bytes in the file: the resumed part and what was written
    DownloadProgressInfo64 m_progress64;
    bool m_bAllowCloseDelimited KZHTTP_GUARDED_BY(m_Lock);  // the setting
    bool m_bCloseDelimitedAllowed;                          // its value for the running download
    // The resume check has decided the download: later pieces are dropped.
    bool m_bConcluded;
    // The object ended the download with a DOWNLOAD_FAILED of its own (a
    // write, or an answer it does not store): later events are dropped.
    bool m_bFailed;
    // The callback threw: it is told nothing more of the download.
    bool m_bCallbackThrew;
    // The step the running download is at, for a failure for lack of memory.
    uint32_t m_dwStepUnderWay;
    // Stop calls reading m_pHttpClient at this moment.
    std::atomic<int32_t> m_nClientReaders;
    bool m_bThreadStarted;
    // The thread running a blocking download of this object (0: none).
    std::atomic<uint32_t> m_dwBlockingThread;
    // The worker's thread id once it runs (0 before).
    std::atomic<uint32_t> m_dwWorkerThread;
    // The last Release came during the blocking download on its own thread:
    // the object ends when that download returns. That thread only.
    bool m_bEndWhenDone;
    Thread m_Thread;
    ThreadParams m_ThreadParams;
    WINHTTP_ASYNC_RESULT m_ErrorCode KZHTTP_GUARDED_BY(m_Lock);
    int32_t m_nReceiveTimeOutMs KZHTTP_GUARDED_BY(m_Lock);
    int32_t m_nSendTimeOutMs KZHTTP_GUARDED_BY(m_Lock);
    int32_t m_nProxyAccess KZHTTP_GUARDED_BY(m_Lock);  // 0 default, or a URL_PROXY key
    std::u16string m_strProxy KZHTTP_GUARDED_BY(m_Lock);
    // The object's lock over the settings (m_strRequestHeaders,
    // m_tvConnectTimeOut, the time-outs, the proxy, m_dwMaxSpeed) and
    // m_ErrorCode: held only while they are copied, never across an
    // exchange or a callback.
    mutable KZLockWord m_Lock;
};

}  // namespace KZ_HTTP
