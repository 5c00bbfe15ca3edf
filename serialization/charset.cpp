// Charset detection and the conversion of a response body to the form the
// caller asks for.
#include "serialization/charset.h"

#include <cstdint>
#include <cstring>

#include "foundation/no_throw.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"
#include "serialization/response_text.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

constexpr size_t kMaxCharsetLength = 11;

struct CharsetName {
    const char* pszName;
    int nCodePage;
};

const CharsetName kCharsets[] = {
    {"gb2312", 936},  {"GB2312", 936},    {"GBK", 936},       {"gbk", 936},
    {"UTF-8", 65001}, {"utf-8", 65001},   {"Big5", 950},      {"BIG5", 950},
    {"big5", 950},    {"GB18030", 54936}, {"gb18030", 54936},
};

const char* const kHtmlPrefixes[] = {
    "<html", "<!DOCTYPE html", "<!doctype html", "<!DOCTYPE HTML", "<!doctype HTML", "<HTML",
};

// Code page 0: the system's ANSI page.
constexpr uint32_t kCodePageAnsi = 0;
constexpr int kCodePageUtf8 = 65001;

}  // namespace

int CodePageOfCharset(const std::string& strName) {
    for (const CharsetName& c : kCharsets) {
        if (strName == c.pszName) return c.nCodePage;
    }
    return -1;
}

int CodePageOfCharset(const std::u16string& strName) {
    std::string strNarrow;
    for (char16_t c : strName) {
        if (c == 0 || c >= 0x80) return -1;  // every known name is plain ASCII
        strNarrow.push_back(static_cast<char>(c));
    }
    return CodePageOfCharset(strNarrow);
}

int ExtractCharset(std::string_view strMarker, std::string_view strText, char cStop,
                   std::string& strName) {
    strName.clear();
    const size_t nMarker = strText.find(strMarker);
    if (nMarker == std::string_view::npos) return -1;
    for (size_t i = nMarker + strMarker.size();
         i < strText.size() && strName.size() < kMaxCharsetLength; ++i) {
        const char c = strText[i];
        if (c == cStop || c == '"' || c == '\'') break;
        strName.push_back(c);
    }
    if (strName.empty()) return -1;
    const int nCodePage = CodePageOfCharset(strName);
    return nCodePage == -1 ? 0 : nCodePage;
}

bool StartsWith(std::string_view strText, std::string_view strPrefix) {
    if (strPrefix.empty()) return false;
    return strText.substr(0, strPrefix.size()) == strPrefix;
}

int FindCharset(std::string_view strContentType, std::string_view strBody, std::string& strName) {
    // Each step ends the search when it yields a name, recognised or not.
    int nCodePage = ExtractCharset("charset=", strContentType, '\r', strName);
    if (strName.empty()) nCodePage = ExtractCharset("CHARSET=", strContentType, '\r', strName);
    if (!strName.empty()) return nCodePage == 0 ? -1 : nCodePage;

    // Only an XML or HTML document names its charset, and it is searched only
    // up to its first NUL: looked for once the document is known to be one,
    // so that a plain body is never scanned. (No prefix holds a NUL, so the
    // prefixes match the body as they would match the text before its NUL.)
    const bool bXml = StartsWith(strBody, "<?xml") || StartsWith(strBody, "<?XML");
    bool bHtml = false;
    for (const char* pszPrefix : kHtmlPrefixes) bHtml = bHtml || StartsWith(strBody, pszPrefix);
    if (!bXml && !bHtml) return -1;
    const std::string_view strText = strBody.substr(0, strBody.find('\0'));
    if (bXml) {
        nCodePage = ExtractCharset("encoding=\"", strText, '"', strName);
        if (strName.empty()) nCodePage = ExtractCharset("ENCODING=\"", strText, '"', strName);
    }
    if (strName.empty() && bHtml) {
        nCodePage = ExtractCharset("charset=", strText, '"', strName);
        if (strName.empty()) nCodePage = ExtractCharset("CHARSET=", strText, '"', strName);
    }
    if (strName.empty()) return -1;
    return nCodePage == 0 ? -1 : nCodePage;  // 0 marks an unrecognised name
}

namespace {

// The media type of a Content-Type value, lower-cased: "type/subtype".
std::string MediaType(std::string_view strContentType) {
    size_t nBegin = 0;
    while (nBegin < strContentType.size() &&
           (strContentType[nBegin] == ' ' || strContentType[nBegin] == '\t')) {
        ++nBegin;
    }
    std::string strType;
    for (size_t i = nBegin; i < strContentType.size(); ++i) {
        const char c = strContentType[i];
        if (c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
        strType.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
    }
    return strType;
}

bool IsJsonType(const std::string& strType) {
    // RFC 8259 section 8.1, and RFC 6839's +json suffix.
    const size_t nSlash = strType.find('/');
    const std::string_view kSuffix = "+json";
    return strType == "application/json" ||
           (nSlash != std::string::npos && nSlash > 0 && strType.size() > nSlash + kSuffix.size() &&
            std::string_view(strType).substr(strType.size() - kSuffix.size()) == kSuffix);
}

bool IsTextType(const std::string& strType) {
    return strType.size() > 5 && strType.compare(0, 5, "text/") == 0;
}

// A byte-order mark at the start of the body: its code page and name, or -1.
int ByteOrderMark(std::string_view strBody, std::string& strName) {
    if (StartsWith(strBody, "\xEF\xBB\xBF")) {
        strName = "utf-8";
        return kCodePageUtf8;
    }
    if (StartsWith(strBody, "\xFF\xFE")) {
        strName = "UTF-16LE";
        return kCodePageUtf16Le;
    }
    if (StartsWith(strBody, "\xFE\xFF")) {
        strName = "UTF-16BE";
        return kCodePageUtf16Be;
    }
    return -1;
}

}  // namespace

int DefaultCharset(std::string_view strContentType, std::string_view strBody,
                   std::string& strName) {
    strName.clear();
    const std::string strType = MediaType(strContentType);
    const bool bJson = IsJsonType(strType);
    if (!bJson && !IsTextType(strType)) return -1;
    const int nMarked = ByteOrderMark(strBody, strName);
    if (nMarked != -1) return nMarked;
    // JSON is UTF-8; text/*'s own default, US-ASCII (RFC 6657), is contained
    // in UTF-8, so a text that is valid UTF-8 reads the same either way.
    if (bJson || IsValidUtf8(strBody)) {
        strName = "utf-8";
        return kCodePageUtf8;
    }
    return -1;
}

bool IsValidUtf8(std::string_view strText) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strText.data());
    const size_t n = strText.size();
    size_t i = 0;
    while (i < n) {
        // Plain ASCII eight bytes at a time: the common case.
        while (i + 8 <= n) {
            uint64_t qw;
            std::memcpy(&qw, p + i, 8);
            if (qw & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char b0 = p[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t nTrail = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the first trail byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            nTrail = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            nTrail = 2;
            if (b0 == 0xE0) lo = 0xA0;  // overlong
            if (b0 == 0xED) hi = 0x9F;  // surrogates
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            nTrail = 3;
            if (b0 == 0xF0) lo = 0x90;  // overlong
            if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
        } else {
            return false;
        }
        if (n - i <= nTrail) return false;  // cut short
        for (size_t k = 1; k <= nTrail; ++k) {
            const unsigned char b = p[i + k];
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += nTrail + 1;
    }
    return true;
}

int HttpSerilazation::DetectCharset(std::string& strCharset) {
    strCharset.clear();
    std::string strContentType;
    std::u16string strValue;
    IHttpSerialization* pThis = this;  // the lookup goes through the interface
    if (pThis->GetResponseHeader(HTTP_HEADER_CONTENT_TYPE, strValue)) {
        strContentType = WStringToMultiByte(strValue.data(), (int32_t)strValue.size(), 65001);
    }
    return FindCharset(strContentType, Body(), strCharset);
}

bool HttpSerilazation::GetResponseBody(HTTP_ENCODING eEncoding, std::string& strBody,
                                       std::u16string& strCharset) {
    // Running out of memory fails the extraction, with an empty output.
    bool bOutOfMemory = true;
    const bool bResult = NoThrow(false, [&] {
        const bool bDelivered = ExtractResponseBody(eEncoding, strBody, strCharset);
        bOutOfMemory = false;
        return bDelivered;
    });
    if (bOutOfMemory) {
        strBody.clear();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return bResult;
}

bool HttpSerilazation::ExtractResponseBody(HTTP_ENCODING eEncoding, std::string& strBody,
                                           std::u16string& strCharset) {
    strBody.clear();
    const std::string_view body = Body();
    std::u16string strValue;
    IHttpSerialization* pThis = this;  // the lookup goes through the interface
    if (!pThis->GetResponseHeader(HTTP_HEADER_CONTENT_TYPE, strValue)) strValue.clear();
    // The raw bytes are never converted, so no default charset is chosen for them.
    const int nCodePage = ResolveCharset(ToUtf8(strValue), body, eEncoding != HTTP_ENCODING_RAW,
                                         strCharset);
    if (eEncoding == HTTP_ENCODING_RAW) {
        strBody.append(body);
        return true;
    }
    if (nCodePage == -1) {
        strBody.append(body);
        return false;
    }

    // Whole body, NULs included. A conversion that fails (yields nothing
    // from a body that is not empty) is a failure, with an empty output.
    std::u16string strWide;
    switch (eEncoding) {
        case HTTP_ENCODING_ANSI:
            if (nCodePage != kCodePageUtf8 && !IsUtf16CodePage(nCodePage)) {
                strBody.append(body);
                return true;
            }
            if (!BodyToUtf16(body, nCodePage, strWide)) return body.empty();
            strBody = WStringToMultiByte(strWide.data(), (int32_t)strWide.size(), kCodePageAnsi);
            break;
        case HTTP_ENCODING_UTF8:
            if (nCodePage == kCodePageUtf8) {
                strBody.append(body);
                return true;
            }
            if (!BodyToUtf16(body, nCodePage, strWide)) return body.empty();
            strBody = WStringToMultiByte(strWide.data(), (int32_t)strWide.size(), 65001);
            break;
        case HTTP_ENCODING_UNICODE:
            if (!BodyToUtf16(body, nCodePage, strWide)) return body.empty();
            strBody.resize(strWide.size() * 2);
            for (size_t i = 0; i < strWide.size(); ++i) {
                strBody[2 * i] = static_cast<char>(strWide[i] & 0xFF);
                strBody[2 * i + 1] = static_cast<char>(strWide[i] >> 8);
            }
            break;
        default: strBody.append(body); return true;
    }
    return !strBody.empty();
}

}  // namespace KZ_HTTP
