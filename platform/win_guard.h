// The boundary of every Win32 or WinHTTP call of this layer: memory running
// short anywhere inside a call (a string, a map node, a queue) makes it fail
// as the system's call would, with its failure value and the last error
// ERROR_NOT_ENOUGH_MEMORY (8), never with an exception.
//
//   BOOL WinHttpReadData(...) {
//       return Win32Call(FALSE, [&] { return ReadData(...); });
//   }
//
// The call's state is left as the failed step left it; each call is written
// so that an allocation comes before anything it would have to undo.
#pragma once

#include "platform/no_throw.h"
#include "platform/win_kernel.h"

template <typename T, typename Fn>
T Win32Call(T failure, Fn&& fn) noexcept {
    return kzplatform::NoThrow(failure, fn, [] { SetLastError(ERROR_NOT_ENOUGH_MEMORY); });
}
