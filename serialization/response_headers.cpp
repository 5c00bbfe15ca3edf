// Response headers: the name table behind HTTP_RESPONSE_HEADER, cracking the
// raw header block into m_mapHeaders (its index), and the three lookups.
#include <memory>
#include <string_view>

#include "foundation/log_idiom.h"
#include "foundation/no_throw.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"

namespace KZ_HTTP {

namespace {

// Indexed by HTTP_RESPONSE_HEADER: WinHTTP's query-level names, '_' -> '-'.
const char16_t* const kHeaderNames[] = {
    u"MIME-VERSION",
    u"CONTENT-TYPE",
    u"CONTENT-TRANSFER-ENCODING",
    u"CONTENT-ID",
    u"CONTENT-DESCRIPTION",
    u"CONTENT-LENGTH",
    u"CONTENT-LANGUAGE",
    u"ALLOW",
    u"PUBLIC",
    u"DATE",
    u"EXPIRES",
    u"LAST-MODIFIED",
    u"MESSAGE-ID",
    u"URI",
    u"DERIVED-FROM",
    u"COST",
    u"LINK",
    u"PRAGMA",
    u"VERSION",
    u"STATUS-CODE",
    u"STATUS-TEXT",
    u"RAW-HEADERS",
    u"RAW-HEADERS-CRLF",
    u"CONNECTION",
    u"ACCEPT",
    u"ACCEPT-CHARSET",
    u"ACCEPT-ENCODING",
    u"ACCEPT-LANGUAGE",
    u"AUTHORIZATION",
    u"CONTENT-ENCODING",
    u"FORWARDED",
    u"FROM",
    u"IF-MODIFIED-SINCE",
    u"LOCATION",
    u"ORIG-URI",
    u"REFERER",
    u"RETRY-AFTER",
    u"SERVER",
    u"TITLE",
    u"USER-AGENT",
    u"WWW-AUTHENTICATE",
    u"PROXY-AUTHENTICATE",
    u"ACCEPT-RANGES",
    u"SET-COOKIE",
    u"COOKIE",
    u"REQUEST-METHOD",
    u"REFRESH",
    u"CONTENT-DISPOSITION",
    u"AGE",
    u"CACHE-CONTROL",
    u"CONTENT-BASE",
    u"CONTENT-LOCATION",
    u"CONTENT-MD5",
    u"CONTENT-RANGE",
    u"ETAG",
    u"HOST",
    u"IF-MATCH",
    u"IF-NONE-MATCH",
    u"IF-RANGE",
    u"IF-UNMODIFIED-SINCE",
    u"MAX-FORWARDS",
    u"PROXY-AUTHORIZATION",
    u"RANGE",
    u"TRANSFER-ENCODING",
    u"UPGRADE",
    u"VARY",
    u"VIA",
    u"WARNING",
    u"EXPECT",
    u"PROXY-CONNECTION",
    u"UNLESS-MODIFIED-SINCE",
};
constexpr int kHeaderNameCount = sizeof(kHeaderNames) / sizeof(kHeaderNames[0]);
static_assert(kHeaderNameCount == HTTP_HEADER_UNLESS_MODIFIED_SINCE + 1,
              "one name per header identifier");

}  // namespace

// The C runtime's wide lower-casing in its default locale: A-Z only, up to
// the first NUL. Nothing here can fail on a std::u16string.
bool HttpSerilazation::ToLower(std::u16string& str) {
    for (char16_t& c : str) {
        if (c == u'\0') break;
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + (u'a' - u'A'));
    }
    return true;
}

bool HttpSerilazation::CrackedResponseHeaders(const std::u16string& strHeaders) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::CrackedResponseHeaders");
    m_mapHeaders.Build(strHeaders);
    if (m_mapHeaders.empty()) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    return true;
}

bool HttpSerilazation::GetResponseHeader(const std::u16string& strName, std::u16string& strValue) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::GetResponseHeader");
    // Memory short: false, the last error saying so (an absent header
    // leaves it alone).
    return NoThrow(
        false,
        [&] {
            std::u16string strTmpName = strName;
            if (KZ_PROCESS_FAILED(ToLower(strTmpName))) return false;
            return m_mapHeaders.Find(strTmpName, strValue);
        },
        [] { SetLastError(ERROR_NOT_ENOUGH_MEMORY); });
}

const char16_t* HttpSerilazation::HeaderName(HTTP_RESPONSE_HEADER eHeader) {
    const int nIndex = static_cast<int>(eHeader);
    if (nIndex < 0 || nIndex >= kHeaderNameCount) return nullptr;
    return kHeaderNames[nIndex];
}

namespace {

// The map's keys of the identifiers' names (lower-case), made once so that
// a lookup by identifier builds no key. Never destroyed: a response may be
// read while the process exits. May throw std::bad_alloc (the first time).
const std::u16string& HeaderKey(int nIndex) {
    static const std::u16string* const s_pKeys = [] {
        // Held until complete, so that memory running short part-way frees
        // what was made (the next lookup tries again).
        std::unique_ptr<std::u16string[]> pKeys(new std::u16string[kHeaderNameCount]);
        for (int i = 0; i < kHeaderNameCount; ++i) {
            pKeys[i] = kHeaderNames[i];
            HttpSerilazation::ToLower(pKeys[i]);
        }
        return pKeys.release();
    }();
    return s_pKeys[nIndex];
}

}  // namespace

bool HttpSerilazation::GetResponseHeader(HTTP_RESPONSE_HEADER eHeader, std::u16string& strValue) {
    if (HeaderName(eHeader) == nullptr) return false;
    // What the lookup by name does with the identifier's name.
    return NoThrow(
        false, [&] { return m_mapHeaders.Find(HeaderKey(static_cast<int>(eHeader)), strValue); },
        [] { SetLastError(ERROR_NOT_ENOUGH_MEMORY); });
}

bool HttpSerilazation::GetResponseHeader(std::u16string& strHeaders) {
    KZ_FUNCTION("KZ_HTTP::HttpSerilazation::GetResponseHeader");
    strHeaders.clear();
    if (m_strHeaders.empty()) {
        KZ_LOG_PROCESS_ERROR_TEXT("false");
        return false;
    }
    return NoThrow(
        false,
        [&] {
            strHeaders = m_strHeaders;
            return true;
        },
        [] { SetLastError(ERROR_NOT_ENOUGH_MEMORY); });
}

}  // namespace KZ_HTTP
