#include "foundation/log_redact.h"

#include <cctype>

namespace KZ_HTTP {

namespace {

const char kMask[] = "***";

bool EqualsNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
    }
    return i == a.size() && b[i] == '\0';
}

bool IsSecretHeader(const std::string& strName) {
    return EqualsNoCase(strName, "authorization") || EqualsNoCase(strName, "proxy-authorization") ||
           EqualsNoCase(strName, "cookie");
}

}  // namespace

std::string MaskUrlCredentials(const std::string& strUrl) {
    size_t nStart = strUrl.find("://");
    nStart = (nStart == std::string::npos) ? 0 : nStart + 3;
    // The authority ends at the first '/', '?' or '#' after the scheme.
    size_t nEnd = strUrl.find_first_of("/?#", nStart);
    if (nEnd == std::string::npos) nEnd = strUrl.size();
    size_t nAt = strUrl.rfind('@', nEnd == 0 ? 0 : nEnd - 1);
    if (nAt == std::string::npos || nAt < nStart || nAt >= nEnd) return strUrl;
    size_t nColon = strUrl.find(':', nStart);
    if (nColon == std::string::npos || nColon > nAt) return strUrl;  // no password
    return strUrl.substr(0, nColon + 1) + kMask + strUrl.substr(nAt);
}

std::string MaskHeaderSecrets(const std::string& strHeaders) {
    std::string strOut;
    strOut.reserve(strHeaders.size());
    size_t nPos = 0;
    while (nPos < strHeaders.size()) {
        size_t nEol = strHeaders.find("\r\n", nPos);
        size_t nLineEnd = (nEol == std::string::npos) ? strHeaders.size() : nEol;
        std::string strLine = strHeaders.substr(nPos, nLineEnd - nPos);
        size_t nColon = strLine.find(':');
        if (nColon != std::string::npos) {
            std::string strName = strLine.substr(0, nColon);
            // Header names carry no blanks; trim any the caller left around it.
            size_t b = strName.find_first_not_of(" \t");
            size_t e = strName.find_last_not_of(" \t");
            std::string strTrimmed = (b == std::string::npos) ? "" : strName.substr(b, e - b + 1);
            if (IsSecretHeader(strTrimmed)) strLine = strName + ": " + kMask;
        }
        strOut += strLine;
        if (nEol == std::string::npos) break;
        strOut += "\r\n";
        nPos = nEol + 2;
    }
    return strOut;
}

}  // namespace KZ_HTTP
