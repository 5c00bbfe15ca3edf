// KZDownloadHttp: the object, its settings, Stop, the worker thread, the
// client slot and the target file.
//
// Sources by concern:
//   download_http.cpp          this file
//   download_http_request.cpp  DownLoadFile, the target file, the request
//   download_http_events.cpp   OnEvent (writing, progress, speed), the resume check
#include <kzhttp/download_http.h>

#include <cstring>
#include <new>
#include <thread>

#include "client/header_text.h"
#include "client/object_lock.h"
#include "client/smart_http_internal.h"
#include "foundation/com_object.h"
#include "foundation/com_ref.h"
#include "platform/wide_text.h"
#include "platform/win_files.h"
#include "platform/win_kernel.h"

namespace KZ_HTTP {

KZDownloadHttp::KZDownloadHttp(IKZHttpDownloadCallBack* pCallBack)
    : m_lRefCount(1),
      m_pHttpClient(nullptr),
      m_pCallBack(pCallBack),
      m_strRequestHeaders(),
      m_tvConnectTimeOut(),
      m_strUrl(),
      m_dwMaxSpeed(0),
      m_bStop(false),
      m_File(),
      m_strTargetPath(),
      m_ullResumeOffset(0),
      m_bResume(false),
      m_liStartCounter(0),
      m_ullTotalReceived(0),
      m_bResumeReported(false),
      m_bJudged(false),
      m_ullLeftToWrite(0),
      m_ullFileSize(0),
      m_progress64(),
      m_bAllowCloseDelimited(false),
      m_bCloseDelimitedAllowed(false),
      m_bConcluded(false),
      m_bFailed(false),
      m_bCallbackThrew(false),
      m_dwStepUnderWay(0),
      m_nClientReaders(0),
      m_bThreadStarted(false),
      m_dwBlockingThread(0),
      m_dwWorkerThread(0),
      m_bEndWhenDone(false),
      m_Thread(),
      m_ThreadParams(),
      m_ErrorCode{0, 0},
      m_nReceiveTimeOutMs(kDefaultReceiveTimeOutMs),
      m_nSendTimeOutMs(kDefaultSendTimeOutMs),
      m_nProxyAccess(0),
      m_Lock() {
    m_tvConnectTimeOut.tv_sec = 30;
    m_tvConnectTimeOut.tv_usec = 0;
    if (m_pCallBack) m_pCallBack->AddRef();
}

KZDownloadHttp::~KZDownloadHttp() {
    // On the owner's thread the worker's transfer is stopped and still
    // reports DOWNLOAD_STOPPED to the callback, which stays referenced until
    // the worker has ended. On the worker itself (its download has returned,
    // see OnLastRelease) there is nothing to wait for: the handle is let go.
    Stop();
    if (m_bThreadStarted) {
        if (m_dwWorkerThread.load() == GetCurrentThreadId()) {
            m_Thread.Detach();
        } else {
            m_Thread.Destroy();
        }
    }
    m_File.Close();
    _ReplaceClient(nullptr);
    if (m_pCallBack) {
        m_pCallBack->Release();
        m_pCallBack = nullptr;
    }
}

HRESULT KZDownloadHttp::QueryInterface(const GUID& /*riid*/, void** ppvObject) {
    return QueryAnyIdentifier(this, static_cast<IChannelSink*>(this), ppvObject);
}

uint32_t KZDownloadHttp::AddRef() { return CountAddRef(&m_lRefCount); }

uint32_t KZDownloadHttp::Release() {
    // Only the decrement that reaches 0 destroys, whichever thread runs it.
    const LONG lCount = CountRelease(&m_lRefCount);
    if (lCount == 0) OnLastRelease();
    return (uint32_t)lCount;
}

void KZDownloadHttp::OnLastRelease() {
    // From OnDownloadStatus of a blocking download: the download is still on
    // this thread's stack, and on the worker the destructor would wait for
    // itself. Stop it; RunBlocking ends the object once it has unwound.
    if (m_dwBlockingThread.load() == GetCurrentThreadId()) {
        m_bEndWhenDone = true;
        Stop();
        return;
    }
    delete this;
}

bool KZDownloadHttp::OnReceived(IOBuffer* /*pBuffer*/) { return false; }

int KZDownloadHttp::Stop() {
    _StopClient();
    m_bStop = true;
    return 1;
}

int KZDownloadHttp::SetMaxSpeedDownload(uint32_t dwMaxSpeed) {
    ObjectLock lock(m_Lock);
    m_dwMaxSpeed = dwMaxSpeed;
    return 1;
}

void KZDownloadHttp::SetConnectTimeOut(struct timeval tvTimeOut) {
    ObjectLock lock(m_Lock);
    m_tvConnectTimeOut = tvTimeOut;
}

int KZDownloadHttp::SetReceiveTimeOut(struct timeval tvTimeOut) {
    int32_t nMs = 0;
    if (!TimeOutMilliseconds(tvTimeOut, &nMs)) return 0;
    ObjectLock lock(m_Lock);
    m_nReceiveTimeOutMs = nMs;
    return 1;
}

int KZDownloadHttp::SetSendTimeOut(struct timeval tvTimeOut) {
    int32_t nMs = 0;
    if (!TimeOutMilliseconds(tvTimeOut, &nMs)) return 0;
    ObjectLock lock(m_Lock);
    m_nSendTimeOutMs = nMs;
    return 1;
}

int KZDownloadHttp::SetProxy(const std::u16string& strProxy) {
    if (!IsProxyName(strProxy)) return 0;
    // Allocated outside the lock; memory short: 0, nothing changed.
    std::u16string strCopy;
    if (!NoThrow(false, [&] { return strCopy = strProxy, true; })) return 0;
    ObjectLock lock(m_Lock);
    m_nProxyAccess = URL_PROXY_NAMED;
    m_strProxy.swap(strCopy);
    return 1;
}

void KZDownloadHttp::SetNoProxy() {
    ObjectLock lock(m_Lock);
    m_nProxyAccess = URL_PROXY_NONE;
}

void KZDownloadHttp::SetDefaultProxy() {
    ObjectLock lock(m_Lock);
    m_nProxyAccess = 0;
}

// The exported signature takes both strings by value.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
int KZDownloadHttp::AddRequestHeader(std::u16string strName, std::u16string strValue) {
    if (strName.empty() || strValue.empty()) return 0;
    // Memory short: 0, nothing appended.
    return NoThrow(0, [&] {
        std::u16string strLine = strName + u": " + strValue + u"\r\n";
        ObjectLock lock(m_Lock);
        m_strRequestHeaders += strLine;
        return 1;
    });
}

int KZDownloadHttp::AddRequestHeader(const std::u16string& strHeaders) {
    if (strHeaders.empty()) return 0;
    // Memory short: 0, the text unchanged.
    return NoThrow(0, [&] {
        std::u16string strCopy = strHeaders;  // allocated outside the lock
        ObjectLock lock(m_Lock);
        m_strRequestHeaders.swap(strCopy);
        return 1;
    });
}

KZDownloadHttp::WINHTTP_ASYNC_RESULT KZDownloadHttp::GetErrorCode() {
    ObjectLock lock(m_Lock);
    return m_ErrorCode;
}

void KZDownloadHttp::AllowCloseDelimitedBody(bool bAllow) {
    ObjectLock lock(m_Lock);
    m_bAllowCloseDelimited = bAllow;
}

DownloadProgressInfo64 KZDownloadHttp::GetProgressInfo64() { return m_progress64; }

int KZDownloadHttp::_AddCookies() {
    // Not again when the text ends with it in force: one object reused for
    // many downloads keeps a header text of one size.
    ObjectLock lock(m_Lock);
    AppendHeaderLines(m_strRequestHeaders, UserAgentLine());
    return 1;
}

KZRequestSettings KZDownloadHttp::CopySettings() {
    ObjectLock lock(m_Lock);
    KZRequestSettings settings;
    settings.strHeaders = m_strRequestHeaders;
    settings.tvConnectTimeOut = m_tvConnectTimeOut;
    settings.nReceiveTimeOutMs = m_nReceiveTimeOutMs;
    settings.nSendTimeOutMs = m_nSendTimeOutMs;
    settings.nProxyAccess = m_nProxyAccess;
    settings.strProxy = m_strProxy;
    return settings;
}

void KZDownloadHttp::_ResetDownloadState() {
    m_bStop = false;
    m_strTargetPath.clear();
    m_ullResumeOffset = 0;
    m_bResume = false;
    m_liStartCounter = 0;
    m_ullTotalReceived = 0;
    m_bResumeReported = false;
    m_bJudged = false;
    m_ullLeftToWrite = 0;
    m_ullFileSize = 0;
    m_progress64 = DownloadProgressInfo64();
    m_bConcluded = false;
    m_bFailed = false;
    m_bCallbackThrew = false;
    m_dwStepUnderWay = 0;
    // The setting as the download starts (the setter may run on any thread).
    ObjectLock lock(m_Lock);
    m_bCloseDelimitedAllowed = m_bAllowCloseDelimited;
}

KZDownloadHttp::WINHTTP_ASYNC_RESULT KZDownloadHttp::_SetError(uint32_t dwStep) {
    WINHTTP_ASYNC_RESULT record;
    record.dwError = GetLastError();
    record.dwResult = dwStep;
    ObjectLock lock(m_Lock);
    m_ErrorCode = record;
    return record;
}

void KZDownloadHttp::_FailWrite() {
    // First: the clean-up below must not change the error.
    const WINHTTP_ASYNC_RESULT record = _SetError(STEP_TARGET_FILE);
    m_bFailed = true;
    m_File.Close();
    _StopClient();
    _Report(DOWNLOAD_FAILED, &record, sizeof(record));
}

void KZDownloadHttp::_Report(int32_t nState, const void* pData, uint32_t dwSize) {
    if (!m_pCallBack || m_bCallbackThrew) return;
    if (TellApplication(m_strUrl, [&] {
            m_pCallBack->OnDownloadStatus(nState, m_strUrl.c_str(), pData, dwSize);
        })) {
        return;
    }
    OnCallbackThrew(nState);
}

void KZDownloadHttp::OnCallbackThrew(int32_t nState) {
    // The application's fault, and the end of the download: step 230 (unless
    // it had failed already), the transfer stopped, the file keeping what
    // was written. A progress report was not the download's last: one
    // DOWNLOAD_FAILED still ends it. Then the callback hears nothing more.
    const WINHTTP_ASYNC_RESULT record = {STEP_CALLBACK_THREW, 0};
    if (nState != DOWNLOAD_FAILED) {
        ObjectLock lock(m_Lock);  // GetErrorCode may run on another thread
        m_ErrorCode = record;
    }
    m_bFailed = true;
    m_File.Close();
    _StopClient();
    if (nState == DOWNLOAD_PROGRESS) _Report(DOWNLOAD_FAILED, &record, sizeof(record));
    m_bCallbackThrew = true;
}

// ---- Worker thread ----------------------------------------------------------

int KZDownloadHttp::DownLoadFileEx(const char16_t* pszUrl, KZE_HTTP_VERB eVerb,
                                   const char16_t* pszPath, bool bResume, bool bAddCookies) {
    // The worker reads m_ThreadParams: a second call must not touch them.
    if (m_bThreadStarted) return 0;
    m_ThreadParams.bResume = bResume;
    m_ThreadParams.bAddCookies = bAddCookies;
    m_ThreadParams.eVerb = eVerb;
    // Memory short for the copies: no worker, and the record of the step
    // that would have taken them (the request record, 206).
    if (!NoThrow(false, [&] {
            m_ThreadParams.strPath = pszPath ? pszPath : u"";
            m_ThreadParams.strUrl = pszUrl ? pszUrl : u"";
            return true;
        })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        _SetError(STEP_NO_TRANSPORT_CLIENT);
        return 0;
    }
    // Reset here, on the owner's thread, so that a Stop made right after this
    // call is not undone by the worker.
    _ResetDownloadState();
    // Held until the handle and the flag are stored: the worker may end the
    // object (its last reference released from the callback) only after that.
    const ComRef<KZDownloadHttp> start(this);
    const int nResult = m_Thread.Create(&KZDownloadHttp::ThreadFunction, this);
    if (nResult) m_bThreadStarted = true;
    return nResult;
}

void KZDownloadHttp::ThreadFunction(void* pArgument) {
    static_cast<KZDownloadHttp*>(pArgument)->_WorkThreadFunction();
}

void KZDownloadHttp::_WorkThreadFunction() {
    // On the worker thread. No reference is taken: the destructor run on
    // another thread waits for this function to return, and a last Release
    // made here (from the callback) ends the object at the end of
    // RunBlocking, after which nothing reads it.
    m_dwWorkerThread = GetCurrentThreadId();
    RunBlocking(m_ThreadParams.strUrl.c_str(), m_ThreadParams.eVerb, m_ThreadParams.strPath.c_str(),
                m_ThreadParams.bResume, m_ThreadParams.bAddCookies);
}

// ---- Client slot ------------------------------------------------------------
//
// Stop may run on any thread while the download's thread replaces the client.
// A reader announces itself before loading the pointer; the replacer swaps
// the pointer first and gives the old client back only once no reader that
// may have loaded it is left. Readers hold it for one Stop call.

void KZDownloadHttp::_StopClient() {
    m_nClientReaders.fetch_add(1);
    IHttpClient* pHttpClient = m_pHttpClient.load();
    if (pHttpClient) pHttpClient->Stop();
    m_nClientReaders.fetch_sub(1);
}

void KZDownloadHttp::_ReplaceClient(IHttpClient* pHttpClient) {
    IHttpClient* pOld = m_pHttpClient.exchange(pHttpClient);
    if (!pOld) return;
    while (m_nClientReaders.load() != 0) std::this_thread::yield();
    pOld->Release();
}

// ---- Target file ------------------------------------------------------------

KZDownloadHttp::FileHolder::~FileHolder() { Close(); }

bool KZDownloadHttp::FileHolder::Open(const std::u16string& strPath, bool bAppend) {
    Close();
    // The buffer first: without it nothing is opened, so memory running
    // short never empties the file.
    if (!m_pBuffer) m_pBuffer.reset(new (std::nothrow) char[kBufferSize]);
    if (!m_pBuffer) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    HANDLE hFile = CreateFileW(KzSysText(strPath.c_str()), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               bAppend ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    if (hFile == INVALID_HANDLE_VALUE) return false;
    if (bAppend) {
        LARGE_INTEGER liZero{};
        if (!SetFilePointerEx(hFile, liZero, nullptr, FILE_END)) {
            DWORD dwError = GetLastError();
            CloseHandle(hFile);
            SetLastError(dwError);
            return false;
        }
    }
    m_dwBuffered = 0;
    m_hFile = hFile;
    return true;
}

bool KZDownloadHttp::FileHolder::Write(const char* pData, uint32_t dwLength) {
    if (!m_hFile) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (dwLength == 0) return true;
    if (dwLength > kBufferSize - m_dwBuffered && !_Flush()) return false;
    if (dwLength >= kBufferSize) return _WriteThrough(pData, dwLength);
    std::memcpy(m_pBuffer.get() + m_dwBuffered, pData, dwLength);
    m_dwBuffered += dwLength;
    return m_dwBuffered < kBufferSize || _Flush();
}

bool KZDownloadHttp::FileHolder::Close() {
    if (!m_hFile) return true;
    bool bFlushed = _Flush();
    DWORD dwError = GetLastError();
    CloseHandle(m_hFile);
    m_hFile = nullptr;
    if (!bFlushed) SetLastError(dwError);
    return bFlushed;
}

bool KZDownloadHttp::FileHolder::_WriteThrough(const char* pData, uint32_t dwLength) {
    DWORD dwWritten = 0;
    return WriteFile(m_hFile, pData, dwLength, &dwWritten, nullptr) && dwWritten == dwLength;
}

bool KZDownloadHttp::FileHolder::_Flush() {
    if (m_dwBuffered == 0) return true;
    const uint32_t dwLength = m_dwBuffered;
    m_dwBuffered = 0;  // dropped on failure: nothing is written twice
    return _WriteThrough(m_pBuffer.get(), dwLength);
}

}  // namespace KZ_HTTP
