#include "serialization/response_text.h"

#include <algorithm>
#include <new>

#include <kzhttp/serialization.h>

#include "platform/memory_hint.h"
#include "platform/wide_text.h"
#include "platform/win_codepage.h"
#include "platform/win_kernel.h"
#include "serialization/charset.h"
#include "serialization/http_serialization.h"
#include "serialization/text_convert.h"

namespace KZ_HTTP {

namespace {

constexpr char16_t kReplacement = 0xFFFD;
// A large body reaches the caller's string in pieces of this many units,
// each converted into a small buffer on the stack and appended: the string
// is written once. (Resizing it first would fill it with zeros, a second
// pass over fresh memory as long as the text itself.)
constexpr size_t kPieceUnits = size_t{8} * 1024;
// A text at least this long has its fresh room mapped in one call before
// the pieces fill it (kzplatform::PrefaultForWriting).
constexpr size_t kPrefaultMinUnits = size_t{128} * 1024;

// Makes strOut an empty string with room for nUnits, or leaves it as it was
// (false, memory short): the pieces that follow never reallocate. The room
// is about to be written whole, so a long new one is mapped at once.
bool MakeRoom(size_t nUnits, std::u16string& strOut) {
    const char16_t* pBefore = strOut.data();
    try {
        strOut.reserve(nUnits);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    strOut.clear();
    // A string that kept its block (a caller's string used again) has its
    // pages mapped already: asking again would only walk them.
    if (nUnits >= kPrefaultMinUnits && strOut.data() != pBefore) {
        kzplatform::PrefaultForWriting(strOut.data(), nUnits * sizeof(char16_t));
    }
    return true;
}

// UTF-16 bytes in the given order to code units; an odd last byte is a unit
// cut short.
bool Utf16BytesToUnits(std::string_view strBody, bool bBigEndian, std::u16string& strOut) {
    const size_t nUnits = strBody.size() / 2 + strBody.size() % 2;
    if (nUnits == 0 || !MakeRoom(nUnits, strOut)) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strBody.data());
    const size_t nWhole = strBody.size() / 2;
    char16_t piece[kPieceUnits];
    for (size_t nDone = 0; nDone < nWhole;) {
        const size_t nCount = std::min(kPieceUnits, nWhole - nDone);
        for (size_t i = 0; i < nCount; ++i, p += 2) {
            const unsigned lo = p[bBigEndian ? 1 : 0];
            const unsigned hi = p[bBigEndian ? 0 : 1];
            piece[i] = static_cast<char16_t>(lo | (hi << 8));
        }
        strOut.append(piece, nCount);
        nDone += nCount;
    }
    if (strBody.size() % 2) strOut.push_back(kReplacement);
    return true;
}

// Where a piece of UTF-8 that could run to p + nEnd should stop: before the
// first lead byte among its last three bytes, if there is one. A lead byte
// ends whatever sequence came before it, so a piece that stops before one
// decodes as the whole text would; and every lead left in the piece has the
// three bytes after it that its sequence may need, so no decoder takes the
// piece's end for a sequence cut short. nEnd is at least 4.
size_t PieceEnd(const unsigned char* p, size_t nEnd) {
    for (size_t k = nEnd - 3; k < nEnd; ++k) {
        if (p[k] >= 0xC0) return k;
    }
    return nEnd;
}

// UTF-8 of nUnits UTF-16 units (as measured) converted piece by piece.
bool Utf8ToUnits(std::string_view strBody, size_t nUnits, std::u16string& strOut) {
    if (!MakeRoom(nUnits, strOut)) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(strBody.data());
    char16_t piece[kPieceUnits];
    for (size_t nBegin = 0; nBegin < strBody.size();) {
        // A piece of kPieceUnits bytes never needs more units than that.
        const size_t nEnd = strBody.size() - nBegin > kPieceUnits
                                ? PieceEnd(p, nBegin + kPieceUnits)
                                : strBody.size();
        const int nGot = MultiByteToWideChar(CP_UTF8, 0, strBody.data() + nBegin,
                                             (int)(nEnd - nBegin), KzSysText(piece),
                                             (int)kPieceUnits);
        if (nGot <= 0 || (size_t)nGot > nUnits - strOut.size()) {
            strOut.clear();
            return false;
        }
        strOut.append(piece, (size_t)nGot);
        nBegin = nEnd;
    }
    if (strOut.size() != nUnits) {
        strOut.clear();
        return false;
    }
    return true;
}

// UTF-8 that fits one piece, converted in one call, without measuring it
// first; the caller's string takes the units at once.
bool ShortUtf8ToUnits(std::string_view strBody, std::u16string& strOut) {
    char16_t piece[kPieceUnits];
    const int nGot = MultiByteToWideChar(CP_UTF8, 0, strBody.data(), (int)strBody.size(),
                                         KzSysText(piece), (int)kPieceUnits);
    if (nGot <= 0) return false;
    try {
        strOut.assign(piece, (size_t)nGot);
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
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
    // A byte gives at most one unit: a short body fits one piece.
    if (nCodePage == (int)CP_UTF8 && strBody.size() <= kPieceUnits) {
        return ShortUtf8ToUnits(strBody, strOut);
    }
    const int32_t nLength = (int32_t)strBody.size();
    const int nNeeded = MultiByteToWideChar((UINT)nCodePage, 0, strBody.data(), nLength, nullptr,
                                            0);
    if (nNeeded <= 0) return false;
    if (nCodePage == (int)CP_UTF8) return Utf8ToUnits(strBody, (size_t)nNeeded, strOut);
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
