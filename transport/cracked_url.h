// CrackedUrl: a transport client's split form of its target URL.
#pragma once

#include <string>

#include "platform/win_types.h"

namespace KZ_HTTP {

class CrackedUrl {
public:
    // Splits a NUL-terminated wide URL with WinHttpCrackUrl; user information
    // is dropped. On failure (logged) the members keep their values.
    bool crack(const char16_t* pszUrl);

    int32_t m_nScheme = 0;  // 1 http, 2 https; 0 before the first crack
    std::u16string m_strHost;
    uint32_t m_nPort = 0;           // the URL's port or the scheme's default
    std::u16string m_strPath;       // starts with "/" when present
    std::u16string m_strExtraInfo;  // "?query#fragment"
};

}  // namespace KZ_HTTP
