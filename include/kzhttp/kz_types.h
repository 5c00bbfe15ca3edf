// Basic types of the kzhttp interfaces.
//
// The interfaces follow the Windows component-object pattern, so they speak in
// Windows' basic types. On Windows these come from <windows.h>; elsewhere this
// header defines the few that the public headers use, with the same sizes.
#pragma once

#include <cstdint>

#if defined(_WIN32)
// <kzhttp/transport.h> needs winsock's struct timeval. <winsock2.h> goes
// before <windows.h>, which may bring the old <winsock.h>; when the
// application included <windows.h> (and so <winsock.h>) first, that one's
// timeval serves and <winsock2.h> is left out.
#if !defined(_WINSOCKAPI_)
#include <winsock2.h>
#endif
#include <windows.h>
#else
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef int32_t HRESULT;
typedef int32_t BOOL;
typedef uintptr_t DWORD_PTR;

// 16 bytes, laid out as on Windows.
struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
typedef GUID IID;

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#endif
#ifndef E_POINTER
#define E_POINTER ((HRESULT)0x80004003L)
#endif
#endif

namespace KZ_HTTP {

// {00000000-0000-0000-C000-000000000046}, the identifier every object answers.
inline constexpr GUID IID_IKZUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The first three slots of every reference-counted interface of the library.
//
// A new object starts with a count of 1, owned by its creator. AddRef and
// Release return the new count; Release destroys the object when it reaches 0.
// QueryInterface stores an AddRef'ed pointer (or null) through ppvObject.
class IKZUnknown {
public:
    virtual HRESULT QueryInterface(const GUID& riid, void** ppvObject) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~IKZUnknown() = default;
};

}  // namespace KZ_HTTP
