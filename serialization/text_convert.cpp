// The two helpers every layer converts text with: measure first, then fill.
#include "serialization/text_convert.h"

#include <type_traits>

#include "platform/wide_text.h"
#include "platform/win_codepage.h"

namespace KZ_HTTP {

namespace {

constexpr uint32_t kCodePageUtf8 = 65001;

// Length of a text given as (pointer, length or -1 for NUL-terminated), when
// every unit of it is ASCII; -1 otherwise. ASCII reads the same in UTF-8 and
// UTF-16, so such a text converts unit for unit without the system's call.
template <typename C>
int32_t AsciiLength(const C* pText, int32_t nLength) {
    int32_t n = 0;
    for (; nLength == -1 ? pText[n] != 0 : n < nLength; ++n) {
        if ((uint32_t)(std::make_unsigned_t<C>)pText[n] >= 0x80) return -1;
    }
    return n;
}

template <typename To, typename From>
bool AsciiCopy(const From* pText, int32_t nLength, std::basic_string<To>& strOut) {
    const int32_t nAscii = AsciiLength(pText, nLength);
    if (nAscii < 0) return false;
    strOut.resize((size_t)nAscii);
    for (int32_t i = 0; i < nAscii; ++i) strOut[(size_t)i] = (To)pText[i];
    return true;
}

}  // namespace

std::u16string MultiByteToWString(const char* pszText, int32_t nLength, uint32_t uCodePage) {
    std::u16string strResult;
    if (pszText == nullptr || nLength < -1 || nLength == 0) return strResult;
    if (uCodePage == kCodePageUtf8 && AsciiCopy(pszText, nLength, strResult)) return strResult;
    const int nNeeded = MultiByteToWideChar(uCodePage, 0, pszText, nLength, nullptr, 0);
    if (nNeeded <= 0) return strResult;
    strResult.resize(static_cast<size_t>(nNeeded));
    if (MultiByteToWideChar(uCodePage, 0, pszText, nLength, KzSysText(&strResult[0]), nNeeded) !=
        nNeeded) {
        strResult.clear();
        return strResult;
    }
    if (nLength == -1) strResult.pop_back();  // the terminator, converted and counted
    return strResult;
}

std::string WStringToMultiByte(const char16_t* pszText, int32_t nLength, uint32_t uCodePage) {
    std::string strResult;
    if (pszText == nullptr || nLength < -1 || nLength == 0) return strResult;
    if (uCodePage == kCodePageUtf8 && AsciiCopy(pszText, nLength, strResult)) return strResult;
    const int nNeeded = WideCharToMultiByte(uCodePage, 0, KzSysText(pszText), nLength, nullptr, 0,
                                            nullptr, nullptr);
    if (nNeeded <= 0) return strResult;
    strResult.resize(static_cast<size_t>(nNeeded));
    if (WideCharToMultiByte(uCodePage, 0, KzSysText(pszText), nLength, &strResult[0], nNeeded,
                            nullptr, nullptr) != nNeeded) {
        strResult.clear();
        return strResult;
    }
    if (nLength == -1) strResult.pop_back();
    return strResult;
}

}  // namespace KZ_HTTP
