// Views into the WinHTTP layer for its tests and benchmarks (not part of
// the WinHTTP surface the library uses).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/winhttp.h"

namespace kzwinhttp {

// The most body bytes the request's buffer has held at once; 0 for an
// unknown handle.
size_t PeakBufferedBytes(HINTERNET hRequest);
// Body bytes of the process placed by libcurl's write callback straight
// into a synchronous reader's buffer (the rest went through body buffers).
size_t DirectBodyBytes();
// Threads running asynchronous callbacks right now, and the pool's cap.
size_t CallbackThreadCount();
size_t CallbackThreadCap();
// The pool's own size (the workers it keeps when idle), and a bounded wait
// until no more than that many run.
size_t CallbackThreadBase();
bool WaitCallbackThreadsAtMost(size_t n, std::chrono::milliseconds bound);
// Threads that drive asynchronous transfers.
size_t EngineThreadCount();
// How many times those threads have come back from waiting for their
// sockets, a wake-up or a time-out, all together so far.
uint64_t EngineWaitsEnded();
// The engine an asynchronous request was given at its send (0 is the first
// engine), SIZE_MAX before the send or for a synchronous request.
size_t EngineIndexOf(HINTERNET hRequest);
// Handles open in the registry.
size_t OpenHandleCount();

}  // namespace kzwinhttp
