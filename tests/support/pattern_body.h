// A body of any size that is never held: each byte is a function of its
// offset, so a server can stream it from any offset and a test can check a
// downloaded file byte for byte without a copy, and a shifted, repeated or
// dropped piece shows.
//
//   kztest::ScriptedServer server(kztest::ServePattern(5ull << 30));
#pragma once

#include <cstddef>
#include <cstdint>

#include "tests/support/scripted_server.h"

namespace kztest {

// The pattern's bytes [ullOffset, ullOffset + nLength) into pOut.
void FillPattern(uint64_t ullOffset, char* pOut, size_t nLength);

// The index of the first of nLength bytes at pData that is not the pattern's
// at ullOffset onwards; nLength when all are.
size_t PatternMismatch(uint64_t ullOffset, const char* pData, size_t nLength);

// Keep-alive handler for a resource of ullTotal pattern bytes: HEAD gets the
// Content-Length; GET the whole (200), or with "Range: bytes=N-" a 206 from
// N with its Content-Range (416 with "bytes */total" when N is past the end).
// The body is generated piece by piece while it is written.
Handler ServePattern(uint64_t ullTotal);

}  // namespace kztest
