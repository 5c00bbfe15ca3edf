// KZSmartHttp::DownLoadFile: one blocking request whose body streams into a
// temporary file beside the target, which then replaces the target. Runs
// entirely on the caller's thread (the streamed exchange calls its sink
// there).
//
// The body never sits in memory as a whole: the transport hands it over in
// pieces, inflated already when it came gzip or deflate coded (the decoded
// stream, URL_OPTION_STREAM_DECODED), and each piece is written at once. So
// a download takes the same memory whatever its size. The target itself is
// touched only once the whole body is in the temporary file; every failure
// before that removes the temporary file and leaves the target as it was.
// A target that is not a plain file is handled apart: a device is written
// straight through (there is nothing to replace), a symbolic link gets the
// body copied through it at the end, so the file it names is replaced in
// content and the link stays.
#include <kzhttp/smart_http.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include <kzhttp/ref_counted.h>

#include "client/object_lock.h"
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

constexpr const char* kDownLoadFileName = "KZ_HTTP::KZSmartHttp::DownLoadFile";
constexpr const char* kEngineName = "KZ_HTTP::KZSmartHttp::SendHTTPRequest";
constexpr uint32_t kCopyBlock = 64 * 1024;
constexpr int kTempNameAttempts = 16;

HANDLE CreateForWriting(const std::u16string& strPath, DWORD dwDisposition) {
    return CreateFileW(KzSysText(strPath.c_str()), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, dwDisposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// "<target>.~kz<8 hex digits>.tmp": beside the target, so that it lands on
// the same file system and can replace the target by a rename.
std::u16string TempNameBeside(const std::u16string& strTarget) {
    static std::atomic<uint32_t> s_nNext{0};
    LARGE_INTEGER liNow{};
    QueryPerformanceCounter(&liNow);
    const uint32_t nValue = (s_nNext.fetch_add(1) * 2654435761u) ^
                            ((uint32_t)GetCurrentThreadId() << 16) ^ (uint32_t)liNow.QuadPart;
    char szHex[9];
    std::snprintf(szHex, sizeof(szHex), "%08x", nValue);
    return strTarget + u".~kz" + std::u16string(szHex, szHex + 8) + u".tmp";
}

// Copies a file's bytes through an open handle, block by block.
bool CopyInto(const std::u16string& strFrom, HANDLE hTo, DWORD& dwError) {
    HANDLE hFrom = CreateFileW(KzSysText(strFrom.c_str()), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFrom == INVALID_HANDLE_VALUE) {
        dwError = GetLastError();
        return false;
    }
    std::unique_ptr<char[]> pBlock(new (std::nothrow) char[kCopyBlock]);
    bool bCopied = pBlock != nullptr;
    dwError = bCopied ? 0 : ERROR_NOT_ENOUGH_MEMORY;
    while (bCopied) {
        DWORD dwRead = 0;
        DWORD dwWritten = 0;
        // NOLINTNEXTLINE(bugprone-branch-clone): a failed read and a failed write end it alike
        if (!ReadFile(hFrom, pBlock.get(), kCopyBlock, &dwRead, nullptr)) {
            dwError = GetLastError();
            bCopied = false;
        } else if (dwRead == 0) {
            break;
        } else if (!WriteFile(hTo, pBlock.get(), dwRead, &dwWritten, nullptr)) {
            dwError = GetLastError();
            bCopied = false;
        }
    }
    CloseHandle(hFrom);
    return bCopied;
}

}  // namespace

// Receives the decoded stream of one DownLoadFile on the caller's thread:
// the head (status policy), the pieces (the file opened with the first, then
// written), the end or a failure. Returning false from OnEvent stops the
// exchange.
class KZSmartHttp::FileSink final : public KZRefCounted<IChannelSink> {
public:
    FileSink(KZSmartHttp* pOwner, bool bAllowOkStatusOnly, std::u16string strTarget)
        : m_pOwner(pOwner),
          m_bAllowOkStatusOnly(bAllowOkStatusOnly),
          m_strTarget(std::move(strTarget)) {}

    bool OnReceived(IOBuffer* /*pBuffer*/) override { return false; }
    bool OnEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) override;
    bool HandleEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer);

    // After the exchange, on the caller's thread: the target put in place
    // and the records stored. 1 when the target holds the whole body.
    int Conclude();

protected:
    ~FileSink() override { Discard(); }

private:
    bool OnHead(IOBuffer* pBuffer);
    bool OnPiece(const ReadCompleteInfo& info);
    void OnError(IOBuffer* pBuffer);
    // Opens where the body goes: the device itself, or a new temporary file.
    bool OpenOutput();
    // The temporary file into the target's place.
    bool PlaceTarget();
    // Closes the output; removes the temporary file.
    void Discard();
    // A failure of this download's own: recorded at once, the exchange stopped.
    bool FailFile(const char* pszWhat, DWORD dwError, bool bShowDirectory);
    // dwError: the step's last error (the transport's code by default).
    void FailRequest(uint32_t dwStep, uint32_t dwStage, uint32_t dwCode);
    void FailRequest(uint32_t dwStep, uint32_t dwStage, uint32_t dwCode, uint32_t dwError);

    KZSmartHttp* m_pOwner;  // outlives the exchange (DownLoadFile is on the stack)
    const bool m_bAllowOkStatusOnly;
    const std::u16string m_strTarget;
    std::u16string m_strTemp;  // empty: no temporary file (a device, or none yet)
    HANDLE m_hOutput = INVALID_HANDLE_VALUE;
    bool m_bThroughLink = false;  // copy into the target at the end
    int m_nCreateDir = 0;         // SHCreateDirectory's result, for the messages
    bool m_bHead = false;
    bool m_bEnded = false;
    bool m_bFailed = false;  // recorded already
    int32_t m_nStatus = 0;
    uint64_t m_qwWritten = 0;
    std::u16string m_strCookie;
    std::u16string m_strUserAgent;
};

bool KZSmartHttp::FileSink::OnEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) {
    // The transport's callback, and so a boundary: memory running short
    // while the answer is handled means it cannot be stored (203, 8).
    return NoThrow(
        false, [&] { return HandleEvent(eEvent, pBuffer); },
        [&] {
            if (!m_bFailed) FailFile("out of memory", ERROR_NOT_ENOUGH_MEMORY, false);
        });
}

bool KZSmartHttp::FileSink::HandleEvent(CHANNEL_EVENT eEvent, IOBuffer* pBuffer) {
    if (m_bFailed) return false;
    switch (eEvent) {
        case CHANNEL_EVENT_HEAD: return OnHead(pBuffer);
        case CHANNEL_EVENT_DATA: {
            ReadCompleteInfo info;
            if (!pBuffer || pBuffer->GetSize() < sizeof(info)) return false;
            std::memcpy(&info, pBuffer->GetData(), sizeof(info));  // may be unaligned
            return OnPiece(info);
        }
        case CHANNEL_EVENT_ERROR: OnError(pBuffer); return true;
        default:
            // Stopped: only after this sink refused something, which is recorded.
            return true;
    }
}

bool KZSmartHttp::FileSink::OnHead(IOBuffer* pBuffer) {
    ComRef<IHttpSerialization> head;  // over the transport's buffer, for this call
    if (ISerializationFactory* pFactory = SmartHttpSerializationFactory())
        head = ComRef<IHttpSerialization>::Adopt(pFactory->CreateSerialization(pBuffer));
    IHttpSerialization* pHead = head.Get();
    if (!pHead) {
        FailRequest(STEP_NO_SERIALIZER, 0, 0, GetLastError());  // the factory says why
        return false;
    }
    m_bHead = true;
    m_pOwner->RecordStatus(pHead);
    m_nStatus = pHead->GetResponseResult();
    if (!pHead->GetResponseHeader(HTTP_HEADER_SET_COOKIE, m_strCookie)) m_strCookie.clear();
    if (!pHead->GetResponseHeader(HTTP_HEADER_USER_AGENT, m_strUserAgent)) m_strUserAgent.clear();
    head.Reset();

    if (m_bAllowOkStatusOnly && m_nStatus != 200) {
        FailRequest(STEP_STATUS_NOT_OK, 0, 0);
        return false;
    }
    return true;
}

bool KZSmartHttp::FileSink::OnPiece(const ReadCompleteInfo& info) {
    if (info.dwDataLength == 0) {
        m_bEnded = true;
        return true;
    }
    // Opened with the first bytes: a response without any (refused as
    // empty) touches no file or directory.
    if (m_hOutput == INVALID_HANDLE_VALUE && !OpenOutput()) return false;
    DWORD dwWritten = 0;
    if (!WriteFile(m_hOutput, info.strData, info.dwDataLength, &dwWritten, nullptr)) {
        return FailFile("write file error", GetLastError(), false);
    }
    m_qwWritten += info.dwDataLength;
    return true;
}

void KZSmartHttp::FileSink::OnError(IOBuffer* pBuffer) {
    uint32_t dwStage = 0;
    uint32_t dwCode = 0;
    if (pBuffer && pBuffer->GetSize() >= 8) {
        const unsigned char* p = static_cast<const unsigned char*>(pBuffer->GetData());
        dwStage = p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24);
        dwCode = p[4] | (p[5] << 8) | (p[6] << 16) | ((uint32_t)p[7] << 24);
    }
    // Before the head there is no response; after it, the body is broken.
    FailRequest(m_bHead ? STEP_EXTRACT_BODY : STEP_NO_RESPONSE, dwStage, dwCode);
}

bool KZSmartHttp::FileSink::OpenOutput() {
    // As before the body streamed: the directory first, its result kept for
    // the message of a failed open.
    const std::u16string strDir = m_pOwner->_GetFileDirFromPath(m_strTarget.c_str());
    m_nCreateDir = SHCreateDirectory(nullptr, KzSysText(ShellDirectoryPath(strDir).c_str()));
    // Memory short, the directory's or the target's state is not known.
    if (m_nCreateDir == (int)ERROR_NOT_ENOUGH_MEMORY) {
        return FailFile("open file error", ERROR_NOT_ENOUGH_MEMORY, true);
    }
    const DWORD dwAttributes = GetFileAttributesW(KzSysText(m_strTarget.c_str()));
    if (dwAttributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_NOT_ENOUGH_MEMORY) {
        return FailFile("open file error", ERROR_NOT_ENOUGH_MEMORY, true);
    }
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return FailFile("open file error", ERROR_ACCESS_DENIED, true);
    }
    if (dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DEVICE) &&
        !(dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        m_hOutput = CreateForWriting(m_strTarget, OPEN_EXISTING);
        if (m_hOutput == INVALID_HANDLE_VALUE)
            return FailFile("open file error", GetLastError(), true);
        return true;
    }
    m_bThroughLink = dwAttributes != INVALID_FILE_ATTRIBUTES &&
                     (dwAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    DWORD dwError = 0;
    for (int nAttempt = 0; nAttempt < kTempNameAttempts; ++nAttempt) {
        std::u16string strTemp = TempNameBeside(m_strTarget);
        m_hOutput = CreateForWriting(strTemp, CREATE_NEW);
        if (m_hOutput != INVALID_HANDLE_VALUE) {
            m_strTemp.swap(strTemp);
            return true;
        }
        dwError = GetLastError();
        if (dwError != ERROR_FILE_EXISTS && dwError != ERROR_ALREADY_EXISTS) break;
    }
    return FailFile("open file error", dwError, true);
}

bool KZSmartHttp::FileSink::PlaceTarget() {
    const HANDLE hOutput = m_hOutput;
    m_hOutput = INVALID_HANDLE_VALUE;
    if (!CloseHandle(hOutput)) return FailFile("close file error", GetLastError(), false);
    if (m_strTemp.empty()) return true;  // a device: written already

    if (m_bThroughLink) {
        HANDLE hTarget = CreateForWriting(m_strTarget, CREATE_ALWAYS);
        if (hTarget == INVALID_HANDLE_VALUE)
            return FailFile("open file error", GetLastError(), true);
        DWORD dwError = 0;
        const bool bCopied = CopyInto(m_strTemp, hTarget, dwError);
        if (!CloseHandle(hTarget) && bCopied) dwError = GetLastError();
        if (!bCopied || dwError != 0) return FailFile("write file error", dwError, false);
        return true;
    }
    if (!MoveFileExW(KzSysText(m_strTemp.c_str()), KzSysText(m_strTarget.c_str()),
                     MOVEFILE_REPLACE_EXISTING)) {
        return FailFile("replace file error", GetLastError(), false);
    }
    m_strTemp.clear();  // it is the target now
    return true;
}

void KZSmartHttp::FileSink::Discard() {
    const DWORD dwError = GetLastError();  // the records are taken; keep the value seen
    if (m_hOutput != INVALID_HANDLE_VALUE) {
        CloseHandle(m_hOutput);
        m_hOutput = INVALID_HANDLE_VALUE;
    }
    if (!m_strTemp.empty()) {
        DeleteFileW(KzSysText(m_strTemp.c_str()));
        m_strTemp.clear();
    }
    SetLastError(dwError);
}

bool KZSmartHttp::FileSink::FailFile(const char* pszWhat, DWORD dwError, bool bShowDirectory) {
    m_bFailed = true;
    m_pOwner->RecordFailureCodes(STEP_TARGET_FILE, dwError, 0, 0);
    // The transport's record stays as the last failure left it. The file
    // goes first: the line below may find no memory for its text.
    Discard();
    NoThrow(0, [&] {
        std::string strMessage = std::string(pszWhat) + ", file= " + ToUtf8(m_strTarget) +
                                 (bShowDirectory ? ",CreateDirectory func return= " +
                                                       std::to_string(m_nCreateDir)
                                                 : ",error= " + std::to_string(dwError));
        LogPrintf(LOG_LEVEL_ERROR, "%s at line %d in %s\n", strMessage.c_str(), __LINE__,
                  kDownLoadFileName);
        return 0;
    });
    SetLastError(dwError);
    return false;
}

void KZSmartHttp::FileSink::FailRequest(uint32_t dwStep, uint32_t dwStage, uint32_t dwCode) {
    // The last error of a failed exchange is the transport's code.
    FailRequest(dwStep, dwStage, dwCode, dwCode);
}

void KZSmartHttp::FileSink::FailRequest(uint32_t dwStep, uint32_t dwStage, uint32_t dwCode,
                                        uint32_t dwError) {
    m_bFailed = true;
    m_pOwner->RecordFailureCodes(dwStep, dwError, dwStage, dwCode);
    switch (dwStep) {
        case STEP_NO_RESPONSE:
            LogPrintf(LOG_LEVEL_ERROR, "Request failed at line %d in %s\n", __LINE__, kEngineName);
            break;
        case STEP_STATUS_NOT_OK:
            LogPrintf(LOG_LEVEL_ERROR, "GetResponseResult != 200,ret=%d, at line %d in %s\n",
                      (int)m_nStatus, __LINE__, kEngineName);
            break;
        case STEP_EXTRACT_BODY:
            LogPrintf(LOG_LEVEL_ERROR, "GetResponseBody size=%d at line %d in %s\n",
                      (int)(m_qwWritten > 0x7FFFFFFF ? 0x7FFFFFFF : m_qwWritten), __LINE__,
                      kEngineName);
            break;
        default:
            LogPrintf(LOG_LEVEL_ERROR, "NULL == pHttpDeserialization, at line %d in %s\n", __LINE__,
                      kEngineName);
            break;
    }
    Discard();
}

int KZSmartHttp::FileSink::Conclude() {
    if (m_bFailed) return 0;
    // A response without any body bytes is refused as before, as is an
    // exchange that ended without its end marker.
    if (!m_bHead) {
        FailRequest(STEP_NO_RESPONSE, 0, 0);
        return 0;
    }
    if (!m_bEnded || m_qwWritten == 0) {
        FailRequest(STEP_EXTRACT_BODY, 0, 0);
        return 0;
    }
    if (!PlaceTarget()) return 0;
    Discard();
    {
        ObjectLock lock(m_pOwner->m_Lock);
        m_pOwner->m_strResponseCookie.swap(m_strCookie);
        m_pOwner->m_strResponseUserAgent.swap(m_strUserAgent);
    }
    return 1;
}

std::u16string KZSmartHttp::_GetFileDirFromPath(const char16_t* pszFilePath) {
    std::u16string strPath(pszFilePath);
    if (strPath.empty()) return strPath;
    char16_t cLast = strPath.back();
    // '/' separates as '\' does on this platform.
    if (cLast == u'\\' || cLast == u'/' || cLast == u':') return strPath;
    const char16_t* pszName = KzLibText(PathFindFileNameW(KzSysText(strPath.c_str())));
    return strPath.substr(0, (size_t)(pszName - strPath.c_str()));
}

int KZSmartHttp::DownLoadFile(const char16_t* pszUrl, KZE_HTTP_VERB eVerb,
                              const char16_t* pszFilePath) {
    KZ_FUNCTION("KZ_HTTP::KZSmartHttp::DownLoadFile");
    // The creator's reference, given back on every way out; the client takes its own.
    ComRef<FileSink> sink;
    return GuardedForm([&](uint32_t& dwStep) {
        const RequestSettings settings = BeginRequest(0, 0, true);
        dwStep = STEP_NO_TRANSPORT_CLIENT;
        URL url = RequestRecord(pszUrl);
        url.mapOptions[URL_OPTION_STREAM_DECODED] = 1;
        dwStep = STEP_NO_REQUEST_BUFFER;
        sink = ComRef<FileSink>::Adopt(
            new FileSink(this, settings.bAllowOkStatusOnly, std::u16string(pszFilePath)));
        int nResult = 0;
        HeaderMap mapNone;
        if (SendHTTPRequest(settings, url, eVerb, std::string(), mapNone, nullptr, false, nullptr,
                            HTTP_ENCODING_RAW, nullptr, sink.Get())) {
            nResult = sink->Conclude();
        }
        dwStep = 0;  // recorded by the engine or the sink
        // A file failure has logged its own line; the request's failures get this one.
        if (!nResult && GetErrorCode().dwResult != STEP_TARGET_FILE) {
            LogPrintf(LOG_LEVEL_ERROR, "DownLoadFile error, url = \"%s\" at line %d in %s\n",
                      UrlForLog(url.strHost).c_str(), __LINE__, kzFunctionName_);
        }
        sink.Reset();
        return nResult;
    });
}

}  // namespace KZ_HTTP
