// KZDownloadHttp::DownLoadFile: the target file, the request and its send.
#include <kzhttp/download_http.h>
#include <kzhttp/ref_counted.h>

#include <atomic>
#include <string>

#include "client/smart_http_internal.h"
#include "foundation/com_ref.h"
#include "foundation/log_idiom.h"
#include "foundation/no_throw.h"
#include "platform/wide_text.h"
#include "platform/win_files.h"
#include "platform/win_kernel.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

// The transport's default lines, less the compression it would ask for.
const char16_t kDefaultDownloadHeaders[] =
    u"Accept-Charset: utf-8,gb2312\r\nAccept-Language: zh-CN\r\nConnection: Keep-Alive\r\n";

// True when a CR LF header block has an Accept-Encoding line (any case).
bool NamesAcceptEncoding(const std::u16string& strHeaders) {
    static const char16_t kName[] = u"accept-encoding:";
    const size_t nName = sizeof(kName) / sizeof(kName[0]) - 1;
    size_t nLine = 0;
    while (nLine < strHeaders.size()) {
        size_t i = 0;
        while (i < nName && nLine + i < strHeaders.size()) {
            char16_t c = strHeaders[nLine + i];
            if (c >= u'A' && c <= u'Z') c = (char16_t)(c - u'A' + u'a');
            if (c != kName[i]) break;
            ++i;
        }
        if (i == nName) return true;
        size_t nEnd = strHeaders.find(u"\r\n", nLine);
        if (nEnd == std::u16string::npos) break;
        nLine = nEnd + 2;
    }
    return false;
}

// The sink of a blocking exchange. It forwards to the download object
// without a reference on it: the object outlives every blocking exchange (its
// caller is inside DownLoadFile, or the destructor waits for the worker),
// and a client keeps its sink until the client is destroyed, which with the
// object itself as the sink would tie the object and its client in a cycle
// and let a worker thread run the object's destructor.
class BlockingSink final : public KZRefCounted<IChannelSink> {
public:
    explicit BlockingSink(KZDownloadHttp* pOwner) : m_pOwner(pOwner) {}

    bool OnReceived(IOBuffer* pBuffer) override { return m_pOwner->OnReceived(pBuffer); }
    // Not virtual on the owner: it may be in its destructor, waiting for the worker.
    bool OnEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) override {
        return m_pOwner->KZDownloadHttp::OnEvent(eEvent, pBuffer);
    }

private:
    KZDownloadHttp* m_pOwner;  // not counted, see above
};

// The header block of a download's request. A streamed body goes to the file
// as it arrives and is never inflated, so a download must not ask for a
// content coding: a compressed answer would be stored compressed (and,
// without a length, abandoned). Without header lines of its own it sends the
// transport's usual lines with the identity coding; with its own, identity
// is added unless it names one. The range belongs to this request only; the
// object's header text keeps no Range line for later downloads.
std::u16string DownloadRequestHeaders(const KZRequestSettings& settings,
                                      const std::u16string& strRange) {
    std::u16string strHeaders = settings.strHeaders.empty()
                                    ? std::u16string(kDefaultDownloadHeaders)
                                    : settings.strHeaders;
    if (!NamesAcceptEncoding(strHeaders)) strHeaders += u"Accept-Encoding: identity\r\n";
    if (!strRange.empty()) strHeaders += u"Range: bytes=" + strRange + u"\r\n";
    return strHeaders;
}

// Packs a download's request into a new buffer: its line, then its header
// block (DownloadRequestHeaders). 0 when packed; else the step that failed, for the caller to
// record before anything else runs (buffer and serialization stay the caller's, given back after
// that). dwStepUnderWay follows the steps, for a failure for lack of memory.
uint32_t PackDownloadRequest(KZDownloadHttp::KZE_HTTP_VERB eVerb, const KZRequestSettings& settings,
                             const std::u16string& strRange, ComRef<IOBuffer>& buffer,
                             ComRef<IHttpSerialization>& serialization, uint32_t& dwStepUnderWay) {
    buffer = ComRef<IOBuffer>::Adopt(CreateIOBuffer(0));
    if (!buffer) return KZDownloadHttp::STEP_NO_REQUEST_BUFFER;
    serialization = ComRef<IHttpSerialization>::Adopt(
        GetSerializaionFactory()->CreateSerialization(buffer.Get()));
    if (!serialization) return KZDownloadHttp::STEP_NO_SERIALIZER;
    dwStepUnderWay = KZDownloadHttp::STEP_REQUEST_LINE;
    if (!serialization->AddRequestLine((::KZ_HTTP::KZE_HTTP_VERB)eVerb, u"")) {
        return KZDownloadHttp::STEP_REQUEST_LINE;
    }
    dwStepUnderWay = KZDownloadHttp::STEP_REQUEST_HEADERS;
    const std::u16string strHeaders = DownloadRequestHeaders(settings, strRange);
    if (!strHeaders.empty() && !serialization->AddRequestHeader(strHeaders)) {
        return KZDownloadHttp::STEP_REQUEST_HEADERS;
    }
    return 0;
}

std::u16string DecimalText(int64_t llValue) {
    std::string strDigits = std::to_string(llValue);
    return std::u16string(strDigits.begin(), strDigits.end());
}

}  // namespace

int KZDownloadHttp::DownLoadFile(const char16_t* pszUrl, KZE_HTTP_VERB eVerb,
                                 const char16_t* pszPath, bool bResume, bool bAddCookies,
                                 bool bAsync) {
    _ResetDownloadState();
    if (!bAsync) return RunBlocking(pszUrl, eVerb, pszPath, bResume, bAddCookies);
    // The callback may run, and release the caller's reference, before the
    // send has returned: this call keeps the object (and its client) alive
    // until it returns, and may be the one that ends it.
    const ComRef<KZDownloadHttp> call(this);
    return _DownLoadFile(pszUrl, eVerb, pszPath, bResume, bAddCookies, true);
}

int KZDownloadHttp::RunBlocking(const char16_t* pszUrl, KZE_HTTP_VERB eVerb,
                                const char16_t* pszPath, bool bResume, bool bAddCookies) {
    // The caller's thread, or the worker's. A Release made meanwhile on this
    // thread (from the callback) leaves the object to the end of this call.
    m_dwBlockingThread = GetCurrentThreadId();
    int nResult = _DownLoadFile(pszUrl, eVerb, pszPath, bResume, bAddCookies, false);
    m_dwBlockingThread = 0;
    if (m_bEndWhenDone) delete this;
    return nResult;
}

int KZDownloadHttp::_DownLoadFile(const char16_t* pszUrl, KZE_HTTP_VERB eVerb,
                                  const char16_t* pszPath, bool bResume, bool bAddCookies,
                                  bool bAsync) {
    // The request record comes first; each step moves m_dwStepUnderWay on.
    m_dwStepUnderWay = STEP_NO_TRANSPORT_CLIENT;
    return NoThrow(
        0, [&] { return DownLoadSteps(pszUrl, eVerb, pszPath, bResume, bAddCookies, bAsync); },
        [&] {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            _SetError(m_dwStepUnderWay);
            FailBeforeExchange(bAsync, m_dwStepUnderWay);
        });
}

int KZDownloadHttp::DownLoadSteps(const char16_t* pszUrl, KZE_HTTP_VERB eVerb,
                                  const char16_t* pszPath, bool bResume, bool bAddCookies,
                                  bool bAsync) {
    uint32_t dwStep = 0;
    int nResult = 0;
    URL url;
    std::u16string strRange;
    const std::u16string strPath = pszPath ? pszPath : u"";

    m_strUrl = pszUrl ? pszUrl : u"";
    if (!m_pCallBack || m_strUrl.empty()) {
        dwStep = STEP_NO_CALLBACK_OR_URL;
        _SetError(dwStep);
        goto Exit0;
    }
    m_dwStepUnderWay = STEP_REQUEST_HEADERS;
    if (bAddCookies) _AddCookies();

    m_dwStepUnderWay = STEP_NO_TRANSPORT_CLIENT;
    url.strScheme = "http";
    url.strHost = ToUtf8(m_strUrl);
    url.mapOptions[URL_OPTION_STREAM_BODY] = 1;
    // Every answer reaches OnEvent, which decides what is written: also one
    // that only the connection's close ends (its framing tells it apart).
    url.mapOptions[URL_OPTION_STREAM_UNTIL_CLOSE] = 1;
    if (bAsync) url.mapOptions[URL_OPTION_ASYNC] = 1;

    switch (_OpenTargetFile(strPath, bResume, strRange, dwStep)) {
        case TARGET_OPEN: break;
        case TARGET_BARE_NAME: return 0;
        case TARGET_FAILED: goto Exit0;
    }

    nResult = _SendHTTPRequest(url, eVerb, strRange, bAsync, dwStep);
    if (!nResult) goto Exit0;
    // The file stays open: the events close it. A blocking transfer whose
    // write failed has reported DOWNLOAD_FAILED already.
    if (!bAsync && m_bFailed) goto Exit0;
    return nResult;

Exit0:
    return FailBeforeExchange(bAsync, dwStep);
}

int KZDownloadHttp::FailBeforeExchange(bool bAsync, uint32_t dwStep) {
    // In asynchronous mode a failed send leaves no exchange behind that
    // could still use the file.
    m_File.Close();
    if (!bAsync && dwStep != 0) {
        const WINHTTP_ASYNC_RESULT record = GetErrorCode();
        _Report(DOWNLOAD_FAILED, &record, sizeof(record));
    }
    // Without its URL when there is no memory to mask and convert it.
    const std::string strLogUrl = NoThrow(std::string(), [&] { return UrlForLog(m_strUrl); });
    LogPrintf(LOG_LEVEL_ERROR, "DownLoadFile failed, url = \"%s\"", strLogUrl.c_str());
    return 0;
}

KZDownloadHttp::TargetResult KZDownloadHttp::_OpenTargetFile(const std::u16string& strPath,
                                                             bool bResume, std::u16string& strRange,
                                                             uint32_t& dwStep) {
    m_dwStepUnderWay = STEP_TARGET_FILE;
    const bool bExists = !strPath.empty() && PathFileExistsW(KzSysText(strPath.c_str()));
    // Whether the file is there must be known: a resume taken for a fresh
    // download would empty the part already downloaded.
    if (!bExists && !strPath.empty() && GetLastError() == ERROR_NOT_ENOUGH_MEMORY) {
        _SetError(dwStep = STEP_TARGET_FILE);
        return TARGET_FAILED;
    }
    if (bResume && bExists) {
        LARGE_INTEGER liSize;  // a union on Windows: no brace initialisation
        liSize.QuadPart = -1;
        HANDLE hFile = CreateFileW(KzSysText(strPath.c_str()), GENERIC_READ, FILE_SHARE_READ,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile != INVALID_HANDLE_VALUE) {
            BOOL bSize = GetFileSizeEx(hFile, &liSize);
            DWORD dwError = GetLastError();
            CloseHandle(hFile);
            SetLastError(dwError);
            if (!bSize) liSize.QuadPart = -1;
        }
        // Opened for appending, which changes nothing until a piece is written.
        if (liSize.QuadPart >= 0 && m_File.Open(strPath, true)) {
            strRange = DecimalText(liSize.QuadPart) + u"-";
            m_ullResumeOffset = (uint64_t)liSize.QuadPart;
            m_ullFileSize = m_ullResumeOffset;
            m_bResume = true;
        }
    } else if (bExists) {
        // Emptied only once the answer is one that is written; here only
        // checked, so that a file that cannot be written fails before the
        // request as it always did.
        if (m_File.Open(strPath, true)) {
            m_File.Close();
            m_strTargetPath = strPath;
            return TARGET_OPEN;
        }
    } else {
        // The directory part runs through the last separator; '/' counts as '\'.
        const char16_t* pszName = strPath.empty()
                                      ? nullptr
                                      : KzLibText(PathFindFileNameW(KzSysText(strPath.c_str())));
        if (pszName == nullptr || pszName == strPath.c_str()) return TARGET_BARE_NAME;
        m_dwStepUnderWay = STEP_TARGET_DIRECTORY;
        const std::u16string strDir = strPath.substr(0, (size_t)(pszName - strPath.c_str()));
        DWORD dwAttributes = GetFileAttributesW(KzSysText(strDir.c_str()));
        if (dwAttributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_NOT_ENOUGH_MEMORY) {
            _SetError(dwStep = STEP_TARGET_DIRECTORY);
            return TARGET_FAILED;
        }
        if (dwAttributes == INVALID_FILE_ATTRIBUTES ||
            (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            int nCreated = SHCreateDirectory(nullptr,
                                             KzSysText(ShellDirectoryPath(strDir).c_str()));
            if (nCreated != 0) {
                SetLastError((DWORD)nCreated);
                dwStep = STEP_TARGET_DIRECTORY;
                _SetError(dwStep);
                return TARGET_FAILED;
            }
        }
        // Created once the answer is one that is written.
        m_dwStepUnderWay = STEP_TARGET_FILE;
        m_strTargetPath = strPath;
        return TARGET_OPEN;
    }
    if (!m_File.IsOpen()) {
        dwStep = STEP_TARGET_FILE;
        _SetError(dwStep);
        return TARGET_FAILED;
    }
    return TARGET_OPEN;
}

int KZDownloadHttp::_SendHTTPRequest(URL& url, KZE_HTTP_VERB eVerb, const std::u16string& strRange,
                                     bool bAsync, uint32_t& dwStep) {
    KZ_FUNCTION("KZ_HTTP::KZDownloadHttp::_SendHTTPRequest");
    int nResult = 0;
    IHttpClient* pHttpClient = nullptr;  // the object's reference (_ReplaceClient)
    ComRef<IOBuffer> buffer;
    ComRef<IHttpSerialization> serialization;  // over buffer
    m_dwStepUnderWay = STEP_NO_TRANSPORT_CLIENT;
    const KZRequestSettings settings = CopySettings();

    ITransporterFactory* pTransporter = GetTransporterFactory();
    if (!pTransporter) {
        _SetError(dwStep = STEP_NO_TRANSPORTER_FACTORY);
        goto Exit0;
    }
    // The object holds the new client's reference; the previous download's
    // client is given back here.
    AddSettingsToRecord(url, settings);
    pHttpClient = pTransporter->CreateTransporter(url, nullptr);
    _ReplaceClient(pHttpClient);
    if (!pHttpClient) {
        _SetError(dwStep = STEP_NO_TRANSPORT_CLIENT);
        goto Exit0;
    }
    if (!pHttpClient->Open(&settings.tvConnectTimeOut)) {
        _SetError(dwStep = STEP_OPEN_CLIENT);
        goto Exit0;
    }
    if (const uint32_t dwFailed = PackDownloadRequest(eVerb, settings, strRange, buffer,
                                                      serialization, m_dwStepUnderWay)) {
        _SetError(dwStep = dwFailed);
        if (dwFailed == STEP_NO_SERIALIZER) {
            LogPrintf(LOG_LEVEL_ERROR, "NULL == pHttpSerialization, at line %d in %s\n", __LINE__,
                      kzFunctionName_);
        }
        goto Exit0;
    }

    if (bAsync) {
        // The transport references this object from the send until the
        // exchange has ended; events arrive on its callback threads.
        nResult = pHttpClient->Send(buffer.Get(), this) ? 1 : 0;
        if (!nResult) {
            // Refused at once (no event follows): the transport's error is
            // the record's. The client goes now, and with it its reference on
            // this object as its sink, which would otherwise hold the two in
            // a cycle.
            uint32_t dwStage = 0;
            uint32_t dwCode = 0;
            pHttpClient->GetWinHttpError(&dwStage, &dwCode);
            _ReplaceClient(nullptr);
            SetLastError(dwCode);
            _SetError(dwStep = STEP_ASYNC_SEND);
        }
    } else {
        m_dwStepUnderWay = STEP_NO_REQUEST_BUFFER;
        // The client keeps its own reference on the sink until it is destroyed.
        const auto sink = ComRef<BlockingSink>::Adopt(new BlockingSink(this));
        m_dwStepUnderWay = 0;  // the exchange reports its own failures
        nResult = pHttpClient->Request(buffer.Get(), sink.Get()) ? 1 : 0;
    }

Exit0:
    // The serializer goes before the buffer it was written into.
    serialization.Reset();
    return nResult;
}

}  // namespace KZ_HTTP
