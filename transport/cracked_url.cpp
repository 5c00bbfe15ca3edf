#include "transport/cracked_url.h"

#include <cstdint>
#include <memory>
#include <new>

#include "foundation/log_idiom.h"
#include "platform/wide_text.h"
#include "platform/winhttp.h"

namespace KZ_HTTP {

bool CrackedUrl::crack(const char16_t* pszUrl) {
    KZ_FUNCTION("KZ_HTTP::CrackedUrl::crack");
    bool bResult = false;
    DWORD dwLength = 0;
    URL_COMPONENTS uc = {};
    std::unique_ptr<char16_t[]> pParts;  // host, path and extra information, in turn
    char16_t* pHost = nullptr;
    char16_t* pPath = nullptr;
    char16_t* pExtra = nullptr;

    while (pszUrl && pszUrl[dwLength] != u'\0') ++dwLength;

    // Every component is shorter than the whole URL, so dwLength units always
    // leave room for its terminator; the extra unit keeps an empty URL valid.
    // Zeroed, so a component the call leaves alone reads as empty. Memory
    // short is not a URL that does not crack: std::bad_alloc goes to the
    // caller's boundary (the factory's, or the exchange's), as the strings
    // below would. One block holds the three; its count is summed in 64
    // bits, and one that size_t cannot hold is memory short too.
    const uint64_t qwParts = 3 * (uint64_t{dwLength} + 1);
    if (qwParts > SIZE_MAX / sizeof(char16_t)) throw std::bad_alloc();
    pParts = std::make_unique<char16_t[]>(static_cast<size_t>(qwParts));
    pHost = pParts.get();
    pPath = pHost + dwLength + 1;
    pExtra = pPath + dwLength + 1;

    // Scheme text, user name and password are not asked for: user
    // information in the URL is dropped.
    uc.dwStructSize = sizeof(URL_COMPONENTS);
    uc.lpszHostName = KzSysText(pHost);
    uc.dwHostNameLength = dwLength;
    uc.lpszUrlPath = KzSysText(pPath);
    uc.dwUrlPathLength = dwLength;
    uc.lpszExtraInfo = KzSysText(pExtra);
    uc.dwExtraInfoLength = dwLength;

    if (!pszUrl || !WinHttpCrackUrl(KzSysText(pszUrl), dwLength, 0, &uc)) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        goto Exit0;
    }

    m_nScheme = uc.nScheme;
    m_strHost = pHost;
    m_nPort = uc.nPort;
    m_strPath = pPath;
    m_strExtraInfo = pExtra;
    bResult = true;
Exit0:
    return bResult;
}

}  // namespace KZ_HTTP
