// A code-page conversion that fails must not look like an empty body that
// was decoded. This binary links code-page calls of its own in place of the
// platform's: ASCII only, and code page 936 fails as a system without it
// would (so it is not built for Windows, whose calls are the system's).
#include <gtest/gtest.h>

#include <string>

#include <kzhttp/smart_http.h>

#include "platform/win_codepage.h"
#include "platform/win_kernel.h"
#include "serialization/http_serialization.h"
#include "tests/serialization/message_bytes.h"
#include "tests/support/scripted_server.h"

namespace {

constexpr UINT kMissingCodePage = 936;

// Converts ASCII (each byte below 0x80 to its code unit), the size protocol
// included; fails with 87 for the missing page or any other byte.
template <class From, class To>
int ConvertAscii(UINT uCodePage, const From* pFrom, int nFrom, To* pTo, int nTo) {
    if (uCodePage == kMissingCodePage || pFrom == nullptr || nFrom == 0 || nFrom < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int nLength = nFrom;
    if (nLength == -1) {
        nLength = 0;
        while (pFrom[nLength] != 0) ++nLength;
        ++nLength;  // the terminator
    }
    for (int i = 0; i < nLength; ++i) {
        if (static_cast<unsigned>(pFrom[i]) >= 0x80) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    if (nTo == 0) return nLength;
    if (nTo < nLength) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    for (int i = 0; i < nLength; ++i) pTo[i] = static_cast<To>(pFrom[i]);
    return nLength;
}

}  // namespace

int MultiByteToWideChar(UINT uCodePage, DWORD, const char* lpMultiByteStr, int cbMultiByte,
                        WCHAR* lpWideCharStr, int cchWideChar) {
    return ConvertAscii(uCodePage, reinterpret_cast<const unsigned char*>(lpMultiByteStr),
                        cbMultiByte, lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT uCodePage, DWORD, const WCHAR* lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char*, BOOL*) {
    return ConvertAscii(uCodePage, lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte);
}

namespace {

using KZ_HTTP::HTTP_ENCODING;

const std::string kGbkBody = "<p>\xD6\xD0\xCE\xC4</p>";

// Was: true with an empty body, as if the body had been decoded to nothing.
TEST(ConversionFailure, GetResponseBodyFails) {
    for (HTTP_ENCODING eEncoding : {KZ_HTTP::HTTP_ENCODING_UNICODE, KZ_HTTP::HTTP_ENCODING_UTF8}) {
        kztest::ExactBuffer buffer(kztest::ResponseBytes(
            u"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=gbk\r\n\r\n", kGbkBody));
        KZ_HTTP::HttpSerilazation s(&buffer);
        std::string strBody = "stale";
        std::u16string strCharset;
        EXPECT_FALSE(s.GetResponseBody(eEncoding, strBody, strCharset)) << eEncoding;
        EXPECT_EQ("", strBody) << eEncoding;
        EXPECT_EQ(u"gbk", strCharset) << eEncoding;
    }
}

TEST(ConversionFailure, EmptyBodyStaysASuccess) {
    kztest::ExactBuffer buffer(kztest::ResponseBytes(
        u"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=gbk\r\n\r\n", ""));
    KZ_HTTP::HttpSerilazation s(&buffer);
    std::string strBody = "stale";
    std::u16string strCharset;
    EXPECT_TRUE(s.GetResponseBody(KZ_HTTP::HTTP_ENCODING_UNICODE, strBody, strCharset));
    EXPECT_EQ("", strBody);
}

TEST(ConversionFailure, PostHttpRequestFailsWithStep215) {
    kztest::ScriptedServer server(kztest::FixedResponse(
        kztest::Response(200, "OK", {{"Content-Type", "text/html; charset=gbk"}}, kGbkBody)));
    KZ_HTTP::KZSmartHttp http;
    std::u16string strBody = u"stale";
    std::u16string strUrl;
    for (char c : server.url("/gbk")) strUrl += static_cast<char16_t>(c);
    EXPECT_EQ(0, http.PostHttpRequest(strUrl, &strBody, KZ_HTTP::KZSmartHttp::KZE_HTTP_GET, 0, 0));
    EXPECT_EQ(215u, http.GetErrorCode().dwResult);
}

}  // namespace
