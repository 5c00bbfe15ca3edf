// The two helpers every layer converts text with: measure first, then fill.
#include "serialization/text_convert.h"

#include "platform/wide_text.h"
#include "platform/win_codepage.h"

namespace KZ_HTTP {

std::u16string MultiByteToWString(const char* pszText, int32_t nLength, uint32_t uCodePage) {
    std::u16string strResult;
    if (pszText == nullptr || nLength < -1 || nLength == 0) return strResult;
    const int nNeeded = MultiByteToWideChar(uCodePage, 0, pszText, nLength, nullptr, 0);
    if (nNeeded <= 0) return strResult;
    strResult.resize(static_cast<size_t>(nNeeded));
    if (MultiByteToWideChar(uCodePage, 0, pszText, nLength, KzSysText(&strResult[0]), nNeeded) != nNeeded) {
        strResult.clear();
        return strResult;
    }
    if (nLength == -1) strResult.pop_back();  // the terminator, converted and counted
    return strResult;
}

std::string WStringToMultiByte(const char16_t* pszText, int32_t nLength, uint32_t uCodePage) {
    std::string strResult;
    if (pszText == nullptr || nLength < -1 || nLength == 0) return strResult;
    const int nNeeded =
        WideCharToMultiByte(uCodePage, 0, KzSysText(pszText), nLength, nullptr, 0, nullptr, nullptr);
    if (nNeeded <= 0) return strResult;
    strResult.resize(static_cast<size_t>(nNeeded));
    if (WideCharToMultiByte(uCodePage, 0, KzSysText(pszText), nLength, &strResult[0], nNeeded, nullptr,
                            nullptr) != nNeeded) {
        strResult.clear();
        return strResult;
    }
    if (nLength == -1) strResult.pop_back();
    return strResult;
}

}  // namespace KZ_HTTP
