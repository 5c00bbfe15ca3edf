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

// Which lock guards which private member of the public classes, for clang's
// thread-safety analysis of the library's own build; nothing for anyone
// else (the library's full set: platform/thread_annotations.h).
#if defined(KZHTTP_BUILDING) && defined(__clang__)
#define KZHTTP_THREAD_ANNOTATIONS 1
#define KZHTTP_CAPABILITY(x) __attribute__((capability(x)))
#define KZHTTP_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define KZHTTP_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#else
#define KZHTTP_CAPABILITY(x)
#define KZHTTP_GUARDED_BY(x)
#define KZHTTP_REQUIRES(...)
#endif
