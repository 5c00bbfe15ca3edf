// Windows only: wchar_t text for the public classes. wchar_t holds UTF-16
// code units there, as the library's char16_t does, so a text crosses as the
// same bytes. The classes' wchar_t overloads (in smart_http.h and
// download_http.h) are member templates defined in the headers: they stay in
// the caller's code and add nothing to kzhttp.dll's exports.
//
//   KZ_HTTP::KZSmartHttp http;
//   std::wstring body;
//   http.PostHttpRequest(L"http://host/page", &body, KZ_HTTP::KZSmartHttp::KZE_HTTP_GET, 0, 1);
//   std::wstring cookie = KZ_HTTP::ToWide(http.GetResponseCookie());
//   // in a callback: MessageBoxW(nullptr, KZ_HTTP::AsWide(pszBody), ...);
#pragma once

#if defined(_WIN32)

#include <string>
#include <type_traits>

namespace KZ_HTTP {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t holds UTF-16 code units");

// The overloads' argument types. Non-deduced (W is always wchar_t), so a
// call converts its arguments as for the char16_t forms (L"..." to a
// std::wstring), and the char16_t forms win every call they fit.
template <class W>
using KZWideChar = std::enable_if_t<std::is_same<W, wchar_t>::value, W>;
template <class W>
using KZWideString = std::basic_string<KZWideChar<W>>;

inline const wchar_t* AsWide(const char16_t* psz) { return reinterpret_cast<const wchar_t*>(psz); }
inline const char16_t* AsChar16(const wchar_t* psz) {
    return reinterpret_cast<const char16_t*>(psz);
}
inline std::wstring ToWide(const std::u16string& str) {
    return std::wstring(AsWide(str.data()), str.size());
}
inline std::u16string FromWide(const std::wstring& str) {
    return std::u16string(AsChar16(str.data()), str.size());
}

}  // namespace KZ_HTTP

#endif
