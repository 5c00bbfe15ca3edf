// Thread-safety annotations, checked by clang's -Wthread-safety in the
// library's own build (KZHTTP_BUILDING; the fuzz stage's clang build makes
// every warning an error) and compiled away everywhere else: g++, mingw-w64,
// and the tests, which reach into the internals single-threaded.
//
//   Mutex m_mutex;
//   int m_count GUARDED_BY(m_mutex);       // read or written only under m_mutex
//   void BumpLocked() REQUIRES(m_mutex);   // the caller holds m_mutex
//   void Bump() EXCLUDES(m_mutex);         // takes m_mutex itself
//
// A lock is a CAPABILITY (platform/mutex.h: Mutex; client/object_lock.h: the
// public objects' lock word), a scoped holder a SCOPED_CAPABILITY whose
// constructor ACQUIREs and destructor RELEASEs. A lambda that runs under a
// lock (a condition variable's predicate) says so: [&]() REQUIRES(m) {...}.
// NO_THREAD_SAFETY_ANALYSIS is for a function whose locking the analysis
// cannot follow; say why beside it.
//
// The public headers name their classes' locks with KZHTTP_CAPABILITY,
// KZHTTP_GUARDED_BY and KZHTTP_REQUIRES (include/kzhttp/export.h), the same
// attributes.
#pragma once

#include <kzhttp/export.h>

#if defined(KZHTTP_THREAD_ANNOTATIONS)
#define KZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KZ_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KZ_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KZ_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KZ_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KZ_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) KZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KZ_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) KZ_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS KZ_THREAD_ANNOTATION(no_thread_safety_analysis)
