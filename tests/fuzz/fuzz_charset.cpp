// Code-page conversions, charset detection and the conversion of a response
// body to every encoding.
//
// - The code-page calls keep their size protocol (measure, fill exactly,
//   refuse a buffer one unit short), never fail on malformed text, produce
//   well-formed UTF-16, and UTF-8 goes there and back without loss.
// - The two conversion helpers agree with the calls they wrap.
// - Detection names at most 11 characters found in the Content-Type or the
//   document, and GetResponseBody delivers the body as the charset it
//   reports says: converted when that charset is known, unchanged (and
//   false) when it is not, raw bytes always for HTTP_ENCODING_RAW.
#include <algorithm>
#include <cstring>

#include "platform/win_codepage.h"
#include "platform/win_kernel.h"
#include "serialization/charset.h"
#include "serialization/http_serialization.h"
#include "serialization/text_convert.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/serialization/message_bytes.h"

namespace {

using KZ_HTTP::HttpSerilazation;

const UINT kCodePages[] = {CP_ACP, 936, 950, 54936, CP_UTF8};
constexpr UINT kUnknownCodePage = 12345;
constexpr char16_t kReplacement = 0xFFFD;

bool WellFormed(const std::u16string& w) {
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i] >= 0xD800 && w[i] <= 0xDBFF) {
            if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (w[i] >= 0xDC00 && w[i] <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// Each lone surrogate replaced, as the conversions to a code page do.
std::u16string Sanitized(const std::u16string& w) {
    std::u16string s;
    for (size_t i = 0; i < w.size(); ++i) {
        const bool bHigh = w[i] >= 0xD800 && w[i] <= 0xDBFF;
        if (bHigh && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            s += w.substr(i++, 2);
        } else if (w[i] >= 0xD800 && w[i] <= 0xDFFF) {
            s.push_back(kReplacement);
        } else {
            s.push_back(w[i]);
        }
    }
    return s;
}

size_t Occurrences(const std::string& strText, const std::string& strWhat) {
    size_t n = 0;
    for (size_t i = strText.find(strWhat); i != std::string::npos; i = strText.find(strWhat, i + 1))
        ++n;
    return n;
}

// MultiByteToWideChar's size protocol, checked on the way.
std::u16string Decode(UINT uCodePage, const std::string& b) {
    if (b.empty()) return std::u16string();
    const int nLength = int(b.size());
    const int nNeeded = MultiByteToWideChar(uCodePage, 0, b.data(), nLength, nullptr, 0);
    FUZZ_CHECK(nNeeded > 0);  // malformed text is replaced, never refused
    std::u16string w(size_t(nNeeded) + 1, u'\x5A5A');
    FUZZ_CHECK(MultiByteToWideChar(uCodePage, 0, b.data(), nLength, &w[0], nNeeded + 1) == nNeeded);
    FUZZ_CHECK(w[size_t(nNeeded)] == u'\x5A5A');  // not a unit more than measured
    w.resize(size_t(nNeeded));
    std::u16string exact(size_t(nNeeded), u'\0');
    FUZZ_CHECK(MultiByteToWideChar(uCodePage, 0, b.data(), nLength, &exact[0], nNeeded) == nNeeded);
    FUZZ_CHECK(exact == w);
    if (nNeeded > 1) {
        std::u16string shortBuffer(size_t(nNeeded) - 1, u'\0');
        SetLastError(ERROR_SUCCESS);
        FUZZ_CHECK(MultiByteToWideChar(uCodePage, 0, b.data(), nLength, &shortBuffer[0],
                                       nNeeded - 1) == 0);
        FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    }
    FUZZ_CHECK(WellFormed(w));
    return w;
}

// WideCharToMultiByte's size protocol; *pbUsedDefault when asked (not for UTF-8).
std::string Encode(UINT uCodePage, const std::u16string& w, bool* pbUsedDefault = nullptr) {
    if (w.empty()) return std::string();
    const int nLength = int(w.size());
    BOOL bUsed = FALSE;
    BOOL* pbUsed = pbUsedDefault ? &bUsed : nullptr;
    const int nNeeded = WideCharToMultiByte(uCodePage, 0, w.data(), nLength, nullptr, 0, nullptr,
                                            pbUsed);
    FUZZ_CHECK(nNeeded > 0);
    std::string b(size_t(nNeeded) + 1, '\x5A');
    FUZZ_CHECK(WideCharToMultiByte(uCodePage, 0, w.data(), nLength, &b[0], nNeeded + 1, nullptr,
                                   pbUsed) == nNeeded);
    FUZZ_CHECK(b[size_t(nNeeded)] == '\x5A');
    b.resize(size_t(nNeeded));
    if (nNeeded > 1) {
        std::string shortBuffer(size_t(nNeeded) - 1, '\0');
        SetLastError(ERROR_SUCCESS);
        FUZZ_CHECK(WideCharToMultiByte(uCodePage, 0, w.data(), nLength, &shortBuffer[0],
                                       nNeeded - 1, nullptr, pbUsed) == 0);
        FUZZ_CHECK(GetLastError() == ERROR_INSUFFICIENT_BUFFER);
    }
    if (pbUsedDefault) *pbUsedDefault = bUsed != FALSE;
    return b;
}

bool IsUtf8(UINT uCodePage) {
    return uCodePage == CP_UTF8 || (uCodePage == CP_ACP && Decode(CP_ACP, "\xC3\xA9") == u"\u00E9");
}

// Narrow text of a code page to UTF-16 and back.
void NarrowText(UINT uCodePage, const std::string& b) {
    if (b.empty()) return;
    const std::u16string w = Decode(uCodePage, b);
    FUZZ_CHECK(w.size() <= b.size());
    FUZZ_CHECK(KZ_HTTP::MultiByteToWString(b.data(), int32_t(b.size()), uCodePage) == w);
    FUZZ_CHECK(KZ_HTTP::MultiByteToWString(b.data(), -2, uCodePage).empty());
    FUZZ_CHECK(KZ_HTTP::MultiByteToWString(nullptr, int32_t(b.size()), uCodePage).empty());
    if (IsUtf8(uCodePage)) {
        // Up to the first NUL, without the terminator.
        const std::string strPrefix(b.c_str());
        FUZZ_CHECK(KZ_HTTP::MultiByteToWString(b.c_str(), -1, uCodePage) ==
                   Decode(uCodePage, strPrefix));
        // Replacements only where the text was malformed: a text without
        // any comes back byte for byte, one with them does not.
        const std::string strAgain = Encode(uCodePage, w);
        FUZZ_CHECK(Decode(uCodePage, strAgain) == w);
        const size_t nReplaced = size_t(std::count(w.begin(), w.end(), kReplacement));
        FUZZ_CHECK((strAgain == b) == (nReplaced == Occurrences(b, "\xEF\xBF\xBD")));
        return;
    }
    // A legacy page: what decodes without replacement encodes back to the same text.
    if (std::find(w.begin(), w.end(), kReplacement) == w.end()) {
        bool bUsedDefault = true;
        const std::string strAgain = Encode(uCodePage, w, &bUsedDefault);
        FUZZ_CHECK(!bUsedDefault);
        FUZZ_CHECK(Decode(uCodePage, strAgain) == w);
    }
}

// Any UTF-16 units to a code page and back.
void WideText(UINT uCodePage, const std::u16string& w) {
    if (w.empty()) return;
    const bool bUtf8 = IsUtf8(uCodePage);
    bool bUsedDefault = false;
    const std::string b = Encode(uCodePage, w, bUtf8 ? nullptr : &bUsedDefault);
    FUZZ_CHECK(KZ_HTTP::WStringToMultiByte(w.data(), int32_t(w.size()), uCodePage) == b);
    FUZZ_CHECK(KZ_HTTP::WStringToMultiByte(w.data(), -2, uCodePage).empty());
    if (bUtf8) {
        FUZZ_CHECK(b.size() <= 3 * w.size());
        FUZZ_CHECK(Decode(uCodePage, b) == Sanitized(w));
        // UTF-8 has no default character to report.
        BOOL bUsed = FALSE;
        SetLastError(ERROR_SUCCESS);
        FUZZ_CHECK(WideCharToMultiByte(uCodePage, 0, w.data(), int(w.size()), nullptr, 0, nullptr,
                                       &bUsed) == 0);
        FUZZ_CHECK(GetLastError() == ERROR_INVALID_PARAMETER);
        return;
    }
    // A lone surrogate has no form in any page; a character that had one comes back.
    if (!WellFormed(w)) FUZZ_CHECK(bUsedDefault);
    if (!bUsedDefault) FUZZ_CHECK(Decode(uCodePage, b) == w);
    // GB18030 holds all of Unicode; private-use code points are left out,
    // since GB18030-2022 moved some of them to standard characters.
    const bool bPrivateUse = std::any_of(w.begin(), w.end(),
                                         [](char16_t c) { return c >= 0xE000 && c <= 0xF8FF; });
    if (uCodePage == 54936 && WellFormed(w) && !bPrivateUse) FUZZ_CHECK(!bUsedDefault);
}

void BadArguments(UINT uCodePage) {
    WCHAR wide[4];
    char narrow[4];
    const struct {
        UINT uCodePage;
        DWORD dwFlags;
        const char* pText;
        int nLength;
        DWORD dwError;
    } kCases[] = {
        {uCodePage, 0, nullptr, 3, ERROR_INVALID_PARAMETER},
        {uCodePage, 0, "abc", 0, ERROR_INVALID_PARAMETER},
        {uCodePage, 0, "abc", -2, ERROR_INVALID_PARAMETER},
        {kUnknownCodePage, 0, "abc", 3, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : kCases) {
        SetLastError(ERROR_SUCCESS);
        FUZZ_CHECK(MultiByteToWideChar(c.uCodePage, c.dwFlags, c.pText, c.nLength, wide, 4) == 0);
        FUZZ_CHECK(GetLastError() == c.dwError);
    }
    SetLastError(ERROR_SUCCESS);
    FUZZ_CHECK(WideCharToMultiByte(uCodePage, 0, nullptr, 3, narrow, 4, nullptr, nullptr) == 0);
    FUZZ_CHECK(GetLastError() == ERROR_INVALID_PARAMETER);
}

// Text made of literal bytes and tokens that steer detection.
std::string Tokens(kzfuzz::ByteReader& in, size_t nMax) {
    static const char* const kTokens[] = {
        "charset=",
        "CHARSET=",
        "<?xml",
        "<?XML",
        "encoding=\"",
        "ENCODING=\"",
        "<html",
        "<!DOCTYPE html",
        "<!doctype HTML",
        "<HTML",
        "utf-8",
        "UTF-8",
        "gbk",
        "GBK",
        "gb2312",
        "GB2312",
        "big5",
        "Big5",
        "BIG5",
        "gb18030",
        "GB18030",
        "koi8-r",
        "\"",
        "'",
        "\r\n",
        "text/html; ",
        "application/json",
        "text/plain",
        "\xC4\xE3\xBA\xC3",
        "\xE4\xBD\xA0",
        "\x81\x30\x81\x30",
        "\xA7\x41",
    };
    constexpr size_t kCount = sizeof(kTokens) / sizeof(kTokens[0]);
    std::string s;
    while (!in.Empty() && s.size() < nMax) {
        const uint8_t b = in.Byte();
        if (b == 0xFF) break;  // ends this text
        if (b >= 0xE0) {
            s += kTokens[in.Byte() % kCount];
        } else {
            s.push_back(char(b));
        }
    }
    return s;
}

void CheckDetected(HttpSerilazation& ser, const std::string& strContentType) {
    std::string strName;
    const int nCodePage = ser.DetectCharset(strName);
    FUZZ_CHECK(strName.size() <= 11);
    FUZZ_CHECK(strName.find_first_of("\"'") == std::string::npos);
    if (strName.empty()) {
        FUZZ_CHECK(nCodePage == -1);
        return;
    }
    FUZZ_CHECK(nCodePage == KZ_HTTP::CodePageOfCharset(strName));
    // Found where it was looked for: the Content-Type, or the document
    // before its first NUL.
    FUZZ_CHECK(strContentType.find(strName) != std::string::npos ||
               std::string(ser.Body().substr(0, ser.Body().find('\0'))).find(strName) !=
                   std::string::npos);
}

// The body delivered in the form asked for, given its UTF-16 reading w:
// converted from w, or the body itself where the form is its own charset.
void CheckDelivered(KZ_HTTP::HTTP_ENCODING eEncoding, const std::string& strBody,
                    const std::u16string& w, bool bUtf8AsIs, bool bAnsiAsIs,
                    const std::string& strOut) {
    switch (eEncoding) {
        case KZ_HTTP::HTTP_ENCODING_UNICODE:
            FUZZ_CHECK(strOut.size() == 2 * w.size());
            for (size_t i = 0; i < w.size(); ++i) {
                FUZZ_CHECK(uint8_t(strOut[2 * i]) == (w[i] & 0xFF));
                FUZZ_CHECK(uint8_t(strOut[2 * i + 1]) == (w[i] >> 8));
            }
            break;
        case KZ_HTTP::HTTP_ENCODING_UTF8:
            FUZZ_CHECK(strOut == (bUtf8AsIs ? strBody : Encode(CP_UTF8, w)));
            break;
        case KZ_HTTP::HTTP_ENCODING_ANSI:
            FUZZ_CHECK(strOut == (bAnsiAsIs ? strBody : Encode(CP_ACP, w)));
            break;
        default: FUZZ_CHECK(strOut == strBody); break;
    }
}

// A body read as UTF-16 (its byte-order mark kept as U+FEFF; an odd last
// byte ends in U+FFFD).
std::u16string Utf16Units(const std::string& strBody, bool bBigEndian) {
    std::u16string w;
    for (size_t i = 0; i + 1 < strBody.size(); i += 2) {
        const unsigned a = uint8_t(strBody[i]), b = uint8_t(strBody[i + 1]);
        w.push_back(char16_t(bBigEndian ? (a << 8 | b) : (b << 8 | a)));
    }
    if (strBody.size() % 2) w.push_back(kReplacement);
    return w;
}

void CheckBodyAs(HttpSerilazation& ser, KZ_HTTP::HTTP_ENCODING eEncoding,
                 const std::u16string& strCallerCharset) {
    std::string strDetected;
    ser.DetectCharset(strDetected);
    std::string strOut = "stale";
    std::u16string strCharset = strCallerCharset;
    const bool bResult = ser.GetResponseBody(eEncoding, strOut, strCharset);
    const std::string strBody(ser.Body());
    // A byte-order mark may choose UTF-16 for a JSON or text body that names
    // no charset: the library reads that itself, not through a code page.
    const bool bUtf16Default = strDetected.empty() && strCallerCharset.empty() &&
                               (strCharset == u"UTF-16LE" || strCharset == u"UTF-16BE");

    if (!strDetected.empty()) {
        FUZZ_CHECK(strCharset == KZ_HTTP::MultiByteToWString(strDetected.data(),
                                                             int32_t(strDetected.size()), CP_ACP));
    } else {
        // The caller's value stands, unless a default was chosen for the type.
        FUZZ_CHECK(strCharset == strCallerCharset || KZ_HTTP::CodePageOfCharset(strCharset) != -1 ||
                   bUtf16Default);
    }
    if (eEncoding == KZ_HTTP::HTTP_ENCODING_RAW) {
        FUZZ_CHECK(bResult && strOut == strBody);
        return;
    }
    if (bUtf16Default) {
        FUZZ_CHECK(bResult);
        CheckDelivered(eEncoding, strBody, Utf16Units(strBody, strCharset == u"UTF-16BE"), false,
                       false, strOut);
        return;
    }
    const int nCodePage = KZ_HTTP::CodePageOfCharset(strCharset);
    if (nCodePage == -1) {
        FUZZ_CHECK(!bResult && strOut == strBody);
        return;
    }
    FUZZ_CHECK(bResult);
    const UINT uCodePage = UINT(nCodePage);
    CheckDelivered(eEncoding, strBody, Decode(uCodePage, strBody), uCodePage == CP_UTF8,
                   uCodePage != CP_UTF8, strOut);
}

void ResponseBody(kzfuzz::ByteReader& in) {
    const bool bContentType = in.Bool();
    const std::string strContentType = Tokens(in, 256);
    const std::u16string strCallerCharset = KZ_HTTP::FromUtf8(Tokens(in, 16));
    const std::string strBody = Tokens(in, 8192);
    std::u16string strHeaders = u"HTTP/1.1 200 OK\r\n";
    if (bContentType) strHeaders += u"Content-Type:" + KZ_HTTP::FromUtf8(strContentType) + u"\r\n";
    strHeaders += u"\r\n";
    kztest::ExactBuffer buffer(kztest::ResponseBytes(strHeaders, strBody));
    HttpSerilazation ser(&buffer);
    FUZZ_CHECK(ser.Body() == strBody);

    // The header's value as the serializer gives it back, in UTF-8.
    std::u16string strValue;
    std::string strTypeText;
    if (ser.GetResponseHeader(KZ_HTTP::HTTP_HEADER_CONTENT_TYPE, strValue))
        strTypeText = KZ_HTTP::ToUtf8(strValue);
    CheckDetected(ser, strTypeText);
    const KZ_HTTP::HTTP_ENCODING kEncodings[] = {
        KZ_HTTP::HTTP_ENCODING_RAW, KZ_HTTP::HTTP_ENCODING_ANSI, KZ_HTTP::HTTP_ENCODING_UNICODE,
        KZ_HTTP::HTTP_ENCODING_UTF8, KZ_HTTP::HTTP_ENCODING(7)};
    for (KZ_HTTP::HTTP_ENCODING eEncoding : kEncodings)
        CheckBodyAs(ser, eEncoding, strCallerCharset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    kzfuzz::ByteReader in(pData, nSize);
    const uint8_t nMode = in.Byte();
    const UINT uCodePage = kCodePages[(nMode >> 2) % (sizeof(kCodePages) / sizeof(kCodePages[0]))];
    switch (nMode % 4) {
        case 0: NarrowText(uCodePage, in.Rest()); break;
        case 1: WideText(uCodePage, in.Units(in.Remaining() / 2)); break;
        case 2:
            BadArguments(uCodePage);
            NarrowText(uCodePage, in.Rest());
            break;
        case 3: ResponseBody(in); break;
    }
    return 0;
}
