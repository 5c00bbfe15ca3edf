// Bodies the hostile rows send: compressed, bombs, cut text.
#pragma once

#include <cstdint>
#include <string>

namespace kzhostile {

enum class Coding { kGzip, kZlib, kRawDeflate };

// `data` compressed in the given wrapper (best compression).
std::string Compress(const std::string& data, Coding coding);

// A stream in the given wrapper that inflates to `inflated` zero bytes.
// About 1 KiB per MiB inflated, built in milliseconds: one flushed,
// self-contained segment of 1 MiB of zeros, repeated, then an empty final
// block and the trailer (check values combined, not computed over the
// inflated bytes). `inflated` is a whole number of MiB.
std::string Bomb(uint64_t inflated, Coding coding);

}  // namespace kzhostile
