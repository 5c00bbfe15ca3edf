// Allocation failures as results: no exception crosses an interface of the
// library. A step that allocates (strings, maps, buffers) runs through
// NoThrow, and running out of memory there becomes that step's own
// documented failure value instead of a std::bad_alloc that would abort the
// application (or unwind through a callback thread).
#pragma once

#include <new>
#include <stdexcept>

namespace KZ_HTTP {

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

}  // namespace KZ_HTTP
