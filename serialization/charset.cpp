// Charset detection and the conversion of a response body to the form the
// caller asks for.
#include "serialization/charset.h"

#include <cstdint>

#include "serialization/http_serialization.h"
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

int ExtractCharset(const std::string& strMarker, const std::string& strText, char cStop,
                   std::string& strName) {
    strName.clear();
    const size_t nMarker = strText.find(strMarker);
    if (nMarker == std::string::npos) return -1;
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

bool StartsWith(const std::string& strText, const std::string& strPrefix) {
    if (strPrefix.empty()) return false;
    return strText.compare(0, strPrefix.size(), strPrefix) == 0;
}

int HttpSerilazation::DetectCharset(std::string& strCharset) {
    strCharset.clear();
    std::string strContentType;
    std::u16string strValue;
    IHttpSerialization* pThis = this;  // the lookup goes through the interface
    if (pThis->GetResponseHeader(HTTP_HEADER_CONTENT_TYPE, strValue)) {
        strContentType = WStringToMultiByte(strValue.data(), (int32_t)strValue.size(), 65001);
    }
    // The document is searched only up to its first NUL.
    const std::string strText(m_strBody.c_str());

    // Each step ends the search when it yields a name, recognised or not.
    int nCodePage = ExtractCharset("charset=", strContentType, '\r', strCharset);
    if (strCharset.empty())
        nCodePage = ExtractCharset("CHARSET=", strContentType, '\r', strCharset);
    if (strCharset.empty() && (StartsWith(strText, "<?xml") || StartsWith(strText, "<?XML"))) {
        nCodePage = ExtractCharset("encoding=\"", strText, '"', strCharset);
        if (strCharset.empty()) nCodePage = ExtractCharset("ENCODING=\"", strText, '"', strCharset);
    }
    if (strCharset.empty()) {
        bool bHtml = false;
        for (const char* pszPrefix : kHtmlPrefixes) {
            if (StartsWith(strText, pszPrefix)) {
                bHtml = true;
                break;
            }
        }
        if (bHtml) {
            nCodePage = ExtractCharset("charset=", strText, '"', strCharset);
            if (strCharset.empty())
                nCodePage = ExtractCharset("CHARSET=", strText, '"', strCharset);
        }
    }
    if (strCharset.empty()) return -1;
    return nCodePage == 0 ? -1 : nCodePage;  // 0 marks an unrecognised name
}

bool HttpSerilazation::GetResponseBody(HTTP_ENCODING eEncoding, std::string& strBody,
                                       std::u16string& strCharset) {
    strBody.clear();
    std::string strFound;
    DetectCharset(strFound);
    // Nothing found: the caller's value stands as the charset.
    if (!strFound.empty()) {
        strCharset = MultiByteToWString(strFound.data(), (int32_t)strFound.size(), kCodePageAnsi);
    }
    if (eEncoding == HTTP_ENCODING_RAW) {
        strBody.append(m_strBody);
        return true;
    }
    const int nCodePage = CodePageOfCharset(strCharset);
    if (nCodePage == -1) {
        strBody.append(m_strBody);
        return false;
    }

    // Whole body, NULs included.
    const int32_t nLength = (int32_t)m_strBody.size();
    switch (eEncoding) {
        case HTTP_ENCODING_ANSI:
            if (nCodePage == kCodePageUtf8) {
                const std::u16string strWide = MultiByteToWString(m_strBody.data(), nLength, 65001);
                strBody =
                    WStringToMultiByte(strWide.data(), (int32_t)strWide.size(), kCodePageAnsi);
            } else {
                strBody.append(m_strBody);
            }
            break;
        case HTTP_ENCODING_UTF8:
            if (nCodePage == kCodePageUtf8) {
                strBody.append(m_strBody);
            } else {
                const std::u16string strWide =
                    MultiByteToWString(m_strBody.data(), nLength, (uint32_t)nCodePage);
                strBody = WStringToMultiByte(strWide.data(), (int32_t)strWide.size(), 65001);
            }
            break;
        case HTTP_ENCODING_UNICODE: {
            const std::u16string strWide =
                MultiByteToWString(m_strBody.data(), nLength, (uint32_t)nCodePage);
            strBody.reserve(strWide.size() * 2);
            for (char16_t c : strWide) {
                strBody.push_back(static_cast<char>(c & 0xFF));
                strBody.push_back(static_cast<char>(c >> 8));
            }
            break;
        }
        default:
            strBody.append(m_strBody);
            break;
    }
    return true;
}

}  // namespace KZ_HTTP
