// The platform's header blocks: the response head as libcurl delivers it,
// line by line, with WinHttpQueryHeaders' lookups; and the request header
// lines that WinHttpAddRequestHeaders applies.
//
// - Every named query level finds what a custom query of its name finds,
//   in any case and at every index, and each header line of the final block
//   is found at its index with its trimmed value (folded lines joined).
// - The status code and the raw block agree with the status line.
// - A block completes only with a Content-Length that RFC 9112 accepts (one
//   decimal value below 2^63, repeats equal) or under a Transfer-Encoding.
// - The head never counts more than its cap.
// - Request lines: a refused block changes nothing; an accepted one leaves
//   only token names and trimmed values.
// - The transport reads the framing headers as the platform does: the
//   Content-Length of a complete block parses, to one value; a Content-Range
//   read back from its parts is read the same; Transfer-Encoding's last
//   coding decides chunked.
#include <cctype>
#include <string>
#include <vector>

#include "platform/winhttp_headers.h"
#include "platform/winhttp_text.h"
#include "tests/fuzz/fuzz_support.h"
#include "transport/body_framing.h"

namespace {

using kzwinhttp::ResponseHeaders;

std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper((unsigned char)c));
    return s;
}

bool StartsWithHttp(const std::string& s) {
    return s.size() >= 5 && Upper(s.substr(0, 5)) == "HTTP/";
}

std::string Trimmed(const std::string& s) { return std::string(kzwinhttp::TrimSpaces(s)); }

// The lines the final block should hold: name and value, as the block
// reads them.
struct ModelLine {
    std::string name, value;
};

// Content-Length as RFC 9112 section 6.3 reads it.
bool LengthAcceptable(const std::vector<ModelLine>& lines) {
    for (const ModelLine& l : lines) {
        if (kzwinhttp::EqualsNoCase(l.name, "Transfer-Encoding")) return true;
    }
    bool bSeen = false;
    std::string strFirst;
    for (const ModelLine& l : lines) {
        if (!kzwinhttp::EqualsNoCase(l.name, "Content-Length")) continue;
        size_t nPos = 0;
        for (;;) {
            const size_t nComma = l.value.find(',', nPos);
            std::string digits = Trimmed(l.value.substr(
                nPos, nComma == std::string::npos ? std::string::npos : nComma - nPos));
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
                return false;
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            // Below 2^63 = 9223372036854775808.
            if (digits.size() > 19 || (digits.size() == 19 && digits > "9223372036854775807"))
                return false;
            if (bSeen && digits != strFirst) return false;
            bSeen = true;
            strFirst = digits;
            if (nComma == std::string::npos) break;
            nPos = nComma + 1;
        }
    }
    return true;
}

std::vector<std::string> Lines(kzfuzz::ByteReader& in) {
    static const char* const kTokens[] = {
        "HTTP/1.1 200 OK",
        "HTTP/1.1 100 Continue",
        "HTTP/1.0 404 Not Found",
        "http/1.1 206 ",
        "Content-Length: ",
        "Content-Length: 5",
        "Transfer-Encoding: chunked",
        "Set-Cookie: a=1",
        "Content-Type: text/html",
        "Location: /x",
        "ETag",
        ": ",
        " ",
        "\t",
        ",",
        "9223372036854775808",
        "18446744073709551616",
        "99999999999",
    };
    constexpr size_t kCount = sizeof(kTokens) / sizeof(kTokens[0]);
    std::vector<std::string> lines;
    std::string line;
    size_t nTotal = 0;
    while (!in.Empty() && nTotal < 100000) {
        const uint8_t b = in.Byte();
        if (b == 0xFE) break;  // ends this block
        if (b == '\n' || b == 0xFF) {
            lines.push_back(line + (b == '\n' ? "\r\n" : "\n"));
            line.clear();
        } else if (b >= 0xE0) {
            line += kTokens[in.Byte() % kCount];
        } else if (b == 0xDF) {
            line.append(in.U16() % 2048, 'x');  // a long line
        } else {
            line.push_back(char(b));
        }
        nTotal += line.size();
    }
    if (!line.empty()) lines.push_back(line + "\r\n");
    return lines;
}

void CheckLookups(const ResponseHeaders& head, const std::vector<ModelLine>& model) {
    std::string strA, strB;
    for (DWORD level = 0; level <= WINHTTP_QUERY_UNLESS_MODIFIED_SINCE + 1; ++level) {
        const char* pszName = ResponseHeaders::NameOfLevel(level);
        if (pszName == nullptr) continue;
        size_t nCount = 0;
        for (const ModelLine& l : model) nCount += kzwinhttp::EqualsNoCase(l.name, pszName);
        for (DWORD i = 0; i <= nCount; ++i) {
            const bool bByLevel = head.Query(level, "", i, strA);
            FUZZ_CHECK(bByLevel == (i < nCount));
            FUZZ_CHECK(head.Query(WINHTTP_QUERY_CUSTOM, Upper(pszName), i, strB) == bByLevel);
            if (bByLevel) FUZZ_CHECK(strA == strB);
        }
    }
    // Each line at its index among the lines of its name.
    for (size_t k = 0; k < model.size(); ++k) {
        DWORD nIndex = 0;
        for (size_t j = 0; j < k; ++j)
            nIndex += kzwinhttp::EqualsNoCase(model[j].name, model[k].name);
        FUZZ_CHECK(head.Query(WINHTTP_QUERY_CUSTOM, model[k].name, nIndex, strA));
        FUZZ_CHECK(strA == model[k].value);
    }
}

void CheckStatus(const ResponseHeaders& head, const std::string& strStatusLine) {
    std::string strOut;
    if (strStatusLine.empty()) {
        FUZZ_CHECK(!head.Query(WINHTTP_QUERY_STATUS_CODE, "", 0, strOut));
        return;
    }
    FUZZ_CHECK(head.status() >= 0 && head.status() <= 9999);
    FUZZ_CHECK(head.Query(WINHTTP_QUERY_STATUS_CODE, "", 0, strOut));
    FUZZ_CHECK(strOut == std::to_string(head.status()));
    FUZZ_CHECK(head.Query(WINHTTP_QUERY_RAW_HEADERS_CRLF, "", 0, strOut));
    FUZZ_CHECK(strOut.compare(0, strStatusLine.size(), strStatusLine) == 0);
    FUZZ_CHECK(strOut.size() >= 4 && strOut.compare(strOut.size() - 4, 4, "\r\n\r\n") == 0);
    FUZZ_CHECK(!head.Query(WINHTTP_QUERY_RAW_HEADERS_CRLF, "", 1, strOut));
    FUZZ_CHECK(head.Query(WINHTTP_QUERY_VERSION, "", 0, strOut));
    FUZZ_CHECK(strStatusLine.compare(0, strOut.size(), strOut) == 0);
}

// Without a Transfer-Encoding, every Content-Length of a complete block
// reads as one and the same size.
void CheckLengthAsTheTransportReadsIt(const ResponseHeaders& head) {
    std::string strValue;
    if (head.Query(WINHTTP_QUERY_TRANSFER_ENCODING, "", 0, strValue)) return;
    bool bSeen = false;
    uint64_t ullFirst = 0;
    for (DWORD i = 0; head.Query(WINHTTP_QUERY_CONTENT_LENGTH, "", i, strValue); ++i) {
        uint64_t ullLength = 0;
        FUZZ_CHECK(KZ_HTTP::ParseContentLength(strValue, ullLength));
        FUZZ_CHECK(ullLength <= KZ_HTTP::kMaxBodySize);
        FUZZ_CHECK(!bSeen || ullLength == ullFirst);
        bSeen = true;
        ullFirst = ullLength;
    }
}

void Response(kzfuzz::ByteReader& in) {
    ResponseHeaders head;
    std::vector<ModelLine> model;
    std::string strStatusLine;
    int nStatus = 0;
    size_t nCounted = 0;
    for (const std::string& raw : Lines(in)) {
        // As the request feeds it: count first, give up past the cap.
        const bool bWasComplete = head.complete();
        const bool bOver = head.WouldOverflow(raw.size());
        if (bWasComplete) {
            FUZZ_CHECK(!bOver);
        } else {
            FUZZ_CHECK(bOver == (nCounted + raw.size() > ResponseHeaders::kMaxHeadSize));
            if (bOver) break;
            nCounted += raw.size();
        }
        const bool bIgnored = head.complete() || head.malformed();
        const bool bEnded = head.AddLine(raw);
        if (bIgnored) {
            FUZZ_CHECK(!bEnded);
            continue;
        }
        std::string line = raw;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (StartsWithHttp(line)) {
            strStatusLine = line;
            model.clear();
            FUZZ_CHECK(!bEnded);
            nStatus = head.status();
            continue;
        }
        if (line.empty()) {
            const bool bFinal = !strStatusLine.empty() && !(nStatus >= 100 && nStatus < 200);
            FUZZ_CHECK(bEnded == (bFinal && LengthAcceptable(model)));
            FUZZ_CHECK(head.malformed() == (bFinal && !LengthAcceptable(model)));
            continue;
        }
        FUZZ_CHECK(!bEnded);
        if ((line[0] == ' ' || line[0] == '\t') && !model.empty()) {
            model.back().value += " " + Trimmed(line);
            continue;
        }
        const size_t nColon = line.find(':');
        if (nColon == std::string::npos) continue;
        model.push_back({Trimmed(line.substr(0, nColon)), Trimmed(line.substr(nColon + 1))});
    }
    if (head.complete()) {
        FUZZ_CHECK(!head.malformed());
        CheckLengthAsTheTransportReadsIt(head);
    }
    CheckStatus(head, strStatusLine);
    CheckLookups(head, model);
}

void Request(kzfuzz::ByteReader& in) {
    static const DWORD kModifiers[] = {WINHTTP_ADDREQ_FLAG_ADD, WINHTTP_ADDREQ_FLAG_ADD_IF_NEW,
                                       WINHTTP_ADDREQ_FLAG_REPLACE,
                                       WINHTTP_ADDREQ_FLAG_REPLACE | WINHTTP_ADDREQ_FLAG_ADD, 0};
    kzwinhttp::RequestHeaders headers;
    while (!in.Empty()) {
        const DWORD dwModifiers = kModifiers[in.Byte() % 5];
        std::u16string block;
        for (const std::string& line : Lines(in)) block += kzwinhttp::BytesToWide(line);
        const auto before = headers.lines();
        const DWORD dwError = headers.Apply(block, dwModifiers);
        if (dwError != 0) {
            FUZZ_CHECK(headers.lines() == before);
            continue;
        }
        for (const auto& line : headers.lines()) {
            FUZZ_CHECK(!line.first.empty());
            for (char c : line.first) FUZZ_CHECK(c > 0x20 && c < 0x7F && c != ':');
            FUZZ_CHECK(line.second == Trimmed(line.second));
            FUZZ_CHECK(headers.Has(Upper(line.first)));
        }
    }
}

std::string Text(kzfuzz::ByteReader& in) {
    static const char* const kTokens[] = {
        "bytes",
        "BYTES",
        "Bytes ",
        " ",
        "\t",
        "-",
        "/",
        "*",
        ",",
        ";",
        "chunked",
        "gzip",
        "9223372036854775807",
        "9223372036854775808",
        "18446744073709551615",
        "0",
        "00",
    };
    constexpr size_t kCount = sizeof(kTokens) / sizeof(kTokens[0]);
    std::string s;
    while (!in.Empty() && s.size() < 256) {
        const uint8_t b = in.Byte();
        if (b == 0xFE) break;
        s += b >= 0xE0 ? std::string(kTokens[in.Byte() % kCount]) : std::string(1, char(b));
    }
    return s;
}

void Framing(kzfuzz::ByteReader& in) {
    const std::string strLength = Text(in);
    uint64_t ullLength = 1;
    if (KZ_HTTP::ParseContentLength(strLength, ullLength)) {
        FUZZ_CHECK(ullLength <= KZ_HTTP::kMaxBodySize);
        // What it read, written plainly or repeated, reads the same.
        const std::string strPlain = std::to_string(ullLength);
        uint64_t ullAgain = 1;
        FUZZ_CHECK(KZ_HTTP::ParseContentLength(strPlain + ", " + strPlain, ullAgain) &&
                   ullAgain == ullLength);
        FUZZ_CHECK(KZ_HTTP::ParseSize(strPlain, ullAgain) && ullAgain == ullLength);
    } else {
        FUZZ_CHECK(ullLength == 0);
    }

    const std::string strRange = Text(in);
    const KZ_HTTP::ContentRange range = KZ_HTTP::ParseContentRange(strRange);
    std::string strAgain;
    switch (range.eState) {
        case KZ_HTTP::CONTENT_RANGE_ABSENT:
            FUZZ_CHECK(strRange.find_first_not_of(" \t") == std::string::npos);
            return;
        case KZ_HTTP::CONTENT_RANGE_MALFORMED:
            FUZZ_CHECK(range.ullFirst == 0 && range.ullLast == 0 && range.ullTotal == 0);
            return;
        case KZ_HTTP::CONTENT_RANGE_UNSATISFIED:
            strAgain = "bytes */" + std::to_string(range.ullTotal);
            break;
        case KZ_HTTP::CONTENT_RANGE_BYTES:
            FUZZ_CHECK(range.ullFirst <= range.ullLast);
            FUZZ_CHECK(range.ullTotal == 0 || range.ullLast < range.ullTotal);
            strAgain = "bytes " + std::to_string(range.ullFirst) + "-" +
                       std::to_string(range.ullLast) + "/" +
                       (range.ullTotal ? std::to_string(range.ullTotal) : "*");
            break;
    }
    const KZ_HTTP::ContentRange again = KZ_HTTP::ParseContentRange(strAgain);
    FUZZ_CHECK(again.eState == range.eState && again.ullFirst == range.ullFirst &&
               again.ullLast == range.ullLast && again.ullTotal == range.ullTotal);

    // The last coding decides, whatever comes before it or its parameters.
    const std::string strCodings = Text(in);
    FUZZ_CHECK(KZ_HTTP::EndsWithChunked(strCodings + ", Chunked"));
    FUZZ_CHECK(KZ_HTTP::EndsWithChunked(strCodings + ",chunked ; q=1"));
    FUZZ_CHECK(!KZ_HTTP::EndsWithChunked(strCodings + ", gzip"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    kzfuzz::ByteReader in(pData, nSize);
    switch (in.Byte() % 3) {
        case 0: Response(in); break;
        case 1: Request(in); break;
        case 2: Framing(in); break;
    }
    return 0;
}
