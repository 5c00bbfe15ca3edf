// The two helpers every layer converts text with: measure first, then fill.
#include "serialization/text_convert.h"

#include <string>
#include <type_traits>

#include "platform/wide_text.h"
#include "platform/win_codepage.h"

namespace KZ_HTTP {

namespace {

constexpr uint32_t kCodePageUtf8 = 65001;

// Texts longer than this are checked whole before room is made for them: a
// long text that is not ASCII (a converted body) usually leaves it early,
// and its room would be filled for nothing.
constexpr size_t kCopyWhileCheckingUnits = 256;

template <typename C>
bool IsAscii(const C* pText, size_t nUnits) {
    for (size_t i = 0; i < nUnits; ++i) {
        if ((uint32_t)(std::make_unsigned_t<C>)pText[i] >= 0x80) return false;
    }
    return true;
}

// A text given as (pointer, length or -1 for NUL-terminated) copied unit for
// unit into strOut when every unit of it is ASCII, which reads the same in
// UTF-8 and UTF-16, without the system's call. A short text is checked as
// it is copied, in one pass; a long one before, and then only copied. False
// (strOut empty) when a unit is not ASCII.
template <typename To, typename From>
bool AsciiCopy(const From* pText, int32_t nLength, std::basic_string<To>& strOut) {
    const size_t nUnits = nLength == -1 ? std::char_traits<From>::length(pText)
                                        : static_cast<size_t>(nLength);
    const bool bChecked = nUnits > kCopyWhileCheckingUnits;
    if (bChecked && !IsAscii(pText, nUnits)) return false;
    strOut.resize(nUnits);
    for (size_t i = 0; i < nUnits; ++i) {
        if (!bChecked && (uint32_t)(std::make_unsigned_t<From>)pText[i] >= 0x80) {
            std::basic_string<To>().swap(strOut);
            return false;
        }
        strOut[i] = (To)pText[i];
    }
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
