// The one bridge between the library's text (char16_t, std::u16string) and
// the system's WCHAR: wchar_t on Windows, char16_t in this folder's own
// layer. Both are 16-bit UTF-16 code units with the same bytes, so the
// bridge only changes the pointer's type; on Linux it is the identity.
//
//   WinHttpConnect(hSession, KzSysText(strHost.c_str()), ...);
//   std::u16string strName = KzLibText(PathFindFileNameW(KzSysText(psz)));
#pragma once

#include "platform/win_types.h"

static_assert(sizeof(WCHAR) == sizeof(char16_t), "WCHAR and char16_t are both UTF-16 code units");

inline const WCHAR* KzSysText(const char16_t* psz) { return reinterpret_cast<const WCHAR*>(psz); }
inline WCHAR* KzSysText(char16_t* psz) { return reinterpret_cast<WCHAR*>(psz); }
inline const char16_t* KzLibText(const WCHAR* psz) {
    return reinterpret_cast<const char16_t*>(psz);
}
inline char16_t* KzLibText(WCHAR* psz) { return reinterpret_cast<char16_t*>(psz); }
