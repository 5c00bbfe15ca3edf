// URL cracking: the platform's WinHttpCrackUrl, the transport's CrackedUrl
// over it, and a client's re-targeting at a request URI.
//
// - A cracked URL is its parts put together again: scheme "://" [user info
//   "@"] host [":" port] path extra, with the port's value (or the scheme's
//   default), a path without "?" or "#", extra information starting with one.
// - Every way of asking gives the same parts: buffers, pointers into the URL,
//   no extra information asked for (the path keeps it), a buffer one unit
//   short (refused with the size needed).
// - CrackedUrl keeps what it had on failure; re-targeting keeps scheme,
//   host and port, whatever the URI.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/win_kernel.h"
#include "platform/winhttp.h"
#include "serialization/text_convert.h"
#include "tests/fuzz/fuzz_support.h"
#include "transport/cracked_url.h"
#include "transport/http_client_impl.h"
#include "transport/transporter_factory.h"

namespace {

using Text = std::u16string;

struct Parts {
    bool bCracked = false;
    DWORD dwError = 0;
    INTERNET_SCHEME nScheme = 0;
    INTERNET_PORT nPort = 0;
    Text scheme, host, user, password, path, extra;
    bool operator==(const Parts& o) const {
        return bCracked == o.bCracked && dwError == o.dwError && nScheme == o.nScheme &&
               nPort == o.nPort && scheme == o.scheme && host == o.host && user == o.user &&
               password == o.password && path == o.path && extra == o.extra;
    }
};

// Every component into a buffer of nUnits units.
Parts CrackIntoBuffers(const Text& url, DWORD nUnits, bool bExtra = true) {
    std::u16string buffers[6];
    for (auto& b : buffers) b.assign(nUnits, u'\x5A5A');
    URL_COMPONENTS uc = {};
    uc.dwStructSize = sizeof(uc);
    LPWSTR* const ppsz[6] = {&uc.lpszScheme,   &uc.lpszHostName, &uc.lpszUserName,
                             &uc.lpszPassword, &uc.lpszUrlPath,  &uc.lpszExtraInfo};
    DWORD* const pdw[6] = {&uc.dwSchemeLength,   &uc.dwHostNameLength, &uc.dwUserNameLength,
                           &uc.dwPasswordLength, &uc.dwUrlPathLength,  &uc.dwExtraInfoLength};
    for (int i = 0; i < 6; ++i) {
        if (i == 5 && !bExtra) break;
        *ppsz[i] = nUnits ? &buffers[i][0] : nullptr;
        *pdw[i] = nUnits;
    }
    Parts parts;
    SetLastError(ERROR_SUCCESS);
    parts.bCracked = WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &uc) != FALSE;
    parts.dwError = parts.bCracked ? 0 : GetLastError();
    if (!parts.bCracked) return parts;
    parts.nScheme = uc.nScheme;
    parts.nPort = uc.nPort;
    Text* const texts[6] = {&parts.scheme,   &parts.host, &parts.user,
                            &parts.password, &parts.path, &parts.extra};
    for (int i = 0; i < 6; ++i) {
        if (i == 5 && !bExtra) break;
        FUZZ_CHECK(*pdw[i] < nUnits);
        FUZZ_CHECK(buffers[i][*pdw[i]] == u'\0');  // terminated
        *texts[i] = buffers[i].substr(0, *pdw[i]);
    }
    return parts;
}

// Every component as a pointer into the URL.
Parts CrackIntoPointers(const Text& url) {
    URL_COMPONENTS uc = {};
    uc.dwStructSize = sizeof(uc);
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength =
        uc.dwUrlPathLength = uc.dwExtraInfoLength = 1;
    Parts parts;
    SetLastError(ERROR_SUCCESS);
    // Length 0: the URL is NUL-terminated.
    parts.bCracked = WinHttpCrackUrl(url.c_str(), 0, 0, &uc) != FALSE;
    parts.dwError = parts.bCracked ? 0 : GetLastError();
    if (!parts.bCracked) return parts;
    parts.nScheme = uc.nScheme;
    parts.nPort = uc.nPort;
    const struct {
        LPWSTR psz;
        DWORD dw;
        Text* pText;
    } views[] = {{uc.lpszScheme, uc.dwSchemeLength, &parts.scheme},
                 {uc.lpszHostName, uc.dwHostNameLength, &parts.host},
                 {uc.lpszUserName, uc.dwUserNameLength, &parts.user},
                 {uc.lpszPassword, uc.dwPasswordLength, &parts.password},
                 {uc.lpszUrlPath, uc.dwUrlPathLength, &parts.path},
                 {uc.lpszExtraInfo, uc.dwExtraInfoLength, &parts.extra}};
    for (const auto& v : views) {
        if (v.dw == 0) continue;
        FUZZ_CHECK(v.psz >= url.c_str() && v.psz + v.dw <= url.c_str() + url.size());
        v.pText->assign(v.psz, v.dw);
    }
    return parts;
}

bool EqualsNoCase(const Text& a, const char* pszAscii) {
    if (a.size() != std::strlen(pszAscii)) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t c = a[i];
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        if (c != char16_t(pszAscii[i])) return false;
    }
    return true;
}

// The parts put together again give the URL.
void CheckReassembles(const Text& url, const Parts& p) {
    FUZZ_CHECK(p.nScheme == INTERNET_SCHEME_HTTP || p.nScheme == INTERNET_SCHEME_HTTPS);
    FUZZ_CHECK(EqualsNoCase(p.scheme, p.nScheme == INTERNET_SCHEME_HTTP ? "http" : "https"));
    FUZZ_CHECK(!p.host.empty() && p.nPort != 0);
    FUZZ_CHECK(p.path.find_first_of(u"?#") == Text::npos);
    FUZZ_CHECK(p.path.empty() || p.path[0] == u'/');
    FUZZ_CHECK(p.extra.empty() || p.extra[0] == u'?' || p.extra[0] == u'#');
    FUZZ_CHECK(p.host.find_first_of(u"/?#@") == Text::npos);
    // Only a bracketed host holds a colon: anything else would move the port.
    FUZZ_CHECK(p.host[0] == u'[' ? p.host.back() == u']' : p.host.find(u':') == Text::npos);

    const Text front = p.scheme + u"://";
    const Text back = p.path + p.extra;
    FUZZ_CHECK(url.size() >= front.size() + back.size());
    FUZZ_CHECK(url.compare(0, front.size(), front) == 0);
    FUZZ_CHECK(url.compare(url.size() - back.size(), back.size(), back) == 0);
    const Text authority = url.substr(front.size(), url.size() - front.size() - back.size());
    FUZZ_CHECK(authority.find_first_of(u"/?#") == Text::npos);

    // [user info "@"] host [":" port digits]
    const size_t nHost = authority.find(p.host, authority.rfind(u'@') + 1);
    FUZZ_CHECK(nHost != Text::npos);
    const Text userInfo = authority.substr(0, nHost);
    FUZZ_CHECK(userInfo.empty()
                   ? p.user.empty() && p.password.empty()
                   : userInfo == p.user + u"@" || userInfo == p.user + u":" + p.password + u"@");
    const Text portText = authority.substr(nHost + p.host.size());
    // An empty port (RFC 3986: *DIGIT) is the scheme's default too.
    if (portText.empty() || portText == u":") {
        FUZZ_CHECK(p.nPort == (p.nScheme == INTERNET_SCHEME_HTTP ? 80 : 443));
        return;
    }
    FUZZ_CHECK(portText[0] == u':');
    uint32_t nValue = 0;
    for (size_t i = 1; i < portText.size(); ++i) {
        FUZZ_CHECK(portText[i] >= u'0' && portText[i] <= u'9');
        nValue = nValue * 10 + uint32_t(portText[i] - u'0');
        FUZZ_CHECK(nValue <= 65535);
    }
    FUZZ_CHECK(nValue == p.nPort);
}

void CheckPlatformCrack(const Text& url) {
    const DWORD nUnits = DWORD(url.size() + 1);
    const Parts parts = CrackIntoBuffers(url, nUnits);
    FUZZ_CHECK(CrackIntoPointers(url) == parts);
    if (!parts.bCracked) {
        FUZZ_CHECK(parts.dwError != ERROR_SUCCESS && parts.dwError != ERROR_INSUFFICIENT_BUFFER);
        return;
    }
    CheckReassembles(url, parts);

    // Without extra information asked for, the path keeps it.
    const Parts noExtra = CrackIntoBuffers(url, nUnits, false);
    FUZZ_CHECK(noExtra.bCracked && noExtra.host == parts.host && noExtra.nPort == parts.nPort);
    FUZZ_CHECK(noExtra.path == parts.path + parts.extra);

    // A buffer one unit short of the longest part: refused, with the size needed.
    size_t nLongest = 0;
    for (const Text* t :
         {&parts.scheme, &parts.host, &parts.user, &parts.password, &parts.path, &parts.extra}) {
        if (t->size() > nLongest) nLongest = t->size();
    }
    const Parts refused = CrackIntoBuffers(url, DWORD(nLongest));
    FUZZ_CHECK(!refused.bCracked && refused.dwError == ERROR_INSUFFICIENT_BUFFER);
    FUZZ_CHECK(CrackIntoBuffers(url, DWORD(nLongest + 1)) == parts);
}

void CheckCrackedUrl(const Text& url) {
    KZ_HTTP::CrackedUrl cracked;
    FUZZ_CHECK(cracked.crack(u"https://before.example:8443/p?q"));
    const KZ_HTTP::CrackedUrl before = cracked;
    const Parts parts = CrackIntoBuffers(url, DWORD(url.size() + 1));
    FUZZ_CHECK(cracked.crack(url.c_str()) == parts.bCracked);
    const KZ_HTTP::CrackedUrl& want = parts.bCracked ? cracked : before;
    if (parts.bCracked) {
        FUZZ_CHECK(cracked.m_nScheme == int32_t(parts.nScheme) && cracked.m_nPort == parts.nPort);
        FUZZ_CHECK(cracked.m_strHost == parts.host && cracked.m_strPath == parts.path &&
                   cracked.m_strExtraInfo == parts.extra);
    } else {
        FUZZ_CHECK(cracked.m_nScheme == want.m_nScheme && cracked.m_nPort == want.m_nPort &&
                   cracked.m_strHost == want.m_strHost && cracked.m_strPath == want.m_strPath &&
                   cracked.m_strExtraInfo == want.m_strExtraInfo);
    }
}

// A client made by the factory for a record naming the URL (a positive port
// overrides the URL's), then pointed at a request URI: same scheme, host
// and port; the URI lands in path and extra information.
void CheckRetarget(const Text& url, int32_t nPort, const Text& uri) {
    KZ_HTTP::URL record;
    record.strScheme = "http";
    record.strHost = KZ_HTTP::ToUtf8(url);  // UTF-8: a lone surrogate is replaced on the way
    record.nPort = nPort;
    KZ_HTTP::httpClient_impl* pClient = static_cast<KZ_HTTP::httpClient_impl*>(
        GetTransporterFactory()->CreateTransporter(record, nullptr));
    FUZZ_CHECK(pClient != nullptr);
    const KZ_HTTP::CrackedUrl before = pClient->GetCrackedUrl();
    const Text converted = KZ_HTTP::FromUtf8(KZ_HTTP::ComposeTargetText(record));
    const Parts parts = CrackIntoBuffers(converted, DWORD(converted.size() + 1));
    if (parts.bCracked && parts.host.find(u'\0') == Text::npos) {
        FUZZ_CHECK(before.m_strHost == parts.host);
        FUZZ_CHECK(before.m_nPort == (nPort > 0 ? uint32_t(nPort) : parts.nPort));
        if (uri.find(u'\0') == Text::npos && pClient->_Retarget(uri)) {
            const KZ_HTTP::CrackedUrl& after = pClient->GetCrackedUrl();
            FUZZ_CHECK(after.m_nScheme == before.m_nScheme);
            FUZZ_CHECK(after.m_strHost == before.m_strHost);
            FUZZ_CHECK(after.m_nPort == before.m_nPort);
            const Text target = after.m_strPath + after.m_strExtraInfo;
            FUZZ_CHECK(target == (uri.empty() || uri[0] != u'/' ? u"/" + uri : uri));
        }
    }
    pClient->Release();
}

// URL text from literal units and tokens that make URL shapes likely.
Text UrlText(kzfuzz::ByteReader& in, size_t nMax) {
    static const char16_t* const kTokens[] = {
        u"http://",   u"https://",  u"HTTP://",    u"hTTps://", u"http:",      u"//",     u"/",
        u"?",         u"#",         u"@",          u":",        u"[",          u"]",      u"[::1]",
        u"127.0.0.1", u"localhost", u"user:pass@", u":80",      u":443",       u":65535", u":65536",
        u":0",        u":00080",    u"%2F",        u"\u00E9",   u"\U0001F600",
    };
    constexpr size_t kCount = sizeof(kTokens) / sizeof(kTokens[0]);
    Text s;
    while (!in.Empty() && s.size() < nMax) {
        const uint8_t b = in.Byte();
        if (b == 0xFF) break;
        if (b >= 0xE0) {
            s += kTokens[in.Byte() % kCount];
        } else if (b == 0xDF) {
            s.push_back(char16_t(in.U16()));
        } else if (b != 0) {
            s.push_back(char16_t(b));
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    kzfuzz::ByteReader in(pData, nSize);
    const int32_t nPort = in.Bool() ? int32_t(in.U16()) : 0;
    Text url = UrlText(in, 512);
    url.erase(std::remove(url.begin(), url.end(), u'\0'), url.end());  // one NUL-terminated text
    const Text uri = UrlText(in, 256);
    CheckPlatformCrack(url);
    CheckCrackedUrl(url);
    CheckRetarget(url, nPort, uri);
    return 0;
}
