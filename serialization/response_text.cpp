#include "serialization/response_text.h"

#include <new>

#include <kzhttp/serialization.h>

#include "platform/wide_text.h"
#include "platform/win_codepage.h"
#include "platform/win_kernel.h"
#include "serialization/charset.h"
#include "serialization/http_serialization.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// UTF-16 bytes in the given order to code units; an odd last byte is a unit
// cut short.
bool Utf16BytesToUnits(std::string_view strBody, bool bBigEndian, std::u16string& strOut) {
    const size_t nUnits = strBody.size() / 2 + strBody.size() % 2;
    if (nUnits == 0) return false;
    try {
        strOut.resize(nUnits);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strBody.data());
    for (size_t i = 0; i < strBody.size() / 2; ++i) {
        const unsigned lo = p[2 * i + (bBigEndian ? 1 : 0)];
        const unsigned hi = p[2 * i + (bBigEndian ? 0 : 1)];
        strOut[i] = static_cast<char16_t>(lo | (hi << 8));
    }
    if (strBody.size() % 2) strOut[nUnits - 1] = kReplacement;
    return true;
}

}  // namespace

bool IsUtf16CodePage(int nCodePage) {
    return nCodePage == kCodePageUtf16Le || nCodePage == kCodePageUtf16Be;
}

int ResolveCharset(std::string_view strContentType, std::string_view strBody, bool bDefaults,
                   std::u16string& strCharset) {
    std::string strFound;
    FindCharset(strContentType, strBody, strFound);
    if (!strFound.empty()) {
        strCharset = MultiByteToWString(strFound.data(), (int32_t)strFound.size(), CP_ACP);
        return CodePageOfCharset(strCharset);
    }
    if (!strCharset.empty() || !bDefaults) return CodePageOfCharset(strCharset);
    const int nCodePage = DefaultCharset(strContentType, strBody, strFound);
    if (nCodePage != -1) strCharset = FromUtf8(strFound);
    return nCodePage;
}

bool BodyToUtf16(std::string_view strBody, int nCodePage, std::u16string& strOut) {
    if (IsUtf16CodePage(nCodePage)) {
        return Utf16BytesToUnits(strBody, nCodePage == kCodePageUtf16Be, strOut);
    }
    if (strBody.empty() || strBody.size() > INT32_MAX || nCodePage < 0) return false;
    const int32_t nLength = (int32_t)strBody.size();
    const int nNeeded = MultiByteToWideChar((UINT)nCodePage, 0, strBody.data(), nLength, nullptr,
                                            0);
    if (nNeeded <= 0) return false;
    try {
        strOut.resize((size_t)nNeeded);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (MultiByteToWideChar((UINT)nCodePage, 0, strBody.data(), nLength, KzSysText(&strOut[0]),
                            nNeeded) != nNeeded) {
        strOut.clear();
        return false;
    }
    return true;
}

bool LookUpHeader(IHttpSerialization* pSer, int eHeader, std::u16string& strValue) {
    SetLastError(ERROR_SUCCESS);
    if (pSer->GetResponseHeader(static_cast<HTTP_RESPONSE_HEADER>(eHeader), strValue)) return true;
    if (GetLastError() == ERROR_NOT_ENOUGH_MEMORY) throw std::bad_alloc();
    return false;
}

bool GetResponseText(IHttpSerialization* pSer, IOBuffer* pResponse, std::u16string& strText,
                     std::u16string& strCharset, uint32_t* pdwBodySize) {
    *pdwBodySize = 0;
    std::string_view strBody;
    if (!HttpSerilazation::BodyOf(pResponse, &strBody)) return false;
    *pdwBodySize = (uint32_t)strBody.size();
    if (strBody.empty()) return false;
    std::u16string strValue;
    if (!LookUpHeader(pSer, HTTP_HEADER_CONTENT_TYPE, strValue)) strValue.clear();
    const int nCodePage = ResolveCharset(ToUtf8(strValue), strBody, true, strCharset);
    return nCodePage != -1 && BodyToUtf16(strBody, nCodePage, strText);
}

}  // namespace KZ_HTTP
