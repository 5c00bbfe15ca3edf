// WinHttpCrackUrl: splits an http or https URL into its components.
#include <cstring>
#include <string_view>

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

}  // namespace

BOOL WinHttpCrackUrl(LPCWSTR pwszUrl, DWORD dwUrlLength, DWORD dwFlags,
                     URL_COMPONENTS* lpUrlComponents) {
    // The layer cracks as given: no decoding, escaping or rejection flags.
    if (pwszUrl == nullptr || lpUrlComponents == nullptr ||
        lpUrlComponents->dwStructSize != sizeof(URL_COMPONENTS) || dwFlags != 0)
        return Fail(ERROR_INVALID_PARAMETER);
    URL_COMPONENTS& uc = *lpUrlComponents;
    const WideView url(pwszUrl, dwUrlLength ? dwUrlLength : kzwinhttp::WideLength(pwszUrl));

    // scheme ":" "//" authority [path] ["?" query] ["#" fragment]
    const size_t colon = url.find(u':');
    if (colon == WideView::npos || colon == 0) return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    const WideView scheme = url.substr(0, colon);
    INTERNET_SCHEME nScheme;
    INTERNET_PORT nDefaultPort;
    if (EqualsAsciiNoCase(scheme, "http")) {
        nScheme = INTERNET_SCHEME_HTTP;
        nDefaultPort = INTERNET_DEFAULT_HTTP_PORT;
    } else if (EqualsAsciiNoCase(scheme, "https")) {
        nScheme = INTERNET_SCHEME_HTTPS;
        nDefaultPort = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    if (url.substr(colon + 1, 2) != u"//") return Fail(ERROR_WINHTTP_INVALID_URL);

    const size_t authorityStart = colon + 3;
    size_t authorityEnd = url.find_first_of(u"/?#", authorityStart);
    if (authorityEnd == WideView::npos) authorityEnd = url.size();
    WideView authority = url.substr(authorityStart, authorityEnd - authorityStart);

    WideView user, password;
    const size_t at = authority.rfind(u'@');
    if (at != WideView::npos) {
        WideView userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const size_t sep = userInfo.find(u':');
        user = userInfo.substr(0, sep);
        if (sep != WideView::npos) password = userInfo.substr(sep + 1);
    }

    WideView host = authority;
    WideView portText;
    size_t portColon = WideView::npos;
    if (!authority.empty() && authority.front() == u'[') {
        const size_t close = authority.find(u']');
        if (close == WideView::npos) return Fail(ERROR_WINHTTP_INVALID_URL);
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != u':') return Fail(ERROR_WINHTTP_INVALID_URL);
            portColon = close + 1;
        }
    } else {
        // Only a bracketed (IPv6) host holds a colon: the first one starts
        // the port, so "h:1:80" is a bad port, not the host "h:1".
        portColon = authority.find(u':');
        if (portColon != WideView::npos) host = authority.substr(0, portColon);
    }
    if (portColon != WideView::npos) portText = authority.substr(portColon + 1);
    if (host.empty()) return Fail(ERROR_WINHTTP_INVALID_URL);

    INTERNET_PORT nPort = nDefaultPort;
    if (!portText.empty()) {
        uint32_t value = 0;
        if (portText.size() > 5) return Fail(ERROR_WINHTTP_INVALID_URL);
        for (char16_t c : portText) {
            if (c < u'0' || c > u'9') return Fail(ERROR_WINHTTP_INVALID_URL);
            value = value * 10 + uint32_t(c - u'0');
        }
        if (value == 0 || value > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
        nPort = INTERNET_PORT(value);
    }

    const Component cScheme{&uc.lpszScheme, &uc.dwSchemeLength};
    const Component cHost{&uc.lpszHostName, &uc.dwHostNameLength};
    const Component cUser{&uc.lpszUserName, &uc.dwUserNameLength};
    const Component cPassword{&uc.lpszPassword, &uc.dwPasswordLength};
    const Component cPath{&uc.lpszUrlPath, &uc.dwUrlPathLength};
    const Component cExtra{&uc.lpszExtraInfo, &uc.dwExtraInfoLength};

    // Without a request for the extra information, the path keeps it.
    WideView rest = url.substr(authorityEnd);
    WideView path = rest, extra;
    if (cExtra.requested()) {
        const size_t q = rest.find_first_of(u"?#");
        path = rest.substr(0, q);
        if (q != WideView::npos) extra = rest.substr(q);
    }

    const struct {
        const Component* c;
        WideView text;
    } parts[] = {{&cScheme, scheme}, {&cHost, host},     {&cUser, user},
                 {&cPassword, password}, {&cPath, path}, {&cExtra, extra}};
    bool fits = true;
    for (const auto& p : parts) {
        if (!Fits(*p.c, p.text)) {
            *p.c->pdwLength = DWORD(p.text.size() + 1);
            fits = false;
        }
    }
    if (!fits) return Fail(ERROR_INSUFFICIENT_BUFFER);
    for (const auto& p : parts) Store(*p.c, p.text);
    uc.nScheme = nScheme;
    uc.nPort = nPort;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
