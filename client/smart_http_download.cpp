// KZSmartHttp::DownLoadFile: one blocking request, then the whole body into
// a file. Runs entirely on the caller's thread.
//
// The file is touched only after the request has succeeded. A write or close
// that fails makes the download fail (step 203) and removes the target when
// it is a regular file, so that no truncated body is left behind looking
// like a finished download. Devices (for instance a full disk stand-in such
// as /dev/full) are never removed.
#include <kzhttp/smart_http.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "client/smart_http_internal.h"
#include "foundation/log_idiom.h"
#include "platform/wide_text.h"
#include "platform/win_files.h"
#include "platform/win_kernel.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

// As the platform layer sees a wide path: UTF-8 with '\' as '/'.
bool IsRegularFile(const std::u16string& strPath) {
    std::string strUtf8 = ToUtf8(strPath);
    for (char& c : strUtf8) {
        if (c == '\\') c = '/';
    }
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::symlink_status(strUtf8, ec));
}

}  // namespace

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
    URL url;
    url.strScheme = "http";
    url.strHost = ToUtf8(std::u16string(pszUrl));

    const RequestSettings settings = _BeginRequest(0, 0, true);
    HeaderMap mapNone;
    std::string strBody;
    if (!SendHTTPRequest(settings, url, eVerb, std::string(), mapNone, nullptr, false, nullptr,
                         HTTP_ENCODING_RAW, &strBody)) {
        LogPrintf(LOG_LEVEL_ERROR, "DownLoadFile error, url = \"%s\" at line %d in %s\n",
                  UrlForLog(url.strHost).c_str(), __LINE__, kzFunctionName_);
        return 0;
    }

    const std::u16string strFilePath(pszFilePath);
    const std::u16string strDir = _GetFileDirFromPath(pszFilePath);
    // Non-zero when the directory exists already; only shown if the open fails.
    int nCreateDir = SHCreateDirectory(nullptr, KzSysText(strDir.c_str()));

    HANDLE hFile = CreateFileW(KzSysText(strFilePath.c_str()), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        _RecordFailure(203, nullptr);
        std::string strMessage = "open file error, file= " + ToUtf8(strFilePath) +
                                 ",CreateDirectory func return= " + std::to_string(nCreateDir);
        LogPrintf(LOG_LEVEL_ERROR, "%s at line %d in %s\n", strMessage.c_str(), __LINE__,
                  kzFunctionName_);
        return 0;
    }

    DWORD dwWritten = 0;
    BOOL bWritten = WriteFile(hFile, strBody.data(), (DWORD)strBody.size(), &dwWritten, nullptr);
    DWORD dwWriteError = bWritten ? 0 : GetLastError();
    BOOL bClosed = CloseHandle(hFile);
    if (bWritten && bClosed) return 1;

    if (!bWritten) SetLastError(dwWriteError);
    const DWORD dwError = GetLastError();
    _RecordFailure(203, nullptr);
    std::string strMessage =
        std::string(bWritten ? "close file error, file= " : "write file error, file= ") +
        ToUtf8(strFilePath) + ",error= " + std::to_string(dwError);
    LogPrintf(LOG_LEVEL_ERROR, "%s at line %d in %s\n", strMessage.c_str(), __LINE__,
              kzFunctionName_);
    if (IsRegularFile(strFilePath)) DeleteFileW(KzSysText(strFilePath.c_str()));
    return 0;
}

}  // namespace KZ_HTTP
