// MultiByteToWideChar / WideCharToMultiByte: argument checks, code-page
// dispatch and the size protocol. UTF-8 is converted by hand (the common
// case, no allocation); the legacy pages go through iconv.
#include "platform/win_codepage.h"

#include <langinfo.h>
#include <strings.h>

#include <climits>
#include <cstring>
#include <string>

#include "platform/codepage_iconv.h"
#include "platform/codepage_utf8.h"
#include "platform/win_guard.h"
#include "platform/win_kernel.h"

namespace {

constexpr DWORD kErrorInvalidFlags = 1004;  // ERROR_INVALID_FLAGS

// How one code page is converted: by hand (UTF-8) or through an iconv code set.
struct Codec {
    bool bUtf8;
    std::string strCodeset;
};

// The codeset of the calling thread's C locale; the plain C/POSIX locale
// (ASCII) counts as UTF-8, as a UTF-8 system's ANSI page would.
Codec AnsiCodec() {
    const char* pszCodeset = nl_langinfo(CODESET);
    if (!pszCodeset || !*pszCodeset || strcasecmp(pszCodeset, "UTF-8") == 0 ||
        strcasecmp(pszCodeset, "UTF8") == 0 || strcmp(pszCodeset, "ANSI_X3.4-1968") == 0) {
        return Codec{true, std::string()};
    }
    return Codec{false, pszCodeset};
}

// False for a code page the layer does not have.
bool CodecOf(UINT uCodePage, Codec& codec) {
    switch (uCodePage) {
        case CP_ACP: codec = AnsiCodec(); return true;
        case CP_UTF8: codec = Codec{true, std::string()}; return true;
        case 936:  // CP936 is GBK with 0x80 as the euro sign, as on Windows
            codec = Codec{false, "CP936"};
            return true;
        case 950: codec = Codec{false, "CP950"}; return true;
        case 54936: codec = Codec{false, "GB18030"}; return true;
        default: return false;
    }
}

int Fail(DWORD dwError) {
    SetLastError(dwError);
    return 0;
}

// The size protocol shared by both directions: with no room the call only
// measures; otherwise everything must fit.
int Finish(size_t nNeeded, int nCapacity) {
    if (nNeeded > static_cast<size_t>(INT_MAX)) return Fail(ERROR_INVALID_PARAMETER);
    if (nCapacity != 0 && nNeeded > static_cast<size_t>(nCapacity)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return static_cast<int>(nNeeded);
}

}  // namespace

// The conversions; their exported forms below run each through Win32Call
// (a legacy page converts through strings that may fail to allocate).
namespace entry {

int ToWide(UINT uCodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
           WCHAR* lpWideCharStr, int cchWideChar) {
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (!lpWideCharStr && cchWideChar != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags != 0) return Fail(kErrorInvalidFlags);
    Codec codec;
    if (!CodecOf(uCodePage, codec)) return Fail(ERROR_INVALID_PARAMETER);

    const size_t nIn = cbMultiByte == -1 ? strlen(lpMultiByteStr) + 1
                                         : static_cast<size_t>(cbMultiByte);
    const size_t nCapacity = static_cast<size_t>(cchWideChar);
    if (codec.bUtf8) {
        const size_t nNeeded = kzplatform::Utf8ToUtf16(
            reinterpret_cast<const unsigned char*>(lpMultiByteStr), nIn, lpWideCharStr, nCapacity);
        return Finish(nNeeded, cchWideChar);
    }
    std::u16string strWide;
    if (!kzplatform::IconvToUtf16(codec.strCodeset.c_str(), lpMultiByteStr, nIn, strWide)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (cchWideChar != 0) {
        // Counted output, as MultiByteToWideChar's: a terminator only when the input had one.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        memcpy(lpWideCharStr, strWide.data(),
               (strWide.size() < nCapacity ? strWide.size() : nCapacity) * sizeof(WCHAR));
    }
    return Finish(strWide.size(), cchWideChar);
}

int ToMultiByte(UINT uCodePage, DWORD dwFlags, const WCHAR* lpWideCharStr, int cchWideChar,
                char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar,
                BOOL* lpUsedDefaultChar) {
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (!lpMultiByteStr && cbMultiByte != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags != 0) return Fail(kErrorInvalidFlags);
    Codec codec;
    if (!CodecOf(uCodePage, codec)) return Fail(ERROR_INVALID_PARAMETER);

    size_t nIn;
    if (cchWideChar == -1) {
        nIn = 0;
        while (lpWideCharStr[nIn] != 0) ++nIn;
        ++nIn;  // the terminator is converted and counted
    } else {
        nIn = static_cast<size_t>(cchWideChar);
    }
    const size_t nCapacity = static_cast<size_t>(cbMultiByte);
    if (codec.bUtf8) {
        // UTF-8 has no default character: every character has a form.
        if (lpDefaultChar || lpUsedDefaultChar) return Fail(ERROR_INVALID_PARAMETER);
        const size_t nNeeded = kzplatform::Utf16ToUtf8(
            lpWideCharStr, nIn, reinterpret_cast<unsigned char*>(lpMultiByteStr), nCapacity);
        return Finish(nNeeded, cbMultiByte);
    }
    std::string strNarrow;
    bool bUsedDefault = false;
    const char cDefault = lpDefaultChar ? *lpDefaultChar : '?';
    if (!kzplatform::IconvFromUtf16(codec.strCodeset.c_str(), lpWideCharStr, nIn, cDefault,
                                    strNarrow, &bUsedDefault)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (lpUsedDefaultChar) *lpUsedDefaultChar = bUsedDefault ? TRUE : FALSE;
    if (cbMultiByte != 0) {
        // Counted output, as WideCharToMultiByte's: a terminator only when the input had one.
        // NOLINTNEXTLINE(bugprone-not-null-terminated-result)
        memcpy(lpMultiByteStr, strNarrow.data(),
               strNarrow.size() < nCapacity ? strNarrow.size() : nCapacity);
    }
    return Finish(strNarrow.size(), cbMultiByte);
}

}  // namespace entry

int MultiByteToWideChar(UINT uCodePage, DWORD dwFlags, const char* lpMultiByteStr, int cbMultiByte,
                        WCHAR* lpWideCharStr, int cchWideChar) {
    return Win32Call(0, [&] {
        return entry::ToWide(uCodePage, dwFlags, lpMultiByteStr, cbMultiByte, lpWideCharStr,
                             cchWideChar);
    });
}

int WideCharToMultiByte(UINT uCodePage, DWORD dwFlags, const WCHAR* lpWideCharStr, int cchWideChar,
                        char* lpMultiByteStr, int cbMultiByte, const char* lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
    return Win32Call(0, [&] {
        return entry::ToMultiByte(uCodePage, dwFlags, lpWideCharStr, cchWideChar, lpMultiByteStr,
                                  cbMultiByte, lpDefaultChar, lpUsedDefaultChar);
    });
}
