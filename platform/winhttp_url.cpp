// WinHttpCrackUrl: splits an http or https URL into its components.
#include <cstring>
#include <string_view>

#include "platform/decimal.h"
#include "platform/win_kernel.h"
#include "platform/winhttp.h"
#include "platform/winhttp_text.h"

namespace {

using WideView = std::u16string_view;

bool EqualsAsciiNoCase(WideView text, const char* ascii) {
    size_t n = std::strlen(ascii);
    if (text.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = text[i];
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        if (c != char16_t(ascii[i])) return false;
    }
    return true;
}

// One requested component: with a buffer, the text is copied (the length in
// WCHARs is the buffer's size on entry, the copied length on return); without
// a buffer but with a non-zero length, the pointer is aimed into the URL.
struct Component {
    LPWSTR* ppsz;
    DWORD* pdwLength;
    bool requested() const { return *ppsz != nullptr || *pdwLength != 0; }
};

// Checks that a buffer can take the text; the copy happens once all checks pass.
bool Fits(const Component& c, WideView text) {
    if (!c.requested() || *c.ppsz == nullptr) return true;
    return text.size() < *c.pdwLength;
}

void Store(const Component& c, WideView text) {
    if (!c.requested()) return;
    if (*c.ppsz != nullptr) {
        if (!text.empty()) std::memcpy(*c.ppsz, text.data(), text.size() * sizeof(WCHAR));
        (*c.ppsz)[text.size()] = 0;
    } else {
        // The text is a view into the caller's URL.
        *c.ppsz = text.empty() ? nullptr : const_cast<LPWSTR>(text.data());
    }
    *c.pdwLength = DWORD(text.size());
}

bool Fail(DWORD error) {
    SetLastError(error);
    return false;
}

// The parts of a URL, as views into it, and what they stand for.
struct UrlParts {
    WideView scheme, user, password, host, path, extra;
    INTERNET_SCHEME nScheme = INTERNET_SCHEME_HTTP;
    INTERNET_PORT nPort = 0;
};

// scheme ":" "//": the scheme, with its default port; where the authority
// begins. 0 or the error.
DWORD CrackScheme(WideView url, UrlParts& parts, size_t& authorityStart) {
    const size_t colon = url.find(u':');
    if (colon == WideView::npos || colon == 0) return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    parts.scheme = url.substr(0, colon);
    if (EqualsAsciiNoCase(parts.scheme, "http")) {
        parts.nScheme = INTERNET_SCHEME_HTTP;
        parts.nPort = INTERNET_DEFAULT_HTTP_PORT;
    } else if (EqualsAsciiNoCase(parts.scheme, "https")) {
        parts.nScheme = INTERNET_SCHEME_HTTPS;
        parts.nPort = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    }
    if (url.substr(colon + 1, 2) != u"//") return ERROR_WINHTTP_INVALID_URL;
    authorityStart = colon + 3;
    return 0;
}

// [user [":" password] "@"]: taken off the front of the authority.
void CrackUserInfo(WideView& authority, UrlParts& parts) {
    const size_t at = authority.rfind(u'@');
    if (at == WideView::npos) return;
    const WideView userInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const size_t sep = userInfo.find(u':');
    parts.user = userInfo.substr(0, sep);
    if (sep != WideView::npos) parts.password = userInfo.substr(sep + 1);
}

// A port of 1 to 65535; an empty one keeps the scheme's default.
DWORD CrackPort(WideView text, INTERNET_PORT& nPort) {
    if (text.empty()) return 0;
    uint64_t value = 0;
    if (text.size() > 5 || !kzplatform::ParseDecimal(text, 65535, value) || value == 0)
        return ERROR_WINHTTP_INVALID_URL;
    nPort = INTERNET_PORT(value);
    return 0;
}

// host [":" port], the host a name, an address or a bracketed IPv6 address.
DWORD CrackHostAndPort(WideView authority, UrlParts& parts) {
    WideView host = authority;
    size_t portColon = WideView::npos;
    if (!authority.empty() && authority.front() == u'[') {
        const size_t close = authority.find(u']');
        if (close == WideView::npos) return ERROR_WINHTTP_INVALID_URL;
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != u':') return ERROR_WINHTTP_INVALID_URL;
            portColon = close + 1;
        }
    } else {
        // Only a bracketed (IPv6) host holds a colon: the first one starts
        // the port, so "h:1:80" is a bad port, not the host "h:1".
        portColon = authority.find(u':');
        if (portColon != WideView::npos) host = authority.substr(0, portColon);
    }
    if (host.empty()) return ERROR_WINHTTP_INVALID_URL;
    parts.host = host;
    return portColon == WideView::npos ? 0
                                       : CrackPort(authority.substr(portColon + 1), parts.nPort);
}

// [path] ["?" query] ["#" fragment]: without a request for the extra
// information, the path keeps it.
void CrackPath(WideView rest, bool bExtraRequested, UrlParts& parts) {
    parts.path = rest;
    if (!bExtraRequested) return;
    const size_t q = rest.find_first_of(u"?#");
    parts.path = rest.substr(0, q);
    if (q != WideView::npos) parts.extra = rest.substr(q);
}

// Fills the components asked for: every buffer is checked before any is
// written, and each one too small gets the length it needs.
DWORD StoreParts(URL_COMPONENTS& uc, const UrlParts& parts) {
    const struct {
        Component c;
        WideView text;
    } fields[] = {{{&uc.lpszScheme, &uc.dwSchemeLength}, parts.scheme},
                  {{&uc.lpszHostName, &uc.dwHostNameLength}, parts.host},
                  {{&uc.lpszUserName, &uc.dwUserNameLength}, parts.user},
                  {{&uc.lpszPassword, &uc.dwPasswordLength}, parts.password},
                  {{&uc.lpszUrlPath, &uc.dwUrlPathLength}, parts.path},
                  {{&uc.lpszExtraInfo, &uc.dwExtraInfoLength}, parts.extra}};
    bool fits = true;
    for (const auto& f : fields) {
        if (!Fits(f.c, f.text)) {
            *f.c.pdwLength = DWORD(f.text.size() + 1);
            fits = false;
        }
    }
    if (!fits) return ERROR_INSUFFICIENT_BUFFER;
    for (const auto& f : fields) Store(f.c, f.text);
    uc.nScheme = parts.nScheme;
    uc.nPort = parts.nPort;
    return 0;
}

// scheme ":" "//" authority [path] ["?" query] ["#" fragment]
DWORD CrackUrl(WideView url, URL_COMPONENTS& uc) {
    UrlParts parts;
    size_t authorityStart = 0;
    DWORD error = CrackScheme(url, parts, authorityStart);
    if (error) return error;
    size_t authorityEnd = url.find_first_of(u"/?#", authorityStart);
    if (authorityEnd == WideView::npos) authorityEnd = url.size();
    WideView authority = url.substr(authorityStart, authorityEnd - authorityStart);
    CrackUserInfo(authority, parts);
    error = CrackHostAndPort(authority, parts);
    if (error) return error;
    const Component extra{&uc.lpszExtraInfo, &uc.dwExtraInfoLength};
    CrackPath(url.substr(authorityEnd), extra.requested(), parts);
    return StoreParts(uc, parts);
}

}  // namespace

BOOL WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags,
                     URL_COMPONENTS* lpUrlComponents) {
    // The layer cracks as given: no decoding, escaping or rejection flags.
    if (pwszUrl == nullptr || lpUrlComponents == nullptr ||
        lpUrlComponents->dwStructSize != sizeof(URL_COMPONENTS) || dwFlags != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    const WideView url(pwszUrl, dwUrlLength ? dwUrlLength : kzwinhttp::WideLength(pwszUrl));
    const DWORD error = CrackUrl(url, *lpUrlComponents);
    if (error) return Fail(error);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
