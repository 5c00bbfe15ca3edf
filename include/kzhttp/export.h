// Export macro of the kzhttp library.
//
// The library is built with hidden visibility: only what is marked KZHTTP_API
// leaves the shared object. A static build (KZHTTP_STATIC) marks nothing.
#pragma once

#if defined(KZHTTP_STATIC)
#define KZHTTP_API
#elif defined(_WIN32)
#if defined(KZHTTP_BUILDING)
#define KZHTTP_API __declspec(dllexport)
#else
#define KZHTTP_API __declspec(dllimport)
#endif
#else
#define KZHTTP_API __attribute__((visibility("default")))
#endif

#if defined(__MINGW32__)
// kzhttp.dll formats with mingw-w64's own C99 printf (%zu, %lld), not msvcrt's.
#define KZHTTP_PRINTF_FORMAT(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define KZHTTP_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KZHTTP_PRINTF_FORMAT(fmt, args)
#endif
