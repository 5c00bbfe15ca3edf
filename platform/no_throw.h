// Allocation failures as results: no exception crosses an interface of the
// library. A step that allocates (strings, maps, buffers) runs through
// NoThrow, and running out of memory there becomes that step's own
// documented failure value instead of a std::bad_alloc that would abort the
// application (or unwind through a callback thread or a C library's frames).
//
// The one boundary helper of every layer: the platform's own calls use it
// (platform/win_guard.h gives it the Win32 failure convention), the layers
// above through foundation/no_throw.h. Portable: the Windows build uses it
// too.
#pragma once

#include <new>
#include <stdexcept>

namespace kzplatform {

// fn() when it completes; failure when it runs out of memory (a size
// beyond what a container can hold is the same failure).
template <typename T, typename Fn>
T NoThrow(T failure, Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return failure;
    } catch (const std::length_error&) {
        return failure;
    }
}

// The same, running onOutOfMemory() (which must not allocate) before
// returning failure.
template <typename T, typename Fn, typename OnFail>
T NoThrow(T failure, Fn&& fn, OnFail&& onOutOfMemory) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    onOutOfMemory();
    return failure;
}

// Runs code the application wrote (one of its callbacks): true when it
// returned, false when it threw, whatever it threw. An application's
// exception never unwinds through the library's frames, and through them
// into a C library's (libcurl's) or the system's (WinHTTP's threads); each
// caller decides what the throw means for its request.
template <typename Fn>
bool ApplicationCallReturned(Fn&& fn) noexcept {
    try {
        fn();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace kzplatform
