#include "client/header_text.h"

#include <string_view>

namespace KZ_HTTP {

namespace {

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t ca = a[i];
        char16_t cb = b[i];
        if (ca >= u'A' && ca <= u'Z') ca = (char16_t)(ca - u'A' + u'a');
        if (cb >= u'A' && cb <= u'Z') cb = (char16_t)(cb - u'A' + u'a');
        if (ca != cb) return false;
    }
    return true;
}

std::u16string_view NameOf(std::u16string_view line) {
    size_t nColon = line.find(u':');
    return nColon == std::u16string_view::npos ? std::u16string_view() : line.substr(0, nColon);
}

// True when the last line of strText named like `line` is exactly `line`.
// Lines are split as the transport splits them: at '\n', less a final '\r'.
bool LastLineOfNameIs(const std::u16string& strText, std::u16string_view line) {
    const std::u16string_view name = NameOf(line);
    if (name.empty()) return false;
    std::u16string_view last;
    bool bFound = false;
    size_t nPos = 0;
    while (nPos < strText.size()) {
        size_t nEnd = strText.find(u'\n', nPos);
        if (nEnd == std::u16string::npos) nEnd = strText.size();
        std::u16string_view current(strText.data() + nPos, nEnd - nPos);
        if (!current.empty() && current.back() == u'\r') current.remove_suffix(1);
        if (EqualsNoCase(NameOf(current), name)) {
            last = current;
            bFound = true;
        }
        nPos = nEnd + 1;
    }
    return bFound && last == line;
}

}  // namespace

void AppendHeaderLines(std::u16string& strText, const std::u16string& strLines) {
    size_t nPos = 0;
    while (nPos < strLines.size()) {
        size_t nEnd = strLines.find(u"\r\n", nPos);
        const size_t nNext = nEnd == std::u16string::npos ? strLines.size() : nEnd + 2;
        if (nEnd == std::u16string::npos) nEnd = strLines.size();
        std::u16string_view line(strLines.data() + nPos, nEnd - nPos);
        if (!LastLineOfNameIs(strText, line)) {
            strText.append(line.data(), line.size());
            strText += u"\r\n";
        }
        nPos = nNext;
    }
}

std::u16string StatusReason(const std::u16string& strHeaderBlock) {
    std::u16string strReason;
    StatusLinePart(strHeaderBlock, HTTP_HEADER_STATUS_TEXT, strReason);
    return strReason;
}

bool StatusLinePart(const std::u16string& strHeaderBlock, HTTP_RESPONSE_HEADER eHeader,
                    std::u16string& strValue) {
    const size_t nEnd = strHeaderBlock.find(u"\r\n");
    std::u16string_view line(strHeaderBlock.data(),
                             nEnd == std::u16string::npos ? strHeaderBlock.size() : nEnd);
    if (line.substr(0, 5) != u"HTTP/") return false;
    // "HTTP/1.1" SP status [SP reason]
    const size_t nFirst = line.find(u' ');
    const size_t nSecond = nFirst == std::u16string_view::npos ? nFirst
                                                               : line.find(u' ', nFirst + 1);
    switch (eHeader) {
        case HTTP_HEADER_VERSION: strValue.assign(line.substr(0, nFirst)); return true;
        case HTTP_HEADER_STATUS_CODE:
            if (nFirst == std::u16string_view::npos) return false;
            strValue.assign(line.substr(nFirst + 1, nSecond == std::u16string_view::npos
                                                        ? std::u16string_view::npos
                                                        : nSecond - nFirst - 1));
            return true;
        case HTTP_HEADER_STATUS_TEXT:
            strValue.assign(nSecond == std::u16string_view::npos ? std::u16string_view()
                                                                 : line.substr(nSecond + 1));
            return true;
        case HTTP_HEADER_RAW_HEADERS: {
            std::u16string strLines;
            size_t nPos = 0;
            while (nPos < strHeaderBlock.size()) {
                size_t nLineEnd = strHeaderBlock.find(u"\r\n", nPos);
                if (nLineEnd == std::u16string::npos) nLineEnd = strHeaderBlock.size();
                if (nLineEnd > nPos) {
                    strLines.append(strHeaderBlock, nPos, nLineEnd - nPos);
                    strLines += u'\0';
                }
                nPos = nLineEnd + 2;
            }
            strLines += u'\0';
            strValue.swap(strLines);
            return true;
        }
        case HTTP_HEADER_RAW_HEADERS_CRLF: strValue = strHeaderBlock; return true;
        default: return false;
    }
}

}  // namespace KZ_HTTP
